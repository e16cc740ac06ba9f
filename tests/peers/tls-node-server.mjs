// A Node.js TLS server for client tests. On each connection it first sends
// one JSON line ({"servername", "alpn", "protocol", "cipher"}) and then
// echoes what it receives.
//   node tls-node-server.mjs <port> <cert.pem> <key.pem> <alpn,list|-> [flag,flag]
// Flags: request-cert; tls12 (TLS 1.2 only); renegotiate (after the JSON
// line, ask for a renegotiation and print how it ended, then go on echoing);
// send-kib=N (after the JSON line, N KiB of byte i = (i * 31 + 7) & 255 in
// writes of 2 KiB, then the end, instead of echoing).
import tls from 'node:tls';
import fs from 'node:fs';

const [port, certPath, keyPath, alpn, extra] = process.argv.slice(2);
const options = {
  cert: fs.readFileSync(certPath),
  key: fs.readFileSync(keyPath),
  minVersion: 'TLSv1.3',
};
if (alpn && alpn !== '-') options.ALPNProtocols = alpn.split(',');
const flags = (extra || '').split(',');
if (flags.includes('tls12')) {
  options.minVersion = 'TLSv1.2';
  options.maxVersion = 'TLSv1.2';
}
if (flags.includes('request-cert')) {
  options.requestCert = true;
  options.rejectUnauthorized = false;
}
const server = tls.createServer(options, (sock) => {
  sock.write(JSON.stringify({
    servername: sock.servername || null,
    alpn: sock.alpnProtocol || null,
    protocol: sock.getProtocol(),
    cipher: sock.getCipher().standardName,
  }) + '\n');
  if (flags.includes('renegotiate')) {
    const ok = sock.renegotiate({}, (err) => console.log(`renegotiate ${err ? err.code || err.message : 'done'}`));
    console.log(`renegotiate started ${ok}`);
  }
  const send = flags.find((f) => f.startsWith('send-kib='));
  if (send) {
    const total = Number(send.slice('send-kib='.length)) * 1024;
    const data = Buffer.alloc(total);
    for (let i = 0; i < total; i++) data[i] = (i * 31 + 7) & 255;
    for (let at = 0; at < total; at += 2048) sock.write(data.subarray(at, Math.min(total, at + 2048)));
    sock.end();
  } else {
    sock.pipe(sock);
  }
  sock.on('error', () => {});
});
server.on('tlsClientError', (e) => console.log(`client error ${e.code || e.message}`));
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`));
