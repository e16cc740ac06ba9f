// Starts a stand-in server as a child process for the self-tests and follows its stdout lines.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// A fresh temporary folder with a self-signed P-256 certificate for localhost:
// { dir, certFile, keyFile, ca }. The caller removes dir.
export function testCertificate(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const certFile = path.join(dir, 'cert.pem');
  const keyFile = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
  return { dir, certFile, keyFile, ca: fs.readFileSync(certFile) };
}

// Gives { port, lines, waitFor(re), stop() }; the port is the last word of the
// first line matching portLine ("PORT <n>" by default).
export async function startPeer(script, args, portLine = /^PORT \d+$/) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let partial = '';
  child.stdout.on('data', (d) => {
    partial += d;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const w of [...waiters]) {
        if (w.re.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
      }
    }
  });
  const exited = once(child, 'exit');
  const waitFor = (re) => {
    const hit = lines.find((l) => re.test(l));
    return hit ? Promise.resolve(hit) : new Promise((resolve) => waiters.push({ re, resolve }));
  };
  const first = await Promise.race([waitFor(portLine), exited.then(([code]) => { throw new Error(`peer exited ${code}`); })]);
  return {
    port: Number(first.split(' ').at(-1)),
    lines,
    waitFor,
    // Sends SIGTERM and resolves with the exit code.
    stop: async () => { child.kill('SIGTERM'); const [code] = await exited; return code; },
  };
}

// A TCP or UDP echo on loopback is set up by the callers; this collects peers to stop at the end.
export function peerPool(script) {
  const started = [];
  return {
    start: async (args) => { const p = await startPeer(script, args); started.push(p); return p; },
    stopAll: () => Promise.all(started.splice(0).map((p) => p.stop())),
  };
}
