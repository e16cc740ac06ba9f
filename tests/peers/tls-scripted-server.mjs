// A small scripted TLS 1.3 server (RFC 8446) for client tests: one suite
// (TLS_AES_128_GCM_SHA256), X25519 or X25519MLKEM768 (ML-KEM from
// @noble/post-quantum), an Ed25519 certificate, and modes that break the
// handshake on purpose.
//   node tls-scripted-server.mjs <port> <mode> <cert.pem> <key.pem>
// Modes: good, hybrid, bad-cv, bad-finished, certreq, alps, keyupdate,
// greeting (a line, then the ticket), unsolicited, downgrade. Every connection is handled on its own; what
// the server sees is printed as lines (client-finished ok, alert N, ...).
import net from 'node:net';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const [port, mode, certPath, keyPath] = process.argv.slice(2);
const certDer = new crypto.X509Certificate(fs.readFileSync(certPath)).raw;
const signingKey = crypto.createPrivateKey(fs.readFileSync(keyPath));

const cat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const u8 = (n) => Buffer.from([n]);
const u16 = (n) => Buffer.from([(n >> 8) & 255, n & 255]);
const u24 = (n) => Buffer.from([(n >> 16) & 255, (n >> 8) & 255, n & 255]);
const u32 = (n) => Buffer.from([(n >>> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255]);
const vec8 = (b) => cat(u8(b.length), b);
const vec16 = (b) => cat(u16(b.length), b);
const vec24 = (b) => cat(u24(b.length), b);
const ext = (type, body) => cat(u16(type), vec16(body));
const hsMsg = (type, body) => cat(u8(type), u24(body.length), body);
const sha256 = (b) => crypto.createHash('sha256').update(b).digest();
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

const extract = (salt, ikm) => hmac(salt, ikm);
function expand(prk, info, len) {
  let t = Buffer.alloc(0);
  let out = Buffer.alloc(0);
  for (let i = 1; out.length < len; i++) {
    t = hmac(prk, cat(t, info, u8(i)));
    out = cat(out, t);
  }
  return out.subarray(0, len);
}
const expandLabel = (secret, label, ctx, len) =>
  expand(secret, cat(u16(len), vec8(Buffer.from('tls13 ' + label)), vec8(ctx)), len);
const deriveSecret = (secret, label, th) => expandLabel(secret, label, th, 32);
const finishedMac = (secret, th) => hmac(expandLabel(secret, 'finished', Buffer.alloc(0), 32), th);

class Protector {
  constructor(secret) {
    this.secret = secret;
    this.key = expandLabel(secret, 'key', Buffer.alloc(0), 16);
    this.iv = expandLabel(secret, 'iv', Buffer.alloc(0), 12);
    this.seq = 0n;
  }
  nonce() {
    const n = Buffer.from(this.iv);
    for (let i = 0; i < 8; i++) n[11 - i] ^= Number((this.seq >> BigInt(8 * i)) & 255n);
    this.seq++;
    return n;
  }
  seal(type, data) {
    const inner = cat(data, u8(type));
    const header = cat(u8(23), u16(0x0303), u16(inner.length + 16));
    const c = crypto.createCipheriv('aes-128-gcm', this.key, this.nonce());
    c.setAAD(header);
    return cat(header, c.update(inner), c.final(), c.getAuthTag());
  }
  open(header, body) {
    const d = crypto.createDecipheriv('aes-128-gcm', this.key, this.nonce());
    d.setAAD(header);
    d.setAuthTag(body.subarray(body.length - 16));
    const inner = cat(d.update(body.subarray(0, body.length - 16)), d.final());
    let end = inner.length;
    while (end > 0 && inner[end - 1] === 0) end--;
    return { type: inner[end - 1], data: inner.subarray(0, end - 1) };
  }
}

function parseExtensions(buf) {
  const out = new Map();
  let p = 2;
  while (p < buf.length) {
    const type = buf.readUInt16BE(p);
    const len = buf.readUInt16BE(p + 2);
    out.set(type, buf.subarray(p + 4, p + 4 + len));
    p += 4 + len;
  }
  return out;
}

function parseClientHello(body) {
  let p = 2;
  const random = body.subarray(p, p + 32);
  p += 32;
  const sid = body.subarray(p + 1, p + 1 + body[p]);
  p += 1 + body[p];
  p += 2 + body.readUInt16BE(p);
  p += 1 + body[p];
  const exts = parseExtensions(body.subarray(p));
  const shares = new Map();
  const ks = exts.get(0x33);
  for (let q = 2; ks && q < ks.length; ) {
    const g = ks.readUInt16BE(q);
    const len = ks.readUInt16BE(q + 2);
    shares.set(g, ks.subarray(q + 4, q + 4 + len));
    q += 4 + len;
  }
  const alpn = [];
  const a = exts.get(0x10);
  for (let q = 2; a && q < a.length; q += 1 + a[q]) alpn.push(a.subarray(q + 1, q + 1 + a[q]).toString());
  return { random, sid, exts, shares, alpn };
}

function x25519Pair() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return { privateKey, raw };
}
function x25519(privateKey, peerRaw) {
  const publicKey = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: peerRaw.toString('base64url') }, format: 'jwk' });
  return crypto.diffieHellman({ privateKey, publicKey });
}

// Reads whole records from a socket.
class RecordReader {
  constructor(sock) {
    this.buf = Buffer.alloc(0);
    this.waiters = [];
    this.closed = false;
    sock.on('data', (d) => { this.buf = cat(this.buf, d); this.wake(); });
    sock.on('end', () => { this.closed = true; this.wake(); });
    sock.on('error', () => { this.closed = true; this.wake(); });
  }
  wake() { for (const w of this.waiters.splice(0)) w(); }
  async next() {
    for (;;) {
      if (this.buf.length >= 5) {
        const len = this.buf.readUInt16BE(3);
        if (this.buf.length >= 5 + len) {
          const header = this.buf.subarray(0, 5);
          const body = this.buf.subarray(5, 5 + len);
          this.buf = this.buf.subarray(5 + len);
          return { type: header[0], header, body };
        }
      }
      if (this.closed) return null;
      await new Promise((r) => this.waiters.push(r));
    }
  }
}

async function handle(sock) {
  const reader = new RecordReader(sock);
  const say = (line) => console.log(line);
  const first = await reader.next();
  if (!first || first.type !== 22) return sock.destroy();
  const chMsg = first.body;
  const ch = parseClientHello(chMsg.subarray(4));
  const random = crypto.randomBytes(32);

  const watchAlerts = async (prot) => {
    for (;;) {
      const r = await reader.next();
      if (!r) return;
      if (r.type === 21) return say(`alert ${r.body[1]}`);
      if (r.type === 23 && prot) {
        try {
          const m = prot.open(r.header, r.body);
          if (m.type === 21) return say(`alert ${m.data[1]}`);
        } catch { return say('undecryptable record'); }
      }
    }
  };

  if (mode === 'downgrade') {
    Buffer.from('DOWNGRD\x01', 'latin1').copy(random, 24);
    const sh = hsMsg(2, cat(u16(0x0303), random, vec8(ch.sid), u16(0xc02f), u8(0), vec16(ext(0xff01, u8(0)))));
    sock.write(cat(u8(22), u16(0x0303), vec16(sh)));
    return watchAlerts(null);
  }

  const hybrid = mode === 'hybrid';
  const group = hybrid ? 0x11ec : 0x001d;
  const clientShare = ch.shares.get(group);
  if (!clientShare) { say(`no key share for group ${group}`); return sock.destroy(); }
  const kp = x25519Pair();
  let serverShare, secret;
  if (hybrid) {
    const ek = clientShare.subarray(0, 1184);
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek);
    serverShare = cat(cipherText, kp.raw);
    secret = cat(sharedSecret, x25519(kp.privateKey, clientShare.subarray(1184)));
  } else {
    serverShare = kp.raw;
    secret = x25519(kp.privateKey, clientShare);
  }
  const shMsg = hsMsg(2, cat(u16(0x0303), random, vec8(ch.sid), u16(0x1301), u8(0),
    vec16(cat(ext(0x2b, u16(0x0304)), ext(0x33, cat(u16(group), vec16(serverShare)))))));
  const transcript = [chMsg, shMsg];
  const th = () => sha256(cat(...transcript));

  const zeros = Buffer.alloc(32);
  const early = extract(zeros, zeros);
  const hs = extract(deriveSecret(early, 'derived', sha256(Buffer.alloc(0))), secret);
  const cHs = deriveSecret(hs, 'c hs traffic', th());
  const sHs = deriveSecret(hs, 's hs traffic', th());
  const master = extract(deriveSecret(hs, 'derived', sha256(Buffer.alloc(0))), zeros);
  const sWrite = new Protector(sHs);
  const cRead = new Protector(cHs);

  sock.write(cat(u8(22), u16(0x0303), vec16(shMsg), u8(20), u16(0x0303), vec16(u8(1))));

  let eeExts = Buffer.alloc(0);
  const alpn = ch.alpn[0];
  if (alpn) eeExts = cat(eeExts, ext(0x10, vec16(vec8(Buffer.from(alpn)))));
  if (mode === 'alps') eeExts = cat(eeExts, ext(0x4469, Buffer.from('server-settings')));
  if (mode === 'unsolicited') eeExts = cat(eeExts, ext(0x39, Buffer.alloc(0)));
  const flight1 = [hsMsg(8, vec16(eeExts))];
  if (mode === 'certreq') flight1.push(hsMsg(13, cat(vec8(Buffer.alloc(0)), vec16(ext(0x0d, vec16(u16(0x0807)))))));
  flight1.push(hsMsg(11, cat(vec8(Buffer.alloc(0)), vec24(cat(vec24(certDer), vec16(Buffer.alloc(0)))))));
  transcript.push(...flight1);
  const content = cat(Buffer.alloc(64, 0x20), Buffer.from('TLS 1.3, server CertificateVerify\0', 'latin1'), th());
  const sig = crypto.sign(null, content, signingKey);
  if (mode === 'bad-cv') sig[10] ^= 1;
  const cv = hsMsg(15, cat(u16(0x0807), vec16(sig)));
  transcript.push(cv);
  const fin = finishedMac(sHs, th());
  if (mode === 'bad-finished') fin[0] ^= 1;
  const sFin = hsMsg(20, fin);
  transcript.push(sFin);
  sock.write(cat(sWrite.seal(22, cat(...flight1)), sWrite.seal(22, cv), sWrite.seal(22, sFin)));

  const thServerFinished = th();
  let cAp = deriveSecret(master, 'c ap traffic', thServerFinished);
  let sAp = deriveSecret(master, 's ap traffic', thServerFinished);

  // The client's flight under its handshake keys.
  let pending = Buffer.alloc(0);
  const nextHandshake = async (prot) => {
    for (;;) {
      if (pending.length >= 4 && pending.length >= 4 + pending.readUIntBE(1, 3)) {
        const len = pending.readUIntBE(1, 3);
        const msg = pending.subarray(0, 4 + len);
        pending = pending.subarray(4 + len);
        return msg;
      }
      const r = await reader.next();
      if (!r) return null;
      if (r.type === 20) continue;
      if (r.type === 21) { say(`alert ${r.body[1]}`); return null; }
      const m = prot.open(r.header, r.body);
      if (m.type === 21) { say(`alert ${m.data[1]}`); return null; }
      pending = cat(pending, m.data);
    }
  };
  for (;;) {
    const msg = await nextHandshake(cRead);
    if (!msg) return sock.destroy();
    if (msg[0] === 8) {
      const exts = parseExtensions(msg.subarray(4));
      say(`client application_settings ${exts.has(0x4469) ? JSON.stringify(exts.get(0x4469).toString()) : 'missing'}`);
    } else if (msg[0] === 11) {
      say(`client certificate list length ${msg.readUIntBE(5 + msg[4], 3)}`);
    } else if (msg[0] === 20) {
      say(finishedMac(cHs, th()).equals(msg.subarray(4)) ? 'client-finished ok' : 'client-finished BAD');
      break;
    }
    transcript.push(msg);
  }

  let sApp = new Protector(sAp);
  let cApp = new Protector(cAp);
  const ticket = hsMsg(4, cat(u32(7200), u32(0x12345678), vec8(Buffer.from([0])), vec16(Buffer.from('ticket')), vec16(Buffer.alloc(0))));
  if (mode === 'greeting') {
    // A data record with a ticket behind it, in one write.
    sock.write(cat(sApp.seal(23, Buffer.from('hello\n')), sApp.seal(22, ticket)));
  } else {
    sock.write(sApp.seal(22, ticket));
  }
  if (mode === 'keyupdate') {
    sock.write(sApp.seal(22, hsMsg(24, u8(1))));
    sAp = expandLabel(sAp, 'traffic upd', Buffer.alloc(0), 32);
    sApp = new Protector(sAp);
  }
  for (;;) {
    const r = await reader.next();
    if (!r) return sock.end();
    let m;
    try { m = cApp.open(r.header, r.body); } catch { say('undecryptable record'); return sock.destroy(); }
    if (m.type === 22 && m.data[0] === 24) {
      say(`client key update ${m.data[4]}`);
      cAp = expandLabel(cAp, 'traffic upd', Buffer.alloc(0), 32);
      cApp = new Protector(cAp);
    } else if (m.type === 23) {
      sock.write(sApp.seal(23, m.data));
    } else if (m.type === 21) {
      say(`alert ${m.data[1]}`);
      sock.write(sApp.seal(21, Buffer.from([1, 0])));
      return sock.end();
    }
  }
}

const server = net.createServer((sock) => {
  handle(sock).catch((e) => { console.log(`server error ${e.message}`); sock.destroy(); });
});
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`));
