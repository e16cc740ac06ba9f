// Crypto pieces of the Shadowsocks 2022 test server: BLAKE3 keys, AEADs, AES block, XChaCha20-Poly1305.
import crypto from 'node:crypto';
import { blake3 } from '@noble/hashes/blake3.js';

const enc = new TextEncoder();
const SESSION_CTX = enc.encode('shadowsocks 2022 session subkey');
const IDENTITY_CTX = enc.encode('shadowsocks 2022 identity subkey');

export const METHODS = {
  '2022-blake3-aes-128-gcm': { keyLen: 16, aead: 'aes-128-gcm', block: 'aes-128-ecb' },
  '2022-blake3-aes-256-gcm': { keyLen: 32, aead: 'aes-256-gcm', block: 'aes-256-ecb' },
  '2022-blake3-chacha20-poly1305': { keyLen: 32, aead: 'chacha20-poly1305', block: null },
};

export function sessionSubkey(key, material) {
  return Buffer.from(blake3(Buffer.concat([key, material]), { context: SESSION_CTX, dkLen: key.length }));
}

export function identitySubkey(ipsk, salt) {
  return Buffer.from(blake3(Buffer.concat([ipsk, salt]), { context: IDENTITY_CTX, dkLen: ipsk.length }));
}

export function keyHash16(key) {
  return Buffer.from(blake3(key)).subarray(0, 16);
}

export function aesBlock(name, key, block, decrypt) {
  const c = decrypt ? crypto.createDecipheriv(name, key, null) : crypto.createCipheriv(name, key, null);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(block), c.final()]);
}

export function seal(aead, key, nonce, plain) {
  const c = crypto.createCipheriv(aead, key, nonce, { authTagLength: 16 });
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

// Returns null when the tag does not verify.
export function open(aead, key, nonce, sealed) {
  if (sealed.length < 16) return null;
  const d = crypto.createDecipheriv(aead, key, nonce, { authTagLength: 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  } catch {
    return null;
  }
}

// Nonce of a stream piece: the counter little-endian, then zero bytes.
export function counterNonce(counter) {
  const n = Buffer.alloc(12);
  n.writeBigUInt64LE(BigInt(counter));
  return n;
}

const rotl = (v, n) => ((v << n) | (v >>> (32 - n))) >>> 0;
function quarter(s, a, b, c, d) {
  s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 16);
  s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 12);
  s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 8);
  s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 7);
}

// HChaCha20 of a 32-byte key and a 16-byte nonce: the 32-byte subkey.
export function hchacha20(key, nonce16) {
  const s = new Uint32Array(16);
  s.set([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]);
  for (let i = 0; i < 8; i++) s[4 + i] = key.readUInt32LE(4 * i);
  for (let i = 0; i < 4; i++) s[12 + i] = nonce16.readUInt32LE(4 * i);
  for (let r = 0; r < 10; r++) {
    quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14);
  }
  const out = Buffer.alloc(32);
  [0, 1, 2, 3, 12, 13, 14, 15].forEach((w, i) => out.writeUInt32LE(s[w], 4 * i));
  return out;
}

function xchachaParts(key, nonce24) {
  const sub = hchacha20(key, nonce24.subarray(0, 16));
  const n = Buffer.concat([Buffer.alloc(4), nonce24.subarray(16, 24)]);
  return [sub, n];
}

export function xsealChacha(key, nonce24, plain) {
  const [sub, n] = xchachaParts(key, nonce24);
  return seal('chacha20-poly1305', sub, n, plain);
}

export function xopenChacha(key, nonce24, sealed) {
  const [sub, n] = xchachaParts(key, nonce24);
  return open('chacha20-poly1305', sub, n, sealed);
}
