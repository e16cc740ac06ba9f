/*
 * Implements Shadowsocks TCP framing for the Plain, AEAD and AEAD-2022 families. A single
 * counter-nonce scheme seals and opens length/payload chunks. The code builds the first request
 * (salt, 2022 identity headers and header, or address plus payload) and decodes server responses
 * one unit at a time. ShadowsocksTcpState holds the keys, the send AEAD and counter, and the
 * receive AEAD and counter. A receive key derived from the server's salt stays pending until a
 * whole unit has opened, so a unit that still needs bytes can be retried from the start. PlainSink
 * decides where each opened plaintext goes.
 */
#include "protocol/shadowsocks/tcp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "crypto/secure.h"
#include "protocol/shadowsocks/address.h"

namespace quorb::protocol::shadowsocks {
namespace {

using Status = DecodeStep::Status;

// The error texts for each chunk step. They differ between the AEAD and 2022 families, and
// NeedMore or crypto errors carry them as their part or detail.
struct ChunkTexts {
  std::string_view truncated_length;
  std::string_view truncated_payload;
  std::string_view open_length;
  std::string_view open_payload;
  std::string_view seal_length;
  std::string_view seal_payload;
};

constexpr ChunkTexts kAeadTexts{"response length chunk",          "response payload chunk",
                                "decrypt response length failed", "decrypt response payload failed",
                                "encrypt length failed",          "encrypt payload failed"};
constexpr ChunkTexts k2022Texts{"aead-2022 tcp chunk length", "aead-2022 tcp chunk payload",
                                "decrypt packet failed",      "decrypt packet failed",
                                "encrypt packet failed",      "encrypt packet failed"};

const ChunkTexts& texts_of(ShadowsocksCipher cipher) {
  return cipher.family() == ShadowsocksFamily::Aead2022 ? k2022Texts : kAeadTexts;
}

// For AEAD, the chunk size limit and the cut size used to split long payloads are separate
// constants. For 2022, both are k2022MaxChunkPayload.
std::size_t max_chunk_payload(ShadowsocksCipher cipher) {
  return cipher.family() == ShadowsocksFamily::Aead2022 ? k2022MaxChunkPayload : kAeadMaxChunkPayload;
}

std::size_t chunk_cut(ShadowsocksCipher cipher) {
  return cipher.family() == ShadowsocksFamily::Aead2022 ? k2022MaxChunkPayload : kAeadChunkCut;
}

// The counter fills the first 8 nonce bytes little-endian, and the rest stay zero. Counter 3 gives
// 03 00 00 00 00 00 00 00 followed by zeros.
std::array<std::uint8_t, crypto::kAeadNonceSize> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, crypto::kAeadNonceSize> n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

// Counters move by 2 per chunk and stop at the largest value.
std::uint64_t advance(std::uint64_t counter, std::uint64_t by = 2) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return counter > kMax - by ? kMax : counter + by;
}

// Plain has no AEAD, so it fails here like a key of the wrong length for the cipher's algorithm.
SsResult<crypto::Aead> make_aead(ShadowsocksCipher cipher, ByteView key) {
  if (cipher.family() == ShadowsocksFamily::Plain || key.size() != crypto::aead_key_size(cipher.aead_alg()))
    return ss_fail(ShadowsocksError::crypto("bad key length"));
  auto aead = crypto::Aead::create(cipher.aead_alg(), key);
  if (!aead) return ss_fail(ShadowsocksError::crypto("bad key length"));
  return std::move(*aead);
}

// Appends plain sealed with one nonce.
bool seal_piece(crypto::Aead& aead, std::uint64_t counter, ByteView plain, ByteBuffer& out) {
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kTagLen);
  if (!aead.seal(nonce_of(counter), {}, plain, MutableByteView(out).subspan(at))) {
    out.resize(at);
    return false;
  }
  return true;
}

// Appends one chunk (length, payload) with counters c and c + 1.
SsResult<void> seal_chunk(crypto::Aead& aead, const ChunkTexts& texts, std::uint64_t counter, ByteView payload,
                          ByteBuffer& out) {
  std::uint8_t len[2];
  store_be16(len, static_cast<std::uint16_t>(payload.size()));
  const std::size_t at = out.size();
  if (!seal_piece(aead, counter, len, out)) return ss_fail(ShadowsocksError::crypto(texts.seal_length));
  if (!seal_piece(aead, advance(counter, 1), payload, out)) {
    out.resize(at);
    return ss_fail(ShadowsocksError::crypto(texts.seal_payload));
  }
  return {};
}

void append(ByteBuffer& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
Bytes to_bytes(const ByteBuffer& b) { return Bytes(b.begin(), b.end()); }

// NeedMore and Failed both report used as 0, so the caller keeps every input byte.
DecodeStep need(std::string_view part) { return DecodeStep{Status::NeedMore, 0, part, std::nullopt}; }
DecodeStep failed(ShadowsocksError e) { return DecodeStep{Status::Failed, 0, {}, std::move(e)}; }
DecodeStep done(std::size_t used) { return DecodeStep{Status::Done, used, {}, std::nullopt}; }

// Opens the sealed piece buf into out's tail.
bool open_piece(crypto::Aead& aead, std::uint64_t counter, ByteView sealed, PlainSink& out) {
  const std::size_t n = sealed.size() - kTagLen;
  if (!aead.open(nonce_of(counter), {}, sealed, out.take(n, sealed))) {
    out.give_back(n);
    return false;
  }
  return true;
}

// Opens the chunk at the start of buf with counters c and c + 1.
DecodeStep open_chunk(crypto::Aead& aead, const ChunkTexts& texts, std::uint64_t counter, ByteView buf, PlainSink& out) {
  if (buf.size() < 2 + kTagLen) return need(texts.truncated_length);
  std::uint8_t len[2];
  if (!aead.open(nonce_of(counter), {}, buf.first(2 + kTagLen), len))
    return failed(ShadowsocksError::crypto(texts.open_length));
  const std::size_t n = load_be16(len);
  // The chunk occupies n + kChunkOverhead bytes. That is the count the caller advances by when it
  // is done.
  if (buf.size() < n + kChunkOverhead) return need(texts.truncated_payload);
  if (!open_piece(aead, advance(counter, 1), buf.subspan(2 + kTagLen, n + kTagLen), out))
    return failed(ShadowsocksError::crypto(texts.open_payload));
  return done(n + kChunkOverhead);
}

// Appends payload as chunks of at most `max` bytes: chunks of `cut` bytes
// while more than `max` are left, then the rest.
SsResult<void> seal_chunks(crypto::Aead& aead, const ChunkTexts& texts, std::uint64_t& counter, ByteView payload,
                           std::size_t max, std::size_t cut, ByteBuffer& out) {
  // All at once: growing chunk by chunk would copy the first chunks again.
  out.reserve(out.size() + payload.size() + (payload.size() / cut + 1) * kChunkOverhead);
  do {
    const ByteView part = payload.first(payload.size() > max ? cut : payload.size());
    if (auto r = seal_chunk(aead, texts, counter, part, out); !r) return r;
    counter = advance(counter);
    payload = payload.subspan(part.size());
  } while (!payload.empty());
  return {};
}

// The 2022 request into out; returns the sending counter after it.
SsResult<std::uint64_t> encode_2022_request(ShadowsocksCipher cipher, crypto::Aead& aead, ByteView user_key,
                                            std::span<const Bytes> identity_keys, ByteView salt,
                                            const net::TargetAddress& target, std::uint16_t port, ByteView payload,
                                            const Clock& clock, ByteBuffer& out) {
  Bytes variable;
  if (auto r = put_shadowsocks_address(variable, target, port); !r) return std::unexpected(std::move(r.error()));
  // A server refuses a header without payload and without padding; the
  // payload rides in the header when it fits.
  const bool payload_inside = !payload.empty() && variable.size() + 2 + payload.size() <= k2022MaxChunkPayload;
  if (payload_inside) {
    put_be16(variable, 0);
    put_bytes(variable, payload);
  } else {
    std::uint8_t r[2];
    crypto::random_bytes(r);
    // The padding length falls in 1..900; random bytes 00 01 give 1 + 1 % 900 = 2.
    const std::uint16_t padding = static_cast<std::uint16_t>(1 + load_be16(r) % 900);
    put_be16(variable, padding);
    variable.resize(variable.size() + padding, 0);
  }

  append(out, salt);
  auto headers = shadowsocks2022_tcp_identity_headers(cipher, identity_keys, user_key, salt);
  if (!headers) return std::unexpected(std::move(headers.error()));
  append(out, *headers);

  // The fixed header is the type byte 0, the current Unix time as 8 big-endian bytes, and the
  // variable header's 16-bit length.
  std::uint8_t fixed[11];
  fixed[0] = 0;
  store_be64(fixed + 1, clock.unix_seconds());
  store_be16(fixed + 9, static_cast<std::uint16_t>(variable.size()));
  if (!seal_piece(aead, 0, fixed, out) || !seal_piece(aead, 1, variable, out))
    return ss_fail(ShadowsocksError::crypto(k2022Texts.seal_payload));
  std::uint64_t counter = 2;
  if (!payload.empty() && !payload_inside) {
    if (auto r = seal_chunks(aead, k2022Texts, counter, payload, k2022MaxChunkPayload, k2022MaxChunkPayload, out); !r)
      return std::unexpected(std::move(r.error()));
  }
  return counter;
}

}  // namespace

// Seals one chunk with the given counter. The size limit is k2022MaxChunkPayload whatever the
// family.
SsResult<Bytes> shadowsocks_seal_tcp_chunk(ShadowsocksCipher cipher, ByteView key, ByteView payload,
                                           std::uint64_t counter) {
  if (cipher.family() == ShadowsocksFamily::Plain) return ss_fail(ShadowsocksError::unsupported_cipher(cipher.name()));
  if (payload.size() > k2022MaxChunkPayload) return ss_fail(ShadowsocksError::crypto("payload too large"));
  auto aead = make_aead(cipher, key);
  if (!aead) return std::unexpected(std::move(aead.error()));
  ByteBuffer out;
  out.reserve(payload.size() + kChunkOverhead);
  if (auto r = seal_chunk(*aead, texts_of(cipher), counter, payload, out); !r) return std::unexpected(std::move(r.error()));
  return to_bytes(out);
}

// Here the sink has a growable buffer, so any size fits. A chunk still waiting for bytes is
// reported as a truncated error naming the missing part.
SsResult<OpenedChunk> shadowsocks_open_tcp_chunk(ShadowsocksCipher cipher, ByteView key, ByteView buf,
                                                 std::uint64_t counter) {
  if (cipher.family() == ShadowsocksFamily::Plain) return ss_fail(ShadowsocksError::unsupported_cipher(cipher.name()));
  auto aead = make_aead(cipher, key);
  if (!aead) return std::unexpected(std::move(aead.error()));
  ByteBuffer payload;
  PlainSink sink(payload);
  DecodeStep step = open_chunk(*aead, texts_of(cipher), counter, buf, sink);
  if (step.status == Status::NeedMore) return ss_fail(ShadowsocksError::truncated(step.part));
  if (step.status == Status::Failed) return ss_fail(std::move(*step.error));
  return OpenedChunk{to_bytes(payload), step.used};
}

SsResult<Bytes> shadowsocks2022_encode_request_header(ShadowsocksCipher cipher, ByteView user_key,
                                                      const std::vector<Bytes>& identity_keys, ByteView salt,
                                                      const net::TargetAddress& target, std::uint16_t port,
                                                      ByteView payload, const Clock& clock) {
  if (cipher.family() != ShadowsocksFamily::Aead2022) return ss_fail(ShadowsocksError::unsupported_cipher(cipher.name()));
  auto key = shadowsocks_derive_subkey(cipher, user_key, salt);
  if (!key) return std::unexpected(std::move(key.error()));
  auto aead = make_aead(cipher, *key);
  if (!aead) return std::unexpected(std::move(aead.error()));
  ByteBuffer out;
  auto r = encode_2022_request(cipher, *aead, user_key, identity_keys, salt, target, port, payload, clock, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return to_bytes(out);
}

// Parses the 2022 response head: salt, then the sealed fixed part of type, timestamp, request salt
// and 16-bit length. For a 32-byte salt the fixed part is 43 bytes and used is 32 + 43 + kTagLen.
// Type, timestamp and request salt are returned without being checked.
SsResult<Shadowsocks2022ResponseHeader> shadowsocks2022_decode_response_header(ShadowsocksCipher cipher,
                                                                               ByteView user_key, ByteView buf,
                                                                               std::size_t salt_len) {
  if (cipher.family() != ShadowsocksFamily::Aead2022) return ss_fail(ShadowsocksError::unsupported_cipher(cipher.name()));
  const std::size_t fixed_len = 11 + salt_len;
  if (buf.size() < salt_len + fixed_len + kTagLen) return ss_fail(ShadowsocksError::truncated("aead-2022 tcp response header"));
  Shadowsocks2022ResponseHeader h;
  h.salt.assign(buf.begin(), buf.begin() + salt_len);
  auto key = shadowsocks_derive_subkey(cipher, user_key, h.salt);
  if (!key) return std::unexpected(std::move(key.error()));
  auto aead = make_aead(cipher, *key);
  if (!aead) return std::unexpected(std::move(aead.error()));
  ByteBuffer fixed;
  PlainSink sink(fixed);
  if (!open_piece(*aead, 0, buf.subspan(salt_len, fixed_len + kTagLen), sink))
    return ss_fail(ShadowsocksError::crypto(k2022Texts.open_length));
  if (fixed.size() != fixed_len) return ss_fail(ShadowsocksError::truncated("aead-2022 tcp response header body"));
  h.type = fixed[0];
  h.timestamp = load_be64(fixed.data() + 1);
  h.request_salt.assign(fixed.begin() + 9, fixed.begin() + 9 + salt_len);
  h.length = load_be16(fixed.data() + 9 + salt_len);
  h.used = salt_len + fixed_len + kTagLen;
  return h;
}

// ---------------------------------------------------------------------------

ShadowsocksTcpState::ShadowsocksTcpState() = default;
ShadowsocksTcpState::ShadowsocksTcpState(ShadowsocksTcpState&&) noexcept = default;
ShadowsocksTcpState& ShadowsocksTcpState::operator=(ShadowsocksTcpState&&) noexcept = default;
// Wipes every key the state holds before its storage is freed.
ShadowsocksTcpState::~ShadowsocksTcpState() {
  crypto::cleanse(master_key_);
  crypto::cleanse(send_key_);
  if (recv_key_) crypto::cleanse(*recv_key_);
  crypto::cleanse(pending_key_);
  for (Bytes& k : identity_keys_) crypto::cleanse(k);
}

// Generates a fresh random salt of key_len() bytes for each connection.
SsResult<ShadowsocksTcpState> ShadowsocksTcpState::new_client(const ShadowsocksClientConfig& config) {
  Bytes salt(config.settings.cipher.key_len());
  crypto::random_bytes(salt);
  return with_salt(config, salt);
}

SsResult<ShadowsocksTcpState> ShadowsocksTcpState::new_client(const ShadowsocksClientConfig& config,
                                                              const ShadowsocksKeys& keys) {
  Bytes salt(config.settings.cipher.key_len());
  crypto::random_bytes(salt);
  return with_salt(config, keys, salt);
}

// Derives the master and identity keys from the settings on every call. The overload taking
// ShadowsocksKeys avoids this repeated work.
SsResult<ShadowsocksTcpState> ShadowsocksTcpState::with_salt(const ShadowsocksClientConfig& config, ByteView salt) {
  if (salt.size() != config.settings.cipher.key_len()) return ss_fail(ShadowsocksError::crypto("invalid salt length"));
  auto keys = ShadowsocksKeys::derive(config.settings);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return with_salt(config, *keys, salt);
}

SsResult<ShadowsocksTcpState> ShadowsocksTcpState::with_salt(const ShadowsocksClientConfig& config,
                                                             const ShadowsocksKeys& keys, ByteView salt) {
  const ShadowsocksCipher cipher = config.settings.cipher;
  // The salt length is checked before any key work, so a wrong-sized salt costs no derivation.
  if (salt.size() != cipher.key_len()) return ss_fail(ShadowsocksError::crypto("invalid salt length"));
  ShadowsocksTcpState s;
  auto send_key = shadowsocks_derive_subkey(cipher, keys.master, salt);
  if (!send_key) return std::unexpected(std::move(send_key.error()));
  // Plain gets no send AEAD. That leaves send_aead_ empty, and seal_payload then passes bytes
  // through unsealed.
  if (cipher.family() != ShadowsocksFamily::Plain) {
    auto aead = make_aead(cipher, *send_key);
    if (!aead) return std::unexpected(std::move(aead.error()));
    s.send_aead_.emplace(std::move(*aead));
  }
  s.config_ = config;
  s.master_key_ = keys.master;
  s.identity_keys_ = keys.identities;
  s.salt_.assign(salt.begin(), salt.end());
  s.send_key_ = std::move(*send_key);
  s.obfs_active_ = obfs_http_settings(config.obfs_http).has_value();
  return s;
}

// Builds the first bytes sent on the connection. For Plain and AEAD this is the salt followed by
// the address and payload, sealed as chunks or raw for Plain; the address is sent even with an
// empty payload. For 2022, send_counter_ takes up where the request left off. The obfs-http head
// wraps the result last.
SsResult<Bytes> ShadowsocksTcpState::build_request(const net::TargetAddress& target, std::uint16_t port,
                                                   ByteView payload, const Clock& clock) {
  ByteBuffer request;
  switch (cipher().family()) {
    case ShadowsocksFamily::Plain:
    case ShadowsocksFamily::Aead: {
      Bytes first;
      if (auto r = put_shadowsocks_address(first, target, port); !r) return std::unexpected(std::move(r.error()));
      put_bytes(first, payload);
      append(request, salt_);
      if (auto r = seal_payload(first, request); !r) return std::unexpected(std::move(r.error()));
      break;
    }
    case ShadowsocksFamily::Aead2022: {
      auto counter = encode_2022_request(cipher(), *send_aead_, master_key_, identity_keys_, salt_, target, port,
                                         payload, clock, request);
      if (!counter) return std::unexpected(std::move(counter.error()));
      send_counter_ = *counter;
      break;
    }
  }
  if (obfs_active_) return obfs_http_wrap_request(config_.obfs_http, ByteView(request));
  return to_bytes(request);
}

// An empty payload adds no chunk, because an empty do-while pass would add one.
SsResult<void> ShadowsocksTcpState::seal_payload(ByteView payload, ByteBuffer& out) {
  if (!send_aead_) {
    append(out, payload);
    return {};
  }
  if (payload.empty()) return {};
  return seal_chunks(*send_aead_, texts_of(cipher()), send_counter_, payload, max_chunk_payload(cipher()),
                     chunk_cut(cipher()), out);
}

SsResult<void> ShadowsocksTcpState::seal_payload(ByteView payload, Bytes& out) {
  ByteBuffer sealed;
  auto r = seal_payload(payload, sealed);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return r;
}

// Hands out room for n plaintext bytes. The caller's buffer is used first while nothing has gone
// elsewhere and n fits. Next comes in place over the sealed bytes when they lie inside own_; this
// is allowed once per sink and only without a queue. Then the queue is used. Keeping direct bytes
// ahead of the other targets preserves output order. When no target fits, the empty view makes the
// open fail.
MutableByteView PlainSink::take(std::size_t n, ByteView sealed) {
  if (n == 0) {
    last_ = Last::None;
    return {};
  }
  if (in_place_.empty() && (!queue_ || queue_->empty()) && n <= direct_.size() - direct_len_) {
    last_ = Last::Direct;
    direct_len_ += n;
    return direct_.subspan(direct_len_ - n, n);
  }
  const auto at = reinterpret_cast<std::uintptr_t>(sealed.data());
  const auto own = reinterpret_cast<std::uintptr_t>(own_.data());
  if (!queue_ && in_place_.empty() && at >= own && at - own + n <= own_.size()) {
    last_ = Last::InPlace;
    in_place_ = own_.subspan(at - own, n);
    return in_place_;
  }
  if (!queue_) return {};  // no room: the open fails
  last_ = Last::Queue;
  const std::size_t end = queue_->size();
  queue_->resize(end + n);
  return MutableByteView(*queue_).subspan(end);
}

// Undoes only the most recent take, using last_.
void PlainSink::give_back(std::size_t n) {
  switch (last_) {
    case Last::Direct: direct_len_ -= n; break;
    case Last::InPlace: in_place_ = {}; break;
    case Last::Queue: queue_->resize(queue_->size() - n); break;
    case Last::None: break;
  }
  last_ = Last::None;
}

DecodeStep ShadowsocksTcpState::decode_unit(ByteView buf, Bytes& out) {
  ByteBuffer plain;
  PlainSink sink(plain);
  DecodeStep step = decode_unit(buf, sink);
  out.insert(out.end(), plain.begin(), plain.end());
  return step;
}

// If a unit needs more bytes, the next decode_unit sees the same salt again. Reusing the pending
// AEAD then avoids deriving the key a second time.
SsResult<void> ShadowsocksTcpState::prepare_recv(ByteView salt) {
  if (pending_aead_ && std::ranges::equal(pending_salt_, salt)) return {};
  auto key = shadowsocks_derive_subkey(cipher(), master_key_, salt);
  if (!key) return std::unexpected(std::move(key.error()));
  auto aead = make_aead(cipher(), *key);
  if (!aead) return std::unexpected(std::move(aead.error()));
  pending_salt_.assign(salt.begin(), salt.end());
  crypto::cleanse(pending_key_);
  pending_key_ = std::move(*key);
  pending_aead_.emplace(std::move(*aead));
  return {};
}

// Runs only once a whole unit has opened. It promotes the pending receive key, sets the counter,
// and marks the obfs header as consumed so later units do not look for it.
void ShadowsocksTcpState::commit_recv(std::uint64_t next_counter) {
  if (pending_aead_) {
    recv_key_ = std::move(pending_key_);
    pending_key_.clear();
    recv_aead_ = std::move(pending_aead_);
    pending_aead_.reset();
    pending_salt_.clear();
  }
  recv_counter_ = next_counter;
  obfs_response_seen_ = true;
}

// Each call decodes at most one unit from the start of buf. Until commit_recv runs, the state is
// unchanged, so a NeedMore or Failed result can be retried on the same bytes. pos counts any obfs
// header and salt consumed, and done adds them to the unit's size.
DecodeStep ShadowsocksTcpState::decode_unit(ByteView buf, PlainSink& out) {
  std::size_t pos = 0;
  if (obfs_active_ && !obfs_response_seen_) {
    auto header = obfs_http_response_header_len(buf);
    if (!header) return failed(std::move(header.error()));
    if (!*header) return need("obfs-http response header");
    pos = **header;
  }
  ByteView rest = buf.subspan(pos);
  const std::size_t salt_len = cipher().key_len();

  switch (cipher().family()) {
    case ShadowsocksFamily::Plain:
      if (!rest.empty()) {
        // In place, take can return the very bytes of rest, and then no copy is needed. Plain
        // takes all buffered bytes as one unit.
        const MutableByteView room = out.take(rest.size(), rest);
        if (room.size() != rest.size()) return failed(ShadowsocksError::crypto("no room for the payload"));
        if (room.data() != rest.data()) std::memcpy(room.data(), rest.data(), rest.size());
      }
      commit_recv(recv_counter_);
      return done(buf.size());

    case ShadowsocksFamily::Aead: {
      crypto::Aead* aead = recv_aead_ ? &*recv_aead_ : nullptr;
      // The first AEAD unit begins with the server's salt, which sets the receive key. Later units
      // are plain chunks under recv_aead_.
      if (!aead) {
        if (rest.size() < salt_len) return need("response salt");
        if (auto r = prepare_recv(rest.first(salt_len)); !r) return failed(std::move(r.error()));
        aead = &*pending_aead_;
        pos += salt_len;
        rest = rest.subspan(salt_len);
      }
      DecodeStep step = open_chunk(*aead, kAeadTexts, recv_counter_, rest, out);
      if (step.status != Status::Done) return step;
      commit_recv(advance(recv_counter_));
      return done(pos + step.used);
    }

    case ShadowsocksFamily::Aead2022: {
      if (recv_aead_) {
        DecodeStep step = open_chunk(*recv_aead_, k2022Texts, recv_counter_, rest, out);
        if (step.status != Status::Done) return step;
        commit_recv(advance(recv_counter_));
        return done(pos + step.used);
      }
      // The first 2022 unit is the head followed by a first payload sealed under counter 1. With a
      // 32-byte salt, fixed_len is 43 and head_len is 32 + 43 + kTagLen. The fixed array is sized
      // for the largest 32-byte salt.
      const std::size_t fixed_len = 11 + salt_len;
      const std::size_t head_len = salt_len + fixed_len + kTagLen;
      if (rest.size() < head_len) return need("aead-2022 tcp response header");
      if (auto r = prepare_recv(rest.first(salt_len)); !r) return failed(std::move(r.error()));
      std::array<std::uint8_t, 11 + 32> fixed;
      if (!pending_aead_->open(nonce_of(0), {}, rest.subspan(salt_len, fixed_len + kTagLen),
                               MutableByteView(fixed).first(fixed_len)))
        return failed(ShadowsocksError::crypto(k2022Texts.open_length));
      // The response must answer this request.
      if (fixed[0] != k2022ResponseType) return failed(ShadowsocksError::crypto("invalid aead-2022 response type"));
      // The echoed request salt is compared in constant time against the salt this client sent.
      if (!crypto::constant_time_equal(ByteView(fixed).subspan(9, salt_len), salt_))
        return failed(ShadowsocksError::crypto("aead-2022 response salt mismatch"));
      const std::size_t n = load_be16(fixed.data() + 9 + salt_len);
      if (rest.size() < head_len + n + kTagLen) return need("aead-2022 tcp response payload");
      if (!open_piece(*pending_aead_, 1, rest.subspan(head_len, n + kTagLen), out))
        return failed(ShadowsocksError::crypto(k2022Texts.open_payload));
      // The head used counters 0 and 1, so later chunks start at 2.
      commit_recv(2);
      return done(pos + head_len + n + kTagLen);
    }
  }
  return failed(ShadowsocksError::unsupported_cipher(cipher().name()));
}

// Builds the request from a throwaway state with a fresh random salt, so no keys or counters are
// kept for a stream.
SsResult<Bytes> shadowsocks_build_tcp_request(const ShadowsocksClientConfig& config, const net::TargetAddress& target,
                                              std::uint16_t port, ByteView payload) {
  auto state = ShadowsocksTcpState::new_client(config);
  if (!state) return std::unexpected(std::move(state.error()));
  return state->build_request(target, port, payload);
}

}  // namespace quorb::protocol::shadowsocks
