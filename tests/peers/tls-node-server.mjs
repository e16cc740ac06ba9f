// A Node.js TLS server for client tests. On each connection it first sends
// one JSON line ({"servername", "alpn", "protocol", "cipher"}) and then
// echoes what it receives.
//   node tls-node-server.mjs <port> <cert.pem> <key.pem> <alpn,list|-> [request-cert]
import tls from 'node:tls';
import fs from 'node:fs';

const [port, certPath, keyPath, alpn, extra] = process.argv.slice(2);
const options = {
  cert: fs.readFileSync(certPath),
  key: fs.readFileSync(keyPath),
  minVersion: 'TLSv1.3',
};
if (alpn && alpn !== '-') options.ALPNProtocols = alpn.split(',');
if (extra === 'request-cert') {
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
  sock.pipe(sock);
  sock.on('error', () => {});
});
server.on('tlsClientError', (e) => console.log(`client error ${e.code || e.message}`));
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`));
