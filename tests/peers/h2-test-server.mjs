// Cleartext HTTP/2 (prior knowledge) test origin for the HTTP/2 client.
// Usage: node h2-test-server.mjs <port>
//   POST /echo            streams the request body back as it arrives; the
//                         request's trailers come back as response trailers
//   POST /digest          answers {"bytes":n,"sha256":hex,"trailers":{...}}
//   GET  /download?size=N N bytes of (i % 251), sent as fast as the window allows
//   GET  /trailers        body "abc" then the trailer x-checksum: 123
//   GET  /status/<code>   an empty response with that status
//   GET  /reset-mid       1000 bytes, then RST_STREAM (INTERNAL_ERROR, no END_STREAM)
//   GET  /close-mid       1000 bytes, then the TCP connection is destroyed
//   GET  /barrier?n=K     answers only once K requests wait at the barrier
//   GET  /last-reset      the RST_STREAM code of the last stream the client
//                         reset (waits up to 5 s for one)
import http2 from 'node:http2';
import { createH2cServer } from './h2-server-common.mjs';
import crypto from 'node:crypto';

const port = Number(process.argv[2]);
const { HTTP2_HEADER_STATUS: STATUS, NGHTTP2_INTERNAL_ERROR } = http2.constants;
let barrier = [];
let lastReset = null;
let resetWaiters = [];

function pattern(offset, length) {
  const b = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) b[i] = (offset + i) % 251;
  return b;
}

function download(stream, size) {
  stream.respond({ [STATUS]: 200, 'content-type': 'application/octet-stream' });
  let sent = 0;
  const pump = () => {
    while (sent < size) {
      const n = Math.min(16384, size - sent);
      const ok = stream.write(pattern(sent, n));
      sent += n;
      if (!ok) return stream.once('drain', pump);
    }
    stream.end();
  };
  pump();
}

const { server, cutConnection } = createH2cServer();
server.on('stream', (stream, headers) => {
  const url = new URL(headers[':path'], 'http://x');
  const path = url.pathname;
  stream.on('error', () => {});
  stream.on('close', () => {
    if (stream.rstCode && stream.rstCode !== NGHTTP2_INTERNAL_ERROR) {
      lastReset = stream.rstCode;
      resetWaiters.splice(0).forEach((w) => w());
    }
  });
  if (path === '/echo') {
    stream.respond({ [STATUS]: 200 }, { waitForTrailers: true });
    let trailers = {};
    stream.on('trailers', (t) => {
      for (const [k, v] of Object.entries(t)) if (!k.startsWith(':')) trailers[k] = v;
    });
    stream.on('wantTrailers', () => stream.sendTrailers(trailers));
    stream.on('data', (chunk) => stream.write(chunk));
    stream.on('end', () => stream.end());
  } else if (path === '/digest') {
    const hash = crypto.createHash('sha256');
    let bytes = 0;
    let trailers = {};
    stream.on('trailers', (t) => {
      for (const [k, v] of Object.entries(t)) if (!k.startsWith(':')) trailers[k] = v;
    });
    stream.on('data', (chunk) => {
      bytes += chunk.length;
      hash.update(chunk);
    });
    stream.on('end', () => {
      stream.respond({ [STATUS]: 200, 'content-type': 'application/json' });
      stream.end(JSON.stringify({ bytes, sha256: hash.digest('hex'), trailers }));
    });
  } else if (path === '/download') {
    download(stream, Number(url.searchParams.get('size')));
  } else if (path === '/trailers') {
    stream.respond({ [STATUS]: 200 }, { waitForTrailers: true });
    stream.on('wantTrailers', () => stream.sendTrailers({ 'x-checksum': '123' }));
    stream.end('abc');
  } else if (path.startsWith('/status/')) {
    stream.respond({ [STATUS]: Number(path.slice(8)) }, { endStream: true });
  } else if (path === '/reset-mid' || path === '/close-mid') {
    stream.respond({ [STATUS]: 200 });
    stream.write(pattern(0, 1000), () => {
      setTimeout(() => {
        if (path === '/reset-mid') stream.destroy(new Error('reset mid-stream'));
        else cutConnection(stream);
      }, 50);
    });
  } else if (path === '/barrier') {
    const n = Number(url.searchParams.get('n'));
    barrier.push(stream);
    if (barrier.length >= n) {
      const waiting = barrier;
      barrier = [];
      waiting.forEach((s, i) => {
        s.respond({ [STATUS]: 200 });
        s.end(`released ${i} of ${waiting.length}`);
      });
    }
  } else if (path === '/last-reset') {
    const answer = () => {
      stream.respond({ [STATUS]: 200 });
      stream.end(String(lastReset));
    };
    if (lastReset !== null) answer();
    else {
      resetWaiters.push(answer);
      setTimeout(() => resetWaiters.includes(answer) && (resetWaiters.splice(resetWaiters.indexOf(answer), 1), answer()), 5000);
    }
  } else if (path === '/goaway') {
    // Answers, then sends GOAWAY (no error) and closes once the stream is done.
    stream.respond({ [STATUS]: 200 });
    stream.end('bye');
    stream.session.close();
  } else {
    stream.respond({ [STATUS]: 404 }, { endStream: true });
  }
});
server.listen(port, '127.0.0.1', () => console.log(`listening ${port}`));
