#!/usr/bin/env node
// VMess (AEAD header, alterId 0) test server for UDP: command 2 requests whose body chunks carry
// XUDP frames. Each session's datagrams go to their UDP destination; replies come back as XUDP
// frames, one per body chunk.
//
// node vmess-udp-independent-server.mjs --uuid U [--uuid U2 ...] [--port P] [--host H]
//      [--max-time-diff S] [--reply-frame addressed|plain|new]
//
// stdout: "PORT <n>" first, then one line per event (see README.md).
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import net from 'node:net';
import { shake128 } from '@noble/hashes/sha3.js';

function parseArgs(argv) {
  const o = { port: 0, host: '127.0.0.1', uuids: [], maxTimeDiff: 120, replyFrame: 'addressed' };
  for (let i = 0; i < argv.length; i += 2) {
    const [k, v] = [argv[i], argv[i + 1]];
    if (v === undefined) throw new Error(`missing value for ${k}`);
    if (k === '--port') o.port = Number(v);
    else if (k === '--host') o.host = v;
    else if (k === '--uuid') o.uuids.push(v);
    else if (k === '--max-time-diff') o.maxTimeDiff = Number(v);
    else if (k === '--reply-frame') o.replyFrame = v;
    else throw new Error(`unknown option ${k}`);
  }
  if (o.uuids.length === 0) throw new Error('at least one --uuid is required');
  if (!['addressed', 'plain', 'new'].includes(o.replyFrame)) throw new Error(`bad --reply-frame ${o.replyFrame}`);
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const log = (line) => process.stdout.write(`${line}\n`);

// ---- primitives ----

const sha256 = (b) => crypto.createHash('sha256').update(b).digest();
const md5 = (b) => crypto.createHash('md5').update(b).digest();

// HMAC over an arbitrary 64-byte-block hash function given as bytes -> bytes.
function hmacOver(hash, key) {
  let k = Buffer.from(key);
  if (k.length > 64) k = hash(k);
  const block = Buffer.alloc(64);
  k.copy(block);
  const ipad = Buffer.from(block.map((x) => x ^ 0x36));
  const opad = Buffer.from(block.map((x) => x ^ 0x5c));
  return (msg) => hash(Buffer.concat([opad, hash(Buffer.concat([ipad, msg]))]));
}

// VMess AEAD KDF: nested HMACs, SHA-256 at the bottom, "VMess AEAD KDF" as the first key.
function kdf(key, ...path) {
  let h = hmacOver(sha256, Buffer.from('VMess AEAD KDF'));
  for (const p of path) h = hmacOver(h, Buffer.from(p));
  return h(Buffer.from(key));
}
const kdf16 = (key, ...path) => kdf(key, ...path).subarray(0, 16);
const kdf12 = (key, ...path) => kdf(key, ...path).subarray(0, 12);

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(b) {
  let c = 0xffffffff;
  for (const x of b) c = CRC_TABLE[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function fnv1a(b) {
  let h = 0x811c9dc5;
  for (const x of b) h = Math.imul(h ^ x, 16777619) >>> 0;
  return h;
}

function gcmOpen(key, nonce, sealed, aad) {
  if (sealed.length < 16) return null;
  const d = crypto.createDecipheriv(key.length === 16 ? 'aes-128-gcm' : 'aes-256-gcm', key, nonce);
  if (aad) d.setAAD(aad);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  } catch {
    return null;
  }
}

function gcmSeal(key, nonce, plain, aad) {
  const c = crypto.createCipheriv('aes-128-gcm', key, nonce);
  if (aad) c.setAAD(aad);
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

function uuidBytes(text) {
  const hex = text.replace(/-/g, '');
  if (!/^[0-9a-fA-F]{32}$/.test(hex)) throw new Error(`bad uuid ${text}`);
  return Buffer.from(hex, 'hex');
}

const users = opts.uuids.map((u) => {
  const cmdKey = md5(Buffer.concat([uuidBytes(u), Buffer.from('c48619fe-8f02-49e0-b9e9-edf763e17e21')]));
  return { name: u, cmdKey, authKey: kdf16(cmdKey, 'AES Auth ID Encryption') };
});

// Auth ids seen recently, for the replay check.
const seenAuthIds = new Map();
function replayed(authId) {
  const now = Date.now();
  for (const [k, t] of seenAuthIds) if (now - t > 2 * opts.maxTimeDiff * 1000 + 60_000) seenAuthIds.delete(k);
  const key = authId.toString('hex');
  if (seenAuthIds.has(key)) return true;
  seenAuthIds.set(key, now);
  return false;
}

// ---- body chunks ----

const SECURITY = { 3: 'aes-128-gcm', 4: 'chacha20-poly1305', 5: 'none' };
const OPT_CHUNK_STREAM = 0x01;
const OPT_MASKING = 0x04;
const OPT_PADDING = 0x08;
const OPT_AUTH_LENGTH = 0x10;

// SHAKE128 over the IV, read two bytes at a time.
class LengthMask {
  constructor(iv) { this.xof = shake128.create().update(iv); }
  next() { const b = this.xof.xof(2); return (b[0] << 8) | b[1]; }
}

// One direction of the body: masked lengths, optional padding, sealed chunks.
class ChunkCodec {
  constructor(security, key, iv, options) {
    this.security = security;
    this.key = security === 'chacha20-poly1305' ? Buffer.concat([md5(key), md5(md5(key))]) : key;
    this.iv = Buffer.from(iv);
    this.counter = 0;
    this.tagLen = security === 'none' ? 0 : 16;
    this.mask = options & OPT_MASKING ? new LengthMask(iv) : null;
    this.padding = options & OPT_PADDING && this.mask;
  }

  nonce() {
    const n = Buffer.from(this.iv.subarray(0, 12));
    n.writeUInt16BE(this.counter, 0);
    this.counter = (this.counter + 1) & 0xffff;
    return n;
  }

  // Padding length then chunk size, in this order, from the mask stream.
  nextSizes(wire) {
    const pad = this.padding ? this.mask.next() % 64 : 0;
    const size = this.mask ? (wire ^ this.mask.next()) : wire;
    return { pad, size };
  }

  seal(plain) {
    if (this.security === 'none') return plain;
    const alg = this.security === 'aes-128-gcm' ? 'aes-128-gcm' : 'chacha20-poly1305';
    const c = crypto.createCipheriv(alg, this.key, this.nonce(), { authTagLength: 16 });
    return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
  }

  open(sealed) {
    if (this.security === 'none') return sealed;
    if (sealed.length < 16) return null;
    const alg = this.security === 'aes-128-gcm' ? 'aes-128-gcm' : 'chacha20-poly1305';
    const d = crypto.createDecipheriv(alg, this.key, this.nonce(), { authTagLength: 16 });
    d.setAuthTag(sealed.subarray(sealed.length - 16));
    try {
      return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
    } catch {
      return null;
    }
  }

  encode(plain) {
    const body = this.seal(plain);
    const pad = this.padding ? this.mask.next() % 64 : 0;
    const total = body.length + pad;
    if (total > 0xffff) throw new Error(`chunk of ${total} bytes too large`);
    const head = Buffer.alloc(2);
    head.writeUInt16BE(this.mask ? total ^ this.mask.next() : total);
    return Buffer.concat([head, body, crypto.randomBytes(pad)]);
  }
}

// ---- XUDP frames ----

const STATUS = { 1: 'new', 2: 'keep', 3: 'end', 4: 'keepalive' };
const OPTION_DATA = 0x01;
const OPTION_ERROR = 0x02;

class FrameError extends Error {}

// Address with its port first: port (2), type (1: IPv4, 2: domain, 3: IPv6), address.
function readPortAddress(b, off) {
  if (b.length < off + 3) throw new FrameError('metadata ends before the address');
  const port = b.readUInt16BE(off);
  const type = b[off + 2];
  let p = off + 3;
  let host;
  if (type === 1) {
    if (b.length < p + 4) throw new FrameError('incomplete ipv4 address');
    host = [...b.subarray(p, p + 4)].join('.');
    p += 4;
  } else if (type === 2) {
    if (b.length < p + 1 || b.length < p + 1 + b[p]) throw new FrameError('incomplete domain');
    host = b.subarray(p + 1, p + 1 + b[p]).toString('utf8');
    p += 1 + b[p];
  } else if (type === 3) {
    if (b.length < p + 16) throw new FrameError('incomplete ipv6 address');
    host = ipv6Text(b.subarray(p, p + 16));
    p += 16;
  } else throw new FrameError(`address type ${type}`);
  return { host, port, next: p };
}

function ipv6Text(b) {
  const parts = [];
  for (let i = 0; i < 16; i += 2) parts.push(b.readUInt16BE(i).toString(16));
  return parts.join(':');
}

function writePortAddress(host, port) {
  const head = Buffer.alloc(2);
  head.writeUInt16BE(port);
  if (net.isIPv4(host)) return Buffer.concat([head, Buffer.from([1]), Buffer.from(host.split('.').map(Number))]);
  if (net.isIPv6(host)) return Buffer.concat([head, Buffer.from([3]), ipv6Bytes(host)]);
  const name = Buffer.from(host);
  return Buffer.concat([head, Buffer.from([2, name.length]), name]);
}

function ipv6Bytes(address) {
  let text = address.replace(/%.*$/, '');
  const v4 = text.match(/^(.*:)(\d+\.\d+\.\d+\.\d+)$/);
  if (v4) {
    const q = v4[2].split('.').map(Number);
    text = `${v4[1]}${((q[0] << 8) | q[1]).toString(16)}:${((q[2] << 8) | q[3]).toString(16)}`;
  }
  const [l, r] = text.includes('::') ? text.split('::') : [text, null];
  const left = l ? l.split(':') : [];
  const right = r ? r.split(':') : [];
  const groups = r === null ? left : [...left, ...Array(8 - left.length - right.length).fill('0'), ...right];
  const out = Buffer.alloc(16);
  groups.forEach((g, i) => out.writeUInt16BE(parseInt(g, 16), 2 * i));
  return out;
}

// Takes complete frames off the front of buf; returns { frames, rest }.
function takeFrames(buf) {
  const frames = [];
  let off = 0;
  for (;;) {
    if (buf.length - off < 2) break;
    const m = buf.readUInt16BE(off);
    if (m < 4) throw new FrameError(`metadata length ${m}`);
    if (buf.length - off < 2 + m) break;
    const meta = buf.subarray(off + 2, off + 2 + m);
    const option = meta[3];
    let end = off + 2 + m;
    let data = Buffer.alloc(0);
    if (option & OPTION_DATA) {
      if (buf.length - end < 2) break;
      const l = buf.readUInt16BE(end);
      if (buf.length - end < 2 + l) break;
      data = buf.subarray(end + 2, end + 2 + l);
      end += 2 + l;
    }
    frames.push(parseMeta(meta, data));
    off = end;
  }
  return { frames, rest: buf.subarray(off) };
}

function parseMeta(meta, data) {
  const f = { session: meta.readUInt16BE(0), status: meta[2], option: meta[3], network: 0, data };
  if (!STATUS[f.status]) throw new FrameError(`status ${f.status}`);
  if (meta.length > 4 && (f.status === 1 || (f.status === 2 && meta[4] === 2))) {
    f.network = meta[4];
    if (f.network !== 1 && f.network !== 2) throw new FrameError(`network ${f.network}`);
    const a = readPortAddress(meta, 5);
    f.target = { host: a.host, port: a.port };
    f.extra = meta.length - a.next;
  }
  return f;
}

// A frame from this server: status, session, optional UDP source address, data.
function buildFrame(session, status, { source, data = Buffer.alloc(0), error = false } = {}) {
  const parts = [Buffer.alloc(4)];
  parts[0].writeUInt16BE(session, 0);
  parts[0][2] = status;
  parts[0][3] = (data.length ? OPTION_DATA : 0) | (error ? OPTION_ERROR : 0);
  if (source) parts.push(Buffer.from([2]), writePortAddress(source.host, source.port));
  const meta = Buffer.concat(parts);
  const out = [Buffer.alloc(2), meta];
  out[0].writeUInt16BE(meta.length);
  if (data.length) {
    const l = Buffer.alloc(2);
    l.writeUInt16BE(data.length);
    out.push(l, data);
  }
  return Buffer.concat(out);
}

// ---- connection ----

class Refused extends Error {}

// Exact-length reads from a socket.
class Reader {
  constructor(sock) {
    this.buf = Buffer.alloc(0);
    this.wait = null;
    this.ended = false;
    sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.poke(); });
    sock.on('end', () => { this.ended = true; this.poke(); });
    sock.on('error', () => { this.ended = true; this.poke(); });
  }
  poke() { if (this.wait) { const w = this.wait; this.wait = null; w(); } }
  async exactly(n) {
    while (this.buf.length < n) {
      if (this.ended) return null;
      await new Promise((r) => { this.wait = r; });
    }
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }
}

function readAuthId(authId) {
  for (const u of users) {
    const d = crypto.createDecipheriv('aes-128-ecb', u.authKey, null);
    d.setAutoPadding(false);
    const plain = Buffer.concat([d.update(authId), d.final()]);
    if (crc32(plain.subarray(0, 12)) === plain.readUInt32BE(12)) return { user: u, time: Number(plain.readBigUInt64BE(0)) };
  }
  return null;
}

async function readRequest(reader, id) {
  const authId = await reader.exactly(16);
  if (!authId) throw new Refused('closed before auth id');
  const auth = readAuthId(authId);
  if (!auth) throw new Refused('no user matches the auth id');
  const skew = Math.floor(Date.now() / 1000) - auth.time;
  if (opts.maxTimeDiff > 0 && Math.abs(skew) > opts.maxTimeDiff) throw new Refused(`time off by ${skew} s`);
  if (replayed(authId)) throw new Refused('auth id replayed');
  const { cmdKey } = auth.user;

  const sealedLen = await reader.exactly(18);
  const connNonce = await reader.exactly(8);
  if (!connNonce) throw new Refused('closed in the header');
  const lenPlain = gcmOpen(kdf16(cmdKey, 'VMess Header AEAD Key_Length', authId, connNonce),
    kdf12(cmdKey, 'VMess Header AEAD Nonce_Length', authId, connNonce), sealedLen, authId);
  if (!lenPlain) throw new Refused('header length does not open');
  const hlen = lenPlain.readUInt16BE(0);
  const sealedHeader = await reader.exactly(hlen + 16);
  if (!sealedHeader) throw new Refused('closed in the header');
  const h = gcmOpen(kdf16(cmdKey, 'VMess Header AEAD Key', authId, connNonce),
    kdf12(cmdKey, 'VMess Header AEAD Nonce', authId, connNonce), sealedHeader, authId);
  if (!h) throw new Refused('header does not open');
  log(`conn ${id} auth ok user=${auth.user.name} time=${auth.time} skew=${skew}`);

  if (h.length < 41 + 4) throw new Refused('header too short');
  if (fnv1a(h.subarray(0, h.length - 4)) !== h.readUInt32BE(h.length - 4)) throw new Refused('header checksum');
  const req = {
    version: h[0], iv: h.subarray(1, 17), key: h.subarray(17, 33), respAuth: h[33], options: h[34],
    padLen: h[35] >> 4, securityCode: h[35] & 0x0f, command: h[37],
  };
  const a = readPortAddress(h, 38);
  req.target = { host: a.host, port: a.port };
  if (a.next + req.padLen + 4 !== h.length) throw new Refused(`header length ${h.length} does not fit the address and padding`);
  req.security = SECURITY[req.securityCode];
  log(`conn ${id} request version=${req.version} security=${req.security ?? req.securityCode} option=0x${req.options.toString(16).padStart(2, '0')} command=${req.command} target=${fmt(req.target)} padding=${req.padLen}`);
  if (req.version !== 1) throw new Refused(`version ${req.version}`);
  if (!req.security) throw new Refused(`security code ${req.securityCode}`);
  if (!(req.options & OPT_CHUNK_STREAM)) throw new Refused('no chunk stream option');
  if (req.options & OPT_AUTH_LENGTH) throw new Refused('authenticated length option not handled');
  if (req.command !== 2) throw new Refused(`command ${req.command} not handled`);
  return req;
}

const fmt = (t) => (net.isIPv6(t.host) ? `[${t.host}]:${t.port}` : `${t.host}:${t.port}`);

function responseHeader(req) {
  const respKey = sha256(req.key).subarray(0, 16);
  const respIv = sha256(req.iv).subarray(0, 16);
  const plain = Buffer.from([req.respAuth, 0, 0, 0]);
  const len = Buffer.alloc(2);
  len.writeUInt16BE(plain.length);
  return {
    respKey, respIv,
    bytes: Buffer.concat([
      gcmSeal(kdf16(respKey, 'AEAD Resp Header Len Key'), kdf12(respIv, 'AEAD Resp Header Len IV'), len),
      gcmSeal(kdf16(respKey, 'AEAD Resp Header Key'), kdf12(respIv, 'AEAD Resp Header IV'), plain),
    ]),
  };
}

let connCount = 0;

async function serve(sock) {
  const id = ++connCount;
  const reader = new Reader(sock);
  const sessions = new Map();
  const closeAll = () => { for (const s of sessions.values()) s.udp.close(); sessions.clear(); };
  sock.on('close', () => { closeAll(); log(`conn ${id} closed`); });
  sock.on('error', () => {});

  let req;
  try {
    req = await readRequest(reader, id);
  } catch (e) {
    if (!(e instanceof Refused)) throw e;
    log(`conn ${id} refused: ${e.message}`);
    sock.destroy();
    return;
  }

  const resp = responseHeader(req);
  sock.write(resp.bytes);
  const up = new ChunkCodec(req.security, req.key, req.iv, req.options);
  const down = new ChunkCodec(req.security, resp.respKey, resp.respIv, req.options);
  const sendFrame = (frame) => { if (!sock.destroyed && !sock.writableEnded) sock.write(down.encode(frame)); };

  const reply = (session, source, data) => {
    const f = opts.replyFrame === 'plain' ? buildFrame(session, 2, { data })
      : buildFrame(session, opts.replyFrame === 'new' ? 1 : 2, { source, data });
    log(`conn ${id} session ${session} reply from ${fmt(source)} ${data.length} bytes`);
    sendFrame(f);
  };

  const onFrame = (f) => {
    const what = STATUS[f.status];
    log(`conn ${id} frame session=${f.session} status=${what} option=${f.option} network=${f.network}${f.target ? ` target=${fmt(f.target)}` : ''} data=${f.data.length}${f.extra ? ` extra=${f.extra}` : ''}`);
    let s = sessions.get(f.session);
    if (what === 'new') {
      if (s) { s.udp.close(); sessions.delete(f.session); }
      if (f.network !== 2) {
        sendFrame(buildFrame(f.session, 3, { error: true }));
        return;
      }
      const udp = dgram.createSocket(net.isIPv6(f.target.host) ? 'udp6' : 'udp4');
      s = { udp, target: f.target };
      udp.on('message', (msg, rinfo) => reply(f.session, { host: rinfo.address, port: rinfo.port }, msg));
      udp.on('error', (e) => log(`conn ${id} session ${f.session} udp error ${e.code ?? e.message}`));
      sessions.set(f.session, s);
    } else if (!s) {
      if (what !== 'end') sendFrame(buildFrame(f.session, 3));
      return;
    }
    if (what === 'end') {
      s.udp.close();
      sessions.delete(f.session);
      return;
    }
    if (what === 'keepalive') return;
    if (f.target) s.target = f.target;
    if (f.option & OPTION_DATA) {
      s.udp.send(f.data, s.target.port, s.target.host, (e) => {
        if (e) log(`conn ${id} session ${f.session} send error ${e.code ?? e.message}`);
      });
    }
  };

  let frameBuf = Buffer.alloc(0);
  for (;;) {
    const lenBytes = await reader.exactly(2);
    if (!lenBytes) break;
    const { pad, size } = up.nextSizes(lenBytes.readUInt16BE(0));
    const body = await reader.exactly(size);
    if (!body) { log(`conn ${id} closed inside a chunk`); break; }
    if (size < pad + up.tagLen) { log(`conn ${id} bad chunk: size ${size}`); break; }
    const plain = up.open(body.subarray(0, size - pad));
    if (!plain) { log(`conn ${id} bad chunk: does not open`); break; }
    if (plain.length === 0) { log(`conn ${id} empty chunk`); continue; }
    frameBuf = frameBuf.length ? Buffer.concat([frameBuf, plain]) : plain;
    try {
      const r = takeFrames(frameBuf);
      frameBuf = r.rest;
      r.frames.forEach(onFrame);
    } catch (e) {
      if (!(e instanceof FrameError)) throw e;
      log(`conn ${id} bad frame: ${e.message}`);
      break;
    }
  }
  if (frameBuf.length) log(`conn ${id} partial frame ${frameBuf.length} bytes dropped`);
  sock.end();
}

const server = net.createServer((sock) => { serve(sock).catch((e) => { log(`error ${e.stack}`); sock.destroy(); }); });
server.listen(opts.port, opts.host, () => log(`PORT ${server.address().port}`));

const stop = () => { server.close(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
