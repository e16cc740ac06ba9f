#pragma once
// Shadowsocks over TCP, sans I/O: sealed chunks, the request of each cipher
// family, the node's response, and the per-connection state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "crypto/aead.h"
#include "net/target_address.h"
#include "protocol/shadowsocks/cipher.h"
#include "protocol/shadowsocks/obfs_http.h"

namespace quorb::protocol::shadowsocks {

// A byte vector whose growth leaves the new bytes uninitialised: the codec
// writes them at once, and the stream's buffers skip a fill per chunk.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ByteBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

struct ShadowsocksClientConfig {
  std::string name;
  ShadowsocksSettings settings;
  std::optional<ObfsHttpConfig> obfs_http;
};

inline constexpr std::size_t kTagLen = 16;
// Sealed length (2 + tag) and the payload's tag.
inline constexpr std::size_t kChunkOverhead = 2 * kTagLen + 2;
// Payload bytes per chunk: the AEAD family's servers accept 0x3FFF at most.
inline constexpr std::size_t kAeadMaxChunkPayload = 0x3FFF;
// Where a longer AEAD payload is cut: a multiple of 128 bytes, the lengths
// on which libcrypto's ChaCha20-Poly1305 keeps its full speed (a 16383-byte
// record costs a third more than a 16384-byte one). The rest, up to 0x3FFF
// bytes, is the last chunk.
inline constexpr std::size_t kAeadChunkCut = 127 * 128;
inline constexpr std::size_t k2022MaxChunkPayload = 0xFFFF;
// Payload bytes that one stream write takes at most.
inline constexpr std::size_t kMaxWritePayload = 0xFFFF;
// Type byte of a 2022 response header.
inline constexpr std::uint8_t k2022ResponseType = 1;

// One chunk sealed with counters c and c + 1.
SsResult<Bytes> shadowsocks_seal_tcp_chunk(ShadowsocksCipher cipher, ByteView key, ByteView payload,
                                           std::uint64_t counter);

struct OpenedChunk {
  Bytes payload;
  std::size_t used = 0;
};
// Truncated means more bytes are needed.
SsResult<OpenedChunk> shadowsocks_open_tcp_chunk(ShadowsocksCipher cipher, ByteView key, ByteView buf,
                                                 std::uint64_t counter);

// The 2022 request: salt, identity headers, fixed and variable header. The
// initial payload travels in the variable header; without one the header
// carries random padding.
SsResult<Bytes> shadowsocks2022_encode_request_header(ShadowsocksCipher cipher, ByteView user_key,
                                                      const std::vector<Bytes>& identity_keys, ByteView salt,
                                                      const net::TargetAddress& target, std::uint16_t port,
                                                      ByteView payload,
                                                      const Clock& clock = SystemClock::instance());

struct Shadowsocks2022ResponseHeader {
  std::uint8_t type = 0;
  std::uint64_t timestamp = 0;
  Bytes request_salt;
  std::uint16_t length = 0;  // of the first payload
  Bytes salt;                // the response salt
  std::size_t used = 0;      // salt and sealed fixed header
};
SsResult<Shadowsocks2022ResponseHeader> shadowsocks2022_decode_response_header(ShadowsocksCipher cipher,
                                                                               ByteView user_key, ByteView buf,
                                                                               std::size_t salt_len);

// Where decoded bytes go: into a reader's buffer while they fit behind what
// is already there; else, when the sealed bytes lie in `own` (the caller's
// receive buffer), in place over them; else onto the end of a queue.
class PlainSink {
 public:
  explicit PlainSink(ByteBuffer& queue) : queue_(&queue) {}
  PlainSink(MutableByteView direct, MutableByteView own) : direct_(direct), own_(own) {}
  // Room for the n decoded bytes of the sealed bytes at `sealed`.
  MutableByteView take(std::size_t n, ByteView sealed);
  // Returns the room of the last take, unused.
  void give_back(std::size_t n);
  // Bytes written into the direct buffer.
  std::size_t direct_len() const { return direct_len_; }
  // Decoded bytes left in place in own.
  MutableByteView in_place() const { return in_place_; }

 private:
  enum class Last : std::uint8_t { None, Direct, InPlace, Queue };
  ByteBuffer* queue_ = nullptr;
  MutableByteView direct_;
  MutableByteView own_;
  std::size_t direct_len_ = 0;
  MutableByteView in_place_;
  Last last_ = Last::None;
};

// The result of decoding one unit of the node's data.
struct DecodeStep {
  enum class Status : std::uint8_t { Done, NeedMore, Failed };
  Status status = Status::NeedMore;
  std::size_t used = 0;                   // Done: bytes consumed
  std::string_view part;                  // NeedMore: the incomplete part
  std::optional<ShadowsocksError> error;  // Failed
};

class ShadowsocksTcpState {
 public:
  static SsResult<ShadowsocksTcpState> new_client(const ShadowsocksClientConfig& config);
  // With the keys already derived from config.settings.
  static SsResult<ShadowsocksTcpState> new_client(const ShadowsocksClientConfig& config, const ShadowsocksKeys& keys);
  // With a chosen request salt of key_len() bytes.
  static SsResult<ShadowsocksTcpState> with_salt(const ShadowsocksClientConfig& config, ByteView salt);
  static SsResult<ShadowsocksTcpState> with_salt(const ShadowsocksClientConfig& config, const ShadowsocksKeys& keys,
                                                 ByteView salt);

  ShadowsocksTcpState(ShadowsocksTcpState&&) noexcept;
  ShadowsocksTcpState& operator=(ShadowsocksTcpState&&) noexcept;
  ~ShadowsocksTcpState();

  const ShadowsocksClientConfig& config() const { return config_; }
  ShadowsocksCipher cipher() const { return config_.settings.cipher; }
  ByteView salt() const { return salt_; }
  ByteView send_key() const { return send_key_; }
  const std::optional<Bytes>& recv_key() const { return recv_key_; }
  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t recv_counter() const { return recv_counter_; }
  bool obfs_response_seen() const { return obfs_response_seen_; }
  bool obfs_active() const { return obfs_active_; }

  // The request for target (obfs-http in front when active); the sending
  // counter moves past it.
  SsResult<Bytes> build_request(const net::TargetAddress& target, std::uint16_t port, ByteView payload,
                                const Clock& clock = SystemClock::instance());

  // Appends payload sealed as chunks (the AEAD family at most 0x3FFF bytes
  // each, longer payloads cut at kAeadChunkCut; the 2022 family at 0xFFFF;
  // Plain copies it).
  SsResult<void> seal_payload(ByteView payload, ByteBuffer& out);
  SsResult<void> seal_payload(ByteView payload, Bytes& out);

  // Decodes one unit from the start of buf and appends its plaintext to out.
  // State changes only when a unit is complete.
  DecodeStep decode_unit(ByteView buf, PlainSink& out);
  DecodeStep decode_unit(ByteView buf, Bytes& out);

 private:
  ShadowsocksTcpState();
  SsResult<void> prepare_recv(ByteView salt);
  void commit_recv(std::uint64_t next_counter);

  ShadowsocksClientConfig config_;
  Bytes master_key_;  // the user key for 2022
  std::vector<Bytes> identity_keys_;
  Bytes salt_;
  Bytes send_key_;
  std::optional<Bytes> recv_key_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t recv_counter_ = 0;
  bool obfs_response_seen_ = false;
  bool obfs_active_ = false;
  std::optional<crypto::Aead> send_aead_;
  std::optional<crypto::Aead> recv_aead_;
  // The receiving key of a response salt whose first unit is incomplete.
  Bytes pending_salt_;
  Bytes pending_key_;
  std::optional<crypto::Aead> pending_aead_;
};

SsResult<Bytes> shadowsocks_build_tcp_request(const ShadowsocksClientConfig& config, const net::TargetAddress& target,
                                              std::uint16_t port, ByteView payload);

}  // namespace quorb::protocol::shadowsocks
