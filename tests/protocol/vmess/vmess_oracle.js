// Independent reader of a VMess AEAD request header, written from the public
// protocol description. Usage:
//   node vmess_oracle.js header <uuid-hex> <request-hex>   -> JSON of the fields
//   node vmess_oracle.js mask <iv-hex> <count>              -> SHAKE128 output hex
'use strict';
const crypto = require('crypto');

function sha256(data) { return crypto.createHash('sha256').update(data).digest(); }

// HMAC over an arbitrary hash function h (block 64 bytes).
function hmacOver(h, key) {
  if (key.length > 64) key = h(key);
  const k = Buffer.alloc(64);
  key.copy(k);
  const ipad = Buffer.from(k.map((b) => b ^ 0x36));
  const opad = Buffer.from(k.map((b) => b ^ 0x5c));
  return (msg) => h(Buffer.concat([opad, h(Buffer.concat([ipad, msg]))]));
}

function kdf(key, ...path) {
  let h = hmacOver(sha256, Buffer.from('VMess AEAD KDF'));
  for (const p of path) h = hmacOver(h, Buffer.from(p));
  return h(key);
}

function crc32(buf) {
  let c = ~0 >>> 0;
  for (const b of buf) {
    c ^= b;
    for (let i = 0; i < 8; i++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return (~c) >>> 0;
}

function fnv1a(buf) {
  let h = 0x811c9dc5;
  for (const b of buf) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h >>> 0;
}

function gcmOpen(key, nonce, aad, sealed) {
  const d = crypto.createDecipheriv('aes-128-gcm', key, nonce);
  d.setAAD(aad);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

function header(uuidHex, reqHex) {
  const uuid = Buffer.from(uuidHex, 'hex');
  const req = Buffer.from(reqHex, 'hex');
  const cmdKey = crypto.createHash('md5').update(Buffer.concat([uuid, Buffer.from('c48619fe-8f02-49e0-b9e9-edf763e17e21')])).digest();
  const authId = req.subarray(0, 16);
  const aesKey = kdf(cmdKey, 'AES Auth ID Encryption').subarray(0, 16);
  const ecb = crypto.createDecipheriv('aes-128-ecb', aesKey, null);
  ecb.setAutoPadding(false);
  const plainId = Buffer.concat([ecb.update(authId), ecb.final()]);
  const crcOk = crc32(plainId.subarray(0, 12)) === plainId.readUInt32BE(12);
  const timestamp = Number(plainId.readBigUInt64BE(0));
  const nonce = req.subarray(34, 42);
  const k = (label) => kdf(cmdKey, label, authId, nonce);
  const lenPlain = gcmOpen(k('VMess Header AEAD Key_Length').subarray(0, 16), k('VMess Header AEAD Nonce_Length').subarray(0, 12), authId, req.subarray(16, 34));
  const L = lenPlain.readUInt16BE(0);
  const h = gcmOpen(k('VMess Header AEAD Key').subarray(0, 16), k('VMess Header AEAD Nonce').subarray(0, 12), authId, req.subarray(42));
  const atype = h[40];
  let addrLen, address;
  if (atype === 1) { addrLen = 4; address = Array.from(h.subarray(41, 45)).join('.'); }
  else if (atype === 2) { addrLen = 1 + h[41]; address = h.subarray(42, 42 + h[41]).toString('latin1'); }
  else { addrLen = 16; address = h.subarray(41, 57).toString('hex'); }
  const padding = h[35] >> 4;
  const end = 41 + addrLen + padding;
  return {
    total: req.length, L, headerBytes: h.length, crcOk, timestamp,
    version: h[0], iv: h.subarray(1, 17).toString('hex'), key: h.subarray(17, 33).toString('hex'),
    responseAuth: h[33], options: h[34], padding, security: h[35] & 15, reserved: h[36], command: h[37],
    port: h.readUInt16BE(38), atype, address,
    fnvOk: end + 4 === h.length && fnv1a(h.subarray(0, end)) === h.readUInt32BE(end),
    responseKey: crypto.createHash('sha256').update(h.subarray(17, 33)).digest().subarray(0, 16).toString('hex'),
    responseIv: crypto.createHash('sha256').update(h.subarray(1, 17)).digest().subarray(0, 16).toString('hex'),
  };
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'header') {
  console.log(JSON.stringify(header(a, b)));
} else if (mode === 'mask') {
  console.log(crypto.createHash('shake128', { outputLength: Number(b) }).update(Buffer.from(a, 'hex')).digest('hex'));
} else if (mode === 'kdf') {
  console.log(kdf(Buffer.from(a, 'hex'), ...process.argv.slice(4)).toString('hex'));
}
