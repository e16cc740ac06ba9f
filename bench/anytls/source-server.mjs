// Bench source: reads a decimal line N and sends N bytes, then ends; a
// connection that sends nothing stays open and idle.
//   node source-server.mjs   (prints "PORT <n>")
import net from 'node:net';

const block = Buffer.alloc(1 << 16, 0x5a);
const server = net.createServer((c) => {
  c.on('error', () => {});
  let line = '';
  c.on('data', function onData(d) {
    line += d.toString('latin1');
    const nl = line.indexOf('\n');
    if (nl < 0) return;
    c.off('data', onData);
    let left = Number(line.slice(0, nl));
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, block.length);
        left -= n;
        if (!c.write(n === block.length ? block : block.subarray(0, n))) return c.once('drain', pump);
      }
      c.end();
    };
    pump();
  });
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
