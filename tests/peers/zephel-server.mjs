#!/usr/bin/env node
// Zephel stand-in server: one POST request per HTTP/2 connection (h2c, or TLS
// with ALPN h2). The request body carries the client's frames, the response
// body the server's. A session opens with ClientOpen (any magic the profile
// allows), answered by ServerAccept; then StreamOpen / StreamData / StreamFin
// relay TCP streams and Datagram frames relay UDP. See README.md.
//
// Frame: magic 4, version 1, type 1, flags 2, header_len 2, payload_len 4,
// key id 4, session id 16, nonce 12 (4 zero bytes + u64 sequence), extension
// count 2, extensions (type 2, len 2, value), tag 32 = HMAC-SHA256(E, header
// before the tag || body), body.
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';

export const T = { ClientOpen: 1, ServerAccept: 2, StreamOpen: 3, StreamData: 4, StreamFin: 5, Datagram: 6, Ping: 7, Pong: 8, ResumeRequest: 9, ResumeAccept: 10, GoAway: 12 };
const T_NAME = Object.fromEntries(Object.entries(T).map(([k, v]) => [v, k]));
const LABEL_NO_TICKET = Buffer.from('zephel-no-ticket-1');
const LABEL_KEY = Buffer.from('zephel-key-v1');
const LABEL_HS = Buffer.from('zephel-hs');
const LABEL_PATH = Buffer.from('path');
const MAGIC_TABLE = ['ZPH1', 'QRB0', 'H2OK', 'TLS1'];
const CONTENT_TYPES = ['application/grpc', 'application/octet-stream', 'application/x-protobuf', 'application/wasm', 'application/cbor'];

function parseArgs(argv) {
  const o = { port: 0, host: '127.0.0.1', keyId: 0, ticket: '', serverKeyId: 0, path: '/zephel/session', contentType: 'application/zephel+v1',
    mode: 'normal', accept: [4194304, 4194304], updateDelay: 0, noUpdates: false, quietData: false, magicMode: 'fixed', epochSlack: 2, af: false, afPrefix: '/api/v2', afSuffix: '' };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i];
    if (k === '--af') { o.af = true; continue; }
    if (k === '--no-updates') { o.noUpdates = true; continue; }
    if (k === '--quiet-data') { o.quietData = true; continue; }
    if (k === '--polymorphism') { o.polymorphism = true; continue; }
    const v = argv[++i];
    if (v === undefined) throw new Error(`missing value for ${k}`);
    if (k === '--port') o.port = Number(v);
    else if (k === '--host') o.host = v;
    else if (k === '--cert') o.cert = v;
    else if (k === '--key') o.key = v;
    else if (k === '--psk') o.psk = Buffer.from(v, 'hex');
    else if (k === '--key-id') o.keyId = Number(v);
    else if (k === '--ticket') o.ticket = v;
    else if (k === '--server-psk') o.serverPsk = Buffer.from(v, 'utf8');
    else if (k === '--server-key-id') o.serverKeyId = Number(v);
    else if (k === '--path') o.path = v;
    else if (k === '--content-type') o.contentType = v;
    else if (k === '--af-prefix') o.afPrefix = v;
    else if (k === '--af-suffix') o.afSuffix = v;
    else if (k === '--magic-mode') o.magicMode = v;
    else if (k === '--mode') o.mode = v;
    else if (k === '--accept-windows') o.accept = v.split(',').map(Number);
    else if (k === '--update-delay') o.updateDelay = Number(v);
    else if (k === '--now') o.now = Number(v);
    else if (k === '--epoch-slack') o.epochSlack = Number(v);
    else throw new Error(`unknown option ${k}`);
  }
  if (!o.psk || o.psk.length === 0) throw new Error('--psk is required');
  if (!/^(normal|status:\d+|content-type:.*|no-content-type|accept-short|accept-long|wrong-tag|data-first|end-before-frame|end-after-50)$/.test(o.mode)) throw new Error(`bad --mode ${o.mode}`);
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const log = (line) => process.stdout.write(`${line}\n`);
const nowSecs = () => (opts.now !== undefined ? opts.now : Math.floor(Date.now() / 1000));
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const hmac = (key, ...parts) => { const h = crypto.createHmac('sha256', key); for (const p of parts) h.update(p); return h.digest(); };

// ---- keys ----
export function baseKey(psk, ticket, keyId) {
  const salt = Buffer.concat([ticket.length ? ticket : LABEL_NO_TICKET, u32(keyId)]);
  return Buffer.from(crypto.hkdfSync('sha256', psk, salt, LABEL_KEY, 32));
}
const epochKey = (psk, ticket, keyId, epoch) => hmac(baseKey(psk, ticket, keyId), u64(epoch));
const handshakeToken = (k, epoch) => hmac(k, LABEL_HS, u64(epoch));
const pathToken = (k, pathEpoch) => hmac(k, LABEL_PATH, u64(pathEpoch));
// The key of the handshake and path tokens: the server pair when configured, else the client's, never a ticket.
const tokenKey = () => (opts.serverPsk ? baseKey(opts.serverPsk, Buffer.alloc(0), opts.serverKeyId) : baseKey(opts.psk, Buffer.alloc(0), opts.keyId));

function magicFor(token, mode) {
  const m = mode.toLowerCase();
  if (m === 'table' || m === 'variants') return Buffer.from(MAGIC_TABLE[token[0] % 4]);
  if (m === 'derived' || m === 'random' || m === 'full') return Buffer.from(token.subarray(12, 16));
  return Buffer.from('ZPH1');
}

function fakeHeaders(token) {
  const out = [];
  for (let i = 0; i < token[2] % 4; i++) {
    const len = (token[8 + i] % 32) + 8;
    const v = Buffer.alloc(len);
    for (let j = 0; j < len; j++) v[j] = token[(j + 12) % 32] ^ ((i + j) % 256);
    out.push({ type: 256 + token[3 + i], value: v });
  }
  return out;
}

// Accepted request paths and content types with a profile: the path epochs around now.
function profileRequests() {
  const k = tokenKey();
  const pe = Math.floor(nowSecs() / 300);
  return [pe - 1, pe, pe + 1].map((e) => {
    const p = pathToken(k, e);
    return { path: `${opts.afPrefix}/${p.subarray(0, 8).toString('hex')}${opts.afSuffix}`, contentType: CONTENT_TYPES[p[8] % 5], pathEpoch: e };
  });
}

// ---- frames ----
function encodeFrame({ type, keyId, sessionId, seq, extensions = [], body = Buffer.alloc(0) }, key, magic = Buffer.from('ZPH1')) {
  const exts = [...extensions].sort((a, b) => a.type - b.type);
  const extLen = exts.reduce((n, e) => n + 4 + e.value.length, 0);
  const headerLen = 80 + extLen;
  const h = Buffer.alloc(headerLen);
  magic.copy(h, 0);
  h[4] = 1;
  h[5] = type;
  h.writeUInt16BE(0, 6);
  h.writeUInt16BE(headerLen, 8);
  h.writeUInt32BE(body.length, 10);
  h.writeUInt32BE(keyId >>> 0, 14);
  sessionId.copy(h, 18);
  h.writeBigUInt64BE(BigInt(seq), 38);
  h.writeUInt16BE(exts.length, 46);
  let off = 48;
  for (const e of exts) {
    h.writeUInt16BE(e.type, off);
    h.writeUInt16BE(e.value.length, off + 2);
    e.value.copy(h, off + 4);
    off += 4 + e.value.length;
  }
  hmac(key, h.subarray(0, headerLen - 32), body).copy(h, headerLen - 32);
  return Buffer.concat([h, body]);
}

// Splits one frame off buf: { frame, rest } | null (incomplete); throws on a malformed header.
// anyMagic: the first frame of a carrier may use another magic.
function decodeFrame(buf, anyMagic) {
  if (buf.length < 14) return null;
  const magic = buf.subarray(0, 4);
  if (!anyMagic && magic.toString('latin1') !== 'ZPH1') throw new Error(`bad magic ${magic.toString('hex')}`);
  const headerLen = buf.readUInt16BE(8);
  if (headerLen < 80) throw new Error(`header_len ${headerLen}`);
  const total = headerLen + buf.readUInt32BE(10);
  if (buf.length < total) return null;
  const f = buf.subarray(0, total);
  if (f[4] !== 1) throw new Error(`version ${f[4]}`);
  const count = f.readUInt16BE(46);
  const extensions = [];
  let off = 48;
  for (let i = 0; i < count; i++) {
    if (off + 4 > headerLen - 32) throw new Error(`tlv ${i}`);
    const len = f.readUInt16BE(off + 2);
    if (off + 4 + len > headerLen - 32) throw new Error(`tlv ${i}`);
    extensions.push({ type: f.readUInt16BE(off), value: f.subarray(off + 4, off + 4 + len) });
    off += 4 + len;
  }
  if (off !== headerLen - 32) throw new Error('extension count mismatch');
  return {
    frame: {
      magic: Buffer.from(magic), type: f[5], flags: f.readUInt16BE(6), keyId: f.readUInt32BE(14), sessionId: Buffer.from(f.subarray(18, 34)),
      seq: f.readBigUInt64BE(38), extensions, tag: f.subarray(headerLen - 32, headerLen), header: f.subarray(0, headerLen - 32), body: f.subarray(headerLen),
    },
    rest: buf.subarray(total),
  };
}
const verify = (f, key) => crypto.timingSafeEqual(hmac(key, f.header, f.body), f.tag);

function splitTarget(text) {
  const i = text.lastIndexOf(':');
  let host = text.slice(0, i);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  return { host, port: Number(text.slice(i + 1)) };
}

// ---- one carrier ----
let carriers = 0;
let sessions = 0;

function onRequest(stream, headers) {
  const id = ++carriers;
  const path = headers[':path'];
  const ct = headers['content-type'];
  log(`request ${id} method=${headers[':method']} scheme=${headers[':scheme']} authority=${headers[':authority']} path=${path} content-type=${ct ?? ''}`);
  let want = [{ path: opts.path, contentType: opts.contentType }];
  if (opts.af) want = profileRequests();
  const hit = want.find((w) => w.path === path && w.contentType === ct);
  if (headers[':method'] !== 'POST' || !hit) {
    log(`reject ${id} path-or-content-type`);
    stream.respond({ ':status': 404 }, { endStream: true });
    return;
  }
  if (hit.pathEpoch !== undefined) log(`path-epoch ${id} ${hit.pathEpoch}`);

  let buf = Buffer.alloc(0);
  let s = null; // the session once ClientOpen verified
  let ended = false;
  const endResponse = () => { if (!ended && !stream.destroyed) { ended = true; stream.end(); } };

  function respondHead(contentType) {
    const head = { ':status': 200 };
    if (opts.mode.startsWith('status:')) head[':status'] = Number(opts.mode.slice(7));
    if (opts.mode.startsWith('content-type:')) head['content-type'] = opts.mode.slice(13);
    else if (opts.mode !== 'no-content-type') head['content-type'] = contentType;
    stream.respond(head);
  }

  function handleOpen(f) {
    if (f.type !== T.ClientOpen) throw new Error(`first frame type ${f.type}`);
    const b = f.body;
    const tlen = b.readUInt16BE(0);
    const ticket = b.subarray(2, 2 + tlen);
    const epoch = Number(b.readBigUInt64BE(2 + tlen));
    const settings = [0, 1, 2, 3].map((i) => b.readUInt32BE(2 + tlen + 16 + 4 * i));
    const exts = f.extensions.map((e) => `${e.type}:${e.value.length}`).join(',');
    log(`open ${id} magic=${f.magic.toString('hex')} key-id=${f.keyId} session-id=${f.sessionId.toString('hex')} seq=${f.seq} epoch=${epoch} ticket=${ticket.toString('latin1')} settings=${settings.join(',')} exts=${exts || '-'}`);
    if (Math.abs(epoch - Math.floor(nowSecs() / 30)) > opts.epochSlack) throw new Error(`epoch ${epoch} too far from now`);
    if (f.keyId !== opts.keyId) throw new Error(`key id ${f.keyId}`);
    if (ticket.toString('latin1') !== opts.ticket) throw new Error('ticket differs');
    const key = epochKey(opts.psk, Buffer.from(opts.ticket, 'latin1'), opts.keyId, epoch);
    if (!verify(f, key)) throw new Error('ClientOpen tag does not verify');
    const token = handshakeToken(tokenKey(), epoch);
    const magic = magicFor(token, opts.magicMode);
    if (!magic.equals(f.magic)) throw new Error(`magic ${f.magic.toString('hex')}, want ${magic.toString('hex')}`);
    if (opts.polymorphism) {
      const want = fakeHeaders(token).map((e) => `${e.type}:${e.value.length}`);
      want.push(`4:${64 + (token[1] % 128)}`);
      want.sort((x, y) => Number(x.split(':')[0]) - Number(y.split(':')[0]));
      if (want.join(',') !== exts) throw new Error(`extensions ${exts}, want ${want.join(',')}`);
      const fakes = fakeHeaders(token);
      for (const e of fakes) {
        const got = f.extensions.find((x) => x.type === e.type && x.value.equals(e.value));
        if (!got) throw new Error(`fake header ${e.type} differs`);
      }
      const w = 4194304;
      const want4 = [Math.max(4096, w - 4096 + token[9]), 65535, 30000 + (token[10] % 10) * 1000, 60000 + (token[10] % 10) * 1000];
      if (want4.join(',') !== settings.join(',')) throw new Error(`settings ${settings}, want ${want4}`);
    } else if (f.extensions.length) throw new Error('extensions without polymorphism');
    log(`token ${id} ${token.toString('hex')}`);
    return { key, keyId: f.keyId, sessionId: f.sessionId };
  }

  function start(f) {
    let sess;
    try { sess = handleOpen(f); } catch (e) {
      log(`auth-fail ${id} ${e.message}`);
      stream.respond({ ':status': 403 }, { endStream: true });
      return;
    }
    s = newSession(id, stream, sess);
    respondHead(hit.contentType);
    const m = opts.mode;
    if (m.startsWith('status:')) { stream.end(); return; }
    if (m === 'end-before-frame') { endResponse(); return; }
    const windows = Buffer.concat([u32(opts.accept[0]), u32(opts.accept[1])]);
    let body = windows;
    if (m === 'accept-short') body = windows.subarray(0, 6);
    if (m === 'accept-long') body = Buffer.concat([windows, Buffer.from([9, 9, 9, 9])]);
    let type = T.ServerAccept;
    if (m === 'data-first') { type = T.StreamData; body = Buffer.concat([u64(1), Buffer.from('hello')]); }
    const key = m === 'wrong-tag' ? Buffer.alloc(32, 7) : sess.key;
    const frame = encodeFrame({ type, keyId: sess.keyId, sessionId: sess.sessionId, seq: s.seq++, body }, key);
    log(`frame-out ${id} ${T_NAME[type]} len=${body.length}`);
    if (m === 'end-after-50') { stream.write(frame.subarray(0, 50)); endResponse(); return; }
    stream.write(frame);
    s.sendWindow = opts.accept[1];
    s.recvInitial = opts.accept[0];
    sessions++;
    log(`sessions ${sessions}`);
  }

  stream.on('data', (d) => {
    buf = buf.length ? Buffer.concat([buf, d]) : d;
    try {
      for (;;) {
        const r = decodeFrame(buf, s === null);
        if (!r) break;
        buf = r.rest;
        if (s === null) { start(r.frame); if (s === null) return; continue; }
        if (!verify(r.frame, s.key)) throw new Error('frame tag does not verify');
        s.onFrame(r.frame);
      }
    } catch (e) {
      log(`error ${id} ${e.message}`);
      stream.close(http2.constants.NGHTTP2_PROTOCOL_ERROR);
    }
  });
  stream.on('end', () => { log(`request-end ${id}`); if (s) s.closeAll(); endResponse(); });
  stream.on('close', () => { log(`carrier-closed ${id}`); if (s) s.closeAll(); });
  stream.on('error', (e) => log(`carrier-error ${id} ${e.message}`));
}

// ---- session: streams, flow control, relays ----
function newSession(id, h2stream, { key, keyId, sessionId }) {
  const s = { key, keyId, sessionId, seq: 1, sendWindow: 0, recvInitial: 0, recvSinceUpdate: 0, streams: new Map(), corked: false };
  const write = (type, body, extensions = [], quiet = false) => {
    if (h2stream.destroyed || h2stream.writableEnded) return;
    if (!quiet) log(`frame-out ${id} ${T_NAME[type]} len=${body.length}${extensions.length ? ` ext=${extensions.map((e) => e.type).join(',')}` : ''}`);
    const ok = h2stream.write(encodeFrame({ type, keyId, sessionId, seq: s.seq++, extensions, body }, key));
    if (!ok && !s.corked) {
      s.corked = true;
      for (const st of s.streams.values()) st.socket?.pause();
      h2stream.once('drain', () => { s.corked = false; for (const st of s.streams.values()) st.pump(); });
    }
  };
  s.write = write;
  const updates = [];
  let updateTimer = null;
  const flushUpdates = () => {
    updateTimer = null;
    if (!updates.length) return;
    const exts = updates.splice(0).map(([sid, inc]) => ({ type: 6, value: Buffer.concat([u64(sid), u32(inc)]) }));
    write(T.Ping, u64(0), exts);
  };
  const addUpdate = (sid, inc) => {
    if (opts.noUpdates) return;
    updates.push([sid, inc]);
    if (opts.updateDelay > 0) { if (!updateTimer) updateTimer = setTimeout(flushUpdates, opts.updateDelay); } else flushUpdates();
  };

  s.closeAll = () => { for (const st of s.streams.values()) st.destroy(); s.streams.clear(); };

  s.onFrame = (f) => {
    const quiet = opts.quietData && f.type === T.StreamData;
    for (const e of f.extensions) {
      if (e.type !== 6 || e.value.length < 12) continue;
      const sid = Number(e.value.readBigUInt64BE(0));
      const inc = e.value.readUInt32BE(8);
      if (!quiet) log(`window-update ${id} stream=${sid} +${inc}`);
      if (sid === 0) s.sendWindow += inc;
      else { const st = s.streams.get(sid); if (st) st.sendWindow += inc; }
    }
    if (f.extensions.some((e) => e.type === 6)) s.pumpAll();
    const sidOf = () => Number(f.body.readBigUInt64BE(0));
    if (!quiet) log(`frame-in ${id} ${T_NAME[f.type] ?? f.type} seq=${f.seq}${f.body.length >= 8 && f.type !== T.GoAway ? ` stream=${sidOf()}` : ''} len=${f.body.length}`);
    switch (f.type) {
      case T.StreamOpen: return openStream(s, id, f.body);
      case T.StreamData: {
        const st = s.streams.get(sidOf());
        const data = f.body.subarray(8);
        if (st) st.onData(data);
        // Credit back what arrived: the stream's and the session's window.
        s.recvSinceUpdate += data.length;
        if (st) {
          st.recvSinceUpdate += data.length;
          if (st.recvSinceUpdate >= st.initial / 2) { addUpdate(st.sid, st.recvSinceUpdate); st.recvSinceUpdate = 0; }
        }
        if (s.recvSinceUpdate >= s.recvInitial / 2) { addUpdate(0, s.recvSinceUpdate); s.recvSinceUpdate = 0; }
        return;
      }
      case T.StreamFin: { const st = s.streams.get(sidOf()); if (st) st.onFin(); return; }
      case T.Datagram: { const st = s.streams.get(sidOf()); if (st) st.onDatagram(f.body.subarray(8)); return; }
      case T.Ping: { if (!f.extensions.some((e) => e.type === 6)) write(T.Pong, f.body.subarray(0, 8)); return; }
      case T.GoAway: { log(`goaway-in ${id}`); s.closeAll(); h2stream.end(); return; }
      default: return;
    }
  };
  s.pumpAll = () => { for (const st of s.streams.values()) st.pump(); };
  s.resetCarrier = () => h2stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  return s;
}

function openStream(s, id, body) {
  const sid = Number(body.readBigUInt64BE(0));
  const kind = body[8];
  const initial = body.readUInt32BE(12);
  const tlen = body.readUInt16BE(16);
  const target = body.subarray(18, 18 + tlen).toString('utf8');
  const { host, port } = splitTarget(target);
  log(`stream-open ${id} stream=${sid} kind=${kind} window=${initial} target=${target}`);
  const st = { sid, initial, sendWindow: initial, recvSinceUpdate: 0, out: [], finQueued: false, finSent: false, socket: null };
  s.streams.set(sid, st);
  const quietOut = opts.quietData;
  // Server-to-client data within the smaller window; the rest waits for updates.
  st.send = (data) => { st.out.push(data); st.pump(); };
  st.pump = () => {
    while (st.out.length && !s.corked) {
      const room = Math.min(st.sendWindow, s.sendWindow);
      if (room <= 0) break;
      let d = st.out[0];
      if (d.length > room) { st.out[0] = d.subarray(room); d = d.subarray(0, room); } else st.out.shift();
      for (let o = 0; o < d.length; o += 16384) {
        const part = d.subarray(o, Math.min(d.length, o + 16384));
        st.sendWindow -= part.length;
        s.sendWindow -= part.length;
        s.write(T.StreamData, Buffer.concat([u64(sid), part]), [], quietOut);
      }
    }
    const blocked = st.out.length > 0;
    if (st.socket) { if (blocked || s.corked) st.socket.pause(); else st.socket.resume(); }
    if (!blocked && st.finQueued && !st.finSent) { st.finSent = true; s.write(T.StreamFin, u64(sid)); }
  };
  st.fin = () => { st.finQueued = true; st.pump(); };
  st.destroy = () => { st.socket?.destroy(); st.udp?.close(); st.udp = null; };
  st.onFin = () => { log(`stream-fin-in ${id} stream=${sid}`); st.onEnd?.(); };
  st.onData = () => {};
  st.onDatagram = () => {};

  const ctl = host.endsWith('.ctl') ? host.slice(0, -4) : null;
  if (kind === 2) return udpStream(s, id, st, host, port, ctl);
  if (ctl === null) {
    st.socket = net.connect({ host, port });
    st.socket.on('connect', () => log(`connected ${id} stream=${sid}`));
    st.socket.on('data', (d) => { st.send(d); });
    st.socket.on('end', () => st.fin());
    st.socket.on('error', (e) => { log(`target-error ${id} stream=${sid} ${e.message}`); st.fin(); });
    st.onData = (d) => st.socket.write(d);
    st.onEnd = () => st.socket.end();
    return;
  }
  // Control targets drive test actions.
  const echo = (d) => st.send(Buffer.from(d));
  if (ctl === 'echo') { st.onData = echo; st.onEnd = () => st.fin(); return; }
  if (ctl === 'slow') { st.onData = (d) => { const c = Buffer.from(d); setTimeout(() => st.send(c), port); }; st.onEnd = () => setTimeout(() => st.fin(), port); return; }
  if (ctl === 'datagram') { s.write(T.Datagram, Buffer.concat([u64(sid), Buffer.from('stray')])); st.onData = echo; st.onEnd = () => st.fin(); return; }
  if (ctl === 'fin') { st.fin(); return; }
  if (ctl === 'goaway') {
    const msg = Buffer.from('going away');
    s.write(T.GoAway, Buffer.concat([u32(0), u64(sid), Buffer.from([0, msg.length]), msg]));
    return;
  }
  if (ctl === 'reset') { st.onData = (d) => { echo(d); setImmediate(() => { log(`reset ${id}`); s.resetCarrier(); }); }; return; }
  if (ctl === 'source') {
    const chunk = Buffer.alloc(65536, 0x5a);
    let left = port * 1048576;
    let scheduled = false;
    const more = () => {
      scheduled = false;
      while (left > 0 && st.out.length < 4) { const n = Math.min(left, chunk.length); left -= n; st.out.push(chunk.subarray(0, n)); }
      if (left === 0) st.finQueued = true;
      st.pump();
    };
    // pump() resumes the source when its data went out; the next batch comes on a later turn.
    st.socket = { pause() {}, resume() { if (!scheduled && (left > 0)) { scheduled = true; setImmediate(more); } }, destroy() { left = 0; } };
    more();
    return;
  }
  if (ctl === 'sink') {
    const h = crypto.createHash('sha256');
    let n = 0;
    st.onData = (d) => { h.update(d); n += d.length; };
    st.onEnd = () => { st.send(Buffer.from(`${n} ${h.digest('hex')}\n`)); st.fin(); };
    return;
  }
  log(`unknown-control ${id} ${ctl}`);
  st.fin();
}

function udpStream(s, id, st, host, port, ctl) {
  const reply = (payload) => s.write(T.Datagram, Buffer.concat([u64(st.sid), payload]));
  if (ctl !== null) {
    st.onDatagram = (d) => {
      log(`datagram-in ${id} stream=${st.sid} len=${d.length}`);
      const c = Buffer.from(d);
      if (ctl === 'echo') reply(c);
      else if (ctl === 'fin') s.write(T.StreamFin, u64(st.sid));
      else if (ctl === 'other') { s.write(T.Datagram, Buffer.concat([u64(st.sid + 1000), Buffer.from('not yours')])); reply(c); }
      else if (ctl === 'slow') setTimeout(() => reply(c), port);
      else if (ctl === 'close') { reply(c); setImmediate(() => { log(`reset ${id}`); s.resetCarrier(); }); }
      else if (ctl === 'silent') { /* never answers */ }
      else if (ctl === 'short') s.write(T.Datagram, Buffer.from([1, 2, 3]));
      else if (ctl === 'unopened') s.write(T.StreamData, Buffer.concat([u64(st.sid + 1000), Buffer.from('no such stream')]));
    };
    return;
  }
  st.onDatagram = (d) => {
    log(`datagram-in ${id} stream=${st.sid} len=${d.length}`);
    if (!st.udp) {
      st.udp = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
      st.udp.on('message', (m) => { log(`datagram-out ${id} stream=${st.sid} len=${m.length}`); reply(m); });
      st.udp.on('error', (e) => log(`udp-error ${id} ${e.message}`));
    }
    st.udp.send(Buffer.from(d), port, host);
  };
}

// ---- listener ----
const settings = { initialWindowSize: 4194304, maxFrameSize: 16384 };
const server = opts.cert
  ? http2.createSecureServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key), ALPNProtocols: ['h2'], settings, maxSessionMemory: 64 })
  : http2.createServer({ settings, maxSessionMemory: 64 });
server.on('session', (session) => {
  session.setLocalWindowSize(8388608);
  session.on('error', () => {});
});
server.on('stream', onRequest);
server.listen(opts.port, opts.host, () => log(`PORT ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
