// Self-test of zephel-server.mjs with a small Node client of its own.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { peerPool, testCertificate } from './selftest-process.mjs';

const SCRIPT = fileURLToPath(new URL('./zephel-server.mjs', import.meta.url));
const PSK = '00112233445566778899aabbccddeeff';
const peers = peerPool(SCRIPT);
let echoTcp;
let echoUdp;
let cert;

before(async () => {
  echoTcp = net.createServer((c) => c.pipe(c));
  await new Promise((r) => echoTcp.listen(0, '127.0.0.1', r));
  echoUdp = dgram.createSocket('udp4');
  echoUdp.on('message', (m, r) => echoUdp.send(m, r.port, r.address));
  await new Promise((r) => echoUdp.bind(0, '127.0.0.1', r));
  cert = testCertificate('zephel-selftest-');
});
after(async () => {
  await peers.stopAll();
  echoTcp.close();
  echoUdp.close();
  fs.rmSync(cert.dir, { recursive: true, force: true });
});

const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16BE(n); return b; };
const hmac = (key, ...parts) => { const h = crypto.createHmac('sha256', key); for (const p of parts) h.update(p); return h.digest(); };
const baseKey = (psk, ticket, keyId) => Buffer.from(crypto.hkdfSync('sha256', psk, Buffer.concat([ticket.length ? ticket : Buffer.from('zephel-no-ticket-1'), u32(keyId)]), Buffer.from('zephel-key-v1'), 32));

function frame(type, seq, body, key, { magic = 'ZPH1', exts = [], sessionId = Buffer.alloc(16, 1), keyId = 0 } = {}) {
  const extBytes = Buffer.concat(exts.map((e) => Buffer.concat([u16(e.type), u16(e.value.length), e.value])));
  const hl = 80 + extBytes.length;
  const h = Buffer.concat([Buffer.from(magic, 'latin1'), Buffer.from([1, type, 0, 0]), u16(hl), u32(body.length), u32(keyId), sessionId,
    Buffer.alloc(4), u64(seq), u16(exts.length), extBytes]);
  return Buffer.concat([h, hmac(key, h, body), body]);
}

function parseFrames(buf) {
  const out = [];
  while (buf.length >= 14) {
    const hl = buf.readUInt16BE(8);
    const total = hl + buf.readUInt32BE(10);
    if (buf.length < total) break;
    out.push({ magic: buf.subarray(0, 4).toString('latin1'), type: buf[5], header: buf.subarray(0, hl - 32), tag: buf.subarray(hl - 32, hl), body: buf.subarray(hl, total) });
    buf = buf.subarray(total);
  }
  return { frames: out, rest: buf };
}

// One carrier: opens, sends ClientOpen, collects frames. { head, frames(), send(), next(type), close() }
async function carrier(port, { tls = false, path = '/zephel/session', ct = 'application/zephel+v1', keyId = 0, ticket = '', magic = 'ZPH1', exts = [], badKey = false, epochShift = 0, settings = [4194304, 65535, 30000, 60000] } = {}) {
  const session = http2.connect(`${tls ? 'https' : 'http'}://localhost:${port}`, tls ? { ca: cert.ca } : {});
  session.on('error', () => {});
  const req = session.request({ ':method': 'POST', ':path': path, 'content-type': ct });
  req.on('error', () => {});
  const epoch = Math.floor(Date.now() / 30000) + epochShift;
  const key = hmac(baseKey(Buffer.from(PSK, 'hex'), Buffer.from(ticket), keyId), u64(epoch));
  const tb = Buffer.from(ticket);
  const body = Buffer.concat([u16(tb.length), tb, u64(epoch), u64(0), ...settings.map(u32)]);
  req.write(frame(1, 1, body, badKey ? Buffer.alloc(32, 3) : key, { magic, exts, keyId }));
  const head = await new Promise((r) => req.on('response', r));
  let buf = Buffer.alloc(0);
  const frames = [];
  const waiters = [];
  let ended = false;
  const wake = () => { for (const w of waiters.splice(0)) w(); };
  req.on('data', (d) => { const p = parseFrames(Buffer.concat([buf, d])); buf = p.rest; frames.push(...p.frames); wake(); });
  req.on('end', () => { ended = true; wake(); });
  req.on('close', () => { ended = true; wake(); });
  let seq = 2;
  const next = async (type) => {
    for (;;) {
      const i = frames.findIndex((f) => f.type === type);
      if (i >= 0) return frames.splice(i, 1)[0];
      if (ended) return null;
      await new Promise((r) => waiters.push(r));
    }
  };
  return {
    head, key, frames, next, bytes: () => buf.length, ended: () => ended,
    send: (type, b, e = []) => req.write(frame(type, seq++, b, key, { exts: e, keyId })),
    close: () => { req.end(); session.close(); },
  };
}

const openBody = (sid, kind, target) => Buffer.concat([u64(sid), Buffer.from([kind, 0, 0, 0]), u32(262144), u16(Buffer.byteLength(target)), Buffer.from(target)]);

test('TCP and UDP streams relay over h2c and TLS', async () => {
  for (const tls of [false, true]) {
    const p = await peers.start(['--psk', PSK, ...(tls ? ['--cert', cert.certFile, '--key', cert.keyFile] : [])]);
    const c = await carrier(p.port, { tls });
    assert.equal(c.head[':status'], 200);
    assert.equal(c.head['content-type'], 'application/zephel+v1');
    const accept = await c.next(2);
    assert.ok(hmac(c.key, accept.header, accept.body).equals(accept.tag), 'ServerAccept tag under E');
    assert.equal(accept.body.length, 8);
    c.send(3, openBody(1, 1, `127.0.0.1:${echoTcp.address().port}`));
    c.send(4, Buffer.concat([u64(1), Buffer.from('ping over zephel')]));
    const data = await c.next(4);
    assert.equal(data.body.subarray(8).toString(), 'ping over zephel');
    c.send(3, openBody(3, 2, `127.0.0.1:${echoUdp.address().port}`));
    c.send(6, Buffer.concat([u64(3), Buffer.from('datagram')]));
    const dg = await c.next(6);
    assert.equal(dg.body.readBigUInt64BE(0), 3n);
    assert.equal(dg.body.subarray(8).toString(), 'datagram');
    c.send(5, u64(1));
    const fin = await c.next(5);
    assert.equal(fin.body.readBigUInt64BE(0), 1n);
    c.close();
    await p.waitFor(/^request-end 1$/);
  }
});

test('requests with a wrong path, content type or tag are refused', async () => {
  const p = await peers.start(['--psk', PSK]);
  assert.equal((await carrier(p.port, { path: '/other' })).head[':status'], 404);
  assert.equal((await carrier(p.port, { ct: 'application/grpc' })).head[':status'], 404);
  assert.equal((await carrier(p.port, { badKey: true })).head[':status'], 403);
  await p.waitFor(/auth-fail 3 ClientOpen tag/);
});

test('a profile derives path, content type, magic and the polymorphic opening', async () => {
  const serverPsk = 'server-key-text';
  const p = await peers.start(['--psk', PSK, '--key-id', '7', '--ticket', 'tkt', '--af', '--af-prefix', '/assets', '--af-suffix', '.woff2',
    '--magic-mode', 'table', '--polymorphism', '--server-psk', serverPsk, '--server-key-id', '9']);
  const k = baseKey(Buffer.from(serverPsk), Buffer.alloc(0), 9);
  const pt = hmac(k, Buffer.from('path'), u64(Math.floor(Date.now() / 300000)));
  const path = `/assets/${pt.subarray(0, 8).toString('hex')}.woff2`;
  const ct = ['application/grpc', 'application/octet-stream', 'application/x-protobuf', 'application/wasm', 'application/cbor'][pt[8] % 5];
  const epoch = Math.floor(Date.now() / 30000);
  const t = hmac(k, Buffer.from('zephel-hs'), u64(epoch));
  const exts = [];
  for (let i = 0; i < t[2] % 4; i++) {
    const v = Buffer.alloc((t[8 + i] % 32) + 8);
    for (let j = 0; j < v.length; j++) v[j] = t[(j + 12) % 32] ^ ((i + j) % 256);
    exts.push({ type: 256 + t[3 + i], value: v });
  }
  exts.push({ type: 4, value: Buffer.alloc(64 + (t[1] % 128)) });
  exts.sort((a, b) => a.type - b.type);
  const magic = ['ZPH1', 'QRB0', 'H2OK', 'TLS1'][t[0] % 4];
  // The client here sends unjittered settings: the stand-in refuses them.
  const bad = await carrier(p.port, { path, ct, keyId: 7, ticket: 'tkt', magic, exts });
  assert.equal(bad.head[':status'], 403);
  await p.waitFor(/auth-fail 1 settings/);
  // Without the opening's extensions it refuses too.
  assert.equal((await carrier(p.port, { path, ct, keyId: 7, ticket: 'tkt', magic })).head[':status'], 403);
  // The path of the client's own key is refused (the server key rules).
  const own = hmac(baseKey(Buffer.from(PSK, 'hex'), Buffer.alloc(0), 7), Buffer.from('path'), u64(Math.floor(Date.now() / 300000)));
  assert.equal((await carrier(p.port, { path: `/assets/${own.subarray(0, 8).toString('hex')}.woff2`, ct, keyId: 7, ticket: 'tkt', magic, exts })).head[':status'], 404);
  await p.waitFor(/^path-epoch 1 /);
  const jitter = (t[10] % 10) * 1000;
  const good = await carrier(p.port, { path, ct, keyId: 7, ticket: 'tkt', magic, exts, settings: [Math.max(4096, 4194304 - 4096 + t[9]), 65535, 30000 + jitter, 60000 + jitter] });
  assert.equal(good.head[':status'], 200);
  assert.equal(good.head['content-type'], ct);
  assert.ok(await good.next(2));
  good.close();
});

test('failure modes shape the answer', async () => {
  const cases = [
    ['status:204', async (c) => assert.equal(c.head[':status'], 204)],
    ['no-content-type', async (c) => assert.equal(c.head['content-type'], undefined)],
    ['content-type:application/zephel+v1; charset=utf-8', async (c) => assert.equal(c.head['content-type'], 'application/zephel+v1; charset=utf-8')],
    ['accept-short', async (c) => assert.equal((await c.next(2)).body.length, 6)],
    ['accept-long', async (c) => assert.equal((await c.next(2)).body.length, 12)],
    ['wrong-tag', async (c) => { const f = await c.next(2); assert.ok(!hmac(c.key, f.header, f.body).equals(f.tag)); }],
    ['data-first', async (c) => assert.ok(await c.next(4))],
    ['end-before-frame', async (c) => { assert.equal(await c.next(2), null); assert.equal(c.bytes(), 0); }],
    ['end-after-50', async (c) => { assert.equal(await c.next(2), null); assert.equal(c.bytes(), 50); }],
  ];
  for (const [mode, check] of cases) {
    const p = await peers.start(['--psk', PSK, '--mode', mode]);
    const c = await carrier(p.port);
    await check(c);
    c.close();
  }
});

test('windows, control targets and GoAway', async () => {
  const p = await peers.start(['--psk', PSK, '--accept-windows', '65536,65536']);
  const c = await carrier(p.port);
  const accept = await c.next(2);
  assert.equal(accept.body.readUInt32BE(0), 65536);
  // A 200 KiB upload gets window updates back (stream and session).
  c.send(3, openBody(1, 1, 'sink.ctl:1'));
  const chunk = Buffer.alloc(16384, 1);
  for (let i = 0; i < 4; i++) c.send(4, Buffer.concat([u64(1), chunk]));
  const ping = await c.next(7);
  assert.ok(ping.header.length > 48, 'the Ping carries window updates');
  c.send(5, u64(1));
  const reply = await c.next(4);
  assert.match(reply.body.subarray(8).toString(), /^65536 [0-9a-f]{64}\n$/);
  // The server's own data stops at the client's window until an update comes.
  c.send(3, openBody(3, 1, 'source.ctl:1'));
  let got = 0;
  while (got < 65000) { const f = await c.next(4); got += f.body.length - 8; }
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(c.frames.filter((f) => f.type === 4).length, 0, 'nothing beyond the session window');
  const upd = (sid, inc) => ({ type: 6, value: Buffer.concat([u64(sid), u32(inc)]) });
  c.send(7, u64(0), [upd(0, 1 << 20), upd(3, 1 << 20)]);
  while (got < 1048576) { const f = await c.next(4); got += f.body.length - 8; }
  assert.ok(await c.next(5));
  // A Datagram on a TCP stream, then GoAway.
  c.send(3, openBody(5, 1, 'datagram.ctl:1'));
  assert.equal((await c.next(6)).body.subarray(8).toString(), 'stray');
  c.send(3, openBody(7, 1, 'goaway.ctl:1'));
  const ga = await c.next(12);
  assert.equal(ga.body.readUInt32BE(0), 0);
  c.close();
});
