// Self-test of the VLESS Encryption stand-in: a client side written here from
// the handshake description, over TCP and TLS, every mode and a few faults.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { describe, it, after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { startPeer, testCertificate } from './selftest-process.mjs';
import { Aead, H, KDF, Mask, x25519, x25519Pair, xor } from './vless-enc-server.mjs';

const SERVER = fileURLToPath(new URL('./vless-enc-server.mjs', import.meta.url));
const cleanup = [];
after(() => cleanup.forEach((f) => f()));

async function server(args) {
  const lines = [];
  const s = await startPeer(SERVER, args);
  cleanup.push(() => s.stop());
  const enc = (await s.waitFor(/^encryption /)).split(' ')[1];
  lines.push(enc);
  return { ...s, encryption: enc };
}

async function echoTarget() {
  const srv = net.createServer({ allowHalfOpen: true }, (c) => { c.pipe(c); });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  cleanup.push(() => srv.close());
  return srv.address().port;
}

class Reader {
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

// The client side; gives { sock, reader, w, r, flight }.
async function clientHandshake(port, setting, useTls, ca) {
  const parts = setting.split('.');
  const mode = parts[1];
  const keys = [];
  let padding = null;
  for (const seg of parts.slice(3)) {
    if (!keys.length && seg.length < 20) padding = padding ? `${padding}.${seg}` : seg;
    else keys.push(Buffer.from(seg, 'base64url'));
  }
  const random = crypto.randomBytes(16);
  const layers = [];
  let prevMask = null;
  let secret;
  keys.forEach((k, i) => {
    let first;
    if (k.length === 32) {
      const p = x25519Pair();
      first = p.pub;
      secret = x25519(p.privateKey, k);
    } else {
      const e = ml_kem768.encapsulate(k);
      first = Buffer.from(e.cipherText);
      secret = Buffer.from(e.sharedSecret);
    }
    if (mode === 'xorpub') first = xor(first, new Mask(k, random).next(first.length));
    if (prevMask) first = xor(first, prevMask.next(32));
    layers.push(first);
    if (i < keys.length - 1) {
      prevMask = new Mask(secret, random);
      layers.push(xor(H(keys[i + 1]), prevMask.next(32)));
    }
  });
  const a0 = new Aead(KDF(random, secret));
  const kem = ml_kem768.keygen();
  const xk = x25519Pair();
  const clientKeys = Buffer.concat([Buffer.from(kem.publicKey), xk.pub]);
  const field = padding ? Number(padding.split('.')[0].split('-')[1]) : NaN;
  const P = Number.isInteger(field) && field >= 35 ? field : 35;
  const be16 = (n) => Buffer.from([n >> 8, n & 0xff]);
  const flight = Buffer.concat([random, ...layers, a0.seal(be16(1232)), a0.seal(clientKeys),
    a0.seal(be16(P - 34 + 16)), a0.seal(crypto.randomBytes(P - 34))]);
  const sock = useTls ? tls.connect({ port, host: '127.0.0.1', ca, servername: 'localhost' }) : net.connect({ port, host: '127.0.0.1' });
  await new Promise((r) => sock.once(useTls ? 'secureConnect' : 'connect', r));
  const reader = new Reader(sock);
  sock.write(flight);
  const answerSealed = await reader.exact(1136);
  if (!answerSealed) throw new Error('early eof');
  const answer = a0.open(answerSealed, Buffer.alloc(0), Buffer.alloc(12, 0xff));
  const sm = Buffer.from(ml_kem768.decapsulate(answer.subarray(0, 1088), kem.secretKey));
  const sx = x25519(xk.privateKey, answer.subarray(1088));
  const material = Buffer.concat([sm, sx, secret]);
  const w = new Aead(KDF(clientKeys, material));
  const r = new Aead(KDF(answer, material));
  assert.equal(r.open(await reader.exact(32)).length, 16);
  const n = r.open(await reader.exact(18)).readUInt16BE(0);
  if (n) r.open(await reader.exact(n));
  return { sock, reader, w, r, flight, layerBytes: layers.reduce((s, l) => s + l.length, 0), discard: n };
}

const header = (len) => Buffer.from([0x17, 3, 3, len >> 8, len & 0xff]);
function sendRecords(c, plain) {
  for (let at = 0; at < plain.length; at += 8192) {
    const chunk = plain.subarray(at, at + 8192);
    const h = header(chunk.length + 16);
    c.sock.write(Buffer.concat([h, c.w.seal(chunk, h)]));
  }
}
async function readPlain(c, n) {
  const parts = [];
  let got = 0;
  while (got < n) {
    const h = await c.reader.exact(5);
    assert.ok(h, `ended after ${got}`);
    const body = await c.reader.exact(h.readUInt16BE(3));
    const p = c.r.open(body, h);
    parts.push(p);
    got += p.length;
  }
  return Buffer.concat(parts);
}
const request = (port) => Buffer.from([0, ...Buffer.alloc(16, 7), 0, 1, port >> 8, port & 0xff, 1, 127, 0, 0, 1]);

describe('vless encryption stand-in', () => {
  const cert = testCertificate('vless-enc-');
  cleanup.push(() => fs.rmSync(cert.dir, { recursive: true, force: true }));
  const rows = [];
  for (const mode of ['native', 'xorpub']) {
    for (const chain of ['x25519', 'mlkem', 'mlkem,x25519', 'x25519,mlkem,x25519']) rows.push({ mode, chain });
  }
  for (const { mode, chain } of rows) {
    it(`${mode} ${chain}: handshake and an echo`, async () => {
      const useTls = chain === 'mlkem,x25519';
      const extra = useTls ? ['--tls', '--cert', cert.certFile, '--key', cert.keyFile] : [];
      const s = await server(['--chain', chain, '--mode', mode, '--padding', '100-111-1111', '--discard', '40', ...extra]);
      const target = await echoTarget();
      const c = await clientHandshake(s.port, s.encryption, useTls, cert.ca);
      assert.equal(c.discard, 40);
      const expectLayers = chain.split(',').reduce((n, k) => n + (k === 'x25519' ? 32 : 1088), 0) + 32 * (chain.split(',').length - 1);
      assert.equal(c.layerBytes, expectLayers);
      await s.waitFor(new RegExp(`flight layers=${expectLayers} padding=111 total=${c.flight.length}$`));
      const body = crypto.randomBytes(50000);
      sendRecords(c, Buffer.concat([request(target), body]));
      const back = await readPlain(c, 2 + body.length);
      assert.deepEqual(back.subarray(0, 2), Buffer.from([0, 0]));
      assert.deepEqual(back.subarray(2), body);
      c.sock.destroy();
    });
  }

  it('one X25519 key without padding: a 1333-byte flight; discard 0', async () => {
    const s = await server(['--chain', 'x25519']);
    const c = await clientHandshake(s.port, s.encryption, false);
    assert.equal(c.flight.length, 1333);
    assert.equal(c.discard, 0);
    c.sock.destroy();
  });

  it('faults', async () => {
    const wrong = await server(['--chain', 'x25519', '--fault', 'wrong-key']);
    await assert.rejects(clientHandshake(wrong.port, wrong.encryption, false), /Unsupported state or unable to authenticate data/);
    const mid = await server(['--chain', 'x25519', '--fault', 'close-mid']);
    await assert.rejects(clientHandshake(mid.port, mid.encryption, false), /early eof/);
    const short = await server(['--chain', 'x25519', '--fault', 'len16']);
    const c = await clientHandshake(short.port, short.encryption, false);
    assert.deepEqual(await c.reader.exact(5), header(16));
    const part = await server(['--chain', 'x25519', '--fault', 'partial-header-3']);
    const d = await clientHandshake(part.port, part.encryption, false);
    assert.deepEqual(await d.reader.exact(3), header(100).subarray(0, 3));
    assert.equal(await d.reader.exact(1), null);
  });
});
