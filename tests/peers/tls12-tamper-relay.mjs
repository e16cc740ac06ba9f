// A loopback relay in front of a TLS 1.2 server that damages one thing the
// server sends, to show the client refuses it.
//   node tls12-tamper-relay.mjs <port> <target port> <mode>
// Modes:
//   ske      flip the last byte of the ServerKeyExchange (its signature);
//            the cleartext server flight is held until ServerHelloDone
//   appdata  flip a byte inside the first application data record
import net from 'node:net';

const [port, target, mode] = process.argv.slice(2);

function records(buf) {
  const out = [];
  let p = 0;
  while (p + 5 <= buf.length) {
    const len = buf.readUInt16BE(p + 3);
    if (p + 5 + len > buf.length) break;
    out.push({ at: p, type: buf[p], len });
    p += 5 + len;
  }
  return { out, used: p };
}

// Flips the SKE's last byte in a buffer of whole records; true when done.
function flipSke(buf, recs) {
  // Handshake bytes with their places in `buf`.
  const places = [];
  for (const r of recs) {
    if (r.type !== 22) continue;
    for (let i = 0; i < r.len; i++) places.push(r.at + 5 + i);
  }
  const hs = Buffer.from(places.map((i) => buf[i]));
  for (let p = 0; p + 4 <= hs.length; ) {
    const len = hs.readUIntBE(p + 1, 3);
    if (p + 4 + len > hs.length) return false;
    if (hs[p] === 12) { buf[places[p + 4 + len - 1]] ^= 0x01; return true; }
    p += 4 + len;
  }
  return false;
}

const server = net.createServer((client) => {
  const upstream = net.connect(Number(target), '127.0.0.1');
  client.pipe(upstream);
  let held = Buffer.alloc(0);
  let done = false;
  upstream.on('data', (d) => {
    if (done) return client.write(d);
    held = Buffer.concat([held, d]);
    const { out, used } = records(held);
    if (mode === 'ske') {
      const hasDone = out.some((r) => r.type === 22) && flipSke(held, out);
      if (!hasDone) return;
    } else {
      const app = out.find((r) => r.type === 23);
      if (!app) {
        client.write(held.subarray(0, used));
        held = held.subarray(used);
        return;
      }
      held[app.at + 5 + Math.floor(app.len / 2)] ^= 0x01;
    }
    done = true;
    console.log(`tampered ${mode}`);
    client.write(held);
  });
  upstream.on('end', () => client.end());
  client.on('end', () => upstream.end());
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`));
