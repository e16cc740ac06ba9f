// TLS 1.3 building blocks for the REALITY stand-in server and its self-test
// client (RFC 8446): byte codecs, the ClientHello parser, the key schedule,
// record protection and a tiny DER writer for certificates.
import crypto from 'node:crypto';

export const CT = { ccs: 20, alert: 21, handshake: 22, appData: 23 };
export const HS = {
  clientHello: 1, serverHello: 2, newSessionTicket: 4, encryptedExtensions: 8,
  certificate: 11, certificateVerify: 15, finished: 20, keyUpdate: 24,
};
export const EXT = {
  serverName: 0x0000, supportedGroups: 0x000a, signatureAlgorithms: 0x000d, alpn: 0x0010,
  supportedVersions: 0x002b, cookie: 0x002c, keyShare: 0x0033,
};
export const GROUP = { x25519: 0x001d, x25519mlkem768: 0x11ec };
export const ED25519_SCHEME = 0x0807;
export const ALERT = {
  closeNotify: 0, unexpectedMessage: 10, badRecordMac: 20, recordOverflow: 22,
  handshakeFailure: 40, badCertificate: 42, illegalParameter: 47, decodeError: 50,
  decryptError: 51, protocolVersion: 70, internalError: 80, noApplicationProtocol: 120,
};
// ServerHello.random of a HelloRetryRequest.
export const HRR_RANDOM = Buffer.from(
  'cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c', 'hex');
export const MAX_PLAINTEXT = 16384;
const MAX_CIPHERTEXT = MAX_PLAINTEXT + 256;

export const SUITES = new Map([
  [0x1301, { name: 'TLS_AES_128_GCM_SHA256', hash: 'sha256', hashLen: 32, keyLen: 16, aead: 'aes-128-gcm' }],
  [0x1302, { name: 'TLS_AES_256_GCM_SHA384', hash: 'sha384', hashLen: 48, keyLen: 32, aead: 'aes-256-gcm' }],
  [0x1303, { name: 'TLS_CHACHA20_POLY1305_SHA256', hash: 'sha256', hashLen: 32, keyLen: 32, aead: 'chacha20-poly1305' }],
]);

export const hex = (b) => Buffer.from(b).toString('hex');
export const hex16 = (n) => n.toString(16).padStart(4, '0');

// A decoding failure; `alert` is the alert a server answers it with.
export class TlsError extends Error {
  constructor(message, alert = ALERT.decodeError) {
    super(message);
    this.alert = alert;
  }
}

// ---- encoding -------------------------------------------------------------

export const u8 = (n) => Buffer.from([n & 0xff]);
export const u16 = (n) => Buffer.from([(n >> 8) & 0xff, n & 0xff]);
export const u24 = (n) => Buffer.from([(n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff]);
export const vec8 = (b) => Buffer.concat([u8(b.length), b]);
export const vec16 = (b) => Buffer.concat([u16(b.length), b]);
export const vec24 = (b) => Buffer.concat([u24(b.length), b]);
export const ext = (type, body) => Buffer.concat([u16(type), vec16(body)]);
export const handshakeMessage = (type, body) => Buffer.concat([u8(type), vec24(body)]);
export const record = (type, fragment) =>
  Buffer.concat([u8(type), u16(0x0303), vec16(fragment)]);
export const CCS_RECORD = record(CT.ccs, Buffer.from([1]));
export const alertRecord = (description) => record(CT.alert, Buffer.from([2, description]));

// ---- decoding -------------------------------------------------------------

// A bounds-checked reader over a buffer.
export class Reader {
  constructor(buf, what = 'message') {
    this.buf = buf;
    this.pos = 0;
    this.what = what;
  }
  get left() { return this.buf.length - this.pos; }
  bytes(n) {
    if (n > this.left) throw new TlsError(`${this.what} truncated`);
    const out = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
  u8() { return this.bytes(1)[0]; }
  u16() { return this.bytes(2).readUInt16BE(0); }
  u24() { const b = this.bytes(3); return (b[0] << 16) | (b[1] << 8) | b[2]; }
  vec8() { return this.bytes(this.u8()); }
  vec16() { return this.bytes(this.u16()); }
  vec24() { return this.bytes(this.u24()); }
  end() { if (this.left !== 0) throw new TlsError(`${this.what} has trailing bytes`); }
}

// Extension blocks as an ordered list of { type, data }.
export function parseExtensions(block, what) {
  const r = new Reader(block, what);
  const list = [];
  const seen = new Set();
  while (r.left > 0) {
    const type = r.u16();
    const data = r.vec16();
    if (seen.has(type)) throw new TlsError(`${what}: duplicate extension ${hex16(type)}`, ALERT.illegalParameter);
    seen.add(type);
    list.push({ type, data });
  }
  return list;
}

const u16List = (data, what) => {
  const r = new Reader(data, what);
  const body = new Reader(r.vec16(), what);
  r.end();
  const out = [];
  while (body.left > 0) out.push(body.u16());
  return out;
};

// Parses a ClientHello handshake message (type, length, body). Besides the
// decoded fields it gives `sessionIdOffset`, where the 32 session-id bytes
// start inside `raw`.
export function parseClientHello(raw) {
  const r = new Reader(raw, 'ClientHello');
  if (r.u8() !== HS.clientHello) throw new TlsError('not a ClientHello', ALERT.unexpectedMessage);
  if (r.u24() !== raw.length - 4) throw new TlsError('ClientHello length mismatch');
  const legacyVersion = r.u16();
  const random = r.bytes(32);
  const sessionIdLength = r.u8();
  const sessionIdOffset = r.pos;
  const sessionId = r.bytes(sessionIdLength);
  const suitesRaw = r.vec16();
  if (suitesRaw.length % 2) throw new TlsError('odd cipher suite list');
  const suites = [];
  for (let i = 0; i < suitesRaw.length; i += 2) suites.push(suitesRaw.readUInt16BE(i));
  const compression = [...r.vec8()];
  const extensions = r.left > 0 ? parseExtensions(r.vec16(), 'ClientHello') : [];
  r.end();
  const find = (type) => extensions.find((e) => e.type === type)?.data;

  const hello = {
    raw, legacyVersion, random, sessionId, sessionIdOffset, suites, compression, extensions,
    extensionTypes: extensions.map((e) => e.type),
    serverName: null, groups: [], keyShares: [], signatureSchemes: [], alpn: [], versions: [], cookie: null,
  };
  const sni = find(EXT.serverName);
  if (sni) {
    const outer = new Reader(sni, 'server_name');
    const list = new Reader(outer.vec16(), 'server_name');
    outer.end();
    while (list.left > 0) {
      const kind = list.u8();
      const name = list.vec16();
      if (kind === 0 && hello.serverName === null) hello.serverName = name.toString('latin1');
    }
  }
  if (find(EXT.supportedGroups)) hello.groups = u16List(find(EXT.supportedGroups), 'supported_groups');
  if (find(EXT.signatureAlgorithms)) hello.signatureSchemes = u16List(find(EXT.signatureAlgorithms), 'signature_algorithms');
  const ks = find(EXT.keyShare);
  if (ks) {
    const outer = new Reader(ks, 'key_share');
    const list = new Reader(outer.vec16(), 'key_share');
    outer.end();
    while (list.left > 0) {
      const group = list.u16();
      const key = list.vec16();
      if (hello.keyShares.some((s) => s.group === group)) {
        throw new TlsError(`key_share: group ${hex16(group)} twice`, ALERT.illegalParameter);
      }
      hello.keyShares.push({ group, key });
    }
  }
  const alpn = find(EXT.alpn);
  if (alpn) {
    const outer = new Reader(alpn, 'alpn');
    const list = new Reader(outer.vec16(), 'alpn');
    outer.end();
    while (list.left > 0) hello.alpn.push(list.vec8().toString('latin1'));
  }
  const versions = find(EXT.supportedVersions);
  if (versions) {
    const r2 = new Reader(versions, 'supported_versions');
    const list = r2.vec8();
    r2.end();
    for (let i = 0; i + 1 < list.length; i += 2) hello.versions.push(list.readUInt16BE(i));
  }
  const cookie = find(EXT.cookie);
  if (cookie) {
    const r2 = new Reader(cookie, 'cookie');
    hello.cookie = r2.vec16();
    r2.end();
  }
  return hello;
}

// ---- key schedule ---------------------------------------------------------

export const hkdfExtract = (hash, salt, ikm) => crypto.createHmac(hash, salt).update(ikm).digest();

export function hkdfExpand(hash, prk, info, length) {
  const blocks = [];
  let prev = Buffer.alloc(0);
  let total = 0;
  for (let i = 1; total < length; i++) {
    prev = crypto.createHmac(hash, prk).update(prev).update(info).update(u8(i)).digest();
    blocks.push(prev);
    total += prev.length;
  }
  return Buffer.concat(blocks).subarray(0, length);
}

export const hkdfExpandLabel = (hash, secret, label, context, length) =>
  hkdfExpand(hash, secret, Buffer.concat([
    u16(length), vec8(Buffer.from(`tls13 ${label}`, 'latin1')), vec8(context),
  ]), length);

// The running transcript of handshake messages.
export class Transcript {
  constructor(suite) {
    this.suite = suite;
    this.messages = [];
  }
  add(...msgs) { this.messages.push(...msgs); }
  hash() {
    const h = crypto.createHash(this.suite.hash);
    for (const m of this.messages) h.update(m);
    return h.digest();
  }
}

// Secrets of one connection, from the (EC)DHE shared secret.
export class KeySchedule {
  constructor(suite, sharedSecret) {
    this.suite = suite;
    const { hash, hashLen } = suite;
    const zeros = Buffer.alloc(hashLen);
    const emptyHash = crypto.createHash(hash).update(Buffer.alloc(0)).digest();
    const early = hkdfExtract(hash, zeros, zeros);
    const derived1 = hkdfExpandLabel(hash, early, 'derived', emptyHash, hashLen);
    this.handshakeSecret = hkdfExtract(hash, derived1, sharedSecret);
    const derived2 = hkdfExpandLabel(hash, this.handshakeSecret, 'derived', emptyHash, hashLen);
    this.masterSecret = hkdfExtract(hash, derived2, zeros);
  }
  derive(secret, label, transcriptHash) {
    return hkdfExpandLabel(this.suite.hash, secret, label, transcriptHash, this.suite.hashLen);
  }
  // After ServerHello: { client, server } handshake traffic secrets.
  handshakeTraffic(helloHash) {
    return {
      client: this.derive(this.handshakeSecret, 'c hs traffic', helloHash),
      server: this.derive(this.handshakeSecret, 's hs traffic', helloHash),
    };
  }
  // After the server Finished: { client, server } application traffic secrets.
  applicationTraffic(serverFinishedHash) {
    return {
      client: this.derive(this.masterSecret, 'c ap traffic', serverFinishedHash),
      server: this.derive(this.masterSecret, 's ap traffic', serverFinishedHash),
    };
  }
  finishedMac(trafficSecret, transcriptHash) {
    const key = hkdfExpandLabel(this.suite.hash, trafficSecret, 'finished', Buffer.alloc(0), this.suite.hashLen);
    return crypto.createHmac(this.suite.hash, key).update(transcriptHash).digest();
  }
}

// ---- record protection ----------------------------------------------------

// Protection of one direction under one traffic secret.
export class RecordCipher {
  constructor(suite, secret) {
    this.suite = suite;
    this.setSecret(secret);
  }
  setSecret(secret) {
    this.secret = secret;
    this.key = hkdfExpandLabel(this.suite.hash, secret, 'key', Buffer.alloc(0), this.suite.keyLen);
    this.iv = hkdfExpandLabel(this.suite.hash, secret, 'iv', Buffer.alloc(0), 12);
    this.seq = 0n;
  }
  // KeyUpdate: the next traffic secret.
  update() {
    this.setSecret(hkdfExpandLabel(this.suite.hash, this.secret, 'traffic upd', Buffer.alloc(0), this.suite.hashLen));
  }
  nonce() {
    const n = Buffer.from(this.iv);
    const seq = Buffer.alloc(8);
    seq.writeBigUInt64BE(this.seq);
    for (let i = 0; i < 8; i++) n[4 + i] ^= seq[i];
    this.seq += 1n;
    return n;
  }
  // One protected record carrying `content` of inner type `type`.
  seal(type, content) {
    const inner = Buffer.concat([content, u8(type)]);
    const header = Buffer.concat([u8(CT.appData), u16(0x0303), u16(inner.length + 16)]);
    const c = crypto.createCipheriv(this.suite.aead, this.key, this.nonce(), { authTagLength: 16 });
    c.setAAD(header);
    return Buffer.concat([header, c.update(inner), c.final(), c.getAuthTag()]);
  }
  // Opens a record body; gives { type, content }.
  open(header, body) {
    if (body.length < 17) throw new TlsError('protected record too short', ALERT.badRecordMac);
    const d = crypto.createDecipheriv(this.suite.aead, this.key, this.nonce(), { authTagLength: 16 });
    d.setAAD(header);
    d.setAuthTag(body.subarray(body.length - 16));
    let inner;
    try {
      inner = Buffer.concat([d.update(body.subarray(0, body.length - 16)), d.final()]);
    } catch {
      throw new TlsError('record authentication failed', ALERT.badRecordMac);
    }
    let end = inner.length;
    while (end > 0 && inner[end - 1] === 0) end--;
    if (end === 0) throw new TlsError('protected record without content type', ALERT.unexpectedMessage);
    if (end - 1 > MAX_PLAINTEXT) throw new TlsError('plaintext too long', ALERT.recordOverflow);
    return { type: inner[end - 1], content: inner.subarray(0, end - 1) };
  }
}

// Seals a run of bytes of one content type into as many records as needed.
export function sealAll(cipher, type, bytes) {
  const out = [];
  for (let i = 0; i < bytes.length; i += MAX_PLAINTEXT) {
    out.push(cipher.seal(type, bytes.subarray(i, i + MAX_PLAINTEXT)));
  }
  return Buffer.concat(out);
}

// ---- socket input ---------------------------------------------------------

// Pull-style reader over a socket, with back-pressure.
export class SocketInput {
  constructor(sock, limit = 1 << 20) {
    this.sock = sock;
    this.limit = limit;
    this.buf = Buffer.alloc(0);
    this.ended = false;
    this.error = null;
    this.wake = null;
    sock.on('data', (d) => {
      this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
      if (this.buf.length > this.limit) sock.pause();
      this.notify();
    });
    sock.on('end', () => { this.ended = true; this.notify(); });
    sock.on('error', (e) => { this.error = e; this.notify(); });
    sock.on('close', () => { this.ended = true; this.notify(); });
  }
  notify() {
    const w = this.wake;
    this.wake = null;
    if (w) w();
  }
  // n bytes, or null at the end of the stream. `atBoundary` false turns an
  // end inside the n bytes into an error even when nothing was read.
  async read(n, atBoundary = true) {
    while (this.buf.length < n) {
      if (this.error) throw this.error;
      if (this.ended) {
        if (this.buf.length === 0 && atBoundary) return null;
        throw new TlsError('connection closed inside a record');
      }
      await new Promise((resolve) => { this.wake = resolve; });
    }
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    if (this.buf.length <= this.limit && this.sock.isPaused()) this.sock.resume();
    return out;
  }
  // Whatever bytes are buffered (waiting for at least one), or null at the end.
  async readSome() {
    while (this.buf.length === 0) {
      if (this.error) throw this.error;
      if (this.ended) return null;
      await new Promise((resolve) => { this.wake = resolve; });
    }
    const out = this.buf;
    this.buf = Buffer.alloc(0);
    if (this.sock.isPaused()) this.sock.resume();
    return out;
  }
  // One record { type, header, body }, or null at a clean end.
  async readRecord() {
    const header = await this.read(5);
    if (header === null) return null;
    const length = header.readUInt16BE(3);
    if (length > MAX_CIPHERTEXT) throw new TlsError(`record of ${length} bytes`, ALERT.recordOverflow);
    const body = await this.read(length, false);
    return { type: header[0], header, body };
  }
}

// Splits handshake messages out of a run of record contents.
export class HandshakeBuffer {
  constructor() { this.buf = Buffer.alloc(0); }
  push(content) { this.buf = Buffer.concat([this.buf, content]); }
  get empty() { return this.buf.length === 0; }
  // The next whole message (type, length, body), or null.
  next() {
    if (this.buf.length < 4) return null;
    const len = (this.buf[1] << 16) | (this.buf[2] << 8) | this.buf[3];
    if (len > 1 << 17) throw new TlsError('handshake message too long');
    if (this.buf.length < 4 + len) return null;
    const msg = this.buf.subarray(0, 4 + len);
    this.buf = this.buf.subarray(4 + len);
    return msg;
  }
}

// ---- keys and certificates ------------------------------------------------

const X25519_PKCS8 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const X25519_SPKI = Buffer.from('302a300506032b656e032100', 'hex');
const ED25519_SPKI = Buffer.from('302a300506032b6570032100', 'hex');

export const x25519Private = (raw) =>
  crypto.createPrivateKey({ key: Buffer.concat([X25519_PKCS8, raw]), format: 'der', type: 'pkcs8' });
export const x25519Public = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([X25519_SPKI, raw]), format: 'der', type: 'spki' });
export const ed25519Public = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([ED25519_SPKI, raw]), format: 'der', type: 'spki' });
// The raw 32 bytes of an X25519 or Ed25519 public key object.
export const rawPublic = (key) => key.export({ format: 'der', type: 'spki' }).subarray(-32);
export const rawPrivate = (key) => key.export({ format: 'der', type: 'pkcs8' }).subarray(-32);

export function x25519Pair() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  return { privateKey, publicRaw: rawPublic(publicKey) };
}

// X25519 with a raw peer key; throws TlsError for a bad key or an all-zero result.
export function x25519(privateKey, peerRaw) {
  if (peerRaw.length !== 32) throw new TlsError(`X25519 key of ${peerRaw.length} bytes`, ALERT.illegalParameter);
  let out;
  try {
    out = crypto.diffieHellman({ privateKey, publicKey: x25519Public(peerRaw) });
  } catch (e) {
    throw new TlsError(`X25519 failed: ${e.message}`, ALERT.illegalParameter);
  }
  if (out.every((b) => b === 0)) throw new TlsError('X25519 result is all zero', ALERT.illegalParameter);
  return out;
}

// DER pieces.
const derLength = (n) => {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  for (let v = n; v > 0; v >>= 8) bytes.unshift(v & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
};
const tlv = (tag, content) => Buffer.concat([Buffer.from([tag]), derLength(content.length), content]);
const seq = (...items) => tlv(0x30, Buffer.concat(items));
const ED25519_ALGORITHM = seq(Buffer.from('06032b6570', 'hex'));
const utcTime = (date) => {
  const s = date.toISOString();
  return tlv(0x17, Buffer.from(`${s.slice(2, 4)}${s.slice(5, 7)}${s.slice(8, 10)}${s.slice(11, 13)}${s.slice(14, 16)}${s.slice(17, 19)}Z`));
};
const commonName = (cn) =>
  seq(tlv(0x31, seq(Buffer.from('0603550403', 'hex'), tlv(0x0c, Buffer.from(cn, 'utf8')))));

// The to-be-signed part of a v3 certificate for an Ed25519 key.
export function tbsCertificate(publicRaw, name) {
  const serial = crypto.randomBytes(12);
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  const now = Date.now();
  return seq(
    tlv(0xa0, tlv(0x02, Buffer.from([2]))),
    tlv(0x02, serial),
    ED25519_ALGORITHM,
    commonName(name),
    seq(utcTime(new Date(now - 86400e3)), utcTime(new Date(now + 365 * 86400e3))),
    commonName(name),
    seq(ED25519_ALGORITHM, tlv(0x03, Buffer.concat([u8(0), publicRaw]))),
  );
}

// A certificate from its TBS part and a 64-byte signature value.
export const certificate = (tbs, signature) =>
  seq(tbs, ED25519_ALGORITHM, tlv(0x03, Buffer.concat([u8(0), signature])));

// TLS 1.3 CertificateVerify content (RFC 8446, 4.4.3).
export const certificateVerifyInput = (side, transcriptHash) => Buffer.concat([
  Buffer.alloc(64, 0x20), Buffer.from(`TLS 1.3, ${side} CertificateVerify`, 'latin1'), u8(0), transcriptHash,
]);

// base64 in either alphabet, with or without padding.
export function decodeBase64Key(text, what) {
  const t = text.trim();
  if (!/^[A-Za-z0-9+/_-]+={0,2}$/.test(t)) throw new Error(`${what}: not base64`);
  const raw = Buffer.from(t.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
  if (raw.length !== 32) throw new Error(`${what}: ${raw.length} bytes, expected 32`);
  return raw;
}
export const base64url = (b) => Buffer.from(b).toString('base64url');
