// An HTTP/2 over TLS origin for the health-check client's tests.
//   node h2-health-server.mjs --port P --cert cert.pem --key key.pem
//        [--host 127.0.0.1] [--alpn h2|none]
// --alpn none: TLS without any ALPN answer, HTTP/2 spoken anyway.
// Routes (GET):
//   /status            200, no header field, empty body
//   /typed             200 with content-type: text/plain, empty body
//   /code/<n>          status n, empty body
//   /authority         200, the request's :authority as body
//   /rst-head          the stream is reset (INTERNAL_ERROR) before any head
//   /rst-body          200, 7 body bytes, then the stream is reset
//   /goaway-error      200, then GOAWAY with PROTOCOL_ERROR (socket left open)
//   /goaway-graceful   200, then a graceful GOAWAY (NO_ERROR) and close
//   /hang              never answered
//   /last-reset        the RST_STREAM code of the last stream the client
//                      reset, as body (waits up to 5 s for one)
// stdout: "listening <port>", then one line per session and stream.
import http2 from 'node:http2';
import tls from 'node:tls';
import fs from 'node:fs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const host = args.host || '127.0.0.1';
const port = Number(args.port || 0);
const cert = fs.readFileSync(args.cert);
const key = fs.readFileSync(args.key);
const C = http2.constants;

let lastReset = null;
let resetWaiters = [];

function handler(stream, headers) {
  const path = headers[':path'];
  console.log(`stream ${stream.id} path=${path} authority=${headers[':authority']}`);
  stream.on('error', () => {});
  stream.on('close', () => {
    if (stream.rstCode && stream.rstCode !== C.NGHTTP2_INTERNAL_ERROR && stream.rstCode !== C.NGHTTP2_NO_ERROR) {
      console.log(`stream ${stream.id} reset by client code=${stream.rstCode}`);
      lastReset = stream.rstCode;
      resetWaiters.splice(0).forEach((w) => w());
    }
  });
  const bare = (status, extra = {}, body = '') => {
    stream.respond({ ':status': status, ...extra }, { sendDate: false, endStream: body === '' });
    if (body !== '') stream.end(body);
  };
  const session = stream.session;
  if (path === '/status') return bare(200);
  if (path === '/typed') return bare(200, { 'content-type': 'text/plain' });
  if (path.startsWith('/code/')) return bare(Number(path.slice(6)));
  if (path === '/authority') return bare(200, {}, headers[':authority']);
  if (path === '/rst-head') return stream.close(C.NGHTTP2_INTERNAL_ERROR);
  if (path === '/rst-body') {
    stream.respond({ ':status': 200 }, { sendDate: false });
    // destroy() resets without ending the body first (close() would end it).
    stream.write('partial', () => setTimeout(() => stream.destroy(new Error('cut')), 20));
    return;
  }
  if (path === '/goaway-error') {
    stream.on('close', () => setTimeout(() => session.goaway(C.NGHTTP2_PROTOCOL_ERROR), 20));
    return bare(200);
  }
  if (path === '/goaway-graceful') {
    stream.on('close', () => setTimeout(() => session.close(), 20));
    return bare(200);
  }
  if (path === '/hang') return;
  if (path === '/last-reset') {
    const answer = () => bare(200, {}, String(lastReset));
    if (lastReset !== null) return answer();
    resetWaiters.push(answer);
    setTimeout(answer, 5000);
    return;
  }
  bare(404);
}

function track(session, alpn) {
  console.log(`session open alpn=${alpn || '-'}`);
  session.on('error', () => {});
  session.on('close', () => console.log('session closed'));
}

let listener;
if (args.alpn === 'none') {
  const h2 = http2.createServer();
  h2.on('stream', handler);
  h2.on('session', (s) => track(s, '-'));
  listener = tls.createServer({ cert, key }, (socket) => {
    console.log(`tls accepted alpn=${socket.alpnProtocol || '-'}`);
    // The h2 server refuses a socket without a negotiated protocol.
    socket.alpnProtocol = 'h2';
    h2.emit('connection', socket);
  });
} else {
  listener = http2.createSecureServer({ cert, key });
  listener.on('stream', handler);
  listener.on('session', (s) => track(s, s.alpnProtocol));
}
listener.on('tlsClientError', (e) => console.log(`tls client error ${e.code || e.message}`));
listener.listen(port, host, () => console.log(`listening ${listener.address().port}`));
process.on('SIGTERM', () => process.exit(0));
