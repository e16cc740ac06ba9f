// Self-test of the gRPC tunnel stand-in: node --test grpc-tunnel-independent-server.selftest.mjs
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { once } from 'node:events';
import { describe, it, after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { peerPool } from './selftest-process.mjs';

const SERVER = fileURLToPath(new URL('./grpc-tunnel-independent-server.mjs', import.meta.url));
const pool = peerPool(SERVER);
after(() => pool.stopAll());

// ---- a minimal client: one gRPC message per write, each holding one Hunk ----

function varint(n) {
  const out = [];
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); }
  out.push(n);
  return Buffer.from(out);
}
const hunkField = (data) => Buffer.concat([Buffer.from([0x0a]), varint(data.length), data]);
function message(body, flag = 0) {
  const h = Buffer.alloc(5);
  h[0] = flag;
  h.writeUInt32BE(body.length, 1);
  return Buffer.concat([h, body]);
}

// Reads response messages; only the field-1 tag is accepted, as the tunnel client does.
function unpack(buf) {
  const out = [];
  let off = 0;
  let messages = 0;
  while (buf.length - off >= 5) {
    assert.equal(buf[off], 0, 'compressed flag');
    const n = buf.readUInt32BE(off + 1);
    if (buf.length - off < 5 + n) break;
    const m = buf.subarray(off + 5, off + 5 + n);
    for (let p = 0; p < m.length;) {
      assert.equal(m[p], 0x0a, 'hunk tag');
      let len = 0;
      let shift = 0;
      for (p++; ; p++) { len += (m[p] & 0x7f) * 2 ** shift; shift += 7; if (!(m[p] & 0x80)) { p++; break; } }
      out.push(m.subarray(p, p + len));
      p += len;
    }
    off += 5 + n;
    messages++;
  }
  return { data: Buffer.concat(out), rest: buf.subarray(off), messages };
}

// Opens the tunnel request; returns helpers to send, await bytes, finish and read the outcome.
function openTunnel(port, { path: p = '/GunService/Tun', contentType = 'application/grpc', secure, ca, alpn } = {}) {
  const url = `${secure ? 'https' : 'http'}://127.0.0.1:${port}`;
  const connectOpts = secure ? {
    ca, servername: 'localhost', ALPNProtocols: alpn,
    ...(alpn ? {} : { createConnection: () => tlsNoAlpn(port, ca) }),
  } : {};
  const session = http2.connect(url, connectOpts);
  session.on('error', () => {});
  const headers = { ':method': 'POST', ':path': p, ':authority': 'tunnel.test', ':scheme': 'https', te: 'trailers' };
  if (contentType) headers['content-type'] = contentType;
  const req = session.request(headers, { waitForTrailers: true, endStream: false });
  // A server that goes away resets the stream; the tests read the outcome, not the error.
  req.on('error', () => {});
  req.on('wantTrailers', () => req.sendTrailers({ 'grpc-status': '0' }));
  let raw = Buffer.alloc(0);
  const body = [];
  const waiters = [];
  let trailers = {};
  const wake = () => {
    const r = unpack(raw);
    if (r.data.length) body.push(r.data);
    raw = r.rest;
    for (const w of [...waiters]) if (Buffer.concat(body).length >= w.n) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); }
  };
  let grpcBody = false;
  const response = once(req, 'response').then(([h]) => { grpcBody = h['content-type'] === 'application/grpc'; return h; });
  req.on('data', (d) => { raw = Buffer.concat([raw, d]); if (grpcBody) wake(); });
  req.on('trailers', (t) => { trailers = t; });
  const ended = new Promise((resolve) => req.on('close', resolve));
  return {
    response,
    send: (data) => req.write(message(hunkField(data))),
    sendRaw: (bytes) => req.write(bytes),
    bytes: async (n) => { if (Buffer.concat(body).length < n) await new Promise((resolve) => waiters.push({ n, resolve })); return Buffer.concat(body); },
    finish: () => req.end(),
    outcome: async () => { await ended; const h = await response; session.close(); return { status: h[':status'], headers: h, trailers, data: Buffer.concat(body), raw }; },
  };
}

// TLS connection that offers no ALPN at all (http2.connect always sends "h2" otherwise).
function tlsNoAlpn(port, ca) {
  return tls.connect({ port, host: '127.0.0.1', ca, servername: 'localhost' });
}

const pattern = (n, seed = 0) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed) % 251));

describe('gRPC tunnel stand-in', () => {
  it('echoes messages, including a two-field hunk and a message split over writes, then ends with grpc-status 0', async () => {
    const s = await pool.start(['--port', '0']);
    const t = openTunnel(s.port);
    assert.equal((await t.response)[':status'], 200);
    t.send(Buffer.from('abc'));
    t.sendRaw(message(Buffer.concat([hunkField(Buffer.from('de')), hunkField(Buffer.from('fg'))])));
    const split = message(hunkField(Buffer.from('hijk')));
    t.sendRaw(split.subarray(0, 3));
    t.sendRaw(split.subarray(3));
    t.sendRaw(message(Buffer.alloc(0)));
    assert.equal((await t.bytes(11)).toString(), 'abcdefghijk');
    t.finish();
    const o = await t.outcome();
    assert.equal(o.headers['content-type'], 'application/grpc');
    assert.equal(o.trailers['grpc-status'], '0');
    assert.match(await s.waitFor(/^stream 1 client trailers/), /"grpc-status":"0"/);
    assert.match(s.lines.find((l) => l.startsWith('stream 1 request')), /path=\/GunService\/Tun authority=tunnel.test content-type=application\/grpc te=trailers/);
  });

  it('carries 300 kB each way (flow-control windows replenished)', async () => {
    const s = await pool.start(['--port', '0']);
    const t = openTunnel(s.port);
    const data = pattern(300_000);
    for (let off = 0; off < data.length; off += 16384) t.send(data.subarray(off, off + 16384));
    assert.deepEqual((await t.bytes(data.length)).subarray(0, data.length), data);
    t.finish();
    assert.equal((await t.outcome()).trailers['grpc-status'], '0');
  });

  it('reply styles split and empty still read back as the same bytes', async () => {
    for (const style of ['split', 'empty']) {
      const s = await pool.start(['--port', '0', '--hunk-style', style]);
      const t = openTunnel(s.port);
      t.send(Buffer.from('hello world'));
      assert.equal((await t.bytes(11)).toString(), 'hello world');
      t.finish();
      assert.equal((await t.outcome()).trailers['grpc-status'], '0');
    }
  });

  it('fault styles: compressed flag, field tag 0x12, a body ending inside a message', async () => {
    const expect = {
      compressed: '0100000005' + '0a03616263',
      tag12: '0000000005' + '1203616263',
      truncated: '0000000005' + '0a036162',
    };
    for (const [style, hex] of Object.entries(expect)) {
      const s = await pool.start(['--port', '0', '--hunk-style', style]);
      const session = http2.connect(`http://127.0.0.1:${s.port}`);
      const req = session.request({ ':method': 'POST', ':path': '/GunService/Tun', 'content-type': 'application/grpc', te: 'trailers' });
      req.write(message(hunkField(Buffer.from('abc'))));
      let got = Buffer.alloc(0);
      req.on('data', (d) => { got = Buffer.concat([got, d]); if (got.length >= hex.length / 2) req.end(); });
      await once(req, 'close');
      session.close();
      assert.equal(got.toString('hex'), hex, style);
    }
  });

  it('refuses a wrong path, a wrong content type, a malformed hunk, and answers a forced status', async () => {
    const s = await pool.start(['--port', '0', '--service', 'custom.Svc']);
    let o = await openTunnel(s.port).outcome();
    assert.equal(o.status, 200);
    assert.equal(o.headers['grpc-status'], '12');

    const ok = openTunnel(s.port, { path: '/custom.Svc/Tun' });
    ok.send(Buffer.from('x'));
    assert.equal((await ok.bytes(1)).toString(), 'x');
    ok.finish();
    assert.equal((await ok.outcome()).trailers['grpc-status'], '0');

    o = await openTunnel(s.port, { path: '/custom.Svc/Tun', contentType: 'application/json' }).outcome();
    assert.equal(o.status, 415);
    assert.match(o.raw.toString(), /content-type/);

    const bad = openTunnel(s.port, { path: '/custom.Svc/Tun' });
    bad.sendRaw(message(Buffer.from([0x0f, 0x01])));
    o = await bad.outcome();
    assert.equal(o.trailers['grpc-status'], '13');

    const compressed = openTunnel(s.port, { path: '/custom.Svc/Tun' });
    compressed.sendRaw(message(hunkField(Buffer.from('z')), 1));
    assert.equal((await compressed.outcome()).trailers['grpc-status'], '13');

    const rejecting = await pool.start(['--port', '0', '--status', '404']);
    assert.equal((await openTunnel(rejecting.port).outcome()).status, 404);
  });

  describe('TLS and relay', () => {
    let dir;
    let ca;
    let echo;
    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'grpc-tunnel-'));
      execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
        '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost',
        '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
      ca = fs.readFileSync(path.join(dir, 'cert.pem'));
      echo = net.createServer((c) => c.pipe(c));
      echo.listen(0, '127.0.0.1');
      await once(echo, 'listening');
    });
    after(() => { echo.close(); fs.rmSync(dir, { recursive: true, force: true }); });

    for (const alpn of [['h2'], undefined]) {
      it(`relays through a TCP target over TLS (ALPN ${alpn ? 'h2' : 'none'})`, async () => {
        const s = await pool.start(['--port', '0', '--cert', path.join(dir, 'cert.pem'), '--key', path.join(dir, 'key.pem'),
          '--target', `127.0.0.1:${echo.address().port}`]);
        const t = openTunnel(s.port, { secure: true, ca, alpn });
        const data = pattern(70_000, 5);
        t.send(data.subarray(0, 1000));
        t.send(data.subarray(1000));
        assert.deepEqual((await t.bytes(data.length)).subarray(0, data.length), data);
        t.finish();
        const o = await t.outcome();
        assert.equal(o.trailers['grpc-status'], '0');
        await s.waitFor(/^stream 1 target end$/);
        assert.ok(s.lines.includes(`tls accepted alpn=${alpn ? 'h2' : '-'} sni=localhost`));
      });
    }
  });

  // curl (nghttp2) as a stock HTTP/2 client: the reply to "abc" is the one-message, one-field frame.
  const hasCurl = spawnSync('curl', ['--version'], { stdio: 'ignore' }).status === 0;
  it('a stock HTTP/2 client (curl) gets the framed echo and the grpc-status trailer', { skip: !hasCurl && 'curl not installed' }, async () => {
    const s = await pool.start(['--port', '0']);
    const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'grpc-curl-')), 'body');
    // Without a body the request side is closed when the refusal comes, so
    // the server has no request body to reset (curl may drop a response
    // whose stream is reset while it is still sending).
    const curl = (p, body = true) => new Promise((resolve, reject) => {
      const c = spawn('curl', ['-s', '--http2-prior-knowledge', '-X', 'POST', '-H', 'content-type: application/grpc', '-H', 'te: trailers',
        ...(body ? ['--data-binary', '@-'] : []), '-D', '-', '-o', out, `http://127.0.0.1:${s.port}${p}`]);
      const head = [];
      c.stdout.on('data', (d) => head.push(d));
      c.on('error', reject);
      c.on('close', () => resolve({ head: Buffer.concat(head).toString(), body: fs.existsSync(out) ? fs.readFileSync(out) : Buffer.alloc(0) }));
      c.stdin.end(body ? message(hunkField(Buffer.from('abc'))) : undefined);
    });
    const ok = await curl('/GunService/Tun');
    assert.equal(ok.body.toString('hex'), '00000000050a03616263');
    assert.match(ok.head, /^HTTP\/2 200/);
    assert.match(ok.head, /grpc-status: 0/);
    fs.rmSync(out, { force: true });
    const wrong = await curl('/Other/Tun', false);
    assert.match(wrong.head, /grpc-status: 12/);
    assert.equal(wrong.body.length, 0);
    fs.rmSync(path.dirname(out), { recursive: true, force: true });
  });

  it('exits 0 on SIGTERM', async () => {
    const s = await pool.start(['--port', '0']);
    const t = openTunnel(s.port);
    t.send(Buffer.from('q'));
    await t.bytes(1);
    assert.equal(await s.stop(), 0);
  });
});
