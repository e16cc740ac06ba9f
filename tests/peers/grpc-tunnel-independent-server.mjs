#!/usr/bin/env node
// gRPC tunnel test server: one bidirectional-streaming method "Tun" whose messages are
// `Hunk { bytes data = 1; }`. Cleartext HTTP/2 (h2c) by default, TLS with --cert/--key.
//
// node grpc-tunnel-independent-server.mjs [--port P] [--host H] [--service NAME]
//      [--target host:port] [--cert F --key F] [--status N]
//      [--hunk-style single|split|empty|compressed|tag12|truncated]
//
// stdout: "PORT <n>" first, then one line per event (see README.md).
import http2 from 'node:http2';
import net from 'node:net';
import tls from 'node:tls';
import fs from 'node:fs';

function parseArgs(argv) {
  const o = { port: 0, host: '127.0.0.1', service: 'GunService', hunkStyle: 'single' };
  for (let i = 0; i < argv.length; i += 2) {
    const [k, v] = [argv[i], argv[i + 1]];
    if (v === undefined) throw new Error(`missing value for ${k}`);
    if (k === '--port') o.port = Number(v);
    else if (k === '--host') o.host = v;
    else if (k === '--service') o.service = v;
    else if (k === '--target') {
      const at = v.lastIndexOf(':');
      o.target = { host: v.slice(0, at).replace(/^\[|\]$/g, ''), port: Number(v.slice(at + 1)) };
    } else if (k === '--cert') o.cert = v;
    else if (k === '--key') o.key = v;
    else if (k === '--status') o.status = Number(v);
    else if (k === '--hunk-style') o.hunkStyle = v;
    else throw new Error(`unknown option ${k}`);
  }
  if (!['single', 'split', 'empty', 'compressed', 'tag12', 'truncated'].includes(o.hunkStyle)) throw new Error(`bad --hunk-style ${o.hunkStyle}`);
  if (!!o.cert !== !!o.key) throw new Error('--cert and --key go together');
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const tunPath = `/${opts.service}/Tun`;
const log = (line) => process.stdout.write(`${line}\n`);

// gRPC status codes used here.
const UNIMPLEMENTED = 12;
const INTERNAL = 13;
const UNAVAILABLE = 14;

// ---- protobuf / gRPC message framing ----

class ProtoError extends Error {}

function readVarint(buf, pos) {
  let v = 0n;
  for (let i = 0; i < 10; i++) {
    if (pos + i >= buf.length) throw new ProtoError('truncated varint');
    const b = buf[pos + i];
    v |= BigInt(b & 0x7f) << BigInt(7 * i);
    if ((b & 0x80) === 0) return { value: v, next: pos + i + 1 };
  }
  throw new ProtoError('varint too long');
}

function writeVarint(n) {
  const out = [];
  let v = n;
  while (v >= 0x80) { out.push((v & 0x7f) | 0x80); v = Math.floor(v / 128); }
  out.push(v);
  return Buffer.from(out);
}

// Concatenates every field-1 bytes value; skips other known wire types like any protobuf reader.
function decodeHunk(msg) {
  const parts = [];
  let pos = 0;
  while (pos < msg.length) {
    const tag = readVarint(msg, pos);
    pos = tag.next;
    const field = Number(tag.value >> 3n);
    const wire = Number(tag.value & 7n);
    if (field === 0) throw new ProtoError('field number 0');
    if (wire === 0) pos = readVarint(msg, pos).next;
    else if (wire === 1 || wire === 5) pos += wire === 1 ? 8 : 4;
    else if (wire === 2) {
      const len = readVarint(msg, pos);
      const end = len.next + Number(len.value);
      if (len.value > BigInt(msg.length) || end > msg.length) throw new ProtoError('truncated length-delimited field');
      if (field === 1) parts.push(msg.subarray(len.next, end));
      pos = end;
    } else throw new ProtoError(`wire type ${wire}`);
    if (pos > msg.length) throw new ProtoError('truncated fixed field');
  }
  return Buffer.concat(parts);
}

const hunk = (data) => Buffer.concat([Buffer.from([0x0a]), writeVarint(data.length), data]);

function grpcMessage(body) {
  const head = Buffer.alloc(5);
  head.writeUInt32BE(body.length, 1);
  return Buffer.concat([head, body]);
}

// Reply message(s) for one chunk of tunnel data, per --hunk-style (the last three are faults).
function frameReply(data) {
  if (opts.hunkStyle === 'compressed') return Buffer.concat([Buffer.from([1]), grpcMessage(hunk(data)).subarray(1)]);
  if (opts.hunkStyle === 'tag12') return grpcMessage(Buffer.concat([Buffer.from([0x12]), hunk(data).subarray(1)]));
  if (opts.hunkStyle === 'truncated') { const m = grpcMessage(hunk(data)); return m.subarray(0, m.length - 1); }
  if (opts.hunkStyle === 'split' && data.length > 1) {
    const h = data.length >> 1;
    return grpcMessage(Buffer.concat([hunk(data.subarray(0, h)), hunk(data.subarray(h))]));
  }
  const m = grpcMessage(hunk(data));
  return opts.hunkStyle === 'empty' ? Buffer.concat([grpcMessage(Buffer.alloc(0)), m]) : m;
}

// Splits a byte stream into gRPC messages.
class MessageReader {
  constructor() { this.buf = Buffer.alloc(0); }
  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    const out = [];
    while (this.buf.length >= 5) {
      const n = this.buf.readUInt32BE(1);
      if (this.buf.length < 5 + n) break;
      out.push({ compressed: this.buf[0], body: this.buf.subarray(5, 5 + n) });
      this.buf = this.buf.subarray(5 + n);
    }
    return out;
  }
  get partial() { return this.buf.length; }
}

// ---- request handling ----

const pct = (s) => encodeURIComponent(s);

// A response complete before the request body: stop the client's sending with RST_STREAM(NO_ERROR).
function stopRequestBody(stream) {
  const rst = () => { if (!stream.readableEnded && !stream.closed) stream.close(http2.constants.NGHTTP2_NO_ERROR); };
  if (stream.writableFinished) rst(); else stream.once('finish', rst);
}

function trailersOnly(stream, code, message) {
  stream.respond({ ':status': 200, 'content-type': 'application/grpc', 'grpc-status': String(code), 'grpc-message': pct(message) },
    { endStream: true });
  stopRequestBody(stream);
}

function handleStream(stream, headers) {
  const id = stream.id;
  const method = headers[':method'];
  const path = headers[':path'];
  const ctype = headers['content-type'];
  log(`stream ${id} request method=${method} scheme=${headers[':scheme'] ?? '-'} path=${path} authority=${headers[':authority'] ?? '-'} content-type=${ctype ?? '-'} te=${headers.te ?? '-'}`);
  stream.on('error', (e) => log(`stream ${id} error ${e.code ?? e.message}`));

  if (method !== 'POST') {
    log(`stream ${id} refused method`);
    stream.respond({ ':status': 405, allow: 'POST' }, { endStream: true });
    stopRequestBody(stream);
    return;
  }
  if (!ctype || !/^application\/grpc([+;]|$)/.test(ctype)) {
    log(`stream ${id} refused content-type`);
    stream.respond({ ':status': 415, 'content-type': 'text/plain' });
    stream.end('invalid gRPC request content-type\n');
    stopRequestBody(stream);
    return;
  }
  if (opts.status !== undefined) {
    log(`stream ${id} refused status ${opts.status}`);
    stream.respond({ ':status': opts.status }, { endStream: true });
    stopRequestBody(stream);
    return;
  }
  if (path !== tunPath) {
    log(`stream ${id} refused path`);
    trailersOnly(stream, UNIMPLEMENTED, `unknown method ${path}`);
    return;
  }
  runTunnel(stream, id);
}

function runTunnel(stream, id) {
  const reader = new MessageReader();
  let bytesIn = 0;
  let bytesOut = 0;
  let finished = false;
  let target = null;

  stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
  let trailers = { 'grpc-status': '0' };
  stream.on('wantTrailers', () => {
    stream.sendTrailers(trailers);
    setImmediate(() => stopRequestBody(stream));
  });

  const finish = (code, message) => {
    if (finished || stream.destroyed) return;
    finished = true;
    trailers = { 'grpc-status': String(code) };
    if (message) trailers['grpc-message'] = pct(message);
    log(`stream ${id} finish grpc-status=${code} bytes_in=${bytesIn} bytes_out=${bytesOut}${message ? ` message=${message}` : ''}`);
    if (target) target.destroy();
    stream.end();
  };
  const send = (data) => {
    bytesOut += data.length;
    const ok = stream.write(frameReply(data));
    if (opts.hunkStyle === 'truncated') finish(0);
    return ok;
  };

  if (opts.target) {
    target = net.connect(opts.target.port, opts.target.host);
    target.on('connect', () => log(`stream ${id} target connected`));
    target.on('data', (d) => { if (!send(d)) { target.pause(); stream.once('drain', () => target.resume()); } });
    target.on('end', () => { log(`stream ${id} target end`); target = null; finish(0); });
    target.on('error', (e) => { log(`stream ${id} target error ${e.code ?? e.message}`); target = null; finish(UNAVAILABLE, `target: ${e.code ?? e.message}`); });
  }

  stream.on('data', (chunk) => {
    if (finished) return;
    let msgs;
    try {
      msgs = reader.push(chunk);
      for (const m of msgs) {
        if (m.compressed !== 0) throw new ProtoError(`compressed flag ${m.compressed} without grpc-encoding`);
        const data = decodeHunk(m.body);
        bytesIn += data.length;
        if (data.length === 0) continue;
        if (target) { if (!target.write(data)) { stream.pause(); target.once('drain', () => stream.resume()); } }
        else if (!opts.target) send(data);
      }
    } catch (e) {
      if (!(e instanceof ProtoError)) throw e;
      log(`stream ${id} bad message: ${e.message}`);
      finish(INTERNAL, `grpc: failed to unmarshal the received message: ${e.message}`);
    }
  });
  stream.on('trailers', (t) => log(`stream ${id} client trailers ${JSON.stringify(t)}`));
  stream.on('end', () => {
    log(`stream ${id} client end partial=${reader.partial}`);
    if (target) target.end();
    else finish(0);
  });
  stream.on('close', () => {
    if (!finished) log(`stream ${id} closed before finish rst=${stream.rstCode} bytes_in=${bytesIn} bytes_out=${bytesOut}`);
    if (target) target.destroy();
  });
}

// ---- listeners ----

const h2 = http2.createServer({ settings: { enablePush: false } });
h2.on('stream', handleStream);
h2.on('sessionError', (e) => log(`session error ${e.code ?? e.message}`));
h2.on('session', (s) => s.on('error', (e) => log(`session error ${e.code ?? e.message}`)));

let listener;
if (opts.cert) {
  // TLS terminated here and the decrypted socket handed to the h2 server, so that a client
  // offering no ALPN still gets HTTP/2 (as a gRPC server that does not insist on ALPN would).
  listener = tls.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key), ALPNProtocols: ['h2'] });
  listener.on('secureConnection', (s) => {
    log(`tls accepted alpn=${s.alpnProtocol || '-'} sni=${s.servername || '-'}`);
    s.alpnProtocol = 'h2';
    h2.emit('connection', s);
  });
  listener.on('tlsClientError', (e) => log(`tls error ${e.code ?? e.message}`));
} else {
  listener = h2;
}

listener.listen(opts.port, opts.host, () => log(`PORT ${listener.address().port}`));

const stop = () => {
  listener.close();
  if (listener !== h2) h2.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
