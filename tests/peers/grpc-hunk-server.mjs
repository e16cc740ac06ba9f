// Stand-in for a gRPC "Hunk" tunnel server (cleartext HTTP/2, prior knowledge),
// and a plain HTTP/2 tunnel endpoint.
// Usage: node grpc-hunk-server.mjs <port>
//
// gRPC requests (content-type application/grpc) to /<Service>/Tun. The wire
// format, each direction: flag byte 0, u32 big-endian length, then a Hunk:
// protobuf field 1 (tag 0x0a), varint length, bytes. The service picks the
// behaviour:
//   GunService, Echo  every received Hunk's data comes back as one message;
//                     when the client ends its body the server answers with
//                     a message "eof" and ends with grpc-status 0
//   Inspect           one message holding JSON: path, headers, and the hex of
//                     the first DATA payload received
//   TwoFields         one message whose Hunk has two field-1 occurrences "ab", "cd"
//   Empty             an empty message (length 0), then a message "ok"
//   Compressed        a message with the compressed flag set
//   Tag12, Tag05      a message whose Hunk starts with tag byte 0x12 / 0x05
//   Truncated         a message "ok", then half a message, then the end
//   Big               300000 bytes (i % 251) in messages of 16384 bytes
//   CloseMid          a message "ok", then the TCP connection is destroyed
//   Huge              a message header announcing 16 MiB, then 1000 bytes of it
//   Status404, Status204  that status and nothing else
// Plain requests (any other content type): /up echoes the body bytes;
// /inspect answers JSON of path and headers.
import http2 from 'node:http2';
import { createH2cServer } from './h2-server-common.mjs';

const port = Number(process.argv[2]);
const { HTTP2_HEADER_STATUS: STATUS } = http2.constants;

function varint(n) {
  const out = [];
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

function frame(hunk, flag = 0) {
  const head = Buffer.alloc(5);
  head[0] = flag;
  head.writeUInt32BE(hunk.length, 1);
  return Buffer.concat([head, hunk]);
}

const field = (data) => Buffer.concat([Buffer.from([0x0a]), varint(data.length), data]);
const message = (data) => frame(field(Buffer.from(data)));

// Splits a request body into the data of its Hunks.
class HunkReader {
  constructor(onData) {
    this.buf = Buffer.alloc(0);
    this.onData = onData;
  }
  push(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    while (this.buf.length >= 5) {
      const n = this.buf.readUInt32BE(1);
      if (this.buf.length < 5 + n) return;
      let hunk = this.buf.subarray(5, 5 + n);
      this.buf = this.buf.subarray(5 + n);
      const parts = [];
      while (hunk.length > 0) {
        if (hunk[0] !== 0x0a) throw new Error(`bad tag ${hunk[0]}`);
        let len = 0;
        let i = 1;
        let shift = 1;
        for (;;) {
          const b = hunk[i++];
          len += (b & 0x7f) * shift;
          shift *= 128;
          if (!(b & 0x80)) break;
        }
        parts.push(hunk.subarray(i, i + len));
        hunk = hunk.subarray(i + len);
      }
      this.onData(Buffer.concat(parts));
    }
  }
}

function grpc(stream, service, headers) {
  const ok = { [STATUS]: 200, 'content-type': 'application/grpc' };
  switch (service) {
    case 'GunService':
    case 'Echo': {
      stream.respond(ok, { waitForTrailers: true });
      stream.on('wantTrailers', () => stream.sendTrailers({ 'grpc-status': '0' }));
      const reader = new HunkReader((data) => stream.write(message(data)));
      stream.on('data', (chunk) => reader.push(chunk));
      stream.on('end', () => stream.end(message('eof')));
      return;
    }
    case 'Inspect':
      stream.respond(ok);
      stream.once('data', (chunk) => {
        const info = {
          path: headers[':path'],
          scheme: headers[':scheme'],
          authority: headers[':authority'],
          method: headers[':method'],
          contentType: headers['content-type'] ?? null,
          te: headers['te'] ?? null,
          first: chunk.toString('hex'),
        };
        stream.end(message(JSON.stringify(info)));
      });
      return;
    case 'TwoFields':
      stream.respond(ok);
      stream.end(frame(Buffer.concat([field(Buffer.from('ab')), field(Buffer.from('cd'))])));
      return;
    case 'Empty':
      stream.respond(ok);
      stream.end(Buffer.concat([frame(Buffer.alloc(0)), message('ok')]));
      return;
    case 'Compressed':
      stream.respond(ok);
      stream.end(frame(field(Buffer.from('zz')), 1));
      return;
    case 'Tag12':
    case 'Tag05':
      stream.respond(ok);
      stream.end(frame(Buffer.from([service === 'Tag12' ? 0x12 : 0x05, 0x01, 0x41])));
      return;
    case 'Truncated': {
      stream.respond(ok);
      const partial = message('0123456789');
      stream.end(Buffer.concat([message('ok'), partial.subarray(0, 9)]));
      return;
    }
    case 'Big': {
      stream.respond(ok);
      const total = 300000;
      for (let off = 0; off < total; off += 16384) {
        const n = Math.min(16384, total - off);
        const b = Buffer.alloc(n);
        for (let i = 0; i < n; i++) b[i] = (off + i) % 251;
        stream.write(frame(field(b)));
      }
      stream.end();
      return;
    }
    case 'Huge': {
      stream.respond(ok);
      const head = Buffer.alloc(5);
      head.writeUInt32BE(16 * 1024 * 1024, 1);
      stream.write(Buffer.concat([head, Buffer.alloc(1000)]));
      return;
    }
    case 'CloseMid':
      stream.respond(ok);
      stream.write(message('ok'), () => setTimeout(() => cutConnection(stream), 50));
      return;
    case 'Status404':
      stream.respond({ [STATUS]: 404 }, { endStream: true });
      return;
    case 'Status204':
      stream.respond({ [STATUS]: 204 }, { endStream: true });
      return;
    default:
      stream.respond({ [STATUS]: 200, 'content-type': 'application/grpc', 'grpc-status': '12' }, { endStream: true });
  }
}

const { server, cutConnection } = createH2cServer();
server.on('stream', (stream, headers) => {
  stream.on('error', () => {});
  const path = headers[':path'];
  if (headers['content-type'] === 'application/grpc') {
    const m = /^\/(.+)\/Tun$/.exec(path);
    if (!m) return stream.respond({ [STATUS]: 404 }, { endStream: true });
    return grpc(stream, m[1], headers);
  }
  if (path === '/up') {
    stream.respond({ [STATUS]: 200 });
    stream.pipe(stream);
  } else if (path === '/inspect') {
    stream.respond({ [STATUS]: 200 });
    stream.end(JSON.stringify({ path, contentType: headers['content-type'] ?? null, te: headers['te'] ?? null }));
    stream.resume();
  } else {
    stream.respond({ [STATUS]: 404 }, { endStream: true });
  }
});
server.listen(port, '127.0.0.1', () => console.log(`listening ${port}`));
