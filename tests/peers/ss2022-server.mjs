// Shadowsocks 2022 test server (TCP and UDP on one loopback port), with
// extensible identity headers. Forwards to the target named in each request.
//
//   node ss2022-server.mjs --method 2022-blake3-aes-128-gcm --port 40000 \
//        --user <base64 key> [--user <base64 key> ...] [--identity <base64 key> ...]
//
// Identity keys are the server's own layers, in the order a client sends their
// headers; the last layer selects one of the user keys. Without identity keys
// exactly one user key is allowed. Logs one line per refused request.
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import dns from 'node:dns/promises';
import net from 'node:net';
import { blake3 } from '@noble/hashes/blake3.js';

const METHODS = {
  '2022-blake3-aes-128-gcm': { keyLen: 16, aead: 'aes-128-gcm', ecb: 'aes-128-ecb' },
  '2022-blake3-aes-256-gcm': { keyLen: 32, aead: 'aes-256-gcm', ecb: 'aes-256-ecb' },
  '2022-blake3-chacha20-poly1305': { keyLen: 32, aead: 'chacha20-poly1305', ecb: null },
};
const TAG = 16;
const MAX_TIME_SKEW = 30;
const SALT_MEMORY_MS = 60_000;
const SESSION_CONTEXT = new TextEncoder().encode('shadowsocks 2022 session subkey');
const IDENTITY_CONTEXT = new TextEncoder().encode('shadowsocks 2022 identity subkey');

// ---------- arguments ----------
const args = { users: [], identities: [] };
for (let i = 2; i < process.argv.length; i += 2) {
  const [flag, value] = [process.argv[i], process.argv[i + 1]];
  if (flag === '--method') args.method = value;
  else if (flag === '--port') args.port = Number(value);
  else if (flag === '--host') args.host = value;
  else if (flag === '--user') args.users.push(value);
  else if (flag === '--identity') args.identities.push(value);
  else fatal(`unknown argument ${flag}`);
}
const method = METHODS[args.method];
if (!method) fatal(`unknown method ${args.method}`);
if (!args.port) fatal('--port is required');
const host = args.host ?? '127.0.0.1';
const decodeKey = (text) => {
  const key = Buffer.from(text, 'base64');
  if (key.length !== method.keyLen || key.toString('base64') !== text) fatal(`bad key ${text}`);
  return key;
};
const users = args.users.map(decodeKey);
const identities = args.identities.map(decodeKey);
if (users.length === 0) fatal('at least one --user is required');
if (identities.length === 0 && users.length !== 1) fatal('several users need an identity key');
if (identities.length > 0 && !method.ecb) fatal('identity headers need an AES method');
const userByHash = new Map(users.map((k) => [hash16(k).toString('hex'), k]));

function fatal(message) {
  console.error(`ss2022-server: ${message}`);
  process.exit(2);
}
function log(message) {
  console.log(`ss2022-server: ${message}`);
}

// ---------- primitives ----------
function hash16(key) {
  return Buffer.from(blake3(key)).subarray(0, 16);
}
function deriveKey(context, material, length) {
  return Buffer.from(blake3(material, { context, dkLen: length }));
}
function sessionSubkey(key, salt) {
  return deriveKey(SESSION_CONTEXT, Buffer.concat([key, salt]), method.keyLen);
}
function ecb(encrypt, key, block) {
  const name = key.length === 16 ? 'aes-128-ecb' : 'aes-256-ecb';
  const c = encrypt ? crypto.createCipheriv(name, key, null) : crypto.createDecipheriv(name, key, null);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(block), c.final()]);
}
function seal(alg, key, nonce, plain) {
  const c = crypto.createCipheriv(alg, key, nonce, { authTagLength: TAG });
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}
function open(alg, key, nonce, sealed) {
  if (sealed.length < TAG) throw new Error('sealed piece shorter than its tag');
  const c = crypto.createDecipheriv(alg, key, nonce, { authTagLength: TAG });
  c.setAuthTag(sealed.subarray(sealed.length - TAG));
  return Buffer.concat([c.update(sealed.subarray(0, sealed.length - TAG)), c.final()]);
}
// HChaCha20 (draft-irtf-cfrg-xchacha): the ChaCha20 rounds without the final
// addition; words 0-3 and 12-15 form the subkey.
function hchacha20(key, nonce16) {
  const s = new Uint32Array(16);
  s.set([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]);
  for (let i = 0; i < 8; i++) s[4 + i] = key.readUInt32LE(4 * i);
  for (let i = 0; i < 4; i++) s[12 + i] = nonce16.readUInt32LE(4 * i);
  const rotl = (v, n) => (v << n) | (v >>> (32 - n));
  const qr = (a, b, c, d) => {
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
  };
  for (let i = 0; i < 10; i++) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  const out = Buffer.alloc(32);
  [0, 1, 2, 3, 12, 13, 14, 15].forEach((w, i) => out.writeUInt32LE(s[w], 4 * i));
  return out;
}
function xchachaArgs(key, nonce24) {
  const subkey = hchacha20(key, nonce24.subarray(0, 16));
  return [subkey, Buffer.concat([Buffer.alloc(4), nonce24.subarray(16, 24)])];
}
function xchachaSeal(key, nonce24, plain) {
  return seal('chacha20-poly1305', ...xchachaArgs(key, nonce24), plain);
}
function xchachaOpen(key, nonce24, sealed) {
  return open('chacha20-poly1305', ...xchachaArgs(key, nonce24), sealed);
}
function nowSeconds() {
  return BigInt(Math.floor(Date.now() / 1000));
}
function checkTimestamp(ts) {
  const skew = ts > nowSeconds() ? ts - nowSeconds() : nowSeconds() - ts;
  if (skew > BigInt(MAX_TIME_SKEW)) throw new Error(`timestamp ${ts} too far from now`);
}
function u64(value) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(value));
  return b;
}
function u16(value) {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(value);
  return b;
}

// SOCKS5-style address: returns { host, port, family, used }.
function parseAddress(buf, at) {
  const type = buf[at];
  if (type === 1) {
    if (buf.length < at + 7) throw new Error('short ipv4 address');
    return { host: [...buf.subarray(at + 1, at + 5)].join('.'), port: buf.readUInt16BE(at + 5), used: 7 };
  }
  if (type === 3) {
    if (buf.length < at + 2) throw new Error('short domain address');
    const n = buf[at + 1];
    if (buf.length < at + 4 + n) throw new Error('short domain address');
    const name = new TextDecoder('utf-8', { fatal: true }).decode(buf.subarray(at + 2, at + 2 + n));
    return { host: name, port: buf.readUInt16BE(at + 2 + n), used: 4 + n };
  }
  if (type === 4) {
    if (buf.length < at + 19) throw new Error('short ipv6 address');
    const words = [];
    for (let i = 0; i < 8; i++) words.push(buf.readUInt16BE(at + 1 + 2 * i).toString(16));
    return { host: words.join(':'), port: buf.readUInt16BE(at + 17), used: 19 };
  }
  throw new Error(`address type ${type}`);
}
function encodeAddress(hostText, port) {
  if (net.isIPv4(hostText)) {
    return Buffer.concat([Buffer.from([1]), Buffer.from(hostText.split('.').map(Number)), u16(port)]);
  }
  if (net.isIPv6(hostText)) {
    const sock = new net.SocketAddress({ address: hostText, family: 'ipv6' });
    const parts = sock.address.split('::');
    const head = parts[0] ? parts[0].split(':') : [];
    const tail = parts.length > 1 && parts[1] ? parts[1].split(':') : [];
    const words = [...head, ...Array(8 - head.length - tail.length).fill('0'), ...tail];
    const b = Buffer.alloc(16);
    words.forEach((w, i) => b.writeUInt16BE(parseInt(w, 16), 2 * i));
    return Buffer.concat([Buffer.from([4]), b, u16(port)]);
  }
  const name = Buffer.from(hostText);
  return Buffer.concat([Buffer.from([3, name.length]), name, u16(port)]);
}

// Salts seen in the last minute (exact set, no false positives).
const seenSalts = new Map();
function checkReplay(salt) {
  const now = Date.now();
  for (const [k, t] of seenSalts) if (now - t > SALT_MEMORY_MS) seenSalts.delete(k);
  const key = salt.toString('hex');
  if (seenSalts.has(key)) throw new Error('replayed salt');
  seenSalts.set(key, now);
}

// ---------- TCP ----------
class SocketReader {
  constructor(socket) {
    this.buffered = [];
    this.size = 0;
    this.ended = false;
    this.waiter = null;
    socket.on('data', (d) => {
      this.buffered.push(d);
      this.size += d.length;
      this.wake();
    });
    socket.on('end', () => {
      this.ended = true;
      this.wake();
    });
    socket.on('error', () => {
      this.ended = true;
      this.wake();
    });
  }
  wake() {
    const w = this.waiter;
    this.waiter = null;
    if (w) w();
  }
  // Exactly n bytes, or null when the stream ends first.
  async read(n) {
    while (this.size < n) {
      if (this.ended) return null;
      await new Promise((resolve) => (this.waiter = resolve));
    }
    const all = Buffer.concat(this.buffered);
    this.buffered = all.length > n ? [all.subarray(n)] : [];
    this.size = all.length - n;
    return all.subarray(0, n);
  }
}

class ChunkCipher {
  constructor(key) {
    this.key = key;
    this.counter = 0n;
  }
  nonce() {
    const n = Buffer.alloc(12);
    n.writeBigUInt64LE(this.counter);
    this.counter += 1n;
    return n;
  }
  seal(plain) {
    return seal(method.aead, this.key, this.nonce(), plain);
  }
  open(sealed) {
    return open(method.aead, this.key, this.nonce(), sealed);
  }
}

function writeAndWait(socket, data) {
  return new Promise((resolve) => {
    if (socket.write(data)) resolve();
    else socket.once('drain', resolve);
  });
}

async function serveTcp(client) {
  const reader = new SocketReader(client);
  const keyLen = method.keyLen;
  const head = await reader.read(keyLen + 16 * identities.length + 11 + TAG);
  if (!head) throw new Error('stream ended inside the request header');
  const salt = head.subarray(0, keyLen);
  let userKey = users[0];
  for (let i = 0; i < identities.length; i++) {
    const subkey = deriveKey(IDENTITY_CONTEXT, Buffer.concat([identities[i], salt]), 32);
    const block = head.subarray(keyLen + 16 * i, keyLen + 16 * (i + 1));
    const plain = ecb(false, subkey.subarray(0, keyLen), block);
    if (i + 1 < identities.length) {
      if (!plain.equals(hash16(identities[i + 1]))) throw new Error(`identity header ${i} does not match`);
    } else {
      userKey = userByHash.get(plain.toString('hex'));
      if (!userKey) throw new Error('identity header names no user');
    }
  }
  const recv = new ChunkCipher(sessionSubkey(userKey, salt));
  const fixed = recv.open(head.subarray(keyLen + 16 * identities.length));
  if (fixed[0] !== 0) throw new Error(`request type ${fixed[0]}`);
  checkTimestamp(fixed.readBigUInt64BE(1));
  checkReplay(salt);
  const varLen = fixed.readUInt16BE(9);
  const sealedVar = await reader.read(varLen + TAG);
  if (!sealedVar) throw new Error('stream ended inside the variable header');
  const variable = recv.open(sealedVar);
  const target = parseAddress(variable, 0);
  let at = target.used;
  if (variable.length < at + 2) throw new Error('variable header without padding length');
  const padding = variable.readUInt16BE(at);
  at += 2;
  if (variable.length < at + padding) throw new Error('padding runs past the header');
  at += padding;
  const initial = variable.subarray(at);
  if (initial.length === 0 && padding === 0) throw new Error('request without payload and without padding');

  const upstream = net.connect({ host: target.host, port: target.port, allowHalfOpen: true });
  await new Promise((resolve, reject) => {
    upstream.once('connect', resolve);
    upstream.once('error', reject);
  });
  if (initial.length) upstream.write(initial);

  // target -> client
  const send = { cipher: null };
  const responseSalt = crypto.randomBytes(keyLen);
  upstream.on('data', (data) => {
    upstream.pause();
    const pieces = [];
    for (let off = 0; off < data.length; off += 0xffff) {
      const part = data.subarray(off, Math.min(data.length, off + 0xffff));
      if (!send.cipher) {
        send.cipher = new ChunkCipher(sessionSubkey(userKey, responseSalt));
        const header = Buffer.concat([Buffer.from([1]), u64(nowSeconds()), salt, u16(part.length)]);
        pieces.push(responseSalt, send.cipher.seal(header), send.cipher.seal(part));
      } else {
        pieces.push(send.cipher.seal(u16(part.length)), send.cipher.seal(part));
      }
    }
    writeAndWait(client, Buffer.concat(pieces)).then(() => upstream.resume());
  });
  upstream.on('end', () => client.end());
  upstream.on('error', () => client.destroy());
  client.on('close', () => upstream.destroy());

  // client -> target
  for (;;) {
    const sealedLen = await reader.read(2 + TAG);
    if (!sealedLen) break;
    const len = recv.open(sealedLen).readUInt16BE(0);
    const sealedPayload = await reader.read(len + TAG);
    if (!sealedPayload) throw new Error('stream ended inside a chunk');
    await writeAndWait(upstream, recv.open(sealedPayload));
  }
  upstream.end();
}

const tcpServer = net.createServer({ allowHalfOpen: true }, (client) => {
  client.on('error', () => {});
  serveTcp(client).catch((err) => {
    log(`tcp refused: ${err.message}`);
    // Keep reading until the client gives up, so the bytes consumed stay hidden.
    client.removeAllListeners('data');
    client.on('data', () => {});
    client.end();
  });
});

// ---------- UDP ----------
const sessions = new Map();

function openClientPacket(packet) {
  const keyLen = method.keyLen;
  if (!method.ecb) {
    if (packet.length < 24 + TAG) throw new Error('short packet');
    const userKey = users[0];
    const body = xchachaOpen(userKey, packet.subarray(0, 24), packet.subarray(24));
    if (body.length < 16) throw new Error('short body');
    return { userKey, sessionId: body.subarray(0, 8), packetId: body.readBigUInt64BE(8), header: body.subarray(16) };
  }
  const eih = 16 * identities.length;
  if (packet.length < 16 + eih + TAG) throw new Error('short packet');
  const separate = ecb(false, identities.length ? identities[0] : users[0], packet.subarray(0, 16));
  let userKey = users[0];
  for (let i = 0; i < identities.length; i++) {
    const block = ecb(false, identities[i], packet.subarray(16 + 16 * i, 32 + 16 * i));
    for (let j = 0; j < 16; j++) block[j] ^= separate[j];
    if (i + 1 < identities.length) {
      if (!block.equals(hash16(identities[i + 1]))) throw new Error(`identity header ${i} does not match`);
    } else {
      userKey = userByHash.get(block.toString('hex'));
      if (!userKey) throw new Error('identity header names no user');
    }
  }
  const sessionId = separate.subarray(0, 8);
  const key = deriveKey(SESSION_CONTEXT, Buffer.concat([userKey, sessionId]), keyLen);
  const header = open(method.aead, key, separate.subarray(4, 16), packet.subarray(16 + eih));
  return { userKey, sessionId, packetId: separate.readBigUInt64BE(8), header };
}

function sealServerPacket(session, source, payload) {
  const packetId = session.nextPacketId++;
  const main = Buffer.concat([
    Buffer.from([1]), u64(nowSeconds()), session.clientSessionId, u16(0),
    encodeAddress(source.address, source.port), payload,
  ]);
  if (!method.ecb) {
    const nonce = crypto.randomBytes(24);
    const body = Buffer.concat([session.serverSessionId, u64(packetId), main]);
    return Buffer.concat([nonce, xchachaSeal(session.userKey, nonce, body)]);
  }
  const separate = Buffer.concat([session.serverSessionId, u64(packetId)]);
  const key = deriveKey(SESSION_CONTEXT, Buffer.concat([session.userKey, session.serverSessionId]), method.keyLen);
  return Buffer.concat([ecb(true, session.userKey, separate), seal(method.aead, key, separate.subarray(4, 16), main)]);
}

async function serveUdp(packet, from) {
  const { userKey, sessionId, packetId, header } = openClientPacket(packet);
  if (header.length < 11) throw new Error('short main header');
  if (header[0] !== 0) throw new Error(`packet type ${header[0]}`);
  checkTimestamp(header.readBigUInt64BE(1));
  const padding = header.readUInt16BE(9);
  if (header.length < 11 + padding) throw new Error('padding runs past the header');
  const target = parseAddress(header, 11 + padding);
  const payload = header.subarray(11 + padding + target.used);

  const id = sessionId.toString('hex');
  let session = sessions.get(id);
  if (!session) {
    const outbound = dgram.createSocket('udp6');
    session = {
      userKey, clientSessionId: Buffer.from(sessionId), serverSessionId: crypto.randomBytes(8),
      nextPacketId: 0n, seen: new Set(), client: from, outbound,
    };
    const s = session;
    outbound.on('message', (msg, rinfo) => {
      const address = rinfo.address.startsWith('::ffff:') ? rinfo.address.slice(7) : rinfo.address;
      udpServer.send(sealServerPacket(s, { address, port: rinfo.port }, msg), s.client.port, s.client.address);
    });
    outbound.on('error', (err) => log(`udp outbound error: ${err.message}`));
    await new Promise((resolve) => outbound.bind(0, resolve));
    sessions.set(id, session);
    setTimeout(() => {
      outbound.close();
      sessions.delete(id);
    }, 60_000).unref();
  }
  if (session.seen.has(packetId)) throw new Error(`replayed packet ${packetId}`);
  session.seen.add(packetId);
  session.client = from;
  let address = target.host;
  if (!net.isIP(address)) address = (await dns.lookup(address)).address;
  if (net.isIPv4(address)) address = `::ffff:${address}`;
  session.outbound.send(payload, target.port, address);
}

const udpServer = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
udpServer.on('message', (packet, rinfo) => {
  serveUdp(packet, rinfo).catch((err) => log(`udp refused: ${err.message}`));
});

udpServer.bind(args.port, host, () => {
  tcpServer.listen(args.port, host, () => log(`listening on ${host}:${args.port} (tcp and udp)`));
});
