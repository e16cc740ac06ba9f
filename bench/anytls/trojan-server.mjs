// Bench Trojan node on Node TLS: 56 hex digits of SHA-224(password), CRLF,
// command 1, SOCKS address, CRLF, then a relay to that address.
//   node trojan-server.mjs --cert F --key F --password P   (prints "PORT <n>")
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const arg = (name) => process.argv[process.argv.indexOf(name) + 1];
const key = crypto.createHash('sha224').update(arg('--password')).digest('hex');
const server = tls.createServer({ cert: fs.readFileSync(arg('--cert')), key: fs.readFileSync(arg('--key')) }, (s) => {
  s.on('error', () => {});
  let buf = Buffer.alloc(0);
  s.on('data', function onData(d) {
    buf = Buffer.concat([buf, d]);
    if (buf.length < 59) return;
    if (buf.subarray(0, 56).toString() !== key) return s.destroy();
    const t = buf[59];
    let host;
    let at;
    if (t === 1) { host = [...buf.subarray(60, 64)].join('.'); at = 64; }
    else if (t === 3) { host = buf.subarray(61, 61 + buf[60]).toString(); at = 61 + buf[60]; }
    else return s.destroy();
    if (buf.length < at + 4) return;
    const port = buf.readUInt16BE(at);
    const rest = buf.subarray(at + 4);
    s.off('data', onData);
    s.pause();  // what follows the header waits for the relay
    const t2 = net.connect({ host, port }, () => { if (rest.length) t2.write(rest); s.pipe(t2); t2.pipe(s); });
    t2.on('error', () => s.destroy());
  });
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
