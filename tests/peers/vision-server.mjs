// XTLS Vision server side for the REALITY stand-in (`--vision`).
//
// After the REALITY handshake: reads the VLESS request (with the flow addon)
// from the application data, answers 00 00, dials the requested address (or
// --target), unframes the client's Vision frames and frames the target's
// bytes the same way. A frame with command 2 switches that direction to raw
// TCP at the end of the TLS record that carried it (`--vision-switch raw`);
// `none` keeps the outer TLS. One stdout line per switch.
import crypto from 'node:crypto';
import net from 'node:net';
import { ALERT, CT, TlsError, hex, sealAll } from './reality-tls.mjs';

export const VISION_MODES = ['normal', 'end-only', 'no-echo', 'command-7'];
export const VISION_SWITCHES = ['raw', 'none'];
const MAX_CONTENT = 16363;
const CMD = { continue: 0, end: 1, direct: 2 };

// ---- TLS record tests on the bytes inside the frames ----------------------

const recordSize = (b) => ((b[3] << 8) | b[4]) + 5;
export const isClientHello = (b) => b.length >= 6 && b[0] === 0x16 && b[1] === 0x03 && b[5] === 0x01;
export const isServerHello = (b) => b.length >= 6 && b[0] === 0x16 && b[1] === 0x03 && b[2] === 0x03 && b[5] === 0x02;
const SUPPORTED_VERSIONS_13 = Buffer.from([0x00, 0x2b, 0x00, 0x02, 0x03, 0x04]);

// A whole ServerHello record choosing TLS 1.3 and one of its suites.
export function isTls13ServerHello(b) {
  if (!isServerHello(b) || recordSize(b) > b.length || b.length < 44) return false;
  if (b.indexOf(SUPPORTED_VERSIONS_13) < 0) return false;
  const sid = b[43];
  if (b.length < 46 + sid) return false;
  const suite = b.readUInt16BE(44 + sid);
  return suite >= 0x1301 && suite <= 0x1304;
}

// Length of the leading run of whole application-data records (0 when the
// bytes do not start with one).
export function appDataPrefix(b) {
  let at = 0;
  while (b.length - at >= 5 && b[at] === 0x17 && b[at + 1] === 0x03 && b[at + 2] === 0x03) {
    const end = at + recordSize(b.subarray(at));
    if (end > b.length) break;
    at = end;
  }
  return at;
}

// ---- frames ---------------------------------------------------------------

// One frame: [uuid] command, content length, padding length, content, padding.
export function buildFrame(content, command, longPadding, uuid = null) {
  let padding;
  if (content.length === 0 && command === CMD.end) padding = 0;
  else if (longPadding && content.length < 900) padding = (crypto.randomBytes(2).readUInt16BE(0) % 500) + 900 - content.length;
  else padding = crypto.randomBytes(1)[0];
  const head = Buffer.alloc(5);
  head[0] = command;
  head.writeUInt16BE(content.length, 1);
  head.writeUInt16BE(padding, 3);
  return Buffer.concat([uuid ?? Buffer.alloc(0), head, content, crypto.randomBytes(padding)]);
}

// Incremental reader of the frames one side sends; the first frame must carry
// `uuid`. push() gives { data, command } with the content bytes and the
// command of a frame that ended (null if none); after an ending command all
// further bytes come back as data.
export class FrameReader {
  constructor(uuid) {
    this.uuid = uuid;
    this.buf = Buffer.alloc(0);
    this.state = 'uuid';
    this.left = 0;
    this.padding = 0;
    this.command = 0;
    this.frames = 0;
  }

  push(bytes) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, bytes]) : bytes;
    const out = [];
    let ended = null;
    for (;;) {
      if (this.state === 'raw') {
        if (this.buf.length) out.push(this.buf);
        this.buf = Buffer.alloc(0);
        break;
      }
      if (this.state === 'uuid') {
        if (this.buf.length < 16) break;
        if (!this.buf.subarray(0, 16).equals(this.uuid)) throw new TlsError('first Vision frame does not carry the user id', null);
        this.buf = this.buf.subarray(16);
        this.state = 'header';
      } else if (this.state === 'header') {
        if (this.buf.length < 5) break;
        this.command = this.buf[0];
        this.left = this.buf.readUInt16BE(1);
        this.padding = this.buf.readUInt16BE(3);
        this.buf = this.buf.subarray(5);
        this.state = 'content';
      } else if (this.state === 'content') {
        const n = Math.min(this.left, this.buf.length);
        if (n) out.push(this.buf.subarray(0, n));
        this.buf = this.buf.subarray(n);
        this.left -= n;
        if (this.left) break;
        this.state = 'padding';
      } else {
        const n = Math.min(this.padding, this.buf.length);
        this.buf = this.buf.subarray(n);
        this.padding -= n;
        if (this.padding) break;
        this.frames += 1;
        if (this.command === CMD.continue) {
          this.state = 'header';
        } else {
          this.state = 'raw';
          ended = this.command;
        }
      }
    }
    return { data: out.length === 1 ? out[0] : Buffer.concat(out), command: ended };
  }
}

// ---- the VLESS request -----------------------------------------------------

// { consumed, uuid, flow, command, host, port } or null while incomplete.
export function parseVlessRequest(b) {
  if (b.length < 18) return null;
  if (b[0] !== 0) throw new TlsError(`VLESS version ${b[0]}`, null);
  const uuid = b.subarray(1, 17);
  const m = b[17];
  let at = 18 + m;
  if (b.length < at + 4) return null;
  let flow = null;
  const addons = b.subarray(18, at);
  if (m) {
    if (addons[0] !== 0x0a) throw new TlsError('VLESS addons without field 1', null);
    let len = 0;
    let shift = 0;
    let i = 1;
    for (; i < addons.length; i++) {
      len |= (addons[i] & 0x7f) << shift;
      shift += 7;
      if (!(addons[i] & 0x80)) break;
    }
    flow = addons.subarray(i + 1, i + 1 + len).toString('latin1');
  }
  const command = b[at];
  const port = b.readUInt16BE(at + 1);
  const type = b[at + 3];
  at += 4;
  let host;
  if (type === 1) {
    if (b.length < at + 4) return null;
    host = Array.from(b.subarray(at, at + 4)).join('.');
    at += 4;
  } else if (type === 2) {
    if (b.length < at + 1 || b.length < at + 1 + b[at]) return null;
    host = b.subarray(at + 1, at + 1 + b[at]).toString('latin1');
    at += 1 + b[at];
  } else if (type === 3) {
    if (b.length < at + 16) return null;
    host = b.subarray(at, at + 16).toString('hex').match(/.{4}/g).join(':');
    at += 16;
  } else {
    throw new TlsError(`VLESS address type ${type}`, null);
  }
  return { consumed: at, uuid, flow, command, host, port };
}

// ---- the relay --------------------------------------------------------------

// Runs Vision over an established REALITY connection `conn` (its input,
// ciphers, send and log). Resolves when both directions ended.
export async function visionRelay(conn, opts) {
  const log = (t) => conn.log(`vision ${t}`);
  const { uuid, mode, switchMode } = opts;
  let rawRead = false;
  let rawWrite = false;
  let records = 0;

  // Plaintext of the next record, or raw bytes once reads switched; null at
  // the end of the stream.
  const nextChunk = async () => {
    if (rawRead) return conn.input.readSome();
    for (;;) {
      const rec = await conn.input.readRecord();
      if (rec === null) return null;
      if (rec.type !== CT.appData) throw new TlsError(`plaintext record of type ${rec.type}`, ALERT.unexpectedMessage);
      const { type, content } = conn.readCipher.open(rec.header, rec.body);
      records += 1;
      if (type === CT.appData) return content;
      if (type === CT.alert) {
        if (content[1] === ALERT.closeNotify) return null;
        throw conn.clientAlert(content);
      }
      throw new TlsError(`record of type ${type} after the handshake`, ALERT.unexpectedMessage);
    }
  };

  // The request.
  let pending = Buffer.alloc(0);
  let request = null;
  while (!request) {
    const chunk = await nextChunk();
    if (chunk === null) throw new TlsError('closed before the VLESS request', null);
    pending = Buffer.concat([pending, chunk]);
    request = parseVlessRequest(pending);
  }
  pending = pending.subarray(request.consumed);
  log(`request flow=${request.flow ?? '-'} command=${request.command} target=${request.host}:${request.port}`);
  if (!request.uuid.equals(uuid)) {
    log('unknown user');
    conn.drop();
    return;
  }
  const dest = opts.target ?? { host: request.host, port: request.port };
  const target = net.connect({ host: dest.host, port: dest.port, allowHalfOpen: true });
  target.setNoDelay(true);

  // Server side: frame the target's bytes.
  const sendTls = (bytes) => !conn.sock.destroyed && conn.sock.write(sealAll(conn.writeCipher, CT.appData, bytes));
  const sendRaw = (bytes) => !conn.sock.destroyed && conn.sock.write(bytes);
  sendTls(Buffer.from([0, 0]));
  const w = { padding: mode !== 'no-echo', uuidPending: true, countdown: 8, isTls: false, tls13: false, serverHelloSeen: false, buf: Buffer.alloc(0) };
  let clientHelloSeen = false;
  const frame = (content, command, long) => {
    const f = buildFrame(content, command, long, w.uuidPending ? uuid : null);
    w.uuidPending = false;
    return f;
  };
  const writeOut = (data) => {
    if (!w.padding) return rawWrite ? sendRaw(data) : sendTls(data);
    if (!w.serverHelloSeen && w.buf.length + data.length && isServerHello(Buffer.concat([w.buf, data]))) {
      w.isTls = true;
      w.serverHelloSeen = true;
    }
    w.buf = Buffer.concat([w.buf, data]);
    let ok = true;
    while (w.padding && w.buf.length) {
      if (w.serverHelloSeen && !w.tls13 && isServerHello(w.buf)) {
        const size = recordSize(w.buf);
        if (size > w.buf.length) break;  // the rest of the ServerHello first
        w.tls13 = isTls13ServerHello(w.buf.subarray(0, size));
        w.countdown = 0;
        ok = sendTls(frame(w.buf.subarray(0, size), CMD.continue, true));
        w.buf = w.buf.subarray(size);
        continue;
      }
      const app = appDataPrefix(w.buf);
      let command = CMD.continue;
      let take;
      if (w.isTls && app > 0) {
        command = w.tls13 && clientHelloSeen && mode !== 'end-only' ? CMD.direct : CMD.end;
        take = 0;
        while (take < app && take + recordSize(w.buf.subarray(take)) <= MAX_CONTENT) take += recordSize(w.buf.subarray(take));
      } else {
        // Inner TLS: handshake records go in frames of their own, so that
        // the first application-data record starts a frame.
        let at = 0;
        while (w.isTls && w.buf.length - at >= 5 && w.buf[at] !== 0x17
          && at + recordSize(w.buf.subarray(at)) <= w.buf.length) at += recordSize(w.buf.subarray(at));
        take = Math.min(at || w.buf.length, MAX_CONTENT);
        w.countdown = Math.max(0, w.countdown - 1);
        if (w.countdown < 2 && !w.serverHelloSeen) command = CMD.end;
      }
      if (command !== CMD.continue && mode === 'command-7') command = 7;
      ok = sendTls(frame(w.buf.subarray(0, take), command, w.isTls && command === CMD.continue));
      w.buf = w.buf.subarray(take);
      if (command !== CMD.continue) {
        w.padding = false;
        log(`sent command ${command} after ${take} content bytes`);
        if (command === CMD.direct && switchMode === 'raw') {
          rawWrite = true;
          log('write switch raw');
        }
        if (w.buf.length) ok = rawWrite ? sendRaw(w.buf) : sendTls(w.buf);
        w.buf = Buffer.alloc(0);
      }
    }
    return ok;
  };
  const endOut = () => {
    if (conn.sock.destroyed || conn.sock.writableEnded) return;
    if (rawWrite) conn.sock.end();
    else conn.sock.end(conn.writeCipher.seal(CT.alert, Buffer.from([1, ALERT.closeNotify])));
  };

  const targetDone = new Promise((resolve) => {
    target.on('data', (d) => {
      if (!writeOut(d)) {
        target.pause();
        conn.sock.once('drain', () => target.resume());
      }
    });
    target.on('end', () => { endOut(); resolve(); });
    target.on('error', (e) => { log(`target error: ${e.message}`); conn.sock.destroy(); resolve(); });
    conn.sock.on('close', () => { target.destroy(); resolve(); });
  });

  // Client side: unframe into the target.
  const reader = new FrameReader(uuid);
  const deliver = async (data) => {
    if (!data.length) return;
    if (!clientHelloSeen && isClientHello(data)) clientHelloSeen = true;
    if (!target.write(data)) await new Promise((r) => { target.once('drain', r); target.once('close', r); });
  };
  let chunk = pending.length ? pending : await nextChunk();
  while (chunk !== null) {
    if (reader.state === 'raw') {
      await deliver(chunk);
    } else {
      const { data, command } = reader.push(chunk);
      await deliver(data);
      if (command !== null) {
        log(`got command ${command} at record ${records} after ${reader.frames} frames`);
        if (command === CMD.direct && switchMode === 'raw') {
          rawRead = true;
          log('read switch raw');
        }
      }
    }
    chunk = await nextChunk();
  }
  log('client end');
  target.end();
  await targetDone;
}
