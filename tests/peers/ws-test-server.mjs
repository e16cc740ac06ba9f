// A minimal RFC 6455 WebSocket server (plain ws) for the WebSocket client.
// Usage: node ws-test-server.mjs <port>
// Paths:
//   /echo        each binary message comes back as one binary message
//   /sizes       each binary message is answered by a binary message holding
//                its payload length in decimal and "\n"
//   /text        a text message "dropped", then a binary message "kept"
//   /close       a binary message "bye", then Close (1000); the connection
//                ends once the client's Close arrives
//   /ping        a Ping "p1"; when the client's Pong carries "p1", a binary
//                message "pong-ok"
//   /push        a binary message "one"; after the first message from the
//                client, 100 ms later, a binary message "two"
//   /fragments   "frag" "ment" "ed" as one binary message in three frames
//                with a Ping between them, then a 200000-byte binary message
//                of (i % 251)
//   /status-200  an HTTP 200 answer instead of the upgrade
import net from 'node:net';
import crypto from 'node:crypto';

const port = Number(process.argv[2]);
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload, fin = true) {
  const len = payload.length;
  let head;
  if (len < 126) {
    head = Buffer.from([(fin ? 0x80 : 0) | opcode, len]);
  } else if (len < 65536) {
    head = Buffer.alloc(4);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 126;
    head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

// Parses masked client frames; calls onMessage(opcode, payload) per whole message.
function frameReader(onMessage, onProtocolError) {
  let buf = Buffer.alloc(0);
  let parts = [];
  let msgOpcode = 0;
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0;
      const opcode = buf[0] & 0x0f;
      if (!(buf[1] & 0x80)) return onProtocolError('unmasked client frame');
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      if (buf.length < off + 4 + len) return;
      const mask = buf.subarray(off, off + 4);
      const payload = Buffer.from(buf.subarray(off + 4, off + 4 + len));
      for (let i = 0; i < len; i++) payload[i] ^= mask[i & 3];
      buf = buf.subarray(off + 4 + len);
      if (opcode >= 8) {
        onMessage(opcode, payload);
        continue;
      }
      if (opcode !== 0) msgOpcode = opcode;
      parts.push(payload);
      if (fin) {
        const whole = Buffer.concat(parts);
        parts = [];
        onMessage(msgOpcode, whole);
      }
    }
  };
}

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = i % 251;
  return b;
}

const server = net.createServer((socket) => {
  socket.on('error', () => {});
  let head = Buffer.alloc(0);
  const onHead = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    socket.off('data', onHead);
    const rest = head.subarray(end + 4);
    const lines = head.subarray(0, end).toString('latin1').split('\r\n');
    const path = lines[0].split(' ')[1];
    const headers = {};
    for (const l of lines.slice(1)) {
      const i = l.indexOf(':');
      headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
    }
    if (path === '/status-200') {
      socket.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1').update(headers['sec-websocket-key'] + GUID).digest('base64');
    socket.write(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    serve(socket, path, rest);
  };
  socket.on('data', onHead);
});

function serve(socket, path, rest) {
  const send = (opcode, payload, fin) => socket.write(frame(opcode, Buffer.from(payload), fin));
  let pushed = false;
  const read = frameReader(
    (opcode, payload) => {
      if (opcode === 8) {
        if (path !== '/close') send(8, payload);
        socket.end();
        return;
      }
      if (opcode === 9) return send(10, payload);
      if (opcode === 10) {
        if (path === '/ping' && payload.toString() === 'p1') send(2, 'pong-ok');
        return;
      }
      if (path === '/echo') send(2, payload);
      else if (path === '/sizes') send(2, `${payload.length}\n`);
      else if (path === '/push' && !pushed) {
        pushed = true;
        setTimeout(() => send(2, 'two'), 100);
      }
    },
    () => socket.destroy(),
  );
  socket.on('data', read);
  if (path === '/text') {
    send(1, 'dropped');
    send(2, 'kept');
  } else if (path === '/close') {
    send(2, 'bye');
    socket.write(frame(8, Buffer.from([0x03, 0xe8])));
  } else if (path === '/ping') {
    send(9, 'p1');
  } else if (path === '/push') {
    send(2, 'one');
  } else if (path === '/fragments') {
    send(2, 'frag', false);
    send(9, 'x');
    send(0, 'ment', false);
    send(0, 'ed', true);
    send(2, pattern(200000));
  }
  if (rest.length) read(rest);
}

server.listen(port, '127.0.0.1', () => console.log(`listening ${port}`));
