#!/usr/bin/env node
// Shadowsocks 2022 test server (TCP and UDP on one loopback port), with identity headers.
// node ss2022-independent-server.mjs --method M --port P --user <b64> [--user ...] [--identity <b64> ...]
import net from 'node:net';
import dgram from 'node:dgram';
import crypto from 'node:crypto';
import {
  METHODS, sessionSubkey, identitySubkey, keyHash16, aesBlock, seal, open, counterNonce, xsealChacha, xopenChacha,
} from './ss2022i-crypto.mjs';

const HOST = '127.0.0.1';
const MAX_TIME_DIFF = 30;
const SALT_TTL_MS = 60_000;
const MAX_PADDING = 900;
const MAX_CHUNK = 0xffff;

function parseArgs(argv) {
  const opts = { users: [], identities: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const [k, v] = [argv[i], argv[i + 1]];
    if (v === undefined) throw new Error(`missing value for ${k}`);
    if (k === '--method') opts.method = v;
    else if (k === '--port') opts.port = Number(v);
    else if (k === '--user') opts.users.push(Buffer.from(v, 'base64'));
    else if (k === '--identity') opts.identities.push(Buffer.from(v, 'base64'));
    else throw new Error(`unknown option ${k}`);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const m = METHODS[opts.method];
if (!m) throw new Error(`unsupported method ${opts.method}`);
for (const k of [...opts.users, ...opts.identities]) {
  if (k.length !== m.keyLen) throw new Error('bad key length');
}
if (opts.users.length === 0) throw new Error('no user');
if (opts.identities.length && !m.block) throw new Error('identity headers need an aes method');
const S = m.keyLen;
const usersByHash = new Map(opts.users.map((u) => [keyHash16(u).toString('hex'), u]));

const log = (...a) => console.log(...a);
const nowSec = () => Math.floor(Date.now() / 1000);
const timeOk = (ts) => Math.abs(Number(ts) - nowSec()) <= MAX_TIME_DIFF;

class Refused extends Error {}
const refuse = (why) => { throw new Refused(why); };

// Salts seen in the last minute.
const seenSalts = new Map();
function checkSalt(salt) {
  const now = Date.now();
  for (const [k, t] of seenSalts) if (now - t > SALT_TTL_MS) seenSalts.delete(k);
  const key = salt.toString('hex');
  if (seenSalts.has(key)) refuse('salt replayed');
  seenSalts.set(key, now);
}

// Address: type, address, port. Returns { host, port, used } or null when truncated.
function readAddress(buf, off) {
  if (buf.length < off + 1) return null;
  const t = buf[off];
  if (t === 1) {
    if (buf.length < off + 7) return null;
    return { host: [...buf.subarray(off + 1, off + 5)].join('.'), port: buf.readUInt16BE(off + 5), used: 7 };
  }
  if (t === 3) {
    if (buf.length < off + 2) return null;
    const n = buf[off + 1];
    if (buf.length < off + 4 + n) return null;
    return { host: buf.subarray(off + 2, off + 2 + n).toString('utf8'), port: buf.readUInt16BE(off + 2 + n), used: 4 + n };
  }
  if (t === 4) {
    if (buf.length < off + 19) return null;
    const parts = [];
    for (let i = 0; i < 8; i++) parts.push(buf.readUInt16BE(off + 1 + 2 * i).toString(16));
    return { host: parts.join(':'), port: buf.readUInt16BE(off + 17), used: 19 };
  }
  refuse(`address type ${t}`);
}

function writeAddress(host, port) {
  const p = Buffer.alloc(2);
  p.writeUInt16BE(port);
  if (net.isIPv4(host)) return Buffer.concat([Buffer.from([1, ...host.split('.').map(Number)]), p]);
  if (net.isIPv6(host)) {
    return Buffer.concat([Buffer.from([4]), expandV6(host), p]);
  }
  const name = Buffer.from(host);
  return Buffer.concat([Buffer.from([3, name.length]), name, p]);
}

function expandV6(text) {
  const [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const h = head ? head.split(':') : [];
  const t = tail ? tail.split(':') : [];
  const words = tail === null ? h : [...h, ...Array(8 - h.length - t.length).fill('0'), ...t];
  const out = Buffer.alloc(16);
  words.forEach((w, i) => out.writeUInt16BE(parseInt(w, 16), 2 * i));
  return out;
}

// Walks the identity chain; `decryptHeader(i, block)` yields the plaintext of header i.
function userFromIdentities(decryptHeader) {
  const ids = opts.identities;
  for (let i = 0; i < ids.length; i++) {
    const plain = decryptHeader(i);
    if (i + 1 < ids.length) {
      if (!plain.equals(keyHash16(ids[i + 1]))) refuse(`identity header ${i} does not name the next identity`);
    } else {
      const user = usersByHash.get(plain.toString('hex'));
      if (!user) refuse('identity header names no user');
      return user;
    }
  }
  return opts.users[0];
}

// ---------------------------------------------------------------- TCP

function handleTcp(client) {
  const eihLen = 16 * opts.identities.length;
  let buf = Buffer.alloc(0);
  let stage = 'header';
  let userKey, reqSalt, recvKey, recvCounter = 0, fixedLen = 0;
  let target = null;
  let sendKey = null, sendCounter = 0;
  const pendingToTarget = [];

  const fail = (e) => {
    if (e instanceof Refused) log(`tcp refused: ${e.message}`);
    else log(`tcp error: ${e.message}`);
    client.destroy();
    target?.destroy();
  };

  function toTarget(data) {
    if (target && target.connecting === false) target.write(data);
    else pendingToTarget.push(data);
  }

  function sendToClient(data) {
    for (let off = 0; off < data.length || off === 0; off += MAX_CHUNK) {
      const piece = data.subarray(off, off + MAX_CHUNK);
      if (!sendKey) {
        const salt = crypto.randomBytes(S);
        sendKey = sessionSubkey(userKey, salt);
        const head = Buffer.alloc(11 + S);
        head[0] = 1;
        head.writeBigUInt64BE(BigInt(nowSec()), 1);
        reqSalt.copy(head, 9);
        head.writeUInt16BE(piece.length, 9 + S);
        client.write(Buffer.concat([salt, seal(m.aead, sendKey, counterNonce(0), head),
          seal(m.aead, sendKey, counterNonce(1), piece)]));
        sendCounter = 2;
      } else {
        const len = Buffer.alloc(2);
        len.writeUInt16BE(piece.length);
        client.write(Buffer.concat([seal(m.aead, sendKey, counterNonce(sendCounter), len),
          seal(m.aead, sendKey, counterNonce(sendCounter + 1), piece)]));
        sendCounter += 2;
      }
      if (data.length === 0) break;
    }
  }

  function openPiece(sealed, what) {
    const plain = open(m.aead, recvKey, counterNonce(recvCounter), sealed);
    if (!plain) refuse(`${what} does not open`);
    recvCounter++;
    return plain;
  }

  function parse() {
    for (;;) {
      if (stage === 'header') {
        if (buf.length < S + eihLen + 11 + 16) return;
        reqSalt = Buffer.from(buf.subarray(0, S));
        const sealedFixed = buf.subarray(S + eihLen, S + eihLen + 27);
        // Without identity headers every user is tried in turn.
        const candidates = opts.identities.length ? [userFromIdentities((i) => {
          const sub = identitySubkey(opts.identities[i], reqSalt);
          return aesBlock(m.block, sub, buf.subarray(S + 16 * i, S + 16 * i + 16), true);
        })] : opts.users;
        userKey = candidates.find((u) => open(m.aead, sessionSubkey(u, reqSalt), counterNonce(0), sealedFixed));
        if (!userKey) refuse('fixed header does not open');
        recvKey = sessionSubkey(userKey, reqSalt);
        const fixed = openPiece(sealedFixed, 'fixed header');
        if (fixed.length !== 11) refuse('fixed header size');
        if (fixed[0] !== 0) refuse(`request type ${fixed[0]}`);
        const ts = fixed.readBigUInt64BE(1);
        if (!timeOk(ts)) refuse(`timestamp ${ts} (now ${nowSec()})`);
        checkSalt(reqSalt);
        fixedLen = fixed.readUInt16BE(9);
        buf = buf.subarray(S + eihLen + 27);
        stage = 'variable';
      } else if (stage === 'variable') {
        if (buf.length < fixedLen + 16) return;
        const v = openPiece(buf.subarray(0, fixedLen + 16), 'variable header');
        buf = buf.subarray(fixedLen + 16);
        const addr = readAddress(v, 0);
        if (!addr) refuse('variable header too short for the address');
        let off = addr.used;
        if (v.length < off + 2) refuse('variable header too short for the padding length');
        const padLen = v.readUInt16BE(off);
        off += 2;
        if (padLen > MAX_PADDING) refuse(`padding length ${padLen}`);
        if (v.length < off + padLen) refuse('variable header too short for the padding');
        off += padLen;
        const payload = v.subarray(off);
        if (padLen === 0 && payload.length === 0) refuse('request without padding and without payload');
        if (payload.length) pendingToTarget.push(Buffer.from(payload));
        connectTarget(addr);
        stage = 'length';
      } else if (stage === 'length') {
        if (buf.length < 18) return;
        const len = openPiece(buf.subarray(0, 18), 'length chunk');
        fixedLen = len.readUInt16BE(0);
        buf = buf.subarray(18);
        stage = 'payload';
      } else {
        if (buf.length < fixedLen + 16) return;
        const data = openPiece(buf.subarray(0, fixedLen + 16), 'payload chunk');
        buf = buf.subarray(fixedLen + 16);
        toTarget(data);
        stage = 'length';
      }
    }
  }

  function connectTarget(addr) {
    target = net.connect({ host: addr.host, port: addr.port });
    target.on('connect', () => {
      for (const d of pendingToTarget.splice(0)) target.write(d);
      if (clientEnded) target.end();
    });
    target.on('data', (d) => { try { sendToClient(d); } catch (e) { fail(e); } });
    target.on('end', () => client.end());
    target.on('error', (e) => { log(`tcp target error: ${e.message}`); client.destroy(); });
  }

  let clientEnded = false;
  client.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    try { parse(); } catch (e) { fail(e); }
  });
  client.on('end', () => {
    clientEnded = true;
    if (stage === 'header' || stage === 'variable') {
      log(`tcp refused: stream ended inside the request header`);
      client.destroy();
      return;
    }
    if (target && !target.connecting) target.end();
  });
  client.on('error', (e) => { log(`tcp client error: ${e.message}`); target?.destroy(); });
}

// ---------------------------------------------------------------- UDP

const udp = dgram.createSocket('udp4');
const sessions = new Map();

function udpOpen(packet) {
  if (!m.block) {
    if (packet.length < 24 + 16 + 16) refuse('short packet');
    const nonce = packet.subarray(0, 24);
    for (const userKey of opts.users) {
      const plain = xopenChacha(userKey, nonce, packet.subarray(24));
      if (plain) return { userKey, sessionId: plain.subarray(0, 8), packetId: plain.readBigUInt64BE(8), body: plain.subarray(16) };
    }
    refuse('packet does not open');
  }
  const eihLen = 16 * opts.identities.length;
  if (packet.length < 16 + eihLen + 16) refuse('short packet');
  // With identity headers the separate header is under the first identity key; else each user is tried.
  for (const sepKey of opts.identities.length ? [opts.identities[0]] : opts.users) {
    const sep = aesBlock(m.block, sepKey, packet.subarray(0, 16), true);
    const userKey = opts.identities.length ? userFromIdentities((i) => {
      const p = aesBlock(m.block, opts.identities[i], packet.subarray(16 + 16 * i, 32 + 16 * i), true);
      for (let j = 0; j < 16; j++) p[j] ^= sep[j];
      return p;
    }) : sepKey;
    const sessionId = sep.subarray(0, 8);
    const body = open(m.aead, sessionSubkey(userKey, sessionId), sep.subarray(4, 16), packet.subarray(16 + eihLen));
    if (body) return { userKey, sessionId, packetId: sep.readBigUInt64BE(8), body };
  }
  refuse('packet does not open');
}

function udpSeal(session, payload, from) {
  const sep = Buffer.alloc(16);
  session.serverSessionId.copy(sep, 0);
  sep.writeBigUInt64BE(session.nextPacketId++, 8);
  const head = Buffer.alloc(19);
  head[0] = 1;
  head.writeBigUInt64BE(BigInt(nowSec()), 1);
  session.clientSessionId.copy(head, 9);
  head.writeUInt16BE(0, 17);
  const main = Buffer.concat([head, writeAddress(from.address, from.port), payload]);
  if (!m.block) {
    const nonce = crypto.randomBytes(24);
    return Buffer.concat([nonce, xsealChacha(session.userKey, nonce, Buffer.concat([sep, main]))]);
  }
  const key = sessionSubkey(session.userKey, session.serverSessionId);
  return Buffer.concat([aesBlock(m.block, session.userKey, sep, false), seal(m.aead, key, sep.subarray(4, 16), main)]);
}

function handleUdp(packet, rinfo) {
  const { userKey, sessionId, packetId, body } = udpOpen(packet);
  if (body.length < 11) refuse('short main header');
  if (body[0] !== 0) refuse(`udp type ${body[0]}`);
  const ts = body.readBigUInt64BE(1);
  if (!timeOk(ts)) refuse(`timestamp ${ts} (now ${nowSec()})`);
  const padLen = body.readUInt16BE(9);
  if (padLen > MAX_PADDING || body.length < 11 + padLen) refuse('bad padding');
  const addr = readAddress(body, 11 + padLen);
  if (!addr) refuse('main header too short for the address');
  const payload = body.subarray(11 + padLen + addr.used);

  const sid = sessionId.toString('hex');
  let session = sessions.get(sid);
  if (!session) {
    const out = dgram.createSocket(net.isIPv6(addr.host) ? 'udp6' : 'udp4');
    session = {
      userKey, clientSessionId: Buffer.from(sessionId), serverSessionId: crypto.randomBytes(8), nextPacketId: 1n,
      seen: new Set(), client: rinfo, out,
    };
    sessions.set(sid, session);
    out.on('message', (msg, from) => {
      try { udp.send(udpSeal(session, msg, from), session.client.port, session.client.address); } catch (e) { log(`udp error: ${e.message}`); }
    });
    out.on('error', (e) => log(`udp target error: ${e.message}`));
    setTimeout(() => { out.close(); sessions.delete(sid); }, 120_000).unref();
  } else if (!session.userKey.equals(userKey)) {
    refuse('session of another user');
  }
  const pid = packetId.toString();
  if (session.seen.has(pid)) refuse(`packet id ${pid} replayed`);
  session.seen.add(pid);
  session.client = rinfo;
  session.out.send(payload, addr.port, addr.host);
}

udp.on('message', (msg, rinfo) => {
  try { handleUdp(msg, rinfo); } catch (e) {
    log(e instanceof Refused ? `udp refused: ${e.message}` : `udp error: ${e.message}`);
  }
});

const server = net.createServer(handleTcp);
server.listen(opts.port, HOST, () => {
  udp.bind(opts.port, HOST, () => log(`listening on ${HOST}:${opts.port} (${opts.method})`));
});
