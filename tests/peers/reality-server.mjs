// REALITY stand-in server for the client's tests.
//
//   node reality-server.mjs --port P [--private-key K] [--short-ids a,b]
//        [--server-names x,y] [--mode M] [--max-time-diff MS]
//        [--target host:port] [--alpn h2,http/1.1]
//
// It reads the raw ClientHello, checks the session id that the REALITY client
// sealed with the key derived from the server's static X25519 key, then runs
// a TLS 1.3 handshake of its own with a certificate made for the connection
// (Ed25519 key, signature = HMAC-SHA512 of the key under the auth key) and
// relays application data to the target, or echoes it. One line on stdout
// per event; see README.md.
import crypto from 'node:crypto';
import net from 'node:net';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import {
  ALERT, CCS_RECORD, CT, ED25519_SCHEME, EXT, GROUP, HRR_RANDOM, HS, SUITES,
  HandshakeBuffer, KeySchedule, RecordCipher, SocketInput, TlsError, Transcript,
  alertRecord, base64url, certificate, certificateVerifyInput, decodeBase64Key, ext,
  handshakeMessage, hex, hex16, parseClientHello, rawPublic, record, sealAll,
  tbsCertificate, u16, u8, vec16, vec24, vec8, x25519, x25519Pair, x25519Private,
} from './reality-tls.mjs';
import { VISION_MODES, VISION_SWITCHES, visionRelay } from './vision-server.mjs';

export const MODES = ['normal', 'ordinary-cert', 'refuse-hybrid', 'pick-hybrid', 'hello-retry',
  'bad-cert-verify', 'skip-auth'];
const CLIENT_VERSION = Buffer.from([0x1a, 0x05, 0x09, 0x00]);
const MLKEM_EK = 1184;

// The 8-byte form of a short id: hex digits at the start, zeros after.
export function decodeShortId(text) {
  const t = text.trim();
  if (t.length > 16 || t.length % 2 || !/^[0-9a-fA-F]*$/.test(t)) {
    throw new Error(`bad short id '${text}'`);
  }
  const out = Buffer.alloc(8);
  Buffer.from(t, 'hex').copy(out);
  return out;
}

// The auth key of a ClientHello: HKDF-SHA256 over the X25519 secret of the
// static key and the client's share, salt random[0..20], info "REALITY".
export function authKey(staticPrivate, clientShare, random) {
  const secret = x25519(staticPrivate, clientShare);
  return Buffer.from(crypto.hkdfSync('sha256', secret, random.subarray(0, 20), Buffer.from('REALITY'), 32));
}

// Opens the session id of a parsed ClientHello with the auth key. The
// additional data is the ClientHello message with the session id zeroed.
export function openSessionId(key, hello) {
  const aad = Buffer.from(hello.raw);
  aad.fill(0, hello.sessionIdOffset, hello.sessionIdOffset + 32);
  const d = crypto.createDecipheriv('aes-256-gcm', key, hello.random.subarray(20, 32), { authTagLength: 16 });
  d.setAAD(aad);
  d.setAuthTag(hello.sessionId.subarray(16, 32));
  try {
    return Buffer.concat([d.update(hello.sessionId.subarray(0, 16)), d.final()]);
  } catch {
    return null;
  }
}

// Checks the REALITY proof of a ClientHello; gives { key, shortId, time } or
// { reason } for a refusal.
export function authenticate(config, hello, nowMs = Date.now()) {
  if (hello.sessionId.length !== 32) return { reason: `session id of ${hello.sessionId.length} bytes` };
  if (hello.serverName === null) return { reason: 'no server name' };
  if (!config.serverNames.includes(hello.serverName)) return { reason: `server name '${hello.serverName}' not served` };
  const share = hello.keyShares.find((s) => s.group === GROUP.x25519);
  if (!share) return { reason: 'no X25519 key share' };
  const hybrid = hello.keyShares.find((s) => s.group === GROUP.x25519mlkem768);
  if (hybrid && (hybrid.key.length !== MLKEM_EK + 32 || !hybrid.key.subarray(MLKEM_EK).equals(share.key))) {
    return { reason: 'hybrid key share does not end with the X25519 share' };
  }
  let key;
  try {
    key = authKey(config.privateKey, share.key, hello.random);
  } catch (e) {
    return { reason: e.message };
  }
  const plain = openSessionId(key, hello);
  if (!plain) return { reason: 'session id does not open' };
  if (!plain.subarray(0, 4).equals(CLIENT_VERSION)) return { reason: `version bytes ${hex(plain.subarray(0, 4))}` };
  const time = plain.readUInt32BE(4);
  const now = Math.floor(nowMs / 1000) >>> 0;
  const skew = (now - time) | 0;  // seconds, over the 32-bit wrap
  if (config.maxTimeDiff > 0 && Math.abs(skew) * 1000 > config.maxTimeDiff) {
    return { reason: `time ${time} is ${skew} s off` };
  }
  const shortId = plain.subarray(8, 16);
  if (!config.shortIds.some((s) => s.equals(shortId))) return { reason: `short id ${hex(shortId)} unknown` };
  return { key, shortId, time, skew };
}

// ---- one connection -------------------------------------------------------

// Resolves when a stream drains or closes.
const drained = (stream) => new Promise((resolve) => {
  const done = () => {
    stream.off('drain', done);
    stream.off('close', done);
    resolve();
  };
  stream.on('drain', done);
  stream.on('close', done);
});

class Connection {
  constructor(server, sock, id) {
    this.server = server;
    this.config = server.config;
    this.sock = sock;
    this.id = id;
    this.input = new SocketInput(sock);
    this.readCipher = null;
    this.writeCipher = null;
    this.hs = new HandshakeBuffer();
  }

  log(text) { this.server.log(`conn ${this.id} ${text}`); }

  send(bytes) { if (!this.sock.destroyed) this.sock.write(bytes); }

  // Closes without a word, as for a client that did not prove the key.
  drop() {
    this.sock.end();
    setTimeout(() => this.sock.destroy(), 2000).unref();
  }

  // The next handshake message; a change_cipher_spec record is skipped when
  // `ccsAllowed`.
  async readHandshake(ccsAllowed) {
    for (;;) {
      const msg = this.hs.next();
      if (msg) return msg;
      const rec = await this.input.readRecord();
      if (rec === null) throw new TlsError('client closed the connection', null);
      let { type, body } = rec;
      if (type === CT.ccs) {
        if (!ccsAllowed || !body.equals(Buffer.from([1]))) throw new TlsError('unexpected change_cipher_spec', ALERT.unexpectedMessage);
        continue;
      }
      if (this.readCipher) {
        if (type !== CT.appData) throw new TlsError(`plaintext record of type ${type}`, ALERT.unexpectedMessage);
        ({ type, content: body } = this.readCipher.open(rec.header, body));
      }
      if (type === CT.alert) throw this.clientAlert(body);
      if (type !== CT.handshake) throw new TlsError(`record of type ${type} during the handshake`, ALERT.unexpectedMessage);
      this.hs.push(body);
    }
  }

  clientAlert(body) {
    const e = new TlsError(`client alert ${body.length === 2 ? body[1] : '?'}`, null);
    e.clientAlert = true;
    return e;
  }

  async run() {
    let stage = 'hello';
    try {
      const chMsg = await this.readHandshake(false);
      const hello = parseClientHello(chMsg);
      this.logHello(hello);
      if (!this.hs.empty) throw new TlsError('data after the ClientHello', ALERT.unexpectedMessage);
      const offersHybrid = hello.groups.includes(GROUP.x25519mlkem768)
        || hello.keyShares.some((s) => s.group === GROUP.x25519mlkem768);
      if (this.config.mode === 'refuse-hybrid' && offersHybrid) {
        this.log('refused hybrid');
        this.sock.end(alertRecord(ALERT.handshakeFailure));
        return;
      }
      if (this.config.mode === 'hello-retry') {
        await this.helloRetry(hello);
        return;
      }
      let key = null;
      if (this.config.mode !== 'skip-auth') {
        const auth = authenticate(this.config, hello);
        if (auth.reason) {
          this.log(`auth fail: ${auth.reason}`);
          this.drop();
          return;
        }
        this.log(`auth ok short_id=${hex(auth.shortId)} time=${auth.time} skew=${auth.skew}`);
        key = auth.key;
      }
      stage = 'handshake';
      await this.handshake(hello, chMsg, key);
      stage = 'relay';
      if (this.config.vision) await visionRelay(this, this.config.vision);
      else await this.relay();
    } catch (e) {
      const what = stage === 'relay' ? 'relay end' : 'handshake fail';
      this.log(`${what}: ${e.message}`);
      if (!(e instanceof TlsError)) {
        this.sock.destroy();
      } else if (e.alert !== null) {
        this.sock.end(this.writeCipher
          ? this.writeCipher.seal(CT.alert, Buffer.from([2, e.alert])) : alertRecord(e.alert));
      } else if (e.clientAlert) {
        this.sock.end();
      } else {
        this.sock.destroy();
      }
    }
  }

  logHello(h) {
    const list = (xs) => (xs.length ? xs.map(hex16).join(',') : '-');
    this.log(`hello sni=${h.serverName ?? '-'} suites=${list(h.suites)} groups=${list(h.groups)}`
      + ` shares=${h.keyShares.length ? h.keyShares.map((s) => `${hex16(s.group)}:${s.key.length}`).join(',') : '-'}`
      + ` versions=${list(h.versions)} alpn=${h.alpn.length ? h.alpn.join(',') : '-'}`
      + ` session_id_len=${h.sessionId.length} exts=${list(h.extensionTypes)}`);
  }

  // HelloRetryRequest asking for a cookie; logs what comes back.
  async helloRetry(hello) {
    const suite = this.pickSuite(hello);
    const body = Buffer.concat([
      u16(0x0303), HRR_RANDOM, vec8(hello.sessionId), u16(suite), u8(0),
      vec16(Buffer.concat([
        ext(EXT.supportedVersions, u16(0x0304)),
        ext(EXT.cookie, vec16(crypto.randomBytes(16))),
      ])),
    ]);
    this.send(Buffer.concat([record(CT.handshake, handshakeMessage(HS.serverHello, body)), CCS_RECORD]));
    this.log('sent hello retry');
    const again = parseClientHello(await this.readHandshake(true));
    this.log(`second hello cookie=${again.cookie ? 'yes' : 'no'}`);
    this.drop();
  }

  pickSuite(hello) {
    const suite = hello.suites.find((s) => SUITES.has(s));
    if (suite === undefined) throw new TlsError('no TLS 1.3 cipher suite in common', ALERT.handshakeFailure);
    return suite;
  }

  // The server's key share and the shared secret for the chosen group.
  keyExchange(hello) {
    const hybrid = hello.keyShares.find((s) => s.group === GROUP.x25519mlkem768);
    const classic = hello.keyShares.find((s) => s.group === GROUP.x25519);
    const eph = x25519Pair();
    if (this.config.mode === 'pick-hybrid' && hybrid) {
      if (hybrid.key.length !== MLKEM_EK + 32) throw new TlsError('hybrid share length', ALERT.illegalParameter);
      let enc;
      try {
        enc = ml_kem768.encapsulate(hybrid.key.subarray(0, MLKEM_EK));
      } catch (e) {
        throw new TlsError(`ML-KEM encapsulation: ${e.message}`, ALERT.illegalParameter);
      }
      const ecdh = x25519(eph.privateKey, hybrid.key.subarray(MLKEM_EK));
      return {
        group: GROUP.x25519mlkem768,
        share: Buffer.concat([Buffer.from(enc.cipherText), eph.publicRaw]),
        secret: Buffer.concat([Buffer.from(enc.sharedSecret), ecdh]),
      };
    }
    if (!classic) throw new TlsError('no X25519 key share', ALERT.handshakeFailure);
    return { group: GROUP.x25519, share: eph.publicRaw, secret: x25519(eph.privateKey, classic.key) };
  }

  pickAlpn(hello) {
    if (!hello.alpn.length || !this.config.alpn.length) return null;
    const chosen = this.config.alpn.find((p) => hello.alpn.includes(p));
    if (!chosen) throw new TlsError('no application protocol in common', ALERT.noApplicationProtocol);
    return chosen;
  }

  // The certificate and the key that signs CertificateVerify.
  certificateFor(hello, key) {
    if (this.config.mode === 'ordinary-cert' || key === null) return this.server.ordinaryCert;
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
    const pub = rawPublic(publicKey);
    const tbs = tbsCertificate(pub, hello.serverName ?? 'reality');
    const sig = crypto.createHmac('sha512', key).update(pub).digest();
    return { der: certificate(tbs, sig), privateKey };
  }

  async handshake(hello, chMsg, key) {
    if (!hello.versions.includes(0x0304)) throw new TlsError('client does not offer TLS 1.3', ALERT.protocolVersion);
    if (hello.legacyVersion !== 0x0303) throw new TlsError('legacy version', ALERT.protocolVersion);
    if (!hello.compression.includes(0)) throw new TlsError('no null compression', ALERT.illegalParameter);
    if (!hello.signatureSchemes.includes(ED25519_SCHEME)) throw new TlsError('client does not accept ed25519', ALERT.handshakeFailure);
    const suiteId = this.pickSuite(hello);
    const suite = SUITES.get(suiteId);
    const kx = this.keyExchange(hello);
    const alpn = this.pickAlpn(hello);

    const shMsg = handshakeMessage(HS.serverHello, Buffer.concat([
      u16(0x0303), crypto.randomBytes(32), vec8(hello.sessionId), u16(suiteId), u8(0),
      vec16(Buffer.concat([
        ext(EXT.supportedVersions, u16(0x0304)),
        ext(EXT.keyShare, Buffer.concat([u16(kx.group), vec16(kx.share)])),
      ])),
    ]));
    const transcript = new Transcript(suite);
    transcript.add(chMsg, shMsg);
    const schedule = new KeySchedule(suite, kx.secret);
    const hsSecrets = schedule.handshakeTraffic(transcript.hash());
    this.writeCipher = new RecordCipher(suite, hsSecrets.server);

    const eeMsg = handshakeMessage(HS.encryptedExtensions, vec16(
      alpn === null ? Buffer.alloc(0) : ext(EXT.alpn, vec16(vec8(Buffer.from(alpn, 'latin1'))))));
    const cert = this.certificateFor(hello, key);
    const certMsg = handshakeMessage(HS.certificate, Buffer.concat([
      u8(0), vec24(Buffer.concat([vec24(cert.der), u16(0)])),
    ]));
    transcript.add(eeMsg, certMsg);
    const signer = this.config.mode === 'bad-cert-verify' ? crypto.generateKeyPairSync('ed25519').privateKey : cert.privateKey;
    const signature = crypto.sign(null, certificateVerifyInput('server', transcript.hash()), signer);
    const cvMsg = handshakeMessage(HS.certificateVerify, Buffer.concat([u16(ED25519_SCHEME), vec16(signature)]));
    transcript.add(cvMsg);
    const finMsg = handshakeMessage(HS.finished, schedule.finishedMac(hsSecrets.server, transcript.hash()));
    transcript.add(finMsg);
    const appSecrets = schedule.applicationTraffic(transcript.hash());

    this.send(Buffer.concat([
      record(CT.handshake, shMsg), CCS_RECORD,
      sealAll(this.writeCipher, CT.handshake, Buffer.concat([eeMsg, certMsg, cvMsg, finMsg])),
    ]));
    this.writeCipher = new RecordCipher(suite, appSecrets.server);

    this.readCipher = new RecordCipher(suite, hsSecrets.client);
    const clientFin = await this.readHandshake(true);
    if (clientFin[0] !== HS.finished) throw new TlsError(`expected Finished, got message ${clientFin[0]}`, ALERT.unexpectedMessage);
    const expected = schedule.finishedMac(hsSecrets.client, transcript.hash());
    const got = clientFin.subarray(4);
    if (got.length !== expected.length || !crypto.timingSafeEqual(got, expected)) {
      throw new TlsError('client Finished does not verify', ALERT.decryptError);
    }
    if (!this.hs.empty) throw new TlsError('data after the client Finished', ALERT.unexpectedMessage);
    this.readCipher = new RecordCipher(suite, appSecrets.client);
    this.log(`handshake ok suite=${hex16(suiteId)} group=${hex16(kx.group)} alpn=${alpn ?? '-'}`
      + ` cert=${this.config.mode === 'ordinary-cert' || key === null ? 'ordinary' : 'reality'}`);
  }

  sendData(bytes) {
    if (this.sock.destroyed) return true;
    return this.sock.write(sealAll(this.writeCipher, CT.appData, bytes));
  }

  closeNotify() {
    if (!this.sock.destroyed && !this.sock.writableEnded) {
      this.sock.end(this.writeCipher.seal(CT.alert, Buffer.from([1, ALERT.closeNotify])));
    }
  }

  // Application data: to the target (or back to the client) both ways.
  async relay() {
    let target = null;
    if (this.config.target) {
      target = net.connect({ port: this.config.target.port, host: this.config.target.host, allowHalfOpen: true });
      target.on('error', (e) => { this.log(`target error: ${e.message}`); this.sock.destroy(); });
      target.on('data', (d) => {
        if (!this.sendData(d)) {
          target.pause();
          this.sock.once('drain', () => target.resume());
        }
      });
      target.on('end', () => this.closeNotify());
      this.sock.on('close', () => target.destroy());
    }
    const deliver = async (data) => {
      if (target) {
        if (!target.write(data)) await drained(target);
      } else if (!this.sendData(data)) {
        await drained(this.sock);
      }
    };
    for (;;) {
      const rec = await this.input.readRecord();
      if (rec === null) {
        this.log('relay end: closed without close_notify');
        if (target) target.end(); else this.sock.end();
        return;
      }
      if (rec.type !== CT.appData) throw new TlsError(`plaintext record of type ${rec.type}`, ALERT.unexpectedMessage);
      const { type, content } = this.readCipher.open(rec.header, rec.body);
      if (type === CT.appData) {
        if (content.length) await deliver(content);
      } else if (type === CT.alert) {
        if (content.length === 2 && content[1] === ALERT.closeNotify) {
          this.log('relay end: close_notify');
          if (target) target.end(); else this.closeNotify();
          return;
        }
        throw this.clientAlert(content);
      } else if (type === CT.handshake) {
        this.hs.push(content);
        for (let msg = this.hs.next(); msg; msg = this.hs.next()) this.postHandshake(msg);
      } else {
        throw new TlsError(`record of type ${type} after the handshake`, ALERT.unexpectedMessage);
      }
    }
  }

  postHandshake(msg) {
    if (msg[0] !== HS.keyUpdate || msg.length !== 5 || msg[4] > 1) {
      throw new TlsError(`post-handshake message ${msg[0]}`, ALERT.unexpectedMessage);
    }
    this.readCipher.update();
    this.log(`key update requested=${msg[4]}`);
    if (msg[4] === 1 && !this.sock.destroyed) {
      this.sock.write(this.writeCipher.seal(CT.handshake, handshakeMessage(HS.keyUpdate, u8(0))));
      this.writeCipher.update();
    }
  }
}

// ---- server ---------------------------------------------------------------

export class RealityServer {
  constructor(config, log = (line) => process.stdout.write(`${line}\n`)) {
    this.config = config;
    this.log = log;
    this.count = 0;
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
    const tbs = tbsCertificate(rawPublic(publicKey), config.serverNames[0] ?? 'reality');
    this.ordinaryCert = { der: certificate(tbs, crypto.sign(null, tbs, privateKey)), privateKey };
    this.net = net.createServer({ allowHalfOpen: true }, (sock) => {
      const c = new Connection(this, sock, ++this.count);
      sock.setTimeout(60000, () => sock.destroy());
      sock.on('close', () => c.log('closed'));
      c.run();
    });
  }
  listen(port, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.net.once('error', reject);
      this.net.listen(port, host, () => resolve(this.net.address().port));
    });
  }
  close() { this.net.close(); }
}

export function parseCommandLine(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      'private-key': { type: 'string' },
      'short-ids': { type: 'string', default: '' },
      'server-names': { type: 'string', default: '' },
      mode: { type: 'string', default: 'normal' },
      'max-time-diff': { type: 'string', default: '60000' },
      target: { type: 'string' },
      alpn: { type: 'string', default: '' },
      vision: { type: 'boolean', default: false },
      uuid: { type: 'string' },
      'vision-switch': { type: 'string', default: 'raw' },
      'vision-mode': { type: 'string', default: 'normal' },
    },
    strict: true,
  });
  if (!MODES.includes(values.mode)) throw new Error(`unknown mode '${values.mode}' (${MODES.join(', ')})`);
  const privateRaw = values['private-key'] ? decodeBase64Key(values['private-key'], '--private-key') : null;
  const privateKey = privateRaw ? x25519Private(privateRaw) : crypto.generateKeyPairSync('x25519').privateKey;
  let target = null;
  if (values.target) {
    const m = /^(.*):(\d+)$/.exec(values.target);
    if (!m) throw new Error('--target wants host:port');
    target = { host: m[1].replace(/^\[(.*)\]$/, '$1'), port: Number(m[2]) };
  }
  const split = (s) => s.split(',').map((x) => x.trim());
  const serverNames = split(values['server-names']).filter((x) => x);
  if (!serverNames.length) throw new Error('--server-names is required');
  let vision = null;
  if (values.vision) {
    const hexId = (values.uuid ?? '').replaceAll('-', '');
    if (!/^[0-9a-fA-F]{32}$/.test(hexId)) throw new Error('--vision wants --uuid with 32 hex digits');
    if (!VISION_SWITCHES.includes(values['vision-switch'])) throw new Error(`unknown --vision-switch '${values['vision-switch']}'`);
    if (!VISION_MODES.includes(values['vision-mode'])) throw new Error(`unknown --vision-mode '${values['vision-mode']}'`);
    vision = { uuid: Buffer.from(hexId, 'hex'), switchMode: values['vision-switch'], mode: values['vision-mode'], target };
  }
  return {
    vision,
    port: Number(values.port),
    host: values.host,
    privateKey,
    publicKey: rawPublic(crypto.createPublicKey(privateKey)),
    shortIds: split(values['short-ids']).map(decodeShortId),
    serverNames,
    mode: values.mode,
    maxTimeDiff: Number(values['max-time-diff']),
    target,
    alpn: split(values.alpn).filter((x) => x),
  };
}

async function main() {
  let config;
  try {
    config = parseCommandLine(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`reality-server: ${e.message}\n`);
    process.exit(2);
  }
  const server = new RealityServer(config);
  const port = await server.listen(config.port, config.host);
  server.log(`public-key ${base64url(config.publicKey)}`);
  server.log(`listening ${port}`);
  process.on('SIGTERM', () => process.exit(0));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main();
