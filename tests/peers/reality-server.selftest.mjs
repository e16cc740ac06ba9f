// Self-test of the REALITY stand-in server: node --test reality-server.selftest.mjs
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { once } from 'node:events';
import { describe, it, after } from 'node:test';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { ClientFailure, realityConnect } from './reality-client.mjs';
import { ALERT, base64url, rawPrivate, rawPublic } from './reality-tls.mjs';
import { startPeer } from './selftest-process.mjs';

const SERVER = fileURLToPath(new URL('./reality-server.mjs', import.meta.url));
const NAME = 'www.example.com';
const staticKey = crypto.generateKeyPairSync('x25519');
const PRIVATE = base64url(rawPrivate(staticKey.privateKey));
const PUBLIC = rawPublic(staticKey.publicKey);

// Starts the server with extra arguments; gives { port, lines, waitFor, stop }.
function startServer(extra = []) {
  return startPeer(SERVER, ['--port', '0', `--private-key=${PRIVATE}`, '--short-ids', 'ab12,',
    '--server-names', `${NAME},other.test`, ...extra], /^listening \d+$/);
}

const servers = [];
after(() => servers.forEach((s) => s.stop()));
async function server(extra) {
  const s = await startServer(extra);
  servers.push(s);
  return s;
}

const payload = (n) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 7) % 256));

async function echoRoundTrip(session, n = 40000) {
  const data = payload(n);
  session.write(data);
  assert.deepEqual(await session.readBytes(n), data);
}

describe('authenticated clients', () => {
  it('complete the handshake and get their bytes echoed', async () => {
    const s = await server();
    const cases = [
      { keyshare: 'x25519', suites: [0x1301, 0x1302, 0x1303], suite: 0x1301 },
      { keyshare: 'x25519', suites: [0x1302, 0x1301], suite: 0x1302 },
      { keyshare: 'x25519', suites: [0x0a0a, 0x1303, 0x1301], suite: 0x1303 },
      { keyshare: 'auto', suites: [0x1301, 0x1302, 0x1303], suite: 0x1301 },
    ];
    for (const c of cases) {
      const session = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12', ...c });
      assert.equal(session.info.suite, c.suite);
      assert.equal(session.info.group, 0x001d, 'X25519 is picked even when the hybrid group comes first');
      await echoRoundTrip(session);
      session.close();
      assert.deepEqual(await session.read(), { alert: ALERT.closeNotify });
    }
    await s.waitFor(/auth ok short_id=ab12000000000000 time=\d+ skew=-?[01]$/);
    await s.waitFor(/hello sni=www\.example\.com suites=1301,1302,1303 groups=11ec,001d shares=11ec:1216,001d:32 versions=0304 .*exts=0a0a,0000,0017,ff01,000a,000b,0005,0012,000d,002b,002d,0033,0015$/);
  });

  it('may use the empty short id, ALPN and key updates', async () => {
    const s = await server(['--alpn', 'h2,http/1.1']);
    const session = await realityConnect({ port: s.port, serverName: 'other.test', publicKey: PUBLIC, alpn: ['http/1.1', 'h2'] });
    assert.equal(session.info.alpn, 'h2');
    await echoRoundTrip(session, 100);
    session.keyUpdate(true);
    await echoRoundTrip(session, 20000);
    session.keyUpdate(false);
    await echoRoundTrip(session, 100);
    await s.waitFor(/auth ok short_id=0000000000000000/);
    await s.waitFor(/key update requested=1/);
    session.close();
  });

  it('get the same REALITY key when the server picks the hybrid group', async () => {
    const s = await server(['--mode', 'pick-hybrid']);
    const session = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12', keyshare: 'auto' });
    assert.equal(session.info.group, 0x11ec);
    await echoRoundTrip(session);
    session.close();
    // Without a hybrid share the server takes X25519.
    const plain = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12' });
    assert.equal(plain.info.group, 0x001d);
    plain.close();
  });
});

describe('the server closes without a word when the proof fails', () => {
  const otherKey = rawPublic(crypto.generateKeyPairSync('x25519').publicKey);
  const now = () => Math.floor(Date.now() / 1000);
  const cases = [
    { name: 'wrong public key', opts: () => ({ publicKey: otherKey }), reason: /session id does not open/ },
    { name: 'unknown short id', opts: () => ({ shortId: 'ab13' }), reason: /short id ab13000000000000 unknown/ },
    { name: 'unserved server name', opts: () => ({ serverName: 'evil.test' }), reason: /server name 'evil.test' not served/ },
    { name: 'old clock', opts: () => ({ time: now() - 120 }), reason: /time \d+ is 1(19|20|21) s off/ },
    { name: 'clock ahead', opts: () => ({ time: now() + 120 }), reason: /is -1(19|20|21) s off/ },
    { name: 'other bytes sealed', opts: () => ({ tamper: 'aad' }), reason: /session id does not open/ },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = await server();
      await assert.rejects(
        realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12', ...c.opts() }),
        (e) => e instanceof ClientFailure && e.kind === 'closed');
      assert.match(await s.waitFor(/auth fail/), c.reason);
    });
  }

  it('unless the time check is off', async () => {
    const s = await server(['--max-time-diff', '0']);
    const session = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12', time: 12345 });
    session.close();
    await s.waitFor(/auth ok .* time=12345/);
  });
});

describe('negative modes', () => {
  it('ordinary-cert serves a properly self-signed certificate that fails the keyed hash', async () => {
    const s = await server(['--mode', 'ordinary-cert']);
    await assert.rejects(
      realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12' }),
      (e) => e.kind === 'verify' && e.message === 'bad signature');
    await s.waitFor(new RegExp(`handshake fail: client alert ${ALERT.badCertificate}`));
    // The same certificate as an OpenSSL client sees it: self-signed, valid.
    const c = tls.connect({ port: (await server(['--mode', 'skip-auth'])).port, host: '127.0.0.1', rejectUnauthorized: false, servername: NAME });
    await once(c, 'secureConnect');
    const x = c.getPeerX509Certificate();
    assert.equal(x.publicKey.asymmetricKeyType, 'ed25519');
    assert.ok(x.verify(x.publicKey));
    c.destroy();
  });

  it('bad-cert-verify signs CertificateVerify with another key', async () => {
    const s = await server(['--mode', 'bad-cert-verify']);
    await assert.rejects(
      realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12' }),
      (e) => e.kind === 'verify' && /CertificateVerify/.test(e.message));
  });

  it('refuse-hybrid alerts a hello with the hybrid group and serves X25519 alone', async () => {
    const s = await server(['--mode', 'refuse-hybrid']);
    await assert.rejects(
      realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12', keyshare: 'auto' }),
      (e) => e.kind === 'alert' && e.alert === ALERT.handshakeFailure);
    await s.waitFor(/conn 1 refused hybrid/);
    const session = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12' });
    await echoRoundTrip(session);
    session.close();
    await s.waitFor(/conn 2 handshake ok/);
  });

  it('hello-retry answers with a HelloRetryRequest carrying a cookie', async () => {
    const s = await server(['--mode', 'hello-retry']);
    await assert.rejects(
      realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12' }),
      (e) => e.kind === 'hello-retry' && e.cookie === true);
    await s.waitFor(/sent hello retry/);
  });

  it('a wrong client Finished gets decrypt_error', async () => {
    const s = await server();
    const session = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12', tamper: 'finished' });
    assert.deepEqual(await session.read(), { alert: ALERT.decryptError });
    await s.waitFor(/handshake fail: client Finished does not verify/);
  });
});

describe('TLS 1.3 half against OpenSSL (node:tls) with the proof check off', () => {
  for (const suite of ['TLS_AES_128_GCM_SHA256', 'TLS_AES_256_GCM_SHA384', 'TLS_CHACHA20_POLY1305_SHA256']) {
    it(suite, async () => {
      const s = await server(['--mode', 'skip-auth', '--alpn', 'h2']);
      const c = tls.connect({
        port: s.port, host: '127.0.0.1', servername: NAME, rejectUnauthorized: false,
        minVersion: 'TLSv1.3', ciphers: suite, ecdhCurve: 'X25519', ALPNProtocols: ['http/1.1', 'h2'],
      });
      await once(c, 'secureConnect');
      assert.equal(c.getCipher().standardName, suite);
      assert.equal(c.alpnProtocol, 'h2');
      const data = payload(100000);
      c.write(data);
      const got = [];
      let n = 0;
      for await (const d of c) {
        got.push(d);
        n += d.length;
        if (n >= data.length) break;
      }
      assert.deepEqual(Buffer.concat(got), data);
      c.destroy();
    });
  }
});

describe('relay to a target', () => {
  it('passes bytes both ways and carries the ends across', async () => {
    const received = [];
    const target = net.createServer((c) => {
      c.write('hello from target\n');
      c.on('data', (d) => received.push(d));
      c.on('end', () => c.end('bye\n'));
    });
    await new Promise((r) => target.listen(0, '127.0.0.1', r));
    const s = await server(['--target', `127.0.0.1:${target.address().port}`]);
    const session = await realityConnect({ port: s.port, serverName: NAME, publicKey: PUBLIC, shortId: 'ab12' });
    assert.equal((await session.readBytes(18)).toString(), 'hello from target\n');
    const data = payload(50000);
    session.write(data);
    session.close();
    assert.equal((await session.readBytes(4)).toString(), 'bye\n');
    assert.deepEqual(await session.read(), { alert: ALERT.closeNotify });
    assert.deepEqual(Buffer.concat(received), data);
    target.close();
  });
});
