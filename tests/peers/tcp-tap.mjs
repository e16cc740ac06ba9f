// A recording TCP relay: each accepted connection is relayed to the target,
// and the bytes of both directions are appended to <dir>/up-N and <dir>/down-N
// (N counts connections from 1). Half-closes pass through.
//   node tcp-tap.mjs <port|0> <target host:port> <dir>
// stdout: "PORT <port>", then "conn N closed up=<bytes> down=<bytes>".
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const [portText, targetText, dir] = process.argv.slice(2);
const m = /^(.*):(\d+)$/.exec(targetText ?? '');
if (!m || !dir) {
  process.stderr.write('usage: tcp-tap.mjs <port> <host:port> <dir>\n');
  process.exit(2);
}
let count = 0;
const server = net.createServer({ allowHalfOpen: true }, (client) => {
  const id = ++count;
  const up = fs.openSync(path.join(dir, `up-${id}`), 'w');
  const down = fs.openSync(path.join(dir, `down-${id}`), 'w');
  let sizes = [0, 0];
  const target = net.connect({ host: m[1], port: Number(m[2]), allowHalfOpen: true });
  const pipe = (from, to, fd, i) => {
    from.on('data', (d) => {
      fs.writeSync(fd, d);
      sizes[i] += d.length;
      if (!to.write(d)) {
        from.pause();
        to.once('drain', () => from.resume());
      }
    });
    from.on('end', () => to.end());
    from.on('error', () => to.destroy());
  };
  pipe(client, target, up, 0);
  pipe(target, client, down, 1);
  let closed = 0;
  const done = () => {
    if (++closed < 2) return;
    fs.closeSync(up);
    fs.closeSync(down);
    process.stdout.write(`conn ${id} closed up=${sizes[0]} down=${sizes[1]}\n`);
  };
  client.on('close', done);
  target.on('close', done);
});
server.listen(Number(portText), '127.0.0.1', () => process.stdout.write(`PORT ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
