// Self-test of the AnyTLS stand-in: node --test anytls-server.selftest.mjs
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { once } from 'node:events';
import { describe, it, after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { peerPool, testCertificate } from './selftest-process.mjs';

const SERVER = fileURLToPath(new URL('./anytls-server.mjs', import.meta.url));
const pool = peerPool(SERVER);
const { dir, certFile, keyFile, ca } = testCertificate('anytls-selftest-');
const PASSWORD = 'selftest-password';
const start = (extra = []) => pool.start(['--port', '0', '--cert', certFile, '--key', keyFile, '--password', PASSWORD, ...extra]);

let echoTcp;
let echoUdp;
before(async () => {
  echoTcp = net.createServer((c) => c.pipe(c));
  echoTcp.listen(0, '127.0.0.1');
  await once(echoTcp, 'listening');
  echoUdp = dgram.createSocket('udp4');
  echoUdp.on('message', (m, r) => echoUdp.send(Buffer.concat([Buffer.from('re:'), m]), r.port, r.address));
  echoUdp.bind(0, '127.0.0.1');
  await once(echoUdp, 'listening');
});
after(async () => {
  await pool.stopAll();
  echoTcp.close();
  echoUdp.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// ---- a minimal client from the public protocol description ----
const frame = (cmd, sid, payload = Buffer.alloc(0)) => {
  const p = Buffer.from(payload);
  const h = Buffer.alloc(7);
  h[0] = cmd;
  h.writeUInt32BE(sid, 1);
  h.writeUInt16BE(p.length, 5);
  return Buffer.concat([h, p]);
};
const sha256 = (s) => crypto.createHash('sha256').update(s).digest();
const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16BE(n); return b; };
const domain = (host, port) => Buffer.concat([Buffer.from([3, host.length]), Buffer.from(host), u16(port)]);
const ipv4 = (host, port) => Buffer.concat([Buffer.from([1, ...host.split('.').map(Number)]), u16(port)]);

async function connect(port, { password = PASSWORD, padding = 30, settings = true } = {}) {
  const sock = tls.connect({ port, host: '127.0.0.1', servername: 'localhost', ca });
  await once(sock, 'secureConnect');
  sock.write(Buffer.concat([sha256(password), u16(padding), Buffer.alloc(padding)]));
  if (settings) sock.write(frame(4, 0, 'v=2\nclient=selftest\npadding-md5=00000000000000000000000000000000'));
  const frames = [];
  const waiters = [];
  let buf = Buffer.alloc(0);
  let ended = false;
  const check = () => { for (const w of [...waiters]) if (w.test()) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); } };
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 7 && buf.length >= 7 + buf.readUInt16BE(5)) {
      const n = buf.readUInt16BE(5);
      frames.push({ cmd: buf[0], sid: buf.readUInt32BE(1), payload: buf.subarray(7, 7 + n) });
      buf = buf.subarray(7 + n);
    }
    check();
  });
  sock.on('error', () => {});
  sock.on('close', () => { ended = true; check(); });
  const until = (test) => (test() ? Promise.resolve() : new Promise((resolve) => waiters.push({ test, resolve })));
  return {
    sock,
    frames,
    send: (cmd, sid, p) => sock.write(frame(cmd, sid, p)),
    until,
    closed: () => until(() => ended),
    data: (sid) => Buffer.concat(frames.filter((f) => f.cmd === 2 && f.sid === sid).map((f) => f.payload)),
    has: (cmd, sid) => frames.some((f) => f.cmd === cmd && (sid === undefined || f.sid === sid)),
  };
}

describe('AnyTLS stand-in', () => {
  it('authenticates, answers settings with ServerSettings and a padding update, and relays TCP streams', async () => {
    const s = await start();
    const c = await connect(s.port);
    await c.until(() => c.has(10) && c.has(6));
    assert.equal(c.frames.find((f) => f.cmd === 10).payload.toString(), 'v=2');
    assert.match(c.frames.find((f) => f.cmd === 6).payload.toString(), /^stop=8\n0=30-30\n/);
    const data = crypto.randomBytes(200_000);
    for (const sid of [1, 2]) {
      c.send(1, sid);
      c.send(2, sid, ipv4('127.0.0.1', echoTcp.address().port));
      for (let off = 0; off < data.length; off += 65535) c.send(2, sid, data.subarray(off, off + 65535));
    }
    await c.until(() => c.data(1).length === data.length && c.data(2).length === data.length);
    assert.ok(c.data(1).equals(data) && c.data(2).equals(data));
    assert.deepEqual(c.frames.filter((f) => f.cmd === 7).map((f) => [f.sid, f.payload.length]), [[1, 0], [2, 0]]);
    c.send(3, 1);
    await c.until(() => c.has(3, 1));
    await s.waitFor(/^conn 1 auth ok padding=30 zeros=1 hex=/);
    await s.waitFor(/^sessions 1$/);
    await s.waitFor(/^conn 1 settings client=selftest;padding-md5=0{32};v=2$/);
    await s.waitFor(/^conn 1 frame in cmd=1 Syn sid=2 len=0 hex=01000000020000$/);
    c.sock.destroy();
  });

  it('refuses a wrong password, a Syn before Settings, and answers a failed dial with a SynAck error', async () => {
    const s = await start();
    const bad = await connect(s.port, { password: 'wrong' });
    await bad.closed();
    await s.waitFor(/^conn 1 auth fail /);
    const early = await connect(s.port, { settings: false, padding: 0 });
    early.send(1, 1);
    await early.closed();
    assert.equal(early.frames.find((f) => f.cmd === 5).payload.toString(), 'client did not send its settings');
    const c = await connect(s.port);
    const closedPort = net.createServer();
    closedPort.listen(0, '127.0.0.1');
    await once(closedPort, 'listening');
    const port = closedPort.address().port;
    closedPort.close();
    c.send(1, 1);
    c.send(2, 1, ipv4('127.0.0.1', port));
    await c.until(() => c.has(7, 1));
    assert.match(c.frames.find((f) => f.cmd === 7).payload.toString(), /ECONNREFUSED/);
    c.sock.destroy();
  });

  it('carries UDP over TCP version 2 in connected mode', async () => {
    const s = await start();
    const c = await connect(s.port);
    c.send(1, 1);
    const head = Buffer.concat([domain('sp.v2.udp-over-tcp.arpa', 0), Buffer.from([1]), ipv4('127.0.0.1', echoUdp.address().port)]);
    c.send(2, 1, Buffer.concat([head, u16(5), Buffer.from('hello')]));
    c.send(3, 1);
    await c.until(() => c.data(1).length >= 10);
    assert.equal(c.data(1).toString('hex'), Buffer.concat([u16(8), Buffer.from('re:hello')]).toString('hex'));
    await s.waitFor(/stream 1 uot connect=1 dest=127\.0\.0\.1:\d+/);
    c.sock.destroy();
  });

  it('runs the control destinations', async () => {
    const s = await start();
    const c = await connect(s.port);
    const open = (sid, name, port = 1) => { c.send(1, sid); c.send(2, sid, domain(`${name}.ctl`, port)); };
    open(1, 'heart', 7);
    await c.until(() => c.has(8, 7));
    c.send(9, 7);
    await s.waitFor(/frame in cmd=9 HeartResponse sid=7 len=0 hex=09000000070000$/);
    open(2, 'fin');
    await c.until(() => c.has(3, 2));
    assert.equal(c.data(2).toString(), 'before-end');
    open(3, 'empty-psh');
    await c.until(() => c.frames.some((f) => f.cmd === 2 && f.sid === 3 && f.payload.length === 0));
    open(4, 'synack-error');
    await c.until(() => c.has(7, 4));
    assert.equal(c.frames.find((f) => f.cmd === 7 && f.sid === 4).payload.toString(), 'stand-in refused the stream');
    open(5, 'echo');
    c.send(2, 5, 'ping');
    await c.until(() => c.data(5).toString() === 'ping');
    open(6, 'cmd11');
    await c.until(() => c.has(11));
    const d = await connect(s.port);
    d.send(1, 1);
    d.send(2, 1, domain('alert.ctl', 1));
    await d.closed();
    assert.equal(d.frames.find((f) => f.cmd === 5).payload.toString(), 'stand-in alert');
    c.sock.destroy();
  });

  it('holds the TLS handshake when asked', async () => {
    const s = await start(['--hold-handshake', '400']);
    const t0 = Date.now();
    const c = await connect(s.port);
    assert.ok(Date.now() - t0 >= 350);
    await s.waitFor(/^handshake held$/);
    c.sock.destroy();
  });
});
