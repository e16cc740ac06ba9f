// A REALITY client for the stand-in server's self-test: a browser-like
// ClientHello whose session id carries the sealed proof, the certificate
// check by keyed hash, and a TLS 1.3 session over the result.
import crypto from 'node:crypto';
import net from 'node:net';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import {
  ALERT, CCS_RECORD, CT, ED25519_SCHEME, EXT, GROUP, HRR_RANDOM, HS, SUITES,
  HandshakeBuffer, KeySchedule, Reader, RecordCipher, SocketInput, Transcript,
  certificateVerifyInput, ext, handshakeMessage, parseExtensions, rawPublic, record, sealAll,
  u16, u8, vec16, vec8, x25519, x25519Pair,
} from './reality-tls.mjs';

// Why a connection attempt ended: `kind` is 'closed' (end of stream before
// the server's flight), 'alert' (with `alert`), 'hello-retry' or 'verify'.
export class ClientFailure extends Error {
  constructor(kind, message, extra = {}) {
    super(message);
    this.kind = kind;
    Object.assign(this, extra);
  }
}

const SIGNATURE_SCHEMES = [0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, ED25519_SCHEME];
const alpnBody = (names) => vec16(Buffer.concat(names.map((n) => vec8(Buffer.from(n, 'latin1')))));

// The ClientHello with a zero session id, in the template's extension order.
function buildClientHello({ random, serverName, suites, groups, shares, alpn }) {
  const exts = [
    ext(0x0a0a, Buffer.alloc(0)),
    ext(EXT.serverName, vec16(Buffer.concat([u8(0), vec16(Buffer.from(serverName, 'latin1'))]))),
    ext(0x0017, Buffer.alloc(0)),
    ext(0xff01, u8(0)),
    ext(EXT.supportedGroups, vec16(Buffer.concat(groups.map(u16)))),
    ext(0x000b, vec8(u8(0))),
  ];
  if (alpn.length) exts.push(ext(EXT.alpn, alpnBody(alpn)));
  exts.push(
    ext(0x0005, Buffer.from([1, 0, 0, 0, 0])),
    ext(0x0012, Buffer.alloc(0)),
    ext(EXT.signatureAlgorithms, vec16(Buffer.concat(SIGNATURE_SCHEMES.map(u16)))),
    ext(EXT.supportedVersions, vec8(u16(0x0304))),
    ext(0x002d, vec8(u8(1))),
    ext(EXT.keyShare, vec16(Buffer.concat(shares.map((s) => Buffer.concat([u16(s.group), vec16(s.key)]))))),
  );
  if (alpn.length) exts.push(ext(0x4469, alpnBody(alpn)));
  exts.push(ext(0x0015, Buffer.alloc(0)));
  return handshakeMessage(HS.clientHello, Buffer.concat([
    u16(0x0303), random, vec8(Buffer.alloc(32)), vec16(Buffer.concat(suites.map(u16))), vec8(u8(0)),
    vec16(Buffer.concat(exts)),
  ]));
}
// Offset of the session id inside the ClientHello message.
const SESSION_ID_AT = 4 + 2 + 32 + 1;

// Children of a DER SEQUENCE as { tag, content }.
function derChildren(der) {
  const read = (buf, pos) => {
    const tag = buf[pos];
    let len = buf[pos + 1];
    let at = pos + 2;
    if (len & 0x80) {
      const n = len & 0x7f;
      len = 0;
      for (let i = 0; i < n; i++) len = len * 256 + buf[at + i];
      at += n;
    }
    return { tag, content: buf.subarray(at, at + len), next: at + len };
  };
  const outer = read(der, 0);
  const out = [];
  for (let pos = 0; pos < outer.content.length;) {
    const c = read(outer.content, pos);
    out.push(c);
    pos = c.next;
  }
  return out;
}

// The REALITY certificate check: Ed25519 key, signature = HMAC-SHA512(auth key, key).
export function checkRealityCertificate(der, authKey) {
  const cert = new crypto.X509Certificate(der);
  if (cert.publicKey.asymmetricKeyType !== 'ed25519') throw new ClientFailure('verify', 'certificate key is not Ed25519');
  const pub = rawPublic(cert.publicKey);
  const sigBits = derChildren(der)[2];
  if (sigBits.tag !== 0x03 || sigBits.content[0] !== 0) throw new ClientFailure('verify', 'bad signature encoding');
  const mac = crypto.createHmac('sha512', authKey).update(pub).digest();
  if (!mac.equals(sigBits.content.subarray(1))) throw new ClientFailure('verify', 'bad signature');
  return cert.publicKey;
}

// Connects and runs the REALITY handshake. Options: port, serverName,
// publicKey (32 bytes), shortId (hex text), keyshare ('x25519' or 'auto'),
// suites, alpn, time (Unix seconds), tamper ('aad' to seal over other bytes,
// 'finished' to send a wrong Finished). Gives a TLS session.
export async function realityConnect(opts) {
  const {
    port, serverName, publicKey, shortId = '', keyshare = 'x25519',
    suites = [0x1301, 0x1302, 0x1303], alpn = [], time = Math.floor(Date.now() / 1000), tamper = null,
  } = opts;
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  const input = new SocketInput(sock);
  try {
    const eph = x25519Pair();
    let kem = null;
    const shares = [{ group: GROUP.x25519, key: eph.publicRaw }];
    let groups = [GROUP.x25519];
    if (keyshare === 'auto') {
      kem = ml_kem768.keygen();
      shares.unshift({ group: GROUP.x25519mlkem768, key: Buffer.concat([Buffer.from(kem.publicKey), eph.publicRaw]) });
      groups = [GROUP.x25519mlkem768, GROUP.x25519];
    }
    const random = crypto.randomBytes(32);
    const hello = buildClientHello({ random, serverName, suites, groups, shares, alpn });

    // The sealed session id.
    const secret = x25519(eph.privateKey, publicKey);
    const authKey = Buffer.from(hkdf(sha256, secret, random.subarray(0, 20), Buffer.from('REALITY'), 32));
    const plain = Buffer.alloc(16);
    Buffer.from([0x1a, 0x05, 0x09, 0x00]).copy(plain);
    plain.writeUInt32BE(time >>> 0, 4);
    Buffer.from(shortId, 'hex').copy(plain, 8);
    const seal = crypto.createCipheriv('aes-256-gcm', authKey, random.subarray(20, 32));
    const aad = Buffer.from(hello);
    if (tamper === 'aad') aad[aad.length - 1] ^= 1;
    seal.setAAD(aad);
    const sealed = Buffer.concat([seal.update(plain), seal.final(), seal.getAuthTag()]);
    sealed.copy(hello, SESSION_ID_AT);
    sock.write(record(CT.handshake, hello));

    // ServerHello.
    const hs = new HandshakeBuffer();
    let readCipher = null;
    const nextMessage = async () => {
      for (;;) {
        const msg = hs.next();
        if (msg) return msg;
        const rec = await input.readRecord();
        if (rec === null) throw new ClientFailure('closed', 'server closed the connection');
        let { type, body } = rec;
        if (type === CT.ccs) continue;
        if (readCipher) ({ type, content: body } = readCipher.open(rec.header, body));
        if (type === CT.alert) throw new ClientFailure('alert', `server alert ${body[1]}`, { alert: body[1] });
        hs.push(body);
      }
    };
    const sh = await nextMessage();
    const r = new Reader(sh.subarray(4), 'ServerHello');
    r.u16();
    const serverRandom = r.bytes(32);
    const echo = r.vec8();
    const suiteId = r.u16();
    r.u8();
    const exts = parseExtensions(r.vec16(), 'ServerHello');
    if (serverRandom.equals(HRR_RANDOM)) {
      throw new ClientFailure('hello-retry', 'HelloRetryRequest', { cookie: exts.some((e) => e.type === EXT.cookie) });
    }
    if (!echo.equals(hello.subarray(SESSION_ID_AT, SESSION_ID_AT + 32))) throw new Error('session id not echoed');
    const suite = SUITES.get(suiteId);
    const ks = new Reader(exts.find((e) => e.type === EXT.keyShare).data, 'key_share');
    const group = ks.u16();
    const serverShare = ks.vec16();
    let shared;
    if (group === GROUP.x25519) {
      shared = x25519(eph.privateKey, serverShare);
    } else {
      const kemSecret = ml_kem768.decapsulate(serverShare.subarray(0, 1088), kem.secretKey);
      shared = Buffer.concat([Buffer.from(kemSecret), x25519(eph.privateKey, serverShare.subarray(1088))]);
    }

    const transcript = new Transcript(suite);
    transcript.add(hello, sh);
    const schedule = new KeySchedule(suite, shared);
    const hsSecrets = schedule.handshakeTraffic(transcript.hash());
    readCipher = new RecordCipher(suite, hsSecrets.server);
    const writeHs = new RecordCipher(suite, hsSecrets.client);
    const failWith = (alert, failure) => {
      sock.end(writeHs.seal(CT.alert, Buffer.from([2, alert])));
      throw failure;
    };

    const ee = await nextMessage();
    const eeExts = parseExtensions(new Reader(ee.subarray(4)).vec16(), 'EncryptedExtensions');
    const alpnExt = eeExts.find((e) => e.type === EXT.alpn);
    const chosenAlpn = alpnExt ? alpnExt.data.subarray(3).toString('latin1') : null;
    transcript.add(ee);
    const certMsg = await nextMessage();
    const cr = new Reader(certMsg.subarray(4), 'Certificate');
    cr.vec8();
    const der = new Reader(cr.vec24()).vec24();
    let certKey;
    try {
      certKey = checkRealityCertificate(der, authKey);
    } catch (e) {
      failWith(ALERT.badCertificate, e);
    }
    transcript.add(certMsg);
    const cv = await nextMessage();
    const cvr = new Reader(cv.subarray(4), 'CertificateVerify');
    const scheme = cvr.u16();
    const signature = cvr.vec16();
    if (scheme !== ED25519_SCHEME
        || !crypto.verify(null, certificateVerifyInput('server', transcript.hash()), certKey, signature)) {
      failWith(ALERT.decryptError, new ClientFailure('verify', 'CertificateVerify does not verify'));
    }
    transcript.add(cv);
    const fin = await nextMessage();
    if (!fin.subarray(4).equals(schedule.finishedMac(hsSecrets.server, transcript.hash()))) {
      failWith(ALERT.decryptError, new ClientFailure('verify', 'server Finished does not verify'));
    }
    transcript.add(fin);
    const app = schedule.applicationTraffic(transcript.hash());
    const mac = schedule.finishedMac(hsSecrets.client, transcript.hash());
    if (tamper === 'finished') mac[0] ^= 1;
    sock.write(Buffer.concat([CCS_RECORD, writeHs.seal(CT.handshake, handshakeMessage(HS.finished, mac))]));
    return new TlsSession(sock, input, new RecordCipher(suite, app.server), new RecordCipher(suite, app.client), {
      suite: suiteId, group, alpn: chosenAlpn, authKey,
    });
  } catch (e) {
    sock.destroy();
    throw e;
  }
}

// Application data over an established connection.
export class TlsSession {
  constructor(sock, input, readCipher, writeCipher, info) {
    Object.assign(this, { sock, input, readCipher, writeCipher, info });
    this.hs = new HandshakeBuffer();
  }
  write(data) { this.sock.write(sealAll(this.writeCipher, CT.appData, data)); }
  keyUpdate(requested) {
    this.sock.write(this.writeCipher.seal(CT.handshake, handshakeMessage(HS.keyUpdate, u8(requested ? 1 : 0))));
    this.writeCipher.update();
  }
  close() { this.sock.end(this.writeCipher.seal(CT.alert, Buffer.from([1, ALERT.closeNotify]))); }
  // The next piece of application data; { alert } for an alert, null at the end.
  async read() {
    for (;;) {
      const rec = await this.input.readRecord();
      if (rec === null) return null;
      if (rec.type === CT.alert) return { alert: rec.body[1], plaintext: true };
      const { type, content } = this.readCipher.open(rec.header, rec.body);
      if (type === CT.appData) return content;
      if (type === CT.alert) return { alert: content[1] };
      if (type === CT.handshake) {
        this.hs.push(content);
        for (let m = this.hs.next(); m; m = this.hs.next()) {
          if (m[0] === HS.keyUpdate) this.readCipher.update();
        }
      }
    }
  }
  // Reads until `n` bytes of application data arrived.
  async readBytes(n) {
    const parts = [];
    let got = 0;
    while (got < n) {
      const piece = await this.read();
      if (!Buffer.isBuffer(piece)) throw new Error(`stream ended after ${got} bytes: ${JSON.stringify(piece)}`);
      parts.push(piece);
      got += piece.length;
    }
    return Buffer.concat(parts);
  }
}
