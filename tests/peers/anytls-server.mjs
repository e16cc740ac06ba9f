// AnyTLS stand-in server (protocol version 2), written from the public
// protocol description: TLS, then the authentication packet (SHA-256 of the
// password, 2-byte padding length, padding), then frames of
// command (1), stream id (4), length (2), payload in both directions.
//
//   node anytls-server.mjs --cert F --key F --password P [--port 0] [--host 127.0.0.1]
//        [--hold-handshake MS] [--padding-scheme-file F] [--quiet-data]
//
// Streams open with Syn; their first Psh carries a SOCKS address. TCP
// destinations are dialled and relayed (SynAck empty on success, with the
// error text on failure); "sp.v2.udp-over-tcp.arpa" starts UDP over TCP
// version 2; destinations under ".ctl" drive test actions (see CONTROL).
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const CMD = { Waste: 0, Syn: 1, Psh: 2, Fin: 3, Settings: 4, Alert: 5, UpdatePaddingScheme: 6, SynAck: 7, HeartRequest: 8, HeartResponse: 9, ServerSettings: 10 };
const CMD_NAME = Object.fromEntries(Object.entries(CMD).map(([k, v]) => [v, k]));
const UOT_V2 = 'sp.v2.udp-over-tcp.arpa';
const DEFAULT_SCHEME = ['stop=8', '0=30-30', '1=100-400', '2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000',
  '3=9-9,500-1000', '4=500-1000', '5=500-1000', '6=500-1000', '7=500-1000'].join('\n');

function parseArgs(argv) {
  const o = { port: 0, host: '127.0.0.1', hold: 0, quiet: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => argv[++i];
    if (a === '--cert') o.cert = v();
    else if (a === '--key') o.key = v();
    else if (a === '--password') o.password = v();
    else if (a === '--port') o.port = Number(v());
    else if (a === '--host') o.host = v();
    else if (a === '--hold-handshake') o.hold = Number(v());
    else if (a === '--padding-scheme-file') o.schemeFile = v();
    else if (a === '--quiet-data') o.quiet = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (!o.cert || !o.key || o.password === undefined) throw new Error('--cert, --key and --password are required');
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const scheme = opts.schemeFile ? fs.readFileSync(opts.schemeFile) : Buffer.from(DEFAULT_SCHEME);
const schemeMd5 = crypto.createHash('md5').update(scheme).digest('hex');
const passwordDigest = crypto.createHash('sha256').update(Buffer.from(opts.password, 'utf8')).digest();
const log = (line) => process.stdout.write(`${line}\n`);
const hex = (b, max = 512) => (b.length > max ? `${b.subarray(0, max).toString('hex')}...` : b.toString('hex'));

function frame(cmd, sid, payload = Buffer.alloc(0)) {
  const p = Buffer.from(payload);
  const h = Buffer.alloc(7);
  h[0] = cmd;
  h.writeUInt32BE(sid >>> 0, 1);
  h.writeUInt16BE(p.length, 5);
  return Buffer.concat([h, p]);
}

// SOCKS address at buf[off]: { host, port, len } or null when incomplete; throws when malformed.
function readAddress(buf, off = 0) {
  if (buf.length <= off) return null;
  const t = buf[off];
  if (t === 1) {
    if (buf.length < off + 7) return null;
    return { host: [...buf.subarray(off + 1, off + 5)].join('.'), port: buf.readUInt16BE(off + 5), len: 7 };
  }
  if (t === 3) {
    if (buf.length < off + 2) return null;
    const n = buf[off + 1];
    if (n === 0) throw new Error('empty domain name');
    if (buf.length < off + 4 + n) return null;
    return { host: buf.subarray(off + 2, off + 2 + n).toString('utf8'), port: buf.readUInt16BE(off + 2 + n), len: n + 4 };
  }
  if (t === 4) {
    if (buf.length < off + 19) return null;
    const parts = [];
    for (let i = 0; i < 8; i++) parts.push(buf.readUInt16BE(off + 1 + 2 * i).toString(16));
    return { host: parts.join(':'), port: buf.readUInt16BE(off + 17), len: 19 };
  }
  throw new Error(`unknown address type ${t}`);
}

function encodeAddress(host, port) {
  let head;
  if (net.isIPv4(host)) head = Buffer.from([1, ...host.split('.').map(Number)]);
  else if (net.isIPv6(host)) {
    const full = host.includes('::') ? expandV6(host) : host.split(':');
    const b = Buffer.alloc(17);
    b[0] = 4;
    full.forEach((p, i) => b.writeUInt16BE(parseInt(p, 16), 1 + 2 * i));
    head = b;
  } else head = Buffer.concat([Buffer.from([3, Buffer.byteLength(host)]), Buffer.from(host)]);
  const p = Buffer.alloc(2);
  p.writeUInt16BE(port);
  return Buffer.concat([head, p]);
}
function expandV6(h) {
  const [a, b] = h.split('::');
  const l = a ? a.split(':') : [];
  const r = b ? b.split(':') : [];
  return [...l, ...Array(8 - l.length - r.length).fill('0'), ...r];
}

let connCount = 0;
let sessionCount = 0;

function serve(sock) {
  const conn = ++connCount;
  const streams = new Map();
  let buf = Buffer.alloc(0);
  let authed = false;
  let settingsSeen = false;
  let closed = false;
  const targets = new Set();
  log(`conn ${conn} tls sni=${sock.servername || '-'} alpn=${sock.alpnProtocol || '-'}`);

  const send = (cmd, sid, payload) => {
    if (closed) return;
    const f = frame(cmd, sid, payload);
    if (!(opts.quiet && cmd === CMD.Psh)) log(`conn ${conn} frame out cmd=${cmd} ${CMD_NAME[cmd] ?? '?'} sid=${sid} len=${f.length - 7} hex=${hex(f, 96)}`);
    if (!sock.write(f)) {
      for (const t of targets) t.pause();
    }
  };
  sock.on('drain', () => { for (const t of targets) t.resume(); });
  const sendData = (sid, data) => {
    for (let off = 0; off < data.length; off += 65535) send(CMD.Psh, sid, data.subarray(off, off + 65535));
  };
  const closeConn = (why) => {
    if (closed) return;
    log(`conn ${conn} closing: ${why}`);
    closed = true;
    sock.destroy();
  };
  const alert = (text) => {
    send(CMD.Alert, 0, Buffer.from(text));
    log(`conn ${conn} alert sent: ${text}`);
    closed = true;
    sock.end();
  };

  // ---- streams ----
  function openStream(sid) {
    const st = { sid, pending: Buffer.alloc(0), state: 'address', target: null, udp: null, finFromClient: false };
    streams.set(sid, st);
    log(`conn ${conn} stream ${sid} syn`);
  }

  function endStreamFromServer(st) {
    if (!streams.has(st.sid)) return;
    streams.delete(st.sid);
    send(CMD.Fin, st.sid);
  }

  function control(st, name, port) {
    // CONTROL: test actions by destination "<name>.ctl"; after the action the stream echoes.
    const sid = st.sid;
    switch (name) {
      case 'echo': break;
      case 'heart': send(CMD.HeartRequest, port); break;
      case 'alert': send(CMD.SynAck, sid); alert('stand-in alert'); return;
      case 'cmd11': send(CMD.SynAck, sid); send(11, sid); return;
      case 'close': send(CMD.SynAck, sid); closeConn('close requested'); return;
      case 'waste': send(CMD.Waste, 0, crypto.randomBytes(port % 1000)); break;
      case 'update-padding': send(CMD.UpdatePaddingScheme, 0, Buffer.from('stop=1\n0=5-5')); break;
      case 'server-settings': send(CMD.ServerSettings, 0, Buffer.from('v=2')); break;
      case 'unknown': send(CMD.Psh, 0xfffffff0, Buffer.from('stray')); send(CMD.Fin, 0xfffffff1); break;
      case 'empty-psh':
        send(CMD.SynAck, sid); sendData(sid, Buffer.from('before-end')); send(CMD.Psh, sid); st.state = 'sink'; return;
      case 'fin':
        send(CMD.SynAck, sid); sendData(sid, Buffer.from('before-end')); endStreamFromServer(st); return;
      case 'synack-error': send(CMD.SynAck, sid, Buffer.from('stand-in refused the stream')); streams.delete(sid); return;
      case 'silent': st.state = 'sink'; send(CMD.SynAck, sid); return;
      default: send(CMD.SynAck, sid, Buffer.from(`unknown control ${name}`)); streams.delete(sid); return;
    }
    send(CMD.SynAck, sid);
    st.state = 'echo';
  }

  function startTcp(st, host, port) {
    const t = net.connect({ host, port });
    st.target = t;
    st.state = 'connecting';
    targets.add(t);
    t.on('connect', () => {
      log(`conn ${conn} stream ${st.sid} target connected`);
      send(CMD.SynAck, st.sid);
      st.state = 'relay';
      if (st.pending.length) { t.write(st.pending); st.pending = Buffer.alloc(0); }
      if (st.finFromClient) t.end();
    });
    t.on('data', (d) => sendData(st.sid, d));
    t.on('end', () => { log(`conn ${conn} stream ${st.sid} target end`); endStreamFromServer(st); });
    t.on('error', (e) => {
      log(`conn ${conn} stream ${st.sid} target error ${e.code || e.message}`);
      if (st.state === 'connecting') { send(CMD.SynAck, st.sid, Buffer.from(`dial ${host}:${port}: ${e.message}`)); streams.delete(st.sid); }
      else endStreamFromServer(st);
    });
    t.on('close', () => targets.delete(t));
  }

  function uotData(st) {
    // Connected mode: 2-byte length + datagram; otherwise address + length + datagram.
    for (;;) {
      let addr = st.uotDest;
      let off = 0;
      if (!st.uotConnect) {
        addr = readAddress(st.pending, 0);
        if (!addr) return;
        off = addr.len;
      }
      if (st.pending.length < off + 2) return;
      const n = st.pending.readUInt16BE(off);
      if (st.pending.length < off + 2 + n) return;
      const dgramData = st.pending.subarray(off + 2, off + 2 + n);
      st.pending = st.pending.subarray(off + 2 + n);
      log(`conn ${conn} stream ${st.sid} uot packet to ${addr.host}:${addr.port} bytes=${n}`);
      st.udp.send(dgramData, addr.port, addr.host);
    }
  }

  function startUot(st) {
    // After the marker address: is-connect byte, then the destination address.
    if (st.pending.length < 1) return;
    const dest = readAddress(st.pending, 1);
    if (!dest) return;
    st.uotConnect = st.pending[0] === 1;
    st.uotDest = dest;
    st.pending = st.pending.subarray(1 + dest.len);
    log(`conn ${conn} stream ${st.sid} uot connect=${st.uotConnect ? 1 : 0} dest=${dest.host}:${dest.port}`);
    const family = net.isIPv6(dest.host) ? 'udp6' : 'udp4';
    st.udp = dgram.createSocket(family);
    st.udp.on('error', (e) => log(`conn ${conn} stream ${st.sid} uot error ${e.code || e.message}`));
    st.udp.on('message', (m, r) => {
      log(`conn ${conn} stream ${st.sid} uot reply from ${r.address}:${r.port} bytes=${m.length}`);
      const parts = [];
      if (!st.uotConnect) parts.push(encodeAddress(r.address, r.port));
      const len = Buffer.alloc(2);
      len.writeUInt16BE(m.length);
      parts.push(len, m);
      sendData(st.sid, Buffer.concat(parts));
    });
    st.state = 'uot';
    send(CMD.SynAck, st.sid);
    uotData(st);
  }

  function onPsh(sid, payload) {
    const st = streams.get(sid);
    if (!st) { log(`conn ${conn} stream ${sid} psh for unknown stream dropped`); return; }
    if (st.state === 'relay') { st.target.write(payload); return; }
    if (st.state === 'echo') { if (payload.length) sendData(sid, payload); return; }
    if (st.state === 'sink') return;
    st.pending = Buffer.concat([st.pending, payload]);
    if (st.state === 'uot') { uotData(st); return; }
    if (st.state === 'uot-head') { startUot(st); return; }
    if (st.state !== 'address') return;
    let addr;
    try {
      addr = readAddress(st.pending, 0);
    } catch (e) {
      log(`conn ${conn} stream ${sid} bad address: ${e.message}`);
      send(CMD.SynAck, sid, Buffer.from(e.message));
      streams.delete(sid);
      return;
    }
    if (!addr) return;
    st.pending = st.pending.subarray(addr.len);
    log(`conn ${conn} stream ${sid} open dest=${addr.host}:${addr.port}`);
    if (addr.host === UOT_V2) { st.state = 'uot-head'; startUot(st); return; }
    if (addr.host.endsWith('.ctl')) {
      control(st, addr.host.slice(0, -4), addr.port);
      if (st.state === 'echo' && st.pending.length) { sendData(sid, st.pending); st.pending = Buffer.alloc(0); }
      return;
    }
    startTcp(st, addr.host, addr.port);
  }

  function onFrame(cmd, sid, payload) {
    if (!(opts.quiet && cmd === CMD.Psh)) {
      log(`conn ${conn} frame in cmd=${cmd} ${CMD_NAME[cmd] ?? '?'} sid=${sid} len=${payload.length} hex=${hex(frame(cmd, sid, payload), 300)}`);
    }
    switch (cmd) {
      case CMD.Settings: {
        const kv = {};
        for (const line of payload.toString('utf8').split('\n')) {
          const i = line.indexOf('=');
          if (i >= 0) kv[line.slice(0, i)] = line.slice(i + 1);
        }
        settingsSeen = true;
        log(`conn ${conn} settings ${payload.toString('utf8').split('\n').sort().join(';')}`);
        if (kv['padding-md5'] !== schemeMd5) send(CMD.UpdatePaddingScheme, 0, scheme);
        if (Number(kv.v) >= 2) send(CMD.ServerSettings, 0, Buffer.from('v=2'));
        return;
      }
      case CMD.Syn:
        if (!settingsSeen) { alert('client did not send its settings'); return; }
        if (!streams.has(sid)) openStream(sid);
        return;
      case CMD.Psh: onPsh(sid, payload); return;
      case CMD.Fin: {
        const st = streams.get(sid);
        log(`conn ${conn} stream ${sid} fin from client`);
        if (!st) return;
        if (st.state === 'relay') st.target.end();
        else if (st.state === 'connecting') st.finFromClient = true;
        else if (st.state === 'echo' || st.state === 'sink') endStreamFromServer(st);
        else if (st.state === 'uot' || st.state === 'uot-head') {
          // The client's datagrams are all in; replies may still come back.
          st.state = 'uot';
        }
        return;
      }
      case CMD.HeartRequest: send(CMD.HeartResponse, sid); return;
      default: return;
    }
  }

  function parse() {
    if (!authed) {
      if (buf.length < 34) return;
      const p = buf.readUInt16BE(32);
      if (buf.length < 34 + p) return;
      const packet = buf.subarray(0, 34 + p);
      buf = buf.subarray(34 + p);
      const ok = crypto.timingSafeEqual(packet.subarray(0, 32), passwordDigest);
      log(`conn ${conn} auth ${ok ? 'ok' : 'fail'} padding=${p} zeros=${packet.subarray(34).every((b) => b === 0) ? 1 : 0} hex=${hex(packet, 128)}`);
      if (!ok) { closeConn('bad password'); return; }
      authed = true;
      log(`sessions ${++sessionCount}`);
    }
    while (!closed && buf.length >= 7) {
      const n = buf.readUInt16BE(5);
      if (buf.length < 7 + n) return;
      const cmd = buf[0];
      const sid = buf.readUInt32BE(1);
      const payload = Buffer.from(buf.subarray(7, 7 + n));
      buf = buf.subarray(7 + n);
      onFrame(cmd, sid, payload);
    }
  }

  sock.on('data', (d) => {
    buf = buf.length ? Buffer.concat([buf, d]) : d;
    try {
      parse();
    } catch (e) {
      log(`conn ${conn} error ${e.message}`);
      closeConn(e.message);
    }
  });
  sock.on('error', (e) => log(`conn ${conn} socket error ${e.code || e.message}`));
  sock.on('close', () => {
    closed = true;
    for (const st of streams.values()) {
      if (st.target) st.target.destroy();
      if (st.udp) st.udp.close();
    }
    streams.clear();
    log(`conn ${conn} closed`);
  });
}

const tlsServer = tls.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, serve);
tlsServer.on('tlsClientError', (e) => log(`tls client error ${e.code || e.message}`));
const server = net.createServer((raw) => {
  raw.on('error', () => {});
  if (opts.hold > 0) {
    log('handshake held');
    setTimeout(() => tlsServer.emit('connection', raw), opts.hold);
  } else tlsServer.emit('connection', raw);
});
server.listen(opts.port, opts.host, () => log(`PORT ${server.address().port}`));
const stop = () => { log('stopping'); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
