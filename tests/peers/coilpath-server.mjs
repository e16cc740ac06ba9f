#!/usr/bin/env node
// CoilPath stand-in server: HTTP/2 over TLS (ALPN h2). Each request body is a
// concatenation of 22-byte-header frames carrying JSON messages; a session opens
// with a client hello whose profile digest must match the profile given here,
// then one flow: a TCP stream relayed to an origin, or UDP datagrams relayed to
// a UDP peer. See README.md for options and the lines printed.
import http2 from 'node:http2';
import net from 'node:net';
import dgram from 'node:dgram';
import fs from 'node:fs';
import crypto from 'node:crypto';

function parseArgs(argv) {
  const o = { port: 0, host: '127.0.0.1', hello: 'normal', tcpEnd: 'close', udpReply: 'normal', split: false, otherFlow: false, idleClose: 0, goawayAfter: 0 };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i];
    if (k === '--split') { o.split = true; continue; }
    if (k === '--other-flow') { o.otherFlow = true; continue; }
    const v = argv[++i];
    if (v === undefined) throw new Error(`missing value for ${k}`);
    if (k === '--port') o.port = Number(v);
    else if (k === '--host') o.host = v;
    else if (k === '--profile') o.profile = v;
    else if (k === '--cert') o.cert = v;
    else if (k === '--key') o.key = v;
    else if (k === '--hello') o.hello = v;
    else if (k === '--tcp-end') o.tcpEnd = v;
    else if (k === '--udp-reply') o.udpReply = v;
    else if (k === '--idle-close') o.idleClose = Number(v);
    else if (k === '--goaway-after-streams') o.goawayAfter = Number(v);
    else if (k === '--silent') o.silent = Number(v);
    else if (k === '--status') {
      const [code, count] = v.split(':');
      o.status = { code: Number(code), left: count === undefined ? Infinity : Number(count) };
    } else throw new Error(`unknown option ${k}`);
  }
  if (!o.profile || !o.cert || !o.key) throw new Error('--profile, --cert and --key are required');
  if (!['normal', 'bad', 'zero-epoch', 'zero-session'].includes(o.hello)) throw new Error(`bad --hello ${o.hello}`);
  if (!/^(close|body|stray|huge|close:\d+|goaway:\w+)$/.test(o.tcpEnd)) throw new Error(`bad --tcp-end ${o.tcpEnd}`);
  if (!['normal', 'two', 'empty', 'datagram-first', 'goaway-ok', 'goaway-quota'].includes(o.udpReply)) throw new Error(`bad --udp-reply ${o.udpReply}`);
  return o;
}

const log = (line) => process.stdout.write(`${line}\n`);

// ---- strict JSON reader: integers as BigInt, fractions marked, duplicate keys and depth > 128 refused ----

class JsonError extends Error {}
class Frac { constructor(text) { this.text = text; } }

function parseJson(text) {
  let p = 0;
  const ws = () => { while (p < text.length && ' \t\n\r'.includes(text[p])) p++; };
  const fail = (m) => { throw new JsonError(`${m} at ${p}`); };
  const value = (depth) => {
    if (depth > 128) fail('too deep');
    ws();
    const c = text[p];
    if (c === '{') {
      p++;
      const obj = new Map();
      ws();
      if (text[p] === '}') { p++; return obj; }
      for (;;) {
        ws();
        if (text[p] !== '"') fail('expected key');
        const k = string();
        if (obj.has(k)) fail(`duplicate key ${k}`);
        ws();
        if (text[p++] !== ':') fail('expected colon');
        obj.set(k, value(depth + 1));
        ws();
        if (text[p] === ',') { p++; continue; }
        if (text[p] === '}') { p++; return obj; }
        fail('expected , or }');
      }
    }
    if (c === '[') {
      p++;
      const arr = [];
      ws();
      if (text[p] === ']') { p++; return arr; }
      for (;;) {
        arr.push(value(depth + 1));
        ws();
        if (text[p] === ',') { p++; continue; }
        if (text[p] === ']') { p++; return arr; }
        fail('expected , or ]');
      }
    }
    if (c === '"') return string();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, p)) { p += word.length; return v; }
    }
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(p, p + 400));
    if (!m) fail('unexpected character');
    p += m[0].length;
    return m[2] || m[3] ? new Frac(m[0]) : BigInt(m[0]);
  };
  const string = () => {
    p++;
    let out = '';
    for (;;) {
      if (p >= text.length) fail('unterminated string');
      const c = text[p++];
      if (c === '"') return out;
      if (c.charCodeAt(0) < 0x20) fail('control character in string');
      if (c !== '\\') { out += c; continue; }
      const e = text[p++];
      const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }[e];
      if (simple !== undefined) { out += simple; continue; }
      if (e !== 'u' || !/^[0-9a-fA-F]{4}$/.test(text.slice(p, p + 4))) fail('bad escape');
      out += String.fromCharCode(parseInt(text.slice(p, p + 4), 16));
      p += 4;
    }
  };
  const v = value(1);
  ws();
  if (p !== text.length) fail('trailing characters');
  return v;
}

function decodeUtf8(bytes) {
  try { return new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch { throw new JsonError('invalid UTF-8'); }
}

// ---- compact writer with the escaping the protocol fixes ----

function jstr(s) {
  let out = '"';
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (c === 8) out += '\\b';
    else if (c === 9) out += '\\t';
    else if (c === 10) out += '\\n';
    else if (c === 12) out += '\\f';
    else if (c === 13) out += '\\r';
    else if (c < 0x20) out += `\\u00${c.toString(16).padStart(2, '0')}`;
    else out += ch;
  }
  return `${out}"`;
}
const jbytes = (b) => `[${[...b].join(',')}]`;
const jstrs = (a) => `[${a.map(jstr).join(',')}]`;

// ---- typed reading helpers ----

const U16 = 0xffffn;
const U32 = 0xffffffffn;
const U64 = 0xffffffffffffffffn;

function expectInt(v, max, what) {
  if (typeof v !== 'bigint' || v < 0n || v > max) throw new JsonError(`${what}: not an integer in range`);
  return v;
}
function expectStr(v, what) { if (typeof v !== 'string') throw new JsonError(`${what}: not a string`); return v; }
function expectBool(v, what) { if (typeof v !== 'boolean') throw new JsonError(`${what}: not a bool`); return v; }
function expectStrs(v, what) { if (!Array.isArray(v)) throw new JsonError(`${what}: not an array`); return v.map((x) => expectStr(x, what)); }
function expectBytes(v, what, len) {
  if (!Array.isArray(v)) throw new JsonError(`${what}: not a byte array`);
  if (len !== undefined && v.length !== len) throw new JsonError(`${what}: expected an array of length ${len}`);
  return Buffer.from(v.map((x) => Number(expectInt(x, 255n, what))));
}
function expectEnum(v, names, what) {
  if (v instanceof Map && v.size === 1) {
    const [[k, inner]] = [...v];
    if (inner !== null) throw new JsonError(`${what}: enum object value must be null`);
    v = k;
  }
  if (typeof v !== 'string' || !names.includes(v)) throw new JsonError(`${what}: unknown variant`);
  return v;
}

// An object (or an array in field order) with exactly the listed fields; `optional` may be absent.
// With skipUnknown, unknown keys are ignored instead of refused.
function record(v, fields, what, { optional = [], skipUnknown = false } = {}) {
  let m = v;
  if (Array.isArray(v)) {
    if (v.length > fields.length) throw new JsonError(`${what}: too many elements`);
    m = new Map(v.map((x, i) => [fields[i], x]));
  }
  if (!(m instanceof Map)) throw new JsonError(`${what}: not an object`);
  for (const k of m.keys()) if (!fields.includes(k) && !skipUnknown) throw new JsonError(`${what}: unknown key ${k}`);
  for (const f of fields) if (!m.has(f) && !optional.includes(f)) throw new JsonError(`${what}: missing ${f}`);
  return m;
}

// ---- profile: reading, canonical JSON, digest ----

const CARRIER_TYPES = ['h2', 'h3', 'wss', 'http11_connect'];
const PADDING_MODES = ['random', 'mtu_align', 'fixed_overhead'];
const FINGERPRINTS = ['chrome', 'firefox', 'safari', 'random', 'none'];

function readProfile(bytes) {
  const top = record(parseJson(decodeUtf8(bytes)), ['version', 'carrier'], 'profile');
  const version = expectInt(top.get('version'), U32, 'version');
  const cf = ['carrier_type', 'path', 'content_type', 'alpn', 'sni', 'spki_pins', 'padding', 'zero_rtt', 'tls_fingerprint'];
  const c = record(top.get('carrier'), cf, 'carrier', { optional: ['zero_rtt', 'tls_fingerprint'] });
  const carrier = {
    carrier_type: expectEnum(c.get('carrier_type'), CARRIER_TYPES, 'carrier_type'),
    path: expectStr(c.get('path'), 'path'),
    content_type: expectStr(c.get('content_type'), 'content_type'),
    alpn: expectStrs(c.get('alpn'), 'alpn'),
    sni: readSni(c.get('sni')),
    spki_pins: expectStrs(c.get('spki_pins'), 'spki_pins'),
    padding: readPadding(c.get('padding')),
    zero_rtt: c.has('zero_rtt') ? expectBool(c.get('zero_rtt'), 'zero_rtt') : false,
    tls_fingerprint: c.has('tls_fingerprint') ? expectEnum(c.get('tls_fingerprint'), FINGERPRINTS, 'tls_fingerprint') : 'none',
  };
  return { version, carrier };
}

function readSni(v) {
  if (!(v instanceof Map)) throw new JsonError('sni: not an object');
  const mode = v.get('mode');
  if (mode === 'fixed') {
    const m = record(v, ['mode', 'server_name'], 'sni');
    return { mode, server_name: expectStr(m.get('server_name'), 'server_name') };
  }
  if (mode === 'direct_pool') {
    const m = record(v, ['mode', 'pool'], 'sni');
    const pool = m.get('pool');
    if (!Array.isArray(pool)) throw new JsonError('pool: not an array');
    return {
      mode,
      pool: pool.map((e) => {
        const r = record(e, ['server_name', 'connect_host', 'spki_pins'], 'pool entry');
        return { server_name: expectStr(r.get('server_name'), 'server_name'), connect_host: expectStr(r.get('connect_host'), 'connect_host'), spki_pins: expectStrs(r.get('spki_pins'), 'spki_pins') };
      }),
    };
  }
  if (mode === 'transparent_forward') {
    const m = record(v, ['mode', 'upstream', 'timeout_ms', 'cache_static'], 'sni', { optional: ['timeout_ms', 'cache_static'] });
    return {
      mode,
      upstream: expectStrs(m.get('upstream'), 'upstream'),
      timeout_ms: m.has('timeout_ms') ? expectInt(m.get('timeout_ms'), U64, 'timeout_ms') : 5000n,
      cache_static: m.has('cache_static') ? expectBool(m.get('cache_static'), 'cache_static') : false,
    };
  }
  throw new JsonError('sni: missing or unknown mode');
}

function readPadding(v) {
  const f = ['enabled', 'min_len', 'max_len', 'target_mtu', 'mode', 'skip_bulk_transfer'];
  const m = record(v, f, 'padding', { optional: f, skipUnknown: true });
  const get = (k, dflt, read) => (m.has(k) ? read(m.get(k), k) : dflt);
  return {
    enabled: get('enabled', false, expectBool),
    min_len: get('min_len', 0n, (x, k) => expectInt(x, U16, k)),
    max_len: get('max_len', 0n, (x, k) => expectInt(x, U16, k)),
    target_mtu: get('target_mtu', 1400n, (x, k) => expectInt(x, U16, k)),
    mode: get('mode', 'random', (x, k) => expectEnum(x, PADDING_MODES, k)),
    skip_bulk_transfer: get('skip_bulk_transfer', false, expectBool),
  };
}

function canonicalProfile(doc) {
  const c = doc.carrier;
  let sni = `{"mode":${jstr(c.sni.mode)}`;
  if (c.sni.mode === 'fixed') sni += `,"server_name":${jstr(c.sni.server_name)}`;
  else if (c.sni.mode === 'direct_pool') {
    sni += `,"pool":[${c.sni.pool.map((e) => `{"server_name":${jstr(e.server_name)},"connect_host":${jstr(e.connect_host)},"spki_pins":${jstrs(e.spki_pins)}}`).join(',')}]`;
  } else sni += `,"upstream":${jstrs(c.sni.upstream)},"timeout_ms":${c.sni.timeout_ms},"cache_static":${c.sni.cache_static}`;
  sni += '}';
  const p = c.padding;
  const padding = `{"enabled":${p.enabled},"min_len":${p.min_len},"max_len":${p.max_len},"target_mtu":${p.target_mtu},"mode":${jstr(p.mode)},"skip_bulk_transfer":${p.skip_bulk_transfer}}`;
  let carrier = `{"carrier_type":${jstr(c.carrier_type)},"path":${jstr(c.path)},"content_type":${jstr(c.content_type)},"alpn":${jstrs(c.alpn)},"sni":${sni},"spki_pins":${jstrs(c.spki_pins)},"padding":${padding}`;
  if (c.zero_rtt) carrier += ',"zero_rtt":true';
  if (c.tls_fingerprint !== 'none') carrier += `,"tls_fingerprint":${jstr(c.tls_fingerprint)}`;
  carrier += '}';
  return `{"version":${doc.version},"carrier":${carrier}}`;
}

// ---- frames ----

const HEADER = 22;
const MAX_PAYLOAD = 1048576;
const T = { ClientHello: 0x01, ServerHello: 0x02, OpenStream: 0x10, StreamData: 0x11, Datagram: 0x12, CloseStream: 0x15, GoAway: 0x20 };
const KNOWN_TYPES = new Set([0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20, 0x7f]);
const STREAM_KINDS = ['TcpStream', 'UdpDatagram', 'Dns', 'Control'];
const CODES = {
  Ok: 0x0000, MalformedFrame: 0x1001, FrameTooLarge: 0x1002, UnsupportedFrame: 0x1003, VersionMismatch: 0x1004,
  AuthFailed: 0x2001, ReplayRejected: 0x2002, ProfileMismatch: 0x2003, QuotaExceeded: 0x3001,
  FlowControlViolation: 0x3002, SessionClosed: 0x4001, Internal: 0x5001,
};

function frame(type, streamId, seq, payload) {
  const body = Buffer.from(payload);
  const h = Buffer.alloc(HEADER);
  h[0] = type;
  h[1] = 0;
  h.writeBigUInt64BE(BigInt(streamId), 2);
  h.writeBigUInt64BE(BigInt(seq), 10);
  h.writeUInt32BE(body.length, 18);
  return Buffer.concat([h, body]);
}

const hex = (b) => Buffer.from(b).toString('hex');

function serverHelloPayload(mode) {
  const sid = crypto.randomBytes(16);
  const nonce = crypto.randomBytes(16);
  sid[0] |= 1;
  nonce[0] |= 1;
  const session = mode === 'zero-session' ? Buffer.alloc(16) : sid;
  const epoch = mode === 'zero-epoch' || mode === 'zero-session' ? 0 : 1;
  let s = `{"session_id":${jbytes(session)},"epoch":${epoch},"server_nonce":${jbytes(nonce)},"initial_connection_window":1048576,"initial_stream_window":262144`;
  if (mode === 'bad') s += ',"extra":1';
  return `${s}}`;
}

const goAwayPayload = (reason, code) => `{"reason":${jstr(reason)},"error_code":${jstr(code)},"drain_timeout_ms":1000}`;

// Splits a target meta: "prefix 00 host 00 port" (last two fields) or "host:port".
function parseTargetMeta(meta) {
  const zero = meta.lastIndexOf(0);
  if (zero >= 0) {
    const first = meta.lastIndexOf(0, zero - 1);
    if (first < 0) throw new Error('target meta with one 0x00 byte');
    return { prefix: meta.subarray(0, first), host: meta.subarray(first + 1, zero).toString(), port: Number(meta.subarray(zero + 1).toString()) };
  }
  const text = meta.toString();
  const at = text.lastIndexOf(':');
  if (at < 0) throw new Error('target meta without port');
  return { prefix: Buffer.alloc(0), host: text.slice(0, at).replace(/^\[|\]$/g, ''), port: Number(text.slice(at + 1)) };
}

// ---- server ----

const opts = parseArgs(process.argv.slice(2));
const profileBytes = fs.readFileSync(opts.profile);
const profile = readProfile(profileBytes);
const canonical = canonicalProfile(profile);
const digest = crypto.createHash('sha256').update(canonical, 'utf8').digest();

// Rebuilds a client message in the compact form; the received bytes must equal it.
const canonicalMessage = {
  [T.ClientHello](m) {
    const r = record(m, ['version', 'auth_id', 'client_nonce', 'timestamp_ms', 'device_id_hash', 'profile_digest', 'capabilities'], 'client hello');
    const v = record(r.get('version'), ['current', 'min'], 'version');
    const hello = {
      current: expectInt(v.get('current'), U16, 'current'), min: expectInt(v.get('min'), U16, 'min'),
      auth_id: expectStr(r.get('auth_id'), 'auth_id'),
      client_nonce: expectBytes(r.get('client_nonce'), 'client_nonce', 16),
      timestamp_ms: expectInt(r.get('timestamp_ms'), U64, 'timestamp_ms'),
      device_id_hash: expectBytes(r.get('device_id_hash'), 'device_id_hash', 32),
      profile_digest: expectBytes(r.get('profile_digest'), 'profile_digest', 32),
      capabilities: expectStrs(r.get('capabilities'), 'capabilities'),
    };
    const text = `{"version":{"current":${hello.current},"min":${hello.min}},"auth_id":${jstr(hello.auth_id)},"client_nonce":${jbytes(hello.client_nonce)},`
      + `"timestamp_ms":${hello.timestamp_ms},"device_id_hash":${jbytes(hello.device_id_hash)},"profile_digest":${jbytes(hello.profile_digest)},"capabilities":${jstrs(hello.capabilities)}}`;
    return { text, msg: hello };
  },
  [T.OpenStream](m) {
    const r = record(m, ['meta'], 'open stream');
    const meta = record(r.get('meta'), ['flow_id', 'kind', 'encrypted_target_meta'], 'meta');
    const msg = { flow_id: expectInt(meta.get('flow_id'), U64, 'flow_id'), kind: expectEnum(meta.get('kind'), STREAM_KINDS, 'kind'), target: expectBytes(meta.get('encrypted_target_meta'), 'encrypted_target_meta') };
    return { text: `{"meta":{"flow_id":${msg.flow_id},"kind":${jstr(msg.kind)},"encrypted_target_meta":${jbytes(msg.target)}}}`, msg };
  },
  [T.StreamData](m) {
    const r = record(m, ['flow_id', 'seq', 'payload'], 'stream data');
    const msg = { flow_id: expectInt(r.get('flow_id'), U64, 'flow_id'), seq: expectInt(r.get('seq'), U64, 'seq'), payload: expectBytes(r.get('payload'), 'payload') };
    return { text: `{"flow_id":${msg.flow_id},"seq":${msg.seq},"payload":${jbytes(msg.payload)}}`, msg };
  },
  [T.Datagram](m) {
    const r = record(m, ['flow_id', 'packet_id', 'payload'], 'datagram');
    const msg = { flow_id: expectInt(r.get('flow_id'), U64, 'flow_id'), packet_id: expectInt(r.get('packet_id'), U64, 'packet_id'), payload: expectBytes(r.get('payload'), 'payload') };
    if (msg.payload.length > 1200) throw new JsonError('datagram payload above 1200 bytes');
    return { text: `{"flow_id":${msg.flow_id},"packet_id":${msg.packet_id},"payload":${jbytes(msg.payload)}}`, msg };
  },
  [T.CloseStream](m) {
    const r = record(m, ['flow_id', 'code'], 'close stream');
    const msg = { flow_id: expectInt(r.get('flow_id'), U64, 'flow_id'), code: expectInt(r.get('code'), U16, 'code') };
    return { text: `{"flow_id":${msg.flow_id},"code":${msg.code}}`, msg };
  },
};

let connCount = 0;

function handleSession(session) {
  const conn = ++connCount;
  session.on('error', () => {});
  log(`conn ${conn} tls alpn=${session.alpnProtocol || '-'} sni=${session.socket?.servername || '-'}`);
  let active = 0;
  let opened = 0;
  let idleTimer = null;
  // The idle time counts from the end of the last stream (a session that never carried one stays).
  const armIdle = () => {
    if (!opts.idleClose || active > 0 || session.closed || session.destroyed) return;
    idleTimer = setTimeout(() => { log(`conn ${conn} idle close`); session.close(); }, opts.idleClose);
  };
  session.on('stream', (stream, headers) => {
    active++;
    opened++;
    clearTimeout(idleTimer);
    stream.on('close', () => { active--; armIdle(); });
    handleStream(conn, stream, headers);
    if (opened === opts.goawayAfter && !session.closed && !session.destroyed) {
      // Graceful GOAWAY naming the last stream: the open streams run to their end, new ones are refused.
      log(`conn ${conn} goaway last-stream=${stream.id}`);
      session.close();
    }
  });
  session.on('close', () => { clearTimeout(idleTimer); log(`conn ${conn} closed`); });
}

function handleStream(conn, stream, headers) {
  const id = `conn ${conn} stream ${stream.id}`;
  stream.on('error', () => {});
  const method = headers[':method'];
  const reqPath = headers[':path'];
  const ct = headers['content-type'];
  log(`${id} request method=${method} path=${reqPath} authority=${headers[':authority']} content-type=${ct ?? '-'}`);
  // A reset or a closed session can destroy the stream before a handler answers it.
  const gone = () => stream.destroyed || stream.closed || stream.session?.destroyed !== false;
  const refuse = (why, status) => {
    log(`${id} refused ${why} ${status}`);
    if (gone()) return;
    stream.respond({ ':status': status, 'content-type': 'text/plain' });
    stream.end(`${why}\n`);
    stream.resume();
  };
  if (opts.status && opts.status.left > 0) {
    opts.status.left--;
    return refuse('status', opts.status.code);
  }
  if (opts.silent > 0) {
    opts.silent--;
    log(`${id} silent`);
    stream.resume();
    return;
  }
  if (method !== 'POST') return refuse('method', 405);
  if (reqPath !== profile.carrier.path) return refuse('path', 404);
  if (ct !== profile.carrier.content_type) return refuse('content-type', 415);

  // Outgoing frames, written one after another; with --split every frame is cut at odd offsets.
  let writing = Promise.resolve();
  let outSeq = 1;
  const cuts = [1, 3, 7, 21, 5, 23, 9];
  // datagram-first holds the server hello back until a datagram has gone out.
  let heldHello = null;
  const send = (type, streamId, payload) => {
    if (type === T.ServerHello && opts.udpReply === 'datagram-first') { heldHello = payload; return writing; }
    const bytes = frame(type, streamId, outSeq++, payload);
    writing = writing.then(() => writeBytes(bytes));
    if (heldHello !== null) { const h = heldHello; heldHello = null; const hb = frame(T.ServerHello, 0, outSeq++, h); writing = writing.then(() => writeBytes(hb)); }
    return writing;
  };
  const writeBytes = async (bytes) => {
    if (stream.destroyed || stream.writableEnded) return;
    if (!opts.split) {
      if (!stream.write(bytes)) await new Promise((r) => stream.once('drain', r));
      return;
    }
    for (let off = 0, i = 0; off < bytes.length; i++) {
      const piece = bytes.subarray(off, off + cuts[i % cuts.length]);
      off += piece.length;
      await new Promise((r) => stream.write(piece, r));
      await new Promise((r) => setImmediate(r));
    }
  };
  const finish = () => {
    if (heldHello !== null) { const h = heldHello; heldHello = null; writing = writing.then(() => writeBytes(frame(T.ServerHello, 0, outSeq++, h))); }
    writing = writing.then(() => { if (!gone() && !stream.writableEnded) { respond(); stream.end(); } });
  };
  let responded = false;
  const respond = () => {
    if (responded || gone()) return;
    responded = true;
    stream.respond({ ':status': 200, 'content-type': profile.carrier.content_type });
  };
  const goAway = (reason, code) => { respond(); send(T.GoAway, 0, goAwayPayload(reason, code)); finish(); };
  const bad = (why) => {
    log(`${id} bad frame: ${why}`);
    state = 'failed';
    origin?.destroy();
    udp?.close();
    goAway('ProtocolError', 'MalformedFrame');
  };

  let state = 'hello';
  let buf = Buffer.alloc(0);
  let flow = null;
  let origin = null;
  let udp = null;
  let udpSent = 0;
  const udpReplies = [];
  let udpWake = null;

  const onFrame = (type, flags, streamId, seq, payload) => {
    if (flags !== 0) return bad(`flags ${flags}`);
    const build = canonicalMessage[type];
    if (!build) return bad(`frame type 0x${type.toString(16)} not sent by clients`);
    let parsed;
    try {
      parsed = build(parseJson(decodeUtf8(payload)));
    } catch (e) {
      return bad(`type 0x${type.toString(16)} payload: ${e.message}`);
    }
    if (parsed.text !== payload.toString('utf8')) return bad(`type 0x${type.toString(16)} payload is not the compact form: ${payload.toString('utf8').slice(0, 200)}`);
    const m = parsed.msg;
    if (state === 'hello') {
      if (type !== T.ClientHello) return bad('first frame is not a client hello');
      if (streamId !== 0n) return bad(`client hello on stream id ${streamId}`);
      log(`${id} hello seq=${seq} version=${m.current}/${m.min} auth_id=${m.auth_id} nonce=${hex(m.client_nonce)} timestamp_ms=${m.timestamp_ms} device=${hex(m.device_id_hash)} caps=${m.capabilities.join(',') || '-'} digest=${hex(m.profile_digest)}`);
      if (m.current !== 1n || m.min !== 1n) { state = 'failed'; log(`${id} hello version refused`); return goAway('VersionDeprecated', 'VersionMismatch'); }
      if (!m.profile_digest.equals(digest)) { state = 'failed'; log(`${id} hello digest mismatch`); return goAway('ProtocolError', 'ProfileMismatch'); }
      respond();
      send(T.ServerHello, 0, serverHelloPayload(opts.hello));
      state = 'open';
      return undefined;
    }
    if (state === 'open') {
      if (type !== T.OpenStream) return bad('second frame is not an open-stream');
      if (streamId !== m.flow_id) return bad(`open-stream on stream id ${streamId} for flow ${m.flow_id}`);
      let target;
      try { target = parseTargetMeta(m.target); } catch (e) { return bad(e.message); }
      flow = m.flow_id;
      log(`${id} open seq=${seq} flow=${flow} kind=${m.kind} meta=${hex(m.target)} target=${target.host}:${target.port} prefix=${hex(target.prefix)}`);
      state = m.kind === 'TcpStream' ? 'tcp' : 'udp';
      if (state === 'tcp') startOrigin(target);
      else startUdp(target);
      return undefined;
    }
    if (streamId !== flow) return bad(`frame on stream id ${streamId} in flow ${flow}`);
    if (state === 'tcp' && type === T.StreamData) {
      log(`${id} data seq=${seq} flow=${m.flow_id} msg_seq=${m.seq} bytes=${m.payload.length}`);
      if (m.flow_id !== flow) return bad('stream data of another flow');
      if (!origin.write(m.payload)) { stream.pause(); origin.once('drain', () => stream.resume()); }
      return undefined;
    }
    if (state === 'tcp' && type === T.CloseStream) {
      log(`${id} close seq=${seq} flow=${m.flow_id} code=${m.code}`);
      state = 'closed';
      origin.end();
      return undefined;
    }
    if (state === 'udp' && type === T.Datagram) {
      log(`${id} datagram seq=${seq} flow=${m.flow_id} packet_id=${m.packet_id} bytes=${m.payload.length}`);
      udpSent++;
      udp.packetId = m.packet_id;
      udp.send(m.payload, udp.target.port, udp.target.host);
      return undefined;
    }
    if (state === 'udp' && type === T.CloseStream) {
      log(`${id} close seq=${seq} flow=${m.flow_id} code=${m.code}`);
      return undefined;
    }
    return bad(`frame type 0x${type.toString(16)} in state ${state}`);
  };

  const startOrigin = (target) => {
    origin = net.connect(target.port, target.host);
    origin.on('connect', () => log(`${id} origin connected`));
    origin.on('error', (e) => { log(`${id} origin error ${e.code}`); endTcp(); });
    let dataSeq = 1;
    origin.on('data', (d) => {
      for (let off = 0; off < d.length; off += 16384) {
        const piece = d.subarray(off, off + 16384);
        if (opts.otherFlow) send(T.StreamData, flow + 1n, `{"flow_id":${flow + 1n},"seq":1,"payload":[120,120]}`);
        send(T.StreamData, flow, `{"flow_id":${flow},"seq":${dataSeq++},"payload":${jbytes(piece)}}`);
      }
      if (stream.writableNeedDrain) { origin.pause(); stream.once('drain', () => origin.resume()); }
    });
    origin.on('end', () => { log(`${id} origin end`); endTcp(); });
  };
  let tcpEnded = false;
  const endTcp = () => {
    if (tcpEnded) return;
    tcpEnded = true;
    const mode = opts.tcpEnd;
    log(`${id} ending ${mode}`);
    if (mode === 'close' || mode.startsWith('close:')) {
      const code = mode === 'close' ? 0 : Number(mode.slice(6));
      send(T.CloseStream, flow, `{"flow_id":${flow},"code":${code}}`);
      finish();
    } else if (mode === 'body') finish();
    else if (mode === 'stray') { writing = writing.then(() => writeBytes(Buffer.from([0x11, 0, 0, 0, 0]))); finish(); } else if (mode.startsWith('goaway:')) {
      send(T.GoAway, 0, goAwayPayload('Maintenance', mode.slice(7)));
      finish();
    } else if (mode === 'huge') {
      const h = Buffer.alloc(HEADER + 100);
      h[0] = T.StreamData;
      h.writeBigUInt64BE(flow, 2);
      h.writeBigUInt64BE(99n, 10);
      h.writeUInt32BE(MAX_PAYLOAD + 1, 18);
      writing = writing.then(() => writeBytes(h));
    }
  };

  const startUdp = (target) => {
    udp = dgram.createSocket(net.isIPv6(target.host) ? 'udp6' : 'udp4');
    udp.target = target;
    udp.on('error', (e) => log(`${id} udp error ${e.code}`));
    udp.on('message', (msg, rinfo) => {
      log(`${id} udp reply from ${rinfo.address}:${rinfo.port} bytes=${msg.length}`);
      udpReplies.push(msg);
      udpWake?.();
    });
  };

  const replyUdp = async () => {
    const deadline = Date.now() + 2000;
    while (udpReplies.length < udpSent && Date.now() < deadline) {
      await new Promise((r) => { udpWake = r; setTimeout(r, 100); });
    }
    udp.close();
    const dg = (payload) => send(T.Datagram, flow, `{"flow_id":${flow},"packet_id":${udp.packetId ?? 0},"payload":${jbytes(payload)}}`);
    // The server hello went out after the client hello (except for datagram-first, below).
    const mode = opts.udpReply;
    if (mode === 'goaway-ok' || mode === 'goaway-quota') send(T.GoAway, 0, goAwayPayload('Overloaded', mode === 'goaway-ok' ? 'Ok' : 'QuotaExceeded'));
    if (mode !== 'empty') for (const r of udpReplies) dg(r);
    if (mode === 'two') dg(Buffer.from('second'));
    log(`${id} udp replied ${mode === 'empty' ? 0 : udpReplies.length} datagrams`);
    finish();
  };

  stream.on('data', (d) => {
    if (state === 'failed') return;
    buf = Buffer.concat([buf, d]);
    while (buf.length >= HEADER && state !== 'failed') {
      const n = buf.readUInt32BE(18);
      if (n > MAX_PAYLOAD) return bad(`declared payload length ${n}`);
      if (buf.length < HEADER + n) break;
      const type = buf[0];
      if (!KNOWN_TYPES.has(type)) return bad(`unknown frame type 0x${type.toString(16)}`);
      const one = buf.subarray(0, HEADER + n);
      buf = buf.subarray(HEADER + n);
      onFrame(type, one[1], one.readBigUInt64BE(2), one.readBigUInt64BE(10), Buffer.from(one.subarray(HEADER)));
    }
    return undefined;
  });
  stream.on('end', () => {
    log(`${id} request end partial=${buf.length}`);
    if (state === 'failed') return;
    if (buf.length) return bad(`request ended inside a frame (${buf.length} bytes)`);
    if (state === 'udp') return void replyUdp();
    if (state === 'hello' || state === 'open') { log(`${id} request ended in state ${state}`); finish(); }
    return undefined;
  });
}

const server = http2.createSecureServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key), ALPNProtocols: ['h2'] });
server.on('session', handleSession);
server.on('error', (e) => { log(`server error ${e.message}`); });
server.listen(opts.port, opts.host, () => {
  log(`PORT ${server.address().port}`);
  log(`profile digest=${hex(digest)} path=${profile.carrier.path} content-type=${profile.carrier.content_type}`);
  log(`canonical ${canonical}`);
});
const stop = () => { server.close(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
