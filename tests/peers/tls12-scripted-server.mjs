// A small scripted TLS 1.2 server for client tests, written from RFC 5246
// (handshake, PRF, Finished), RFC 5289 (AES-GCM suites), RFC 7905
// (ChaCha20-Poly1305 suites), RFC 8422 (ECDHE, Ed25519 in TLS 1.2),
// RFC 7627 (extended master secret) and RFC 5746 (renegotiation_info).
// One Ed25519 certificate, so the ECDHE-ECDSA suites: 0xC02B, 0xC02C, 0xCCA9.
//   node tls12-scripted-server.mjs <port> <mode> <cert.pem> <key.pem> [suite hex]
// Modes:
//   good            full handshake, then echo
//   no-ems          ignore the client's extended_master_secret
//   p256            ECDHE over secp256r1 instead of X25519
//   certreq         ask for a client certificate
//   hello-request   send a HelloRequest after the handshake, then echo
//   bad-finished    a wrong server verify_data
//   bad-ske         a ServerKeyExchange signature with one bit flipped
//   downgrade       the TLS 1.2 downgrade sentinel in the server random
//   reneg-nonempty  renegotiation_info carrying verify data
//   echo-sid        the ServerHello echoes the client's session id
//   suite-cbc       choose 0xC013, a suite the client never offers
//   group-p521      ServerKeyExchange on secp521r1, never offered
//   group-hybrid    ServerKeyExchange on X25519MLKEM768
// What the server sees is printed as lines: "client-finished ok",
// "alert <level> <description>", "client certificate list length N",
// "echo N bytes sha256 H" when the client closes.
import net from 'node:net';
import crypto from 'node:crypto';
import fs from 'node:fs';

export const SUITES = {
  0xc02b: { cipher: 'aes-128-gcm', keyLen: 16, ivLen: 4, hash: 'sha256', explicit: true },
  0xc02c: { cipher: 'aes-256-gcm', keyLen: 32, ivLen: 4, hash: 'sha384', explicit: true },
  0xcca9: { cipher: 'chacha20-poly1305', keyLen: 32, ivLen: 12, hash: 'sha256', explicit: false },
};

const cat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const u8 = (n) => Buffer.from([n]);
const u16 = (n) => Buffer.from([(n >> 8) & 255, n & 255]);
const u24 = (n) => Buffer.from([(n >> 16) & 255, (n >> 8) & 255, n & 255]);
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(n); return b; };
const vec8 = (b) => cat(u8(b.length), b);
const vec16 = (b) => cat(u16(b.length), b);
const vec24 = (b) => cat(u24(b.length), b);
const ext = (type, body) => cat(u16(type), vec16(body));
const hsMsg = (type, body) => cat(u8(type), u24(body.length), body);
const record = (type, body) => cat(u8(type), u16(0x0303), vec16(body));

// RFC 5246 section 5: P_hash and the PRF.
export function prf(hash, secret, label, seed, len) {
  const s = cat(Buffer.from(label, 'latin1'), seed);
  let a = s;
  let out = Buffer.alloc(0);
  while (out.length < len) {
    a = crypto.createHmac(hash, secret).update(a).digest();
    out = cat(out, crypto.createHmac(hash, secret).update(cat(a, s)).digest());
  }
  return out.subarray(0, len);
}

// One direction of AEAD record protection (RFC 5246 6.2.3.3, RFC 5288,
// RFC 7905 section 2).
export class Tls12Protector {
  constructor(suite, key, iv) {
    this.s = suite;
    this.key = key;
    this.iv = iv;
    this.seq = 0n;
  }
  nonce(explicit) {
    if (this.s.explicit) return cat(this.iv, explicit);
    const n = Buffer.from(this.iv);
    const seq = u64(this.seq);
    for (let i = 0; i < 8; i++) n[4 + i] ^= seq[i];
    return n;
  }
  seal(type, data) {
    const explicit = u64(this.seq);
    const aad = cat(u64(this.seq), u8(type), u16(0x0303), u16(data.length));
    const c = crypto.createCipheriv(this.s.cipher, this.key, this.nonce(explicit), { authTagLength: 16 });
    c.setAAD(aad, { plaintextLength: data.length });
    const body = cat(this.s.explicit ? explicit : Buffer.alloc(0), c.update(data), c.final(), c.getAuthTag());
    this.seq++;
    return record(type, body);
  }
  open(type, body) {
    const exLen = this.s.explicit ? 8 : 0;
    const explicit = body.subarray(0, exLen);
    const ct = body.subarray(exLen, body.length - 16);
    const aad = cat(u64(this.seq), u8(type), u16(0x0303), u16(ct.length));
    const d = crypto.createDecipheriv(this.s.cipher, this.key, this.nonce(explicit), { authTagLength: 16 });
    d.setAAD(aad, { plaintextLength: ct.length });
    d.setAuthTag(body.subarray(body.length - 16));
    const out = cat(d.update(ct), d.final());
    this.seq++;
    return out;
  }
}

function parseClientHello(body) {
  let p = 2;
  const random = body.subarray(p, p + 32);
  p += 32;
  const sid = body.subarray(p + 1, p + 1 + body[p]);
  p += 1 + body[p];
  const suitesLen = body.readUInt16BE(p);
  const suites = [];
  for (let q = p + 2; q < p + 2 + suitesLen; q += 2) suites.push(body.readUInt16BE(q));
  p += 2 + suitesLen;
  p += 1 + body[p];
  const exts = new Map();
  if (p < body.length) {
    const end = p + 2 + body.readUInt16BE(p);
    for (let q = p + 2; q < end; ) {
      const type = body.readUInt16BE(q);
      const len = body.readUInt16BE(q + 2);
      exts.set(type, body.subarray(q + 4, q + 4 + len));
      q += 4 + len;
    }
  }
  return { random, sid, suites, exts };
}

// Server ephemeral key: the public point as sent and a function of the
// client's point.
function ephemeral(group) {
  if (group === 0x001d) {
    const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
    const pub = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
    const agree = (peer) => crypto.diffieHellman({
      privateKey,
      publicKey: crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: peer.toString('base64url') }, format: 'jwk' }),
    });
    return { pub, agree };
  }
  const curve = { 0x0017: 'prime256v1', 0x0018: 'secp384r1', 0x0019: 'secp521r1' }[group];
  if (curve) {
    const ecdh = crypto.createECDH(curve);
    const pub = ecdh.generateKeys();
    return { pub, agree: (peer) => ecdh.computeSecret(peer) };
  }
  // A group this server cannot compute (the hybrid one, whose share would
  // not even fit the 8-bit length): random bytes.
  return { pub: crypto.randomBytes(65), agree: () => Buffer.alloc(32) };
}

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
          const type = this.buf[0];
          const body = this.buf.subarray(5, 5 + len);
          this.buf = this.buf.subarray(5 + len);
          return { type, body };
        }
      }
      if (this.closed) return null;
      await new Promise((r) => this.waiters.push(r));
    }
  }
}

export async function serve(sock, { mode, certDer, signingKey, suiteCode, say }) {
  const reader = new RecordReader(sock);
  const transcript = [];
  let pending = Buffer.alloc(0);
  let readProt = null;

  // The next handshake message, joining records; alerts are reported and end
  // the handshake.
  const nextMessage = async () => {
    for (;;) {
      if (pending.length >= 4 && pending.length >= 4 + pending.readUIntBE(1, 3)) {
        const msg = pending.subarray(0, 4 + pending.readUIntBE(1, 3));
        pending = pending.subarray(msg.length);
        return msg;
      }
      const r = await reader.next();
      if (!r) return null;
      let data = r.body;
      if (readProt && r.type !== 20) {
        try { data = readProt.open(r.type, r.body); } catch { say('undecryptable record'); return null; }
      }
      if (r.type === 21) { say(`alert ${data[0]} ${data[1]}`); return null; }
      if (r.type === 20) { return { ccs: true }; }
      if (r.type !== 22) { say(`unexpected record ${r.type}`); return null; }
      pending = cat(pending, data);
    }
  };

  const first = await nextMessage();
  if (!first || first.ccs || first[0] !== 1) return sock.destroy();
  transcript.push(first);
  const ch = parseClientHello(first.subarray(4));
  const chosen = mode === 'suite-cbc' ? 0xc013 : suiteCode;
  if (mode !== 'suite-cbc' && !ch.suites.includes(chosen)) { say(`suite ${chosen.toString(16)} not offered`); return sock.destroy(); }
  const suite = SUITES[suiteCode];
  const ems = ch.exts.has(0x0017) && mode !== 'no-ems';
  say(`client offers ems ${ch.exts.has(0x0017)} scsv ${ch.suites.includes(0x00ff)}`);

  const serverRandom = crypto.randomBytes(32);
  if (mode === 'downgrade') Buffer.from('DOWNGRD\x01', 'latin1').copy(serverRandom, 24);
  const sid = mode === 'echo-sid' ? ch.sid : crypto.randomBytes(32);
  let shExts = Buffer.alloc(0);
  shExts = cat(shExts, ext(0xff01, mode === 'reneg-nonempty' ? vec8(Buffer.alloc(12, 7)) : vec8(Buffer.alloc(0))));
  if (ems) shExts = cat(shExts, ext(0x0017, Buffer.alloc(0)));
  if (ch.exts.has(0x000b)) shExts = cat(shExts, ext(0x000b, vec8(u8(0))));
  const sh = hsMsg(2, cat(u16(0x0303), serverRandom, vec8(sid), u16(chosen), u8(0), vec16(shExts)));
  const cert = hsMsg(11, vec24(vec24(certDer)));
  const group = { p256: 0x0017, 'group-p521': 0x0019, 'group-hybrid': 0x11ec }[mode] ?? 0x001d;
  const eph = ephemeral(group);
  const params = cat(u8(3), u16(group), vec8(eph.pub));
  const sig = crypto.sign(null, cat(ch.random, serverRandom, params), signingKey);
  if (mode === 'bad-ske') sig[7] ^= 0x10;
  const ske = hsMsg(12, cat(params, u16(0x0807), vec16(sig)));
  const flight = [sh, cert, ske];
  if (mode === 'certreq') flight.push(hsMsg(13, cat(vec8(u8(64)), vec16(cat(u16(0x0807), u16(0x0403))), vec16(Buffer.alloc(0)))));
  flight.push(hsMsg(14, Buffer.alloc(0)));
  transcript.push(...flight);
  sock.write(record(22, cat(...flight)));

  // Client flight: [Certificate], ClientKeyExchange, CCS, Finished.
  let cke;
  for (;;) {
    const m = await nextMessage();
    if (!m || m.ccs) { if (m) say('ccs before ClientKeyExchange'); return sock.destroy(); }
    transcript.push(m);
    if (m[0] === 11) { say(`client certificate list length ${m.readUIntBE(4, 3)}`); continue; }
    if (m[0] === 16) { cke = m; break; }
    say(`unexpected handshake ${m[0]}`);
    return sock.destroy();
  }
  const clientPoint = cke.subarray(5, 5 + cke[4]);
  const pre = eph.agree(clientPoint);
  const hashAll = () => crypto.createHash(suite.hash).update(cat(...transcript)).digest();
  const master = ems
    ? prf(suite.hash, pre, 'extended master secret', hashAll(), 48)
    : prf(suite.hash, pre, 'master secret', cat(ch.random, serverRandom), 48);
  const kb = prf(suite.hash, master, 'key expansion', cat(serverRandom, ch.random), 2 * suite.keyLen + 2 * suite.ivLen);
  const cKey = kb.subarray(0, suite.keyLen);
  const sKey = kb.subarray(suite.keyLen, 2 * suite.keyLen);
  const cIv = kb.subarray(2 * suite.keyLen, 2 * suite.keyLen + suite.ivLen);
  const sIv = kb.subarray(2 * suite.keyLen + suite.ivLen);

  const ccs = await nextMessage();
  if (!ccs || !ccs.ccs) { say('no ChangeCipherSpec'); return sock.destroy(); }
  readProt = new Tls12Protector(suite, cKey, cIv);
  const fin = await nextMessage();
  if (!fin || fin.ccs || fin[0] !== 20) { say('no client Finished'); return sock.destroy(); }
  const want = prf(suite.hash, master, 'client finished', hashAll(), 12);
  if (!want.equals(fin.subarray(4))) { say('client-finished BAD'); return sock.destroy(); }
  say('client-finished ok');
  transcript.push(fin);
  const writeProt = new Tls12Protector(suite, sKey, sIv);
  const sFin = prf(suite.hash, master, 'server finished', hashAll(), 12);
  if (mode === 'bad-finished') sFin[3] ^= 1;
  sock.write(cat(record(20, u8(1)), writeProt.seal(22, hsMsg(20, sFin))));
  if (mode === 'hello-request') sock.write(writeProt.seal(22, hsMsg(0, Buffer.alloc(0))));

  // Echo, hashing what comes in.
  const h = crypto.createHash('sha256');
  let total = 0;
  for (;;) {
    const r = await reader.next();
    if (!r) break;
    let data;
    try { data = readProt.open(r.type, r.body); } catch { say('undecryptable record'); return sock.destroy(); }
    if (r.type === 21) {
      say(`alert ${data[0]} ${data[1]}`);
      if (data[1] === 0) { sock.write(writeProt.seal(21, Buffer.from([1, 0]))); break; }
      if (data[0] === 2) return sock.destroy();
      continue;
    }
    if (r.type === 23) {
      h.update(data);
      total += data.length;
      for (let off = 0; off < data.length; off += 16384) sock.write(writeProt.seal(23, data.subarray(off, off + 16384)));
    } else {
      say(`unexpected record ${r.type}`);
    }
  }
  say(`echo ${total} bytes sha256 ${h.digest('hex')}`);
  sock.end();
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split('/').pop())) {
  const [port, mode, certPath, keyPath, suiteHex] = process.argv.slice(2);
  const certDer = new crypto.X509Certificate(fs.readFileSync(certPath)).raw;
  const signingKey = crypto.createPrivateKey(fs.readFileSync(keyPath));
  const suiteCode = suiteHex ? parseInt(suiteHex, 16) : 0xc02b;
  const server = net.createServer((sock) => {
    serve(sock, { mode, certDer, signingKey, suiteCode, say: (l) => console.log(l) })
      .catch((e) => { console.log(`server error ${e.message}`); sock.destroy(); });
  });
  server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`));
}
