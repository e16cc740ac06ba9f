// Self-test of the Vision half of the REALITY stand-in: a scripted Vision
// client written here against the framing rules, over the stand-in's REALITY.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { describe, it, after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { realityConnect } from './reality-client.mjs';
import { base64url, rawPrivate, rawPublic } from './reality-tls.mjs';
import { startPeer } from './selftest-process.mjs';
import { FrameReader, buildFrame, isTls13ServerHello, parseVlessRequest } from './vision-server.mjs';

const SERVER = fileURLToPath(new URL('./reality-server.mjs', import.meta.url));
const NAME = 'www.example.com';
const staticKey = crypto.generateKeyPairSync('x25519');
const PRIVATE = base64url(rawPrivate(staticKey.privateKey));
const PUBLIC = rawPublic(staticKey.publicKey);
const UUID_TEXT = '6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10';
const UUID = Buffer.from(UUID_TEXT.replaceAll('-', ''), 'hex');

const cleanup = [];
after(() => cleanup.forEach((f) => f()));

async function server(extra = []) {
  const s = await startPeer(SERVER, ['--port', '0', `--private-key=${PRIVATE}`, '--server-names', NAME,
    '--vision', '--uuid', UUID_TEXT, ...extra], /^listening \d+$/);
  cleanup.push(() => s.stop());
  return s;
}

// ServerHello record bytes selecting TLS 1.3 and `suite`.
function serverHello(suite = 0x1301) {
  const body = Buffer.concat([Buffer.from([3, 3]), crypto.randomBytes(32), Buffer.from([32]), crypto.randomBytes(32),
    Buffer.from([suite >> 8, suite & 0xff, 0]), Buffer.from([0, 6, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04])]);
  const hs = Buffer.concat([Buffer.from([2, 0, body.length >> 8, body.length & 0xff]), body]);
  return Buffer.concat([Buffer.from([0x16, 3, 3, hs.length >> 8, hs.length & 0xff]), hs]);
}
const appRecord = (n) => Buffer.concat([Buffer.from([0x17, 3, 3, n >> 8, n & 0xff]), crypto.randomBytes(n)]);
const clientHello = () => {
  const body = crypto.randomBytes(512);
  body[0] = 1;
  return Buffer.concat([Buffer.from([0x16, 3, 1, 2, 0]), body]);
};

// Target: echoes; a ClientHello record is answered by a ServerHello, a
// change_cipher_spec and one application-data record.
async function target() {
  const srv = net.createServer({ allowHalfOpen: true }, (s) => {
    s.on('data', (d) => {
      if (d[0] === 0x16 && d[5] === 1) s.write(Buffer.concat([serverHello(), Buffer.from([0x14, 3, 3, 0, 1, 1]), appRecord(60)]));
      else s.write(d);
    });
    s.on('end', () => s.end());
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  cleanup.push(() => srv.close());
  return srv.address().port;
}

function request(port) {
  const flow = Buffer.from('xtls-rprx-vision');
  return Buffer.concat([Buffer.from([0]), UUID, Buffer.from([flow.length + 2, 0x0a, flow.length]), flow,
    Buffer.from([1, port >> 8, port & 0xff, 1, 127, 0, 0, 1])]);
}

// Reads the server's side: strips 00 00, unframes; gives a reader with
// `until(n)` (n content bytes) and the command that ended the framing.
function serverSide(session) {
  const st = { head: null, reader: new FrameReader(UUID), got: Buffer.alloc(0), command: null, raw: false };
  st.feed = (chunk) => {
    if (st.head === null) {
      assert.deepEqual(chunk.subarray(0, 2), Buffer.from([0, 0]));
      st.head = true;
      chunk = chunk.subarray(2);
    }
    if (!chunk.length) return;
    const { data, command } = st.reader.push(chunk);
    if (command !== null) st.command = command;
    st.got = Buffer.concat([st.got, data]);
  };
  st.until = async (n) => {
    while (st.got.length < n) {
      const piece = st.raw ? await session.input.readSome() : await session.read();
      assert.ok(Buffer.isBuffer(piece), `stream ended after ${st.got.length} bytes`);
      st.feed(piece);
    }
    const out = st.got.subarray(0, n);
    st.got = st.got.subarray(n);
    return out;
  };
  return st;
}

async function connect(s, port) {
  const session = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: '', keyshare: 'x25519' });
  session.write(request(port));
  return session;
}

describe('vision stand-in', () => {
  it('plain bytes: frames until the sixth, then the server ends with command 1', async () => {
    const s = await server();
    const port = await target();
    const session = await connect(s, port);
    const side = serverSide(session);
    const sent = [];
    for (let i = 0; i < 3; i++) {
      const d = crypto.randomBytes(1000 + i);
      sent.push(d);
      session.write(buildFrame(d, 0, false, i === 0 ? UUID : null));
      assert.deepEqual(await side.until(d.length), d);
    }
    const last = crypto.randomBytes(300);
    session.write(buildFrame(Buffer.alloc(0), 1, false));
    session.write(last);
    assert.deepEqual(await side.until(last.length), last);
    for (let i = 0; i < 6; i++) {
      const d = crypto.randomBytes(50);
      session.write(d);
      assert.deepEqual(await side.until(50), d);
    }
    assert.equal(side.command, 1);
    await s.waitFor(/vision request flow=xtls-rprx-vision command=1 target=127\.0\.0\.1:\d+$/);
    await s.waitFor(/vision got command 1 at record \d+ after 4 frames$/);
    await s.waitFor(/vision sent command 1 after 50 content bytes$/);
    session.close();
  });

  for (const [mode, command] of [['normal', 2], ['end-only', 1], ['command-7', 7]]) {
    it(`inner TLS 1.3: the server ends its framing with command ${command} (${mode})`, async () => {
      const s = await server(['--vision-mode', mode]);
      const port = await target();
      const session = await connect(s, port);
      const side = serverSide(session);
      const ch = clientHello();
      session.write(buildFrame(ch, 0, true, UUID));
      const sh = await side.until(serverHello().length);
      assert.ok(isTls13ServerHello(sh));
      await side.until(6);
      await side.until(65);
      assert.equal(side.command, command);
      side.raw = command === 2;
      const rec = appRecord(200);
      if (command === 2) {
        // Our own switch: the frame with command 2 in TLS, then raw TCP.
        session.write(buildFrame(rec, 2, false));
        const more = appRecord(3000);
        session.sock.write(more);
        assert.deepEqual(await side.until(rec.length), rec);
        assert.deepEqual(await side.until(more.length), more);
        await s.waitFor(/vision read switch raw$/);
        await s.waitFor(/vision write switch raw$/);
        session.sock.end();
      } else {
        session.write(buildFrame(rec, 1, false));
        session.write(rec);
        assert.deepEqual(await side.until(rec.length * 2), Buffer.concat([rec, rec]));
        session.close();
      }
      await s.waitFor(new RegExp(`vision sent command ${command} after 65 content bytes$`));
    });
  }

  it('no-echo: the server answers without frames; --vision-switch none keeps TLS', async () => {
    const s = await server(['--vision-mode', 'no-echo']);
    const port = await target();
    const session = await connect(s, port);
    session.write(buildFrame(Buffer.from('ping'), 0, false, UUID));
    const got = Buffer.concat([await session.read(), await session.read()]);
    assert.deepEqual(got, Buffer.from([0, 0, ...Buffer.from('ping')]));
    session.close();
    const s2 = await server(['--vision-switch', 'none']);
    const session2 = await connect(s2, port);
    const side = serverSide(session2);
    session2.write(buildFrame(clientHello(), 0, true, UUID));
    await side.until(serverHello().length + 6 + 65);
    assert.equal(side.command, 2);
    const rec = appRecord(100);
    session2.write(buildFrame(rec, 2, false));
    session2.write(rec);
    assert.deepEqual(await side.until(200 + 10), Buffer.concat([rec, rec]));
    session2.close();
    assert.ok(!s2.lines.some((l) => /switch raw/.test(l)));
  });

  it('parses the request address forms', () => {
    const r = parseVlessRequest(Buffer.concat([request(443), Buffer.from('rest')]));
    assert.equal(r.host, '127.0.0.1');
    assert.equal(r.port, 443);
    assert.equal(r.flow, 'xtls-rprx-vision');
    assert.equal(r.consumed, request(443).length);
    assert.equal(parseVlessRequest(request(443).subarray(0, 20)), null);
  });
});
