// Independent reference values for the crypto kit's tests. Usage:
//   node crypto-oracle.mjs <op> <args...>
// Byte arguments are hex, or "pat:N" for the N bytes i % 251 (i = 0..N-1).
// Prints one line: hex, or a JSON object for ops with several results.
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { blake3 } from '@noble/hashes/blake3.js';
import { sha3_256, sha3_512, shake128, shake256 } from '@noble/hashes/sha3.js';
import { sha224, sha256, sha384, sha512 } from '@noble/hashes/sha2.js';
import { md5, sha1 } from '@noble/hashes/legacy.js';
import { hmac } from '@noble/hashes/hmac.js';
import { hkdf } from '@noble/hashes/hkdf.js';

const bytes = (arg) => {
  if (arg.startsWith('pat:')) {
    const n = Number(arg.slice(4));
    return Uint8Array.from({ length: n }, (_, i) => i % 251);
  }
  return Uint8Array.from(Buffer.from(arg, 'hex'));
};
const hex = (b) => Buffer.from(b).toString('hex');
const hashes = { md5, sha1, sha224, sha256, sha384, sha512, 'sha3-256': sha3_256, 'sha3-512': sha3_512 };

// An HMAC keyed with `key` over `hash`, shaped as a hash function itself so
// that HMACs can nest.
const hmacAsHash = (hash, key) => {
  const h = (msg) => hmac(hash, key, msg);
  h.blockLen = hash.blockLen;
  h.outputLen = hash.outputLen;
  h.create = () => hmac.create(hash, key);
  return h;
};

const signers = {
  ed25519: { gen: ['ed25519'], alg: null },
  'ecdsa-p256-sha256': { gen: ['ec', { namedCurve: 'P-256' }], alg: 'sha256' },
  'ecdsa-p384-sha384': { gen: ['ec', { namedCurve: 'P-384' }], alg: 'sha384' },
  'rsa-pss-sha256': { gen: ['rsa', { modulusLength: 2048 }], alg: 'sha256', pss: true },
  'rsa-pss-sha384': { gen: ['rsa', { modulusLength: 2048 }], alg: 'sha384', pss: true },
  'rsa-pss-sha512': { gen: ['rsa', { modulusLength: 2048 }], alg: 'sha512', pss: true },
  'rsa-pkcs1-sha256': { gen: ['rsa', { modulusLength: 2048 }], alg: 'sha256' },
  'rsa-pkcs1-sha384': { gen: ['rsa', { modulusLength: 2048 }], alg: 'sha384' },
  'rsa-pkcs1-sha512': { gen: ['rsa', { modulusLength: 2048 }], alg: 'sha512' },
};

const ops = {
  // keygen(seed), encaps(ek, msg), decaps of the ciphertext with byte `flip` XOR 1
  mlkem768: (seed, msg, flip) => {
    const { publicKey, secretKey } = ml_kem768.keygen(bytes(seed));
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, bytes(msg));
    const tampered = Uint8Array.from(cipherText);
    tampered[Number(flip)] ^= 1;
    return {
      ek: hex(publicKey), dk: hex(secretKey), ct: hex(cipherText), ss: hex(sharedSecret),
      decaps: hex(ml_kem768.decapsulate(cipherText, secretKey)),
      rejected: hex(ml_kem768.decapsulate(tampered, secretKey)),
    };
  },
  // whether noble's encapsulation accepts the key
  'mlkem768-encaps-ok': (ek) => {
    try { ml_kem768.encapsulate(bytes(ek)); return 'accepted'; } catch { return 'refused'; }
  },
  'blake3-hash': (data, n) => hex(blake3(bytes(data), { dkLen: Number(n) })),
  'blake3-keyed': (key, data, n) => hex(blake3(bytes(data), { key: bytes(key), dkLen: Number(n) })),
  'blake3-derive': (context, material, n) => hex(blake3(bytes(material), { context: bytes(context), dkLen: Number(n) })),
  // reads the output in pieces of the given sizes
  shake: (bits, data, ...reads) => {
    const x = (bits === '128' ? shake128 : shake256).create({});
    x.update(bytes(data));
    return reads.map((n) => hex(x.xof(Number(n)))).join('');
  },
  hash: (name, data) => hex(hashes[name](bytes(data))),
  hmac: (name, key, data) => hex(hmac(hashes[name], bytes(key), bytes(data))),
  hkdf: (name, salt, ikm, info, n) => hex(hkdf(hashes[name], bytes(ikm), bytes(salt), bytes(info), Number(n))),
  // SHA-256 under HMACs keyed with key1 (innermost), key2, ...
  'nested-hmac': (data, ...keys) => {
    let h = sha256;
    for (const k of keys) h = hmacAsHash(h, bytes(k));
    return hex(h(bytes(data)));
  },
  // our public key in, the peer's public key and the shared secret out
  ecdh: (curve, peer) => {
    const e = crypto.createECDH(curve === 'P-256' ? 'prime256v1' : 'secp384r1');
    e.generateKeys();
    return { pub: hex(e.getPublicKey()), secret: hex(e.computeSecret(Buffer.from(bytes(peer)))) };
  },
  sign: (kind, msg) => {
    const s = signers[kind];
    const { publicKey, privateKey } = crypto.generateKeyPairSync(...s.gen);
    const opts = { key: privateKey };
    if (s.pss) Object.assign(opts, { padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: crypto.constants.RSA_PSS_SALTLEN_DIGEST });
    return { spki: hex(publicKey.export({ type: 'spki', format: 'der' })), sig: hex(crypto.sign(s.alg, Buffer.from(bytes(msg)), opts)) };
  },
  crc32: (data) => zlib.crc32(bytes(data)).toString(16).padStart(8, '0'),
};

const [op, ...args] = process.argv.slice(2);
if (!ops[op]) {
  console.error(`unknown op ${op}`);
  process.exit(2);
}
const out = ops[op](...args);
console.log(typeof out === 'string' ? out : JSON.stringify(out));
