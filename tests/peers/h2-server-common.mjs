// A cleartext HTTP/2 server for test peers whose connections can be cut
// without any HTTP/2 frame (the raw TCP socket is destroyed).
import http2 from 'node:http2';

export function createH2cServer() {
  const server = http2.createServer();
  server.on('session', (session) => session.on('error', () => {}));
  const sockets = new Map();
  server.on('connection', (socket) => {
    const key = socket.remotePort;
    sockets.set(key, socket);
    socket.on('close', () => sockets.delete(key));
  });
  const cutConnection = (stream) => sockets.get(stream.session.socket.remotePort)?.destroy();
  return { server, cutConnection };
}
