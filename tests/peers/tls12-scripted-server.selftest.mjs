// The scripted TLS 1.2 server against Node's own TLS 1.2 client (OpenSSL):
// each suite, X25519 and P-256, with and without extended master secret, a
// certificate request, and an echo hash-checked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { serve } from './tls12-scripted-server.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tls12-selftest-'));
const keyPath = path.join(dir, 'key.pem');
const certPath = path.join(dir, 'cert.pem');
execFileSync('openssl', ['genpkey', '-algorithm', 'ED25519', '-out', keyPath]);
execFileSync('openssl', ['req', '-x509', '-new', '-key', keyPath, '-out', certPath, '-days', '2', '-subj', '/CN=localhost',
  '-addext', 'subjectAltName=DNS:localhost']);
const certPem = fs.readFileSync(certPath);
const certDer = new crypto.X509Certificate(certPem).raw;
const signingKey = crypto.createPrivateKey(fs.readFileSync(keyPath));

async function run(mode, suiteCode) {
  const lines = [];
  const server = net.createServer((sock) => {
    serve(sock, { mode, certDer, signingKey, suiteCode, say: (l) => lines.push(l) }).catch((e) => lines.push(`error ${e.message}`));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const payload = crypto.randomBytes(100000);
  const echoed = await new Promise((resolve, reject) => {
    const c = tls.connect({
      host: '127.0.0.1', port: server.address().port, servername: 'localhost', ca: certPem,
      maxVersion: 'TLSv1.2', minVersion: 'TLSv1.2', checkServerIdentity: () => undefined,
    }, () => c.end(payload));
    const chunks = [];
    c.on('data', (d) => chunks.push(d));
    c.on('end', () => resolve(Buffer.concat(chunks)));
    c.on('error', reject);
  });
  await new Promise((r) => setTimeout(r, 20));
  server.close();
  assert.ok(echoed.equals(payload), `${mode} ${suiteCode.toString(16)}: echo differs`);
  assert.ok(lines.includes('client-finished ok'), lines.join('\n'));
  return lines;
}

for (const suite of [0xc02b, 0xc02c, 0xcca9]) {
  test(`suite ${suite.toString(16)}`, async () => {
    const lines = await run('good', suite);
    assert.ok(lines.includes('client offers ems true scsv true'), lines.join('\n'));
  });
}
for (const mode of ['no-ems', 'p256', 'certreq']) test(mode, async () => { await run(mode, 0xc02b); });
