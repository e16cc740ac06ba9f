// Self-test of the CoilPath stand-in: node --test coilpath-server.selftest.mjs
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { describe, it, after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { peerPool, testCertificate } from './selftest-process.mjs';

const SERVER = fileURLToPath(new URL('./coilpath-server.mjs', import.meta.url));
const pool = peerPool(SERVER);

const { dir, certFile, keyFile, ca } = testCertificate('coilpath-selftest-');

// The example profile of the protocol description and its canonical text, written out by hand.
const PROFILE = '{"version":1,"carrier":{"carrier_type":"h2","path":"/grpc.health.v1.Health","content_type":"application/grpc",'
  + '"alpn":["h2"],"sni":{"mode":"transparent_forward","upstream":["edge.example.com:443"]},"spki_pins":[],"padding":{}}}';
const CANONICAL = '{"version":1,"carrier":{"carrier_type":"h2","path":"/grpc.health.v1.Health","content_type":"application/grpc",'
  + '"alpn":["h2"],"sni":{"mode":"transparent_forward","upstream":["edge.example.com:443"],"timeout_ms":5000,"cache_static":false},'
  + '"spki_pins":[],"padding":{"enabled":false,"min_len":0,"max_len":0,"target_mtu":1400,"mode":"random","skip_bulk_transfer":false}}}';
const DIGEST = crypto.createHash('sha256').update(CANONICAL).digest();

let profileCount = 0;
function profileFile(text) {
  const f = path.join(dir, `profile-${++profileCount}.json`);
  fs.writeFileSync(f, text);
  return f;
}
const start = (extra = [], profile = PROFILE) => pool.start(['--port', '0', '--cert', certFile, '--key', keyFile, '--profile', profileFile(profile), ...extra]);

let echoTcp;
let echoUdp;
before(async () => {
  echoTcp = net.createServer((c) => c.pipe(c));
  echoTcp.listen(0, '127.0.0.1');
  await once(echoTcp, 'listening');
  echoUdp = dgram.createSocket('udp4');
  echoUdp.on('message', (m, r) => echoUdp.send(m, r.port, r.address));
  echoUdp.bind(0, '127.0.0.1');
  await once(echoUdp, 'listening');
});
after(async () => {
  await pool.stopAll();
  echoTcp.close();
  echoUdp.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// ---- a minimal client, written from the frame and message description ----

function frame(type, streamId, seq, payload) {
  const p = Buffer.from(payload);
  const h = Buffer.alloc(22);
  h[0] = type;
  h.writeBigUInt64BE(BigInt(streamId), 2);
  h.writeBigUInt64BE(BigInt(seq), 10);
  h.writeUInt32BE(p.length, 18);
  return Buffer.concat([h, p]);
}
function frames(buf) {
  const out = [];
  let off = 0;
  while (buf.length - off >= 22) {
    const n = buf.readUInt32BE(off + 18);
    if (buf.length - off < 22 + n) break;
    out.push({ type: buf[off], streamId: buf.readBigUInt64BE(off + 2), seq: buf.readBigUInt64BE(off + 10), payload: buf.subarray(off + 22, off + 22 + n) });
    off += 22 + n;
  }
  return { frames: out, rest: buf.length - off };
}
const arr = (b) => `[${[...b].join(',')}]`;
function helloPayload({ digest = DIGEST, authId = 'user:selftest' } = {}) {
  return `{"version":{"current":1,"min":1},"auth_id":${JSON.stringify(authId)},"client_nonce":${arr(Buffer.alloc(16, 7))},"timestamp_ms":1000,`
    + `"device_id_hash":${arr(Buffer.alloc(32, 9))},"profile_digest":${arr(digest)},"capabilities":["traffic_flush"]}`;
}
const meta = (host, port) => Buffer.concat([Buffer.from('pfx'), Buffer.from([0]), Buffer.from(host), Buffer.from([0]), Buffer.from(String(port))]);
const openPayload = (flow, kind, m) => `{"meta":{"flow_id":${flow},"kind":"${kind}","encrypted_target_meta":${arr(m)}}}`;

// One request: writes the given frames (then ends the body unless keepOpen) and collects the response.
function exchange(port, bodyFrames, { keepOpen = false, path: p = '/grpc.health.v1.Health', contentType = 'application/grpc' } = {}) {
  const session = http2.connect(`https://localhost:${port}`, { ca });
  session.on('error', () => {});
  const req = session.request({ ':method': 'POST', ':path': p, 'content-type': contentType });
  req.on('error', () => {});
  let body = Buffer.alloc(0);
  let chunks = 0;
  const waiters = [];
  req.on('data', (d) => {
    body = Buffer.concat([body, d]);
    chunks++;
    for (const w of [...waiters]) if (w.test(frames(body).frames)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); }
  });
  for (const f of bodyFrames) req.write(f);
  if (!keepOpen) req.end();
  const response = once(req, 'response').then(([h]) => h);
  const closed = new Promise((r) => req.on('close', r));
  return {
    session,
    req,
    response,
    until: (test) => (test(frames(body).frames) ? Promise.resolve() : new Promise((resolve) => waiters.push({ test, resolve }))),
    done: async ({ keepSession = false } = {}) => { await closed; if (!keepSession) session.close(); const h = await response.catch(() => ({})); return { status: h[':status'], body, chunks, ...frames(body) }; },
  };
}
const json = (f) => JSON.parse(f.payload.toString());
const helloAndOpen = (kind, target, flow = 1) => [frame(1, 0, 0, helloPayload()), frame(0x10, flow, 1, openPayload(flow, kind, target))];

describe('CoilPath stand-in', () => {
  it('prints the digest of the canonical profile; reordered keys, spacing, escapes and defaults do not change it', async () => {
    const s = await start();
    assert.ok(s.lines.includes(`canonical ${CANONICAL}`) || (await s.waitFor(/^canonical /)) === `canonical ${CANONICAL}`);
    const line = await s.waitFor(/^profile digest=/);
    assert.match(line, new RegExp(`digest=${DIGEST.toString('hex')} path=/grpc.health.v1.Health content-type=application/grpc`));
    const variant = '{ "carrier" : {"padding":{"enabled":false,"junk":[1,{"x":2}],"target_mtu":1400},"spki_pins":[],"zero_rtt":false,'
      + '"tls_fingerprint":{"none":null},"sni":{"upstream":["edge.example\\u002ecom:443"],"cache_static":false,"mode":"transparent_forward","timeout_ms":5000},'
      + '"alpn":["h2"],"content_type":"application\\/grpc","path":"/grpc.health.v1.Health","carrier_type":"h2"},\n "version": 1 }';
    const s2 = await start([], variant);
    assert.equal(await s2.waitFor(/^profile digest=/), line);
    const s3 = await start([], PROFILE.replace('"padding":{}', '"padding":{},"zero_rtt":true'));
    assert.notEqual(await s3.waitFor(/^profile digest=/), line);
    assert.match(await s3.waitFor(/^canonical /), /"padding":\{[^}]*\},"zero_rtt":true\}\}$/);
  });

  it('relays a TCP flow to the origin and closes it with CloseStream 0', async () => {
    const s = await start();
    const data = crypto.randomBytes(50_000);
    const body = [...helloAndOpen('TcpStream', meta('127.0.0.1', echoTcp.address().port))];
    for (let off = 0, seq = 2; off < data.length; off += 16384, seq++) {
      body.push(frame(0x11, 1, seq, `{"flow_id":1,"seq":${seq},"payload":${arr(data.subarray(off, off + 16384))}}`));
    }
    body.push(frame(0x15, 1, 6, '{"flow_id":1,"code":0}'));
    const x = exchange(s.port, body);
    const o = await x.done();
    assert.equal(o.status, 200);
    assert.equal(o.rest, 0);
    assert.equal(o.frames[0].type, 0x02);
    const hello = json(o.frames[0]);
    assert.equal(hello.session_id.length, 16);
    assert.equal(hello.epoch, 1);
    const got = Buffer.concat(o.frames.filter((f) => f.type === 0x11).map((f) => Buffer.from(json(f).payload)));
    assert.ok(got.equals(data));
    assert.deepEqual(json(o.frames.at(-1)), { flow_id: 1, code: 0 });
    assert.equal(o.frames.at(-1).type, 0x15);
    assert.match(s.lines.find((l) => l.includes(' hello ')), /seq=0 version=1\/1 auth_id=user:selftest .* caps=traffic_flush/);
    assert.match(s.lines.find((l) => l.includes(' open ')), /seq=1 flow=1 kind=TcpStream meta=70667800.* target=127.0.0.1:\d+ prefix=706678/);
    assert.deepEqual(s.lines.filter((l) => / data | close /.test(l)).map((l) => l.replace(/^conn 1 stream 1 /, '')),
      ['data seq=2 flow=1 msg_seq=2 bytes=16384', 'data seq=3 flow=1 msg_seq=3 bytes=16384', 'data seq=4 flow=1 msg_seq=4 bytes=16384',
        'data seq=5 flow=1 msg_seq=5 bytes=848', 'close seq=6 flow=1 code=0']);
  });

  it('answers a wrong digest with GoAway ProfileMismatch and a non-compact message with GoAway MalformedFrame', async () => {
    const s = await start();
    let o = await exchange(s.port, [frame(1, 0, 0, helloPayload({ digest: Buffer.alloc(32, 1) }))]).done();
    assert.equal(o.frames.length, 1);
    assert.equal(o.frames[0].type, 0x20);
    assert.deepEqual(json(o.frames[0]), { reason: 'ProtocolError', error_code: 'ProfileMismatch', drain_timeout_ms: 1000 });
    o = await exchange(s.port, [frame(1, 0, 0, helloPayload().replace('"auth_id":', '"auth_id": '))]).done();
    assert.equal(json(o.frames.at(-1)).error_code, 'MalformedFrame');
    o = await exchange(s.port, [frame(1, 0, 0, helloPayload().replace('}', ',"extra":1}'))]).done();
    assert.equal(json(o.frames.at(-1)).error_code, 'MalformedFrame');
    assert.equal(s.lines.filter((l) => l.includes('bad frame')).length, 2);
  });

  it('refuses a wrong path or content type, and forces a status for a number of requests', async () => {
    const s = await start(['--status', '503:1']);
    assert.equal((await exchange(s.port, []).done()).status, 503);
    assert.equal((await exchange(s.port, [], { path: '/other' }).done()).status, 404);
    assert.equal((await exchange(s.port, [], { contentType: 'application/json' }).done()).status, 415);
  });

  describe('datagrams', () => {
    const udpBody = (payload, packetId = 5) => [...helloAndOpen('UdpDatagram', meta('127.0.0.1', echoUdp.address().port)),
      frame(0x12, 1, 2, `{"flow_id":1,"packet_id":${packetId},"payload":${arr(payload)}}`)];
    const cases = {
      normal: [0x02, 0x12],
      two: [0x02, 0x12, 0x12],
      empty: [0x02],
      'datagram-first': [0x12, 0x02],
      'goaway-ok': [0x02, 0x20, 0x12],
      'goaway-quota': [0x02, 0x20, 0x12],
    };
    for (const [mode, types] of Object.entries(cases)) {
      it(`reply mode ${mode}`, async () => {
        const s = await start(['--udp-reply', mode]);
        const payload = crypto.randomBytes(1200);
        const o = await exchange(s.port, udpBody(payload)).done();
        assert.deepEqual(o.frames.map((f) => f.type), types);
        const d = o.frames.find((f) => f.type === 0x12);
        if (d) assert.deepEqual(json(d), { flow_id: 1, packet_id: 5, payload: [...payload] });
        const g = o.frames.find((f) => f.type === 0x20);
        if (g) assert.equal(json(g).error_code, mode === 'goaway-ok' ? 'Ok' : 'QuotaExceeded');
        assert.match(await s.waitFor(/ datagram /), /datagram seq=2 flow=1 packet_id=5 bytes=1200/);
      });
    }
    it('target meta given as host:port', async () => {
      const s = await start();
      const body = [frame(1, 0, 0, helloPayload()), frame(0x10, 3, 1, openPayload(3, 'UdpDatagram', Buffer.from(`127.0.0.1:${echoUdp.address().port}`))),
        frame(0x12, 3, 2, '{"flow_id":3,"packet_id":1,"payload":[1,2,3]}')];
      const o = await exchange(s.port, body).done();
      assert.deepEqual(json(o.frames.find((f) => f.type === 0x12)).payload, [1, 2, 3]);
    });
  });

  describe('TCP endings', () => {
    const pingFlow = () => [...helloAndOpen('TcpStream', meta('127.0.0.1', echoTcp.address().port)),
      frame(0x11, 1, 2, '{"flow_id":1,"seq":2,"payload":[112,105,110,103]}'), frame(0x15, 1, 3, '{"flow_id":1,"code":0}')];
    it('body: ends without a close frame; stray: 5 bytes after the last frame', async () => {
      let o = await exchange((await start(['--tcp-end', 'body'])).port, pingFlow()).done();
      assert.deepEqual(o.frames.map((f) => f.type), [0x02, 0x11]);
      assert.equal(o.rest, 0);
      o = await exchange((await start(['--tcp-end', 'stray'])).port, pingFlow()).done();
      assert.deepEqual(o.frames.map((f) => f.type), [0x02, 0x11]);
      assert.equal(o.rest, 5);
    });
    it('close codes and go-away notices', async () => {
      let o = await exchange((await start(['--tcp-end', 'close:4660'])).port, pingFlow()).done();
      assert.deepEqual(json(o.frames.at(-1)), { flow_id: 1, code: 4660 });
      o = await exchange((await start(['--tcp-end', 'goaway:SessionClosed'])).port, pingFlow()).done();
      assert.deepEqual(json(o.frames.at(-1)), { reason: 'Maintenance', error_code: 'SessionClosed', drain_timeout_ms: 1000 });
    });
    it('huge: a header declaring 1048577 bytes, then the stream stays open', async () => {
      const x = exchange((await start(['--tcp-end', 'huge'])).port, pingFlow());
      await new Promise((r) => setTimeout(r, 0));
      let raw;
      await new Promise((resolve) => {
        const check = () => { raw = x; resolve(); };
        x.until((fs2) => fs2.some((f) => f.type === 0x11)).then(check);
      });
      // The big header is never completed, so the frame reader keeps it as the rest.
      await new Promise((r) => setTimeout(r, 200));
      x.req.close();
      const o = await raw.done();
      assert.equal(o.rest, 122);
      assert.equal(o.body.readUInt32BE(o.body.length - 122 + 18), 1048577);
    });
    it('split: frames arrive cut into many DATA chunks; other-flow: foreign data interleaved', async () => {
      let o = await exchange((await start(['--split'])).port, pingFlow()).done();
      assert.deepEqual(o.frames.map((f) => f.type), [0x02, 0x11, 0x15]);
      assert.ok(o.chunks > 10, `chunks ${o.chunks}`);
      o = await exchange((await start(['--other-flow'])).port, pingFlow()).done();
      assert.deepEqual(o.frames.map((f) => [f.type, Number(f.streamId)]), [[0x02, 0], [0x11, 2], [0x11, 1], [0x15, 1]]);
    });
    it('hello variants: zero epoch, extra key', async () => {
      let o = await exchange((await start(['--hello', 'zero-epoch'])).port, pingFlow()).done();
      assert.equal(json(o.frames[0]).epoch, 0);
      o = await exchange((await start(['--hello', 'bad'])).port, pingFlow()).done();
      assert.equal(json(o.frames[0]).extra, 1);
    });
  });

  it('idle-close: an idle connection gets GOAWAY and is closed', async () => {
    const s = await start(['--idle-close', '100']);
    const x = exchange(s.port, []);
    await x.done({ keepSession: true });
    const goaway = once(x.session, 'goaway');
    await s.waitFor(/^conn 1 idle close$/);
    await goaway;
    await s.waitFor(/^conn 1 closed$/);
  });

  it('goaway-after-streams: a graceful GOAWAY lets the open stream run to its end and refuses new ones', async () => {
    const s = await start(['--goaway-after-streams', '1']);
    const x = exchange(s.port, helloAndOpen('TcpStream', meta('127.0.0.1', echoTcp.address().port)), { keepOpen: true });
    const [code, last] = await once(x.session, 'goaway');
    assert.deepEqual([code, last], [http2.constants.NGHTTP2_NO_ERROR, 1]);
    await s.waitFor(/^conn 1 goaway last-stream=1$/);
    assert.throws(() => x.session.request({ ':method': 'POST', ':path': '/grpc.health.v1.Health' }));
    x.req.write(frame(0x11, 1, 2, `{"flow_id":1,"seq":2,"payload":${arr(Buffer.from('late'))}}`));
    x.req.end(frame(0x15, 1, 3, '{"flow_id":1,"code":0}'));
    const o = await x.done();
    assert.equal(o.status, 200);
    assert.equal(Buffer.from(json(o.frames.find((f) => f.type === 0x11)).payload).toString(), 'late');
    assert.equal(o.frames.at(-1).type, 0x15);
    await s.waitFor(/^conn 1 closed$/);
  });

  it('a stream reset or a session dropped inside a frame leaves the server running', async () => {
    const s = await start();
    for (let i = 0; i < 20; i++) {
      const session = http2.connect(`https://localhost:${s.port}`, { ca });
      session.on('error', () => {});
      const req = session.request({ ':method': 'POST', ':path': '/grpc.health.v1.Health', 'content-type': 'application/grpc' });
      req.on('error', () => {});
      await once(session, 'connect');
      req.end(Buffer.alloc(10, 1));
      if (i % 2) req.close(http2.constants.NGHTTP2_CANCEL);
      else session.destroy();
      await new Promise((r) => setImmediate(r));
    }
    const body = [...helloAndOpen('TcpStream', meta('127.0.0.1', echoTcp.address().port)), frame(0x15, 1, 2, '{"flow_id":1,"code":0}')];
    const o = await exchange(s.port, body).done();
    assert.equal(o.status, 200);
    assert.deepEqual(o.frames.map((f) => f.type), [0x02, 0x15]);
  });

  it('exits 0 on SIGTERM', async () => {
    const s = await start();
    assert.equal(await s.stop(), 0);
  });
});
