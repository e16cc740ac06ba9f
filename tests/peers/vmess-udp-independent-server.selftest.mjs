// Self-test of the VMess UDP stand-in: node --test vmess-udp-independent-server.selftest.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { once } from 'node:events';
import { describe, it, after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { createHasher } from '@noble/hashes/utils.js';
import { peerPool } from './selftest-process.mjs';

const SERVER = fileURLToPath(new URL('./vmess-udp-independent-server.mjs', import.meta.url));
const UUID = 'b831381d-6324-4d53-ad4f-8cda48b30811';
const OTHER_UUID = '27848739-7e62-4138-9fd3-098a63964b6b';
const pool = peerPool(SERVER);
after(() => pool.stopAll());

// ---- a minimal VMess AEAD client ----

// KDF: each level is an HMAC whose hash is the level below (noble's hmac over a wrapped hasher).
function kdf(key, ...path) {
  let level = createHasher(() => hmac.create(sha256, Buffer.from('VMess AEAD KDF')));
  for (const p of path) {
    const below = level;
    level = createHasher(() => hmac.create(below, Buffer.from(p)));
  }
  return Buffer.from(level(Buffer.from(key)));
}

const md5 = (b) => crypto.createHash('md5').update(b).digest();
const sha = (b) => crypto.createHash('sha256').update(b).digest();
const fnv = (b) => b.reduce((h, x) => Math.imul(h ^ x, 0x01000193) >>> 0, 0x811c9dc5);
const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16BE(n); return b; };
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };

function aead(alg, key, nonce, data, aad, decrypt) {
  const c = (decrypt ? crypto.createDecipheriv : crypto.createCipheriv)(alg, key, nonce, { authTagLength: 16 });
  if (aad) c.setAAD(aad);
  if (decrypt) {
    c.setAuthTag(data.subarray(data.length - 16));
    return Buffer.concat([c.update(data.subarray(0, data.length - 16)), c.final()]);
  }
  return Buffer.concat([c.update(data), c.final(), c.getAuthTag()]);
}

// SHAKE128 output over the IV, two bytes per call (recomputed as the prefix grows).
function maskStream(iv) {
  let out = Buffer.alloc(0);
  let pos = 0;
  return () => {
    if (pos + 2 > out.length) out = crypto.createHash('shake128', { outputLength: out.length + 1024 }).update(iv).digest();
    pos += 2;
    return out.readUInt16BE(pos - 2);
  };
}

const SECURITY_CODE = { 'aes-128-gcm': 3, 'chacha20-poly1305': 4, none: 5 };

// Address as VMess and XUDP write it: 1 IPv4, 2 domain, 3 IPv6.
function address(host) {
  if (net.isIPv4(host)) return Buffer.from([1, ...host.split('.').map(Number)]);
  if (net.isIPv6(host)) {
    const b = Buffer.alloc(17);
    b[0] = 3;
    const full = host === '::1' ? [0, 0, 0, 0, 0, 0, 0, 1] : host.split(':').map((g) => parseInt(g, 16));
    full.forEach((g, i) => b.writeUInt16BE(g, 1 + 2 * i));
    return b;
  }
  return Buffer.concat([Buffer.from([2, Buffer.byteLength(host)]), Buffer.from(host)]);
}

function buildRequest({ uuid, security, options, command, host, port, time }) {
  const id = Buffer.from(uuid.replace(/-/g, ''), 'hex');
  const cmdKey = md5(Buffer.concat([id, Buffer.from('c48619fe-8f02-49e0-b9e9-edf763e17e21')]));
  const key = crypto.randomBytes(16);
  const iv = crypto.randomBytes(16);
  const respAuth = crypto.randomBytes(1)[0];
  const pad = crypto.randomInt(16);
  const head = Buffer.concat([
    Buffer.from([1]), iv, key, Buffer.from([respAuth, options, (pad << 4) | SECURITY_CODE[security], 0, command]),
    u16(port), address(host), crypto.randomBytes(pad),
  ]);
  const header = Buffer.concat([head, u32(fnv(head))]);

  const stamp = Buffer.concat([Buffer.alloc(8), crypto.randomBytes(4)]);
  stamp.writeBigUInt64BE(BigInt(time ?? Math.floor(Date.now() / 1000)));
  const ecb = crypto.createCipheriv('aes-128-ecb', kdf(cmdKey, 'AES Auth ID Encryption').subarray(0, 16), null);
  ecb.setAutoPadding(false);
  const authId = Buffer.concat([ecb.update(Buffer.concat([stamp, u32(zlib.crc32(stamp))])), ecb.final()]);
  const nonce = crypto.randomBytes(8);
  const k = (label) => kdf(cmdKey, label, authId, nonce);
  const bytes = Buffer.concat([
    authId,
    aead('aes-128-gcm', k('VMess Header AEAD Key_Length').subarray(0, 16), k('VMess Header AEAD Nonce_Length').subarray(0, 12), u16(header.length), authId),
    nonce,
    aead('aes-128-gcm', k('VMess Header AEAD Key').subarray(0, 16), k('VMess Header AEAD Nonce').subarray(0, 12), header, authId),
  ]);
  return { bytes, key, iv, respAuth };
}

// One direction of the body as the client sees it.
function bodyDirection(security, key, iv, options) {
  const mask = options & 0x04 ? maskStream(iv) : null;
  const padding = mask && options & 0x08;
  const alg = security === 'aes-128-gcm' ? 'aes-128-gcm' : 'chacha20-poly1305';
  const k = security === 'chacha20-poly1305' ? Buffer.concat([md5(key), md5(md5(key))]) : key;
  let count = 0;
  const nonce = () => Buffer.concat([u16(count++ & 0xffff), iv.subarray(2, 12)]);
  return {
    tag: security === 'none' ? 0 : 16,
    seal: (p) => (security === 'none' ? p : aead(alg, k, nonce(), p)),
    open: (c) => (security === 'none' ? c : aead(alg, k, nonce(), c, null, true)),
    padLen: () => (padding ? mask() % 64 : 0),
    lengthMask: () => (mask ? mask() : 0),
  };
}

async function connectVmess(port, { uuid = UUID, security = 'aes-128-gcm', options = 0x05, command = 2, host = '127.0.0.1', dport = 53, time, raw } = {}) {
  const sock = net.connect(port, '127.0.0.1');
  await once(sock, 'connect');
  let buf = Buffer.alloc(0);
  let ended = false;
  let wake = () => {};
  sock.on('data', (d) => { buf = Buffer.concat([buf, d]); wake(); });
  sock.on('end', () => { ended = true; wake(); });
  sock.on('error', () => { ended = true; wake(); });
  const closed = once(sock, 'close');
  const exactly = async (n) => {
    while (buf.length < n) {
      if (ended) throw new Error('early eof');
      await new Promise((r) => { wake = r; });
    }
    const out = buf.subarray(0, n);
    buf = buf.subarray(n);
    return out;
  };

  const req = buildRequest({ uuid, security, options, command, host, port: dport, time });
  sock.write(raw ?? req.bytes);
  const up = bodyDirection(security, req.key, req.iv, options);
  const rKey = sha(req.key).subarray(0, 16);
  const rIv = sha(req.iv).subarray(0, 16);
  const down = bodyDirection(security, rKey, rIv, options);
  let headerRead = false;

  return {
    request: req.bytes,
    closed: closed.then(() => buf.length),
    close: () => sock.destroy(),
    sendChunk: (plain) => {
      const body = up.seal(plain);
      const pad = up.padLen();
      sock.write(Buffer.concat([u16((body.length + pad) ^ up.lengthMask()), body, crypto.randomBytes(pad)]));
    },
    readChunk: async () => {
      if (!headerRead) {
        const lk = kdf(rKey, 'AEAD Resp Header Len Key').subarray(0, 16);
        const len = aead('aes-128-gcm', lk, kdf(rIv, 'AEAD Resp Header Len IV').subarray(0, 12), await exactly(18), null, true);
        const hk = kdf(rKey, 'AEAD Resp Header Key').subarray(0, 16);
        const h = aead('aes-128-gcm', hk, kdf(rIv, 'AEAD Resp Header IV').subarray(0, 12), await exactly(len.readUInt16BE(0) + 16), null, true);
        assert.equal(h[0], req.respAuth, 'response auth byte');
        headerRead = true;
      }
      const pad = down.padLen();
      const size = (await exactly(2)).readUInt16BE(0) ^ down.lengthMask();
      const body = await exactly(size);
      return down.open(body.subarray(0, size - pad));
    },
  };
}

// ---- XUDP frames as the relay writes and reads them ----

function xudpFrame({ session, status, network, host, port, data = Buffer.alloc(0), error = false, addressed }) {
  const withAddr = addressed ?? (status === 1 || (status === 2 && network === 2 && host !== undefined));
  const meta = Buffer.concat([
    u16(session), Buffer.from([status, (data.length ? 1 : 0) | (error ? 2 : 0)]),
    withAddr ? Buffer.concat([Buffer.from([network]), u16(port), address(host)]) : Buffer.alloc(0),
  ]);
  return Buffer.concat([u16(meta.length), meta, data.length ? Buffer.concat([u16(data.length), data]) : Buffer.alloc(0)]);
}

function readXudp(b) {
  const m = b.readUInt16BE(0);
  const meta = b.subarray(2, 2 + m);
  const f = { session: meta.readUInt16BE(0), status: meta[2], option: meta[3], data: Buffer.alloc(0) };
  if (meta.length > 4 && (f.status === 1 || (f.status === 2 && meta[4] === 2))) {
    f.network = meta[4];
    f.port = meta.readUInt16BE(5);
    if (meta[7] === 1) f.host = [...meta.subarray(8, 12)].join('.');
    else if (meta[7] === 3) f.host = meta.subarray(8, 24).toString('hex');
    else assert.fail(`reply address type ${meta[7]}`);
  }
  if (f.option & 1) {
    const l = b.readUInt16BE(2 + m);
    f.data = b.subarray(4 + m, 4 + m + l);
    assert.equal(b.length, 4 + m + l, 'one frame per chunk');
  }
  return f;
}

async function udpEcho() {
  const s = dgram.createSocket('udp4');
  s.on('message', (msg, r) => s.send(msg, r.port, r.address));
  s.bind(0, '127.0.0.1');
  await once(s, 'listening');
  return s;
}

async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  return port;
}

// SOCKS5 UDP ASSOCIATE, retried while the proxy is still starting.
async function socksUdpAssociate(port) {
  for (let i = 0; ; i++) {
    const sock = net.connect(port, '127.0.0.1');
    try {
      await once(sock, 'connect');
    } catch (e) {
      if (i > 50) throw e;
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    sock.write(Buffer.from([5, 1, 0]));
    await once(sock, 'data');
    sock.write(Buffer.from([5, 3, 0, 1, 0, 0, 0, 0, 0, 0]));
    const [rep] = await once(sock, 'data');
    assert.equal(rep[1], 0, 'socks reply');
    return { sock, relayPort: rep.readUInt16BE(8) };
  }
}

describe('VMess UDP stand-in', () => {
  let echo;
  let echo2;
  let server;
  before(async () => {
    echo = await udpEcho();
    echo2 = await udpEcho();
    server = await pool.start(['--uuid', UUID.toUpperCase()]);
  });
  after(() => { echo.close(); echo2.close(); });

  it('the client writes the relay frame of a 5-byte datagram to 1.2.3.4:53 byte for byte', () => {
    const f = xudpFrame({ session: 1, status: 1, network: 2, host: '1.2.3.4', port: 53, data: Buffer.from('hello') });
    assert.equal(f.toString('hex'), `000c00010101020035010102030400 05${Buffer.from('hello').toString('hex')}`.replace(' ', ''));
  });

  const cases = [
    ['aes-128-gcm', 0x05], ['chacha20-poly1305', 0x05], ['none', 0x05],
    ['aes-128-gcm', 0x01], ['aes-128-gcm', 0x0d], ['chacha20-poly1305', 0x0d], ['none', 0x0d],
  ];
  for (const [security, options] of cases) {
    it(`${security} with option 0x${options.toString(16)}: one datagram out, one addressed Keep frame back`, async () => {
      const c = await connectVmess(server.port, { security, options, dport: echo.address().port });
      const data = crypto.randomBytes(1200);
      c.sendChunk(xudpFrame({ session: 1, status: 1, network: 2, host: '127.0.0.1', port: echo.address().port, data }));
      const f = readXudp(await c.readChunk());
      assert.deepEqual({ ...f, data: f.data.toString('hex') }, {
        session: 1, status: 2, option: 1, network: 2, port: echo.address().port, host: '127.0.0.1', data: data.toString('hex'),
      });
      c.close();
    });
  }

  it('keeps sessions: plain and re-addressed Keep frames, two frames in one chunk, a split frame, empty data, End, unknown session, TCP refused', async () => {
    const p1 = echo.address().port;
    const p2 = echo2.address().port;
    const c = await connectVmess(server.port, { dport: p1 });
    const next = async () => readXudp(await c.readChunk());

    c.sendChunk(xudpFrame({ session: 1, status: 1, network: 2, host: '127.0.0.1', port: p1, data: Buffer.from('a') }));
    assert.equal((await next()).data.toString(), 'a');
    c.sendChunk(xudpFrame({ session: 1, status: 2, data: Buffer.from('b') }));
    let f = await next();
    assert.deepEqual([f.port, f.data.toString()], [p1, 'b']);
    c.sendChunk(xudpFrame({ session: 1, status: 2, network: 2, host: '127.0.0.1', port: p2, data: Buffer.from('c') }));
    f = await next();
    assert.deepEqual([f.port, f.data.toString()], [p2, 'c']);

    c.sendChunk(Buffer.concat([
      xudpFrame({ session: 2, status: 1, network: 2, host: 'localhost', port: p1, data: Buffer.from('d') }),
      xudpFrame({ session: 1, status: 2, data: Buffer.from('e') }),
    ]));
    const two = [await next(), await next()].sort((x, y) => x.session - y.session);
    assert.deepEqual(two.map((x) => [x.session, x.port, x.data.toString()]), [[1, p2, 'e'], [2, p1, 'd']]);

    const split = xudpFrame({ session: 2, status: 2, data: Buffer.from('fghij') });
    c.sendChunk(split.subarray(0, 7));
    c.sendChunk(split.subarray(7));
    assert.equal((await next()).data.toString(), 'fghij');

    c.sendChunk(xudpFrame({ session: 2, status: 2, data: Buffer.alloc(0) }));
    c.sendChunk(xudpFrame({ session: 2, status: 4 }));
    c.sendChunk(xudpFrame({ session: 2, status: 2, data: Buffer.from('k') }));
    assert.equal((await next()).data.toString(), 'k');

    c.sendChunk(xudpFrame({ session: 1, status: 3 }));
    c.sendChunk(xudpFrame({ session: 1, status: 2, data: Buffer.from('late') }));
    f = await next();
    assert.deepEqual([f.session, f.status, f.option], [1, 3, 0]);

    c.sendChunk(xudpFrame({ session: 3, status: 1, network: 1, host: '127.0.0.1', port: p1, data: Buffer.from('tcp') }));
    f = await next();
    assert.deepEqual([f.session, f.status, f.option], [3, 3, 2]);
    c.close();
    await server.waitFor(/frame session=2 status=new option=1 network=2 target=localhost:\d+ data=1$/);
  });

  it('an IPv6 destination: the reply carries the 16-byte source address', async () => {
    const u = dgram.createSocket('udp6');
    u.on('message', (msg, r) => u.send(msg, r.port, r.address));
    u.bind(0, '::1');
    await once(u, 'listening');
    const c = await connectVmess(server.port, { host: '::1', dport: u.address().port });
    c.sendChunk(xudpFrame({ session: 5, status: 1, network: 2, host: '::1', port: u.address().port, data: Buffer.from('six') }));
    const f = readXudp(await c.readChunk());
    assert.deepEqual([f.host, f.port, f.data.toString()], [`${'0'.repeat(31)}1`, u.address().port, 'six']);
    c.close();
    u.close();
  });

  it('an empty datagram comes back as a frame without data', async () => {
    const u = dgram.createSocket('udp4');
    u.on('message', (msg, r) => u.send(Buffer.alloc(0), r.port, r.address));
    u.bind(0, '127.0.0.1');
    await once(u, 'listening');
    const c = await connectVmess(server.port);
    c.sendChunk(xudpFrame({ session: 1, status: 1, network: 2, host: '127.0.0.1', port: u.address().port, data: Buffer.from('x') }));
    const f = readXudp(await c.readChunk());
    assert.deepEqual([f.status, f.option, f.data.length], [2, 0, 0]);
    c.close();
    u.close();
  });

  it('reply frames without address or as New', async () => {
    for (const [style, status, addressed] of [['plain', 2, false], ['new', 1, true]]) {
      const s = await pool.start(['--uuid', UUID, '--reply-frame', style]);
      const c = await connectVmess(s.port);
      c.sendChunk(xudpFrame({ session: 7, status: 1, network: 2, host: '127.0.0.1', port: echo.address().port, data: Buffer.from('hi') }));
      const f = readXudp(await c.readChunk());
      assert.deepEqual([f.session, f.status, f.host !== undefined, f.data.toString()], [7, status, addressed, 'hi']);
      c.close();
    }
  });

  it('refuses an unknown user, a stale clock, a replayed request and a TCP command by closing silently', async () => {
    const attempts = [
      [{ uuid: OTHER_UUID }, /refused: no user matches the auth id/],
      [{ time: Math.floor(Date.now() / 1000) - 1000 }, /refused: time off by 10\d\d s/],
      [{ command: 1 }, /refused: command 1 not handled/],
    ];
    for (const [o, line] of attempts) {
      const c = await connectVmess(server.port, o);
      assert.equal(await c.closed, 0, 'nothing sent back');
      await server.waitFor(line);
    }
    const first = await connectVmess(server.port);
    first.sendChunk(xudpFrame({ session: 1, status: 1, network: 2, host: '127.0.0.1', port: echo.address().port, data: Buffer.from('1') }));
    assert.equal(readXudp(await first.readChunk()).data.toString(), '1');
    const again = await connectVmess(server.port, { raw: first.request });
    assert.equal(await again.closed, 0);
    await server.waitFor(/refused: auth id replayed/);
    first.close();
  });

  // A stock client (v2ray, when installed) sends each UDP payload as one body chunk after a
  // command-2 header: a payload that is itself an XUDP frame makes the round trip whole.
  const hasV2ray = spawnSync('v2ray', ['-version'], { stdio: 'ignore' }).status === 0;
  for (const security of ['aes-128-gcm', 'chacha20-poly1305', 'none']) {
    it(`a stock v2ray client (${security}) agrees on header, masks, padding and chunks`, { skip: !hasV2ray && 'v2ray not installed' }, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vmess-udp-'));
      const socksPort = await freePort();
      const cfg = fs.readFileSync(fileURLToPath(new URL('./v2ray/client-vmess.json', import.meta.url)), 'utf8')
        .replace('{{LOGLEVEL}}', 'warning').replace('{{SOCKS_PORT}}', socksPort).replace('{{PORT}}', server.port)
        .replace('{{UUID}}', UUID).replace('{{VMESS_SECURITY}}', security).replace('{{STREAM}}', '{"network":"tcp"}');
      fs.writeFileSync(path.join(dir, 'client.json'), cfg);
      const v2 = spawn('v2ray', ['-config', path.join(dir, 'client.json')], { stdio: 'ignore' });
      try {
        const ctl = await socksUdpAssociate(socksPort);
        const u = dgram.createSocket('udp4');
        u.bind(0, '127.0.0.1');
        await once(u, 'listening');
        const ep = echo.address().port;
        const frame = xudpFrame({ session: 1, status: 1, network: 2, host: '127.0.0.1', port: ep, data: Buffer.from(`via v2ray ${security}`) });
        u.send(Buffer.concat([Buffer.from([0, 0, 0, 1, 127, 0, 0, 1]), u16(ep), frame]), ctl.relayPort, '127.0.0.1');
        const [msg] = await once(u, 'message');
        const f = readXudp(msg.subarray(10));
        assert.deepEqual([f.session, f.status, f.port, f.data.toString()], [1, 2, ep, `via v2ray ${security}`]);
        u.close();
        ctl.sock.destroy();
      } finally {
        v2.kill();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  it('exits 0 on SIGTERM', async () => {
    const s = await pool.start(['--uuid', UUID]);
    const c = await connectVmess(s.port);
    c.sendChunk(xudpFrame({ session: 1, status: 1, network: 2, host: '127.0.0.1', port: echo.address().port, data: Buffer.from('z') }));
    await c.readChunk();
    assert.equal(await s.stop(), 0);
  });
});
