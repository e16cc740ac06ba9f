// A Node.js TLS server for client tests. On each connection it first sends
// one JSON line ({"servername", "alpn", "protocol", "cipher"}) and then
// echoes what it receives.
//   node tls-node-server.mjs <port> <cert.pem> <key.pem> <alpn,list|-> [flag,flag]
// Flags: request-cert; tls12 (TLS 1.2 only); renegotiate (after the JSON
// line, ask for a renegotiation and print how it ended, then go on echoing).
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
  sock.pipe(sock);
  sock.on('error', () => {});
});
server.on('tlsClientError', (e) => console.log(`client error ${e.code || e.message}`));
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`));
