// Writes the seed corpus of shadowsocks_fuzz.cpp (valid node data for the
// fixed fuzz keys). Run: node fuzz/shadowsocks/make_corpus.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { blake3 } from '../../tests/peers/node_modules/@noble/hashes/blake3.js';

const dir = path.join(path.dirname(new URL(import.meta.url).pathname), 'corpus');
const fill = (n, v) => Buffer.alloc(n, v);
const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; };
const ctx = new TextEncoder().encode('shadowsocks 2022 session subkey');

function evpBytesToKey(password, len) {
  let out = Buffer.alloc(0), d = Buffer.alloc(0);
  while (out.length < len) {
    d = crypto.createHash('md5').update(Buffer.concat([d, Buffer.from(password)])).digest();
    out = Buffer.concat([out, d]);
  }
  return out.subarray(0, len);
}
const aeadSubkey = (master, salt) => Buffer.from(crypto.hkdfSync('sha1', master, salt, Buffer.from('ss-subkey'), master.length));
const subkey2022 = (key, salt) => Buffer.from(blake3(Buffer.concat([key, salt]), { context: ctx, dkLen: key.length }));

function sealer(alg, key) {
  let counter = 0n;
  const seal = (plain, nonce) => {
    if (!nonce) { nonce = Buffer.alloc(12); nonce.writeBigUInt64LE(counter++); }
    const c = crypto.createCipheriv(alg, key, nonce, { authTagLength: 16 });
    return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
  };
  return { seal, chunk: (p) => Buffer.concat([seal(u16(p.length)), seal(p)]) };
}

const ADDR = Buffer.from([1, 127, 0, 0, 1, 0x1f, 0x90]);
const seeds = {};

// AEAD streams: salt and chunks.
for (const [sel, alg, len] of [[0x01, 'aes-128-gcm', 16], [0x04, 'chacha20-poly1305', 32]]) {
  const salt = fill(len, 0x33);
  const s = sealer(alg, aeadSubkey(evpBytesToKey('fuzz-password', len), salt));
  const body = Buffer.concat([salt, s.chunk(Buffer.from('hello')), s.chunk(Buffer.alloc(0)), s.chunk(fill(300, 7))]);
  seeds[`stream-${alg}`] = Buffer.concat([Buffer.from([sel, sel === 1 ? 0xff : 2]), body]);
  if (sel === 1) {
    // Opened as the stream's reader does, with an 8-byte buffer.
    seeds['stream-reader-aes-128-gcm'] = Buffer.concat([Buffer.from([0x31, 7]), body]);
    const http = Buffer.from('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n');
    seeds['stream-obfs-aes-128-gcm'] = Buffer.concat([Buffer.from([0x09, 40]), http, body]);
  }
}

// 2022 streams: salt, fixed header, first payload, chunks.
for (const [sel, alg, len] of [[0x05, 'aes-128-gcm', 16], [0x07, 'chacha20-poly1305', 32]]) {
  const salt = fill(len, 0x44);
  const s = sealer(alg, subkey2022(fill(len, 0x11), salt));
  const first = Buffer.from('first payload');
  const header = Buffer.concat([Buffer.from([1]), u64(1700000000), fill(len, 0x22), u16(first.length)]);
  const body = Buffer.concat([salt, s.seal(header), s.seal(first), s.chunk(fill(1000, 9))]);
  seeds[`stream-2022-${alg}`] = Buffer.concat([Buffer.from([sel, sel === 5 ? 0xff : 0]), body]);
  if (sel === 5) seeds['stream-reader-2022-aes-128-gcm'] = Buffer.concat([Buffer.from([0x35, 99]), body]);
}
seeds['stream-plain'] = Buffer.concat([Buffer.from([0x00, 3]), Buffer.from('plain bytes')]);

// UDP replies.
{
  const salt = fill(32, 0x55);
  const s = sealer('aes-256-gcm', aeadSubkey(evpBytesToKey('fuzz-password', 32), salt));
  seeds['udp-aes-256-gcm'] = Buffer.concat([Buffer.from([0x13, 0]), salt, s.seal(Buffer.concat([ADDR, Buffer.from('dns')]), Buffer.alloc(12))]);
}
{
  const user = fill(16, 0x11);
  const sep = Buffer.concat([fill(8, 0x66), u64(3)]);
  const ecb = crypto.createCipheriv('aes-128-ecb', user, null);
  ecb.setAutoPadding(false);
  const s = sealer('aes-128-gcm', subkey2022(user, sep.subarray(0, 8)));
  const main = Buffer.concat([Buffer.from([1]), u64(1700000000), fill(8, 0x77), u16(4), fill(4, 0), ADDR, Buffer.from('pong')]);
  seeds['udp-2022-aes-128-gcm'] = Buffer.concat([Buffer.from([0x15, 0]), ecb.update(sep), ecb.final(), s.seal(main, sep.subarray(4))]);
}

// Addresses.
seeds['address-ipv4'] = Buffer.concat([Buffer.from([0x20, 0]), ADDR]);
seeds['address-domain'] = Buffer.concat([Buffer.from([0x20, 0, 3, 11]), Buffer.from('example.com'), u16(443)]);
seeds['address-ipv6'] = Buffer.concat([Buffer.from([0x20, 0, 4]), fill(15, 0), Buffer.from([1]), u16(53)]);

fs.mkdirSync(dir, { recursive: true });
for (const [name, bytes] of Object.entries(seeds)) fs.writeFileSync(path.join(dir, name), bytes);
console.log(`${Object.keys(seeds).length} seeds in ${dir}`);
