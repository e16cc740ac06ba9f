// Independent Zephel frame encoder and key derivations (node:crypto only),
// written from the protocol's description of frames, keys and the
// anti-fingerprint profile. Usage:
//   node zephel_oracle.js <requests.json>
// The file holds an array of requests; the answer (stdout) is a JSON array
// with one result per request, in order. Byte strings are lowercase hex.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');

const NO_TICKET_SALT = Buffer.from('zephel-no-ticket-1', 'ascii'); // 18 bytes
const KEY_INFO = Buffer.from('zephel-key-v1', 'ascii'); // 13 bytes
const HS_LABEL = Buffer.from('zephel-hs', 'ascii'); // 9 bytes
const PATH_LABEL = Buffer.from('path', 'ascii'); // 4 bytes
const MAGIC_TABLE = ['ZPH1', 'QRB0', 'H2OK', 'TLS1'];
const CONTENT_TYPES = ['application/grpc', 'application/octet-stream', 'application/x-protobuf',
  'application/wasm', 'application/cbor'];

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => Buffer.from(s || '', 'hex');

function u16(v) { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; }
function u32(v) { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; }
function u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; }

function hmac(key, ...parts) {
  const h = crypto.createHmac('sha256', key);
  for (const p of parts) h.update(p);
  return h.digest();
}

// HKDF-SHA256 written out (extract, then expand), RFC 5869.
function hkdf(salt, ikm, info, len) {
  const prk = hmac(salt, ikm);
  const out = [];
  let t = Buffer.alloc(0);
  for (let i = 1; Buffer.concat(out).length < len; i++) {
    t = hmac(prk, t, info, Buffer.from([i]));
    out.push(t);
  }
  return Buffer.concat(out).subarray(0, len);
}

function baseKey(psk, ticket, keyId) {
  if (psk.length === 0) throw new Error('header is missing required key material');
  const salt = Buffer.concat([ticket.length > 0 ? ticket : NO_TICKET_SALT, u32(keyId)]);
  const k = hkdf(salt, psk, KEY_INFO, 32);
  // Cross-check against node's own HKDF.
  const k2 = Buffer.from(crypto.hkdfSync('sha256', psk, salt, KEY_INFO, 32));
  if (!k.equals(k2)) throw new Error('hkdf mismatch');
  return k;
}

function epochKey(psk, ticket, keyId, epoch) { return hmac(baseKey(psk, ticket, keyId), u64(epoch)); }
function handshakeToken(key, epoch) { return hmac(key, HS_LABEL, u64(epoch)); }
function pathToken(key, pathEpoch) { return hmac(key, PATH_LABEL, u64(pathEpoch)); }

function selectMagic(t, mode) {
  if (mode === 'table') return Buffer.from(MAGIC_TABLE[t[0] % 4], 'ascii');
  if (mode === 'derived') return Buffer.from([t[12], t[13], t[14], t[15]]);
  return Buffer.from('ZPH1', 'ascii');
}

function fakeHeaders(t) {
  const count = t[2] % 4;
  const exts = [];
  for (let i = 0; i < count; i++) {
    const len = (t[8 + i] % 32) + 8;
    const v = Buffer.alloc(len);
    for (let j = 0; j < len; j++) v[j] = t[(j + 12) % 32] ^ ((i + j) % 256);
    exts.push({ type: 256 + t[3 + i], value: v });
  }
  return exts;
}

function padding(v) { return { type: 4, value: Buffer.alloc(64 + (v % 128)) }; }

function jitterSettings(t, w) {
  const s1 = Math.max(4096, w - 4096 + t[9]);
  const add = (t[10] % 10) * 1000;
  return [s1, 65535, 30000 + add, 60000 + add];
}

function requestPath(p, prefix, suffix) {
  return { path: `${prefix}/${hex(p.subarray(0, 8))}${suffix}`, content_type: CONTENT_TYPES[p[8] % 5] };
}

// One frame: magic, version, type, flags, header_len, payload_len, key id,
// session id, nonce, extension count, extensions (sorted by type, stable),
// tag over everything before it followed by the body, body.
function encodeFrame(f) {
  const exts = (f.extensions || []).map((e, i) => ({ type: e.type, value: unhex(e.value), i }));
  exts.sort((a, b) => (a.type - b.type) || (a.i - b.i));
  const body = unhex(f.body);
  const key = unhex(f.key);
  const magic = f.magic ? unhex(f.magic) : Buffer.from('ZPH1', 'ascii');
  let nonce;
  if (f.nonce !== undefined) nonce = unhex(f.nonce);
  else nonce = Buffer.concat([Buffer.alloc(4), u64(f.sequence)]);
  const extBytes = Buffer.concat(exts.map((e) => Buffer.concat([u16(e.type), u16(e.value.length), e.value])));
  const headerLen = 80 + extBytes.length;
  const head = Buffer.concat([
    magic, Buffer.from([1, f.type]), u16(f.flags || 0), u16(headerLen), u32(body.length),
    u32(f.key_id), unhex(f.session_id), nonce, u16(exts.length), extBytes,
  ]);
  if (head.length !== headerLen - 32) throw new Error('header layout');
  const tag = hmac(key, head, body);
  return Buffer.concat([head, tag, body]);
}

function run(r) {
  switch (r.op) {
    case 'frame': return hex(encodeFrame(r));
    case 'base_key': return hex(baseKey(unhex(r.psk), unhex(r.ticket), r.key_id));
    case 'epoch_key': {
      const epoch = r.unix !== undefined ? Math.floor(r.unix / 30) : r.epoch;
      return hex(epochKey(unhex(r.psk), unhex(r.ticket), r.key_id, epoch));
    }
    case 'handshake_token': return hex(handshakeToken(unhex(r.key), r.epoch));
    case 'path_token': return hex(pathToken(unhex(r.key), Math.floor(r.unix / (r.rotation || 300))));
    case 'magic': return hex(selectMagic(unhex(r.token), r.mode));
    case 'fake_headers': return fakeHeaders(unhex(r.token)).map((e) => ({ type: e.type, value: hex(e.value) }));
    case 'padding': { const p = padding(r.v); return { type: p.type, value: hex(p.value) }; }
    case 'settings': return jitterSettings(unhex(r.token), r.w);
    case 'path': return requestPath(unhex(r.token), r.prefix, r.suffix);
    // Everything the carrier derives for one node at one moment.
    case 'handshake': {
      const psk = unhex(r.psk);
      const e = Math.floor(r.unix / 30);
      const k = baseKey(r.server_psk ? unhex(r.server_psk) : psk, Buffer.alloc(0),
        r.server_psk ? r.server_key_id : r.key_id);
      const t = handshakeToken(k, e);
      const p = pathToken(k, Math.floor(r.unix / 300));
      return {
        epoch_key: hex(epochKey(psk, unhex(r.ticket), r.key_id, e)),
        token: hex(t),
        magic_fixed: hex(selectMagic(t, 'fixed')),
        magic_table: hex(selectMagic(t, 'table')),
        magic_derived: hex(selectMagic(t, 'derived')),
        fake_headers: fakeHeaders(t).map((x) => ({ type: x.type, value: hex(x.value) })),
        padding_len: padding(t[1] + 256 * t[2]).value.length,
        settings: jitterSettings(t, r.w),
        ...requestPath(p, r.prefix, r.suffix),
      };
    }
    default: throw new Error(`unknown op ${r.op}`);
  }
}

const requests = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(requests.map((r) => {
  try { return run(r); } catch (e) { return { error: e.message }; }
})) + '\n');
