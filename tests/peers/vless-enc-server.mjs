// VLESS Encryption stand-in server (mlkem768x25519plus), then VLESS inside
// the records, relayed to the requested address (or --target).
//
//   node vless-enc-server.mjs [--port 0] [--host 127.0.0.1] --chain x25519,mlkem,...
//        [--mode native|xorpub] [--padding TEXT] [--discard N] [--uuid U]
//        [--tls --cert c.pem --key k.pem] [--target host:port] [--fault F] [--vision]
//
// --vision (with --uuid): a request with the Vision flow is unframed from
// the client, and the first reply chunk goes back in one frame with command 1.
// It makes one server key per --chain entry and prints the client setting:
//   encryption mlkem768x25519plus.<mode>.1rtt[.<padding>].<key>...
// Faults: wrong-key (answer sealed under another key), close-mid (close after
// the first flight), len16 / len16641 (a record header with that length after
// the handshake), partial-header-K (K header bytes, 1 to 4, then close).
// stdout: "PORT <port>", "encryption <text>", then per connection
//   conn N flight layers=<bytes> padding=<P> total=<bytes>
//   conn N handshake ok discard=<N>
//   conn N handshake fail: <reason>
//   conn N request target=<host:port>
//   conn N end: <reason>
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';
import { blake3 } from '@noble/hashes/blake3.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { FrameReader, buildFrame } from './vision-server.mjs';

const X25519_SPKI = Buffer.from('302a300506032b656e032100', 'hex');
const X25519_PKCS8 = Buffer.from('302e020100300506032b656e04220420', 'hex');

export const H = (x) => Buffer.from(blake3(x));
export const KDF = (context, material) => Buffer.from(blake3(material, { context: Buffer.from(context) }));

export function x25519Pair() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  return { privateKey, pub: publicKey.export({ format: 'der', type: 'spki' }).subarray(-32) };
}
export function x25519(privateKey, peer) {
  const publicKey = crypto.createPublicKey({ key: Buffer.concat([X25519_SPKI, peer]), format: 'der', type: 'spki' });
  return crypto.diffieHellman({ privateKey, publicKey });
}

// AES-256-CTR keystream from KDF("VLESS", material), counter block = random.
export class Mask {
  constructor(material, random) {
    this.c = crypto.createCipheriv('aes-256-ctr', KDF('VLESS', material), random);
  }
  next(n) { return this.c.update(Buffer.alloc(n)); }
}
export const xor = (a, b) => {
  const out = Buffer.from(a);
  for (let i = 0; i < b.length; i++) out[i] ^= b[i];
  return out;
};

// AES-256-GCM with a 96-bit big-endian counter nonce.
export class Aead {
  constructor(key) {
    this.key = key;
    this.counter = Buffer.alloc(12);
  }
  nonce(explicit) {
    if (explicit) return explicit;
    for (let i = 11; i >= 0; i--) {
      this.counter[i] = (this.counter[i] + 1) & 0xff;
      if (this.counter[i] !== 0) break;
    }
    return Buffer.from(this.counter);
  }
  seal(plain, aad = Buffer.alloc(0), explicit = null) {
    const c = crypto.createCipheriv('aes-256-gcm', this.key, this.nonce(explicit));
    c.setAAD(aad);
    return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
  }
  open(sealed, aad = Buffer.alloc(0), explicit = null) {
    const nonce = this.nonce(explicit);
    if (sealed.length < 16) throw new Error('sealed body shorter than its tag');
    const d = crypto.createDecipheriv('aes-256-gcm', this.key, nonce);
    d.setAAD(aad);
    d.setAuthTag(sealed.subarray(sealed.length - 16));
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  }
}

// Server keys: { kind, pub, priv }.
export function makeChain(kinds) {
  return kinds.map((k) => {
    if (k === 'x25519') {
      const p = x25519Pair();
      return { kind: k, pub: p.pub, priv: p.privateKey };
    }
    if (k === 'mlkem') {
      const p = ml_kem768.keygen();
      return { kind: k, pub: Buffer.from(p.publicKey), priv: p.secretKey };
    }
    throw new Error(`unknown chain entry '${k}'`);
  });
}

export function settingText(chain, mode, padding) {
  return ['mlkem768x25519plus', mode, '1rtt', ...(padding ? [padding] : []),
    ...chain.map((k) => k.pub.toString('base64url'))].join('.');
}

// Exact reads over a socket.
class Input {
  constructor(sock) {
    this.buf = Buffer.alloc(0);
    this.ended = false;
    this.wake = null;
    sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.poke(); });
    sock.on('end', () => { this.ended = true; this.poke(); });
    sock.on('close', () => { this.ended = true; this.poke(); });
    sock.on('error', () => { this.ended = true; this.poke(); });
  }
  poke() { const w = this.wake; this.wake = null; if (w) w(); }
  async exact(n) {
    while (this.buf.length < n) {
      if (this.ended) return null;
      await new Promise((r) => { this.wake = r; });
    }
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }
}

async function handshake(conn, input, config) {
  const need = async (n) => {
    const b = await input.exact(n);
    if (b === null) throw new Error('early eof');
    return b;
  };
  const random = await need(16);
  const chain = config.chain;
  let prevMask = null;
  let secret = null;
  let layers = 0;
  for (let i = 0; i < chain.length; i++) {
    const k = chain[i];
    const size = k.kind === 'x25519' ? 32 : 1088;
    let first = await need(size);
    layers += size;
    if (prevMask) first = xor(first, prevMask.next(32));
    if (config.mode === 'xorpub') first = xor(first, new Mask(k.pub, random).next(size));
    secret = k.kind === 'x25519' ? x25519(k.priv, first) : Buffer.from(ml_kem768.decapsulate(first, k.priv));
    if (i < chain.length - 1) {
      prevMask = new Mask(secret, random);
      const hashed = xor(await need(32), prevMask.next(32));
      layers += 32;
      if (!hashed.equals(H(chain[i + 1].pub))) throw new Error(`layer ${i + 1} does not name the next key`);
    }
  }
  const a0 = new Aead(KDF(random, secret));
  const len = a0.open(await need(18));
  if (len.readUInt16BE(0) !== 1232) throw new Error(`client keys length ${len.readUInt16BE(0)}`);
  const clientKeys = a0.open(await need(1232));
  const padLen = a0.open(await need(18)).readUInt16BE(0);
  a0.open(await need(padLen));
  const padding = padLen - 16 + 34;
  conn.log(`flight layers=${layers} padding=${padding} total=${16 + layers + 18 + 1232 + 18 + padLen}`);
  if (config.fault === 'close-mid') {
    conn.sock.destroy();
    throw new Error('closed mid-handshake (fault)');
  }

  const enc = ml_kem768.encapsulate(clientKeys.subarray(0, 1184));
  const eph = x25519Pair();
  const answer = Buffer.concat([Buffer.from(enc.cipherText), eph.pub]);
  const sealer = config.fault === 'wrong-key' ? new Aead(crypto.randomBytes(32)) : a0;
  const sx = x25519(eph.privateKey, clientKeys.subarray(1184));
  const material = Buffer.concat([Buffer.from(enc.sharedSecret), sx, secret]);
  const w = new Aead(KDF(clientKeys, material));
  const r = new Aead(KDF(answer, material));
  const n = config.discard;
  const lenBytes = Buffer.alloc(2);
  lenBytes.writeUInt16BE(n);
  const out = [sealer.seal(answer, Buffer.alloc(0), Buffer.alloc(12, 0xff)), r.seal(crypto.randomBytes(16)), r.seal(lenBytes)];
  if (n > 0) out.push(r.seal(crypto.randomBytes(n - 16)));
  conn.sock.write(Buffer.concat(out));
  conn.log(`handshake ok discard=${n}`);
  return { w, r };
}

// Records both ways; VLESS inside.
async function relay(conn, input, keys, config) {
  const header = (len) => Buffer.from([0x17, 3, 3, len >> 8, len & 0xff]);
  const send = (plain) => {
    const parts = [];
    for (let at = 0; at < plain.length; at += 16000) {
      const chunk = plain.subarray(at, at + 16000);
      const h = header(chunk.length + 16);
      parts.push(h, keys.r.seal(chunk, h));
    }
    return conn.sock.write(Buffer.concat(parts));
  };
  const fault = config.fault ?? '';
  if (fault === 'len16' || fault === 'len16641') {
    conn.sock.end(header(fault === 'len16' ? 16 : 16641));
    return;
  }
  const partial = /^partial-header-([1-4])$/.exec(fault);
  if (partial) {
    conn.sock.end(header(100).subarray(0, Number(partial[1])));
    return;
  }
  let target = null;
  let vision = null;  // the client's frames, with --vision
  let framed = false;  // our first frame (command 1) is out
  let pending = Buffer.alloc(0);
  for (;;) {
    const h = await input.exact(5);
    if (h === null) {
      conn.log('end: client closed');
      if (target) target.end();
      return;
    }
    const len = h.readUInt16BE(3);
    if (h[0] !== 0x17 || h[1] !== 3 || h[2] !== 3 || len < 17 || len > 16640) throw new Error(`bad record header ${h.toString('hex')}`);
    if (len > 8208) throw new Error(`client record of ${len} bytes`);
    const body = await input.exact(len);
    if (body === null) throw new Error('eof inside a record');
    let plain = keys.w.open(body, h);
    if (target && vision) plain = vision.push(plain).data;
    if (target) {
      if (!target.write(plain)) await new Promise((res) => target.once('drain', res));
      continue;
    }
    pending = Buffer.concat([pending, plain]);
    const req = parseRequest(pending, config.uuid);
    if (!req) continue;
    const dest = config.target ?? req;
    conn.log(`request target=${req.host}:${req.port} flow=${req.flow ?? '-'}`);
    if (config.vision && req.flow === 'xtls-rprx-vision') vision = new FrameReader(config.uuid);
    framed = !vision;
    send(Buffer.from([0, 0]));
    target = net.connect({ host: dest.host, port: dest.port, allowHalfOpen: true });
    target.on('data', (d) => {
      // Vision: the first chunk in one padded frame that ends the framing.
      if (!framed) {
        framed = true;
        d = Buffer.concat([buildFrame(d.subarray(0, 16363), 1, true, config.uuid), d.subarray(16363)]);
      }
      if (!send(d)) { target.pause(); conn.sock.once('drain', () => target.resume()); }
    });
    target.on('end', () => conn.sock.end());
    target.on('error', (e) => { conn.log(`end: target ${e.message}`); conn.sock.destroy(); });
    conn.sock.on('close', () => target.destroy());
    let rest = pending.subarray(req.consumed);
    if (vision) rest = vision.push(rest).data;
    if (rest.length) target.write(rest);
  }
}

function parseRequest(b, uuid) {
  if (b.length < 18) return null;
  if (b[0] !== 0) throw new Error(`VLESS version ${b[0]}`);
  if (uuid && !b.subarray(1, 17).equals(uuid)) throw new Error('unknown VLESS user');
  let at = 18 + b[17];
  if (b.length < at + 4) return null;
  const flow = b[17] > 2 && b[18] === 0x0a ? b.subarray(20, 20 + b[19]).toString('latin1') : null;
  const port = b.readUInt16BE(at + 1);
  const type = b[at + 3];
  at += 4;
  let host;
  if (type === 1) {
    if (b.length < at + 4) return null;
    host = Array.from(b.subarray(at, at + 4)).join('.');
    at += 4;
  } else if (type === 2) {
    if (b.length < at + 1 || b.length < at + 1 + b[at]) return null;
    host = b.subarray(at + 1, at + 1 + b[at]).toString('latin1');
    at += 1 + b[at];
  } else if (type === 3) {
    if (b.length < at + 16) return null;
    host = b.subarray(at, at + 16).toString('hex').match(/.{4}/g).join(':');
    at += 16;
  } else {
    throw new Error(`VLESS address type ${type}`);
  }
  return { host, port, flow, consumed: at };
}

export class VlessEncServer {
  constructor(config, log = (line) => process.stdout.write(`${line}\n`)) {
    this.config = config;
    this.log = log;
    this.count = 0;
    const onConn = (sock) => {
      const conn = { id: ++this.count, sock, log: (t) => this.log(`conn ${conn.id} ${t}`) };
      sock.on('error', () => {});
      const input = new Input(sock);
      (async () => {
        let keys;
        try {
          keys = await handshake(conn, input, config);
        } catch (e) {
          conn.log(`handshake fail: ${e.message}`);
          sock.destroy();
          return;
        }
        try {
          await relay(conn, input, keys, config);
        } catch (e) {
          conn.log(`end: ${e.message}`);
          sock.destroy();
        }
      })();
    };
    this.server = config.tls
      ? tls.createServer({ cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key), allowHalfOpen: true }, onConn)
      : net.createServer({ allowHalfOpen: true }, onConn);
  }
  listen(port, host) {
    return new Promise((resolve) => this.server.listen(port, host, () => resolve(this.server.address().port)));
  }
  close() { this.server.close(); }
}

export function parseCommandLine(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      chain: { type: 'string', default: 'x25519' },
      mode: { type: 'string', default: 'native' },
      padding: { type: 'string', default: '' },
      discard: { type: 'string', default: '0' },
      uuid: { type: 'string' },
      tls: { type: 'boolean', default: false },
      cert: { type: 'string' },
      key: { type: 'string' },
      target: { type: 'string' },
      fault: { type: 'string' },
      vision: { type: 'boolean', default: false },
    },
    strict: true,
  });
  if (!['native', 'xorpub'].includes(values.mode)) throw new Error(`unknown --mode '${values.mode}'`);
  const discard = Number(values.discard);
  if (!Number.isInteger(discard) || (discard !== 0 && discard < 16) || discard > 65535) throw new Error('--discard wants 0 or 16..65535');
  let target = null;
  if (values.target) {
    const m = /^(.*):(\d+)$/.exec(values.target);
    if (!m) throw new Error('--target wants host:port');
    target = { host: m[1], port: Number(m[2]) };
  }
  return {
    port: Number(values.port),
    host: values.host,
    chain: makeChain(values.chain.split(',').map((s) => s.trim())),
    mode: values.mode,
    padding: values.padding,
    discard,
    uuid: values.uuid ? Buffer.from(values.uuid.replaceAll('-', ''), 'hex') : null,
    tls: values.tls,
    cert: values.cert,
    key: values.key,
    target,
    fault: values.fault ?? null,
    vision: values.vision,
  };
}

async function main() {
  let config;
  try {
    config = parseCommandLine(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`vless-enc-server: ${e.message}\n`);
    process.exit(2);
  }
  const server = new VlessEncServer(config);
  const port = await server.listen(config.port, config.host);
  server.log(`encryption ${settingText(config.chain, config.mode, config.padding)}`);
  server.log(`PORT ${port}`);
  process.on('SIGTERM', () => process.exit(0));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main();
