// Fuzz target for the Shadowsocks decoders: the node's TCP response stream
// (fed in pieces, as reads deliver it), UDP replies and target addresses.
//
// Input: byte 0 picks the cipher (bits 0-2), obfs-http (bit 3) and the decoder
// (bits 4-5: 0 stream fed in pieces, 3 stream opened as the stream's reader
// does, 1 UDP reply, 2 address); byte 1 is the piece size of the stream or
// the reader's buffer; the rest is the node's data. Keys are fixed: the AEAD
// password "fuzz-password", 2022 user keys of 0x11 bytes, request salts of
// 0x22 bytes.
#include <cstddef>
#include <cstdint>

#include "protocol/shadowsocks/address.h"
#include "protocol/shadowsocks/tcp.h"
#include "protocol/shadowsocks/udp.h"

namespace ss = quorb::protocol::shadowsocks;

namespace {

ss::ShadowsocksClientConfig fuzz_config(ss::ShadowsocksCipher cipher, bool obfs) {
  std::string password = "fuzz-password";
  if (cipher.family() == ss::ShadowsocksFamily::Aead2022)
    password = quorb::base64_encode(quorb::Bytes(cipher.key_len(), 0x11));
  ss::ShadowsocksClientConfig config{"fuzz", {"fuzz", password, cipher}, std::nullopt};
  if (obfs) {
    config.obfs_http = ss::ObfsHttpConfig{};
    config.obfs_http->mode = ss::ObfsMode{};
  }
  return config;
}

void decode_stream(const ss::ShadowsocksClientConfig& config, std::size_t piece, quorb::ByteView data) {
  auto state =
      ss::ShadowsocksTcpState::with_salt(config, quorb::Bytes(config.settings.cipher.key_len(), 0x22));
  if (!state) __builtin_trap();
  quorb::Bytes buffered;
  quorb::Bytes plain;
  std::size_t total_plain = 0;
  while (!data.empty()) {
    const auto part = data.first(std::min(piece, data.size()));
    buffered.insert(buffered.end(), part.begin(), part.end());
    data = data.subspan(part.size());
    for (;;) {
      ss::DecodeStep step = state->decode_unit(buffered, plain);
      if (step.status == ss::DecodeStep::Status::Failed) return;
      if (step.status == ss::DecodeStep::Status::NeedMore) break;
      if (step.used == 0 || step.used > buffered.size()) __builtin_trap();
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(step.used));
      total_plain += plain.size();
      plain.clear();
      if (buffered.empty()) break;
    }
  }
  if (total_plain > 1'000'000) __builtin_trap();
}

// As ShadowsocksStream reads: units opened into a reader's buffer while they
// fit there, else in place, inside the unit, in the receive buffer.
void decode_as_reader(const ss::ShadowsocksClientConfig& config, std::size_t reader_size, quorb::ByteView data) {
  auto state =
      ss::ShadowsocksTcpState::with_salt(config, quorb::Bytes(config.settings.cipher.key_len(), 0x22));
  if (!state) __builtin_trap();
  quorb::Bytes rx(data.begin(), data.end());
  quorb::Bytes reader(reader_size);
  for (std::size_t begin = 0; begin < rx.size();) {
    ss::PlainSink sink(reader, rx);
    ss::DecodeStep step = state->decode_unit(quorb::ByteView(rx).subspan(begin), sink);
    if (step.status != ss::DecodeStep::Status::Done) return;
    if (step.used == 0 || step.used > rx.size() - begin || sink.direct_len() > reader.size()) __builtin_trap();
    const quorb::MutableByteView in_place = sink.in_place();
    if (!in_place.empty() &&
        (in_place.data() < rx.data() + begin || in_place.data() + in_place.size() > rx.data() + begin + step.used))
      __builtin_trap();
    begin += step.used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t selector = bytes[0];
  const std::size_t piece = std::size_t{bytes[1]} + 1;
  const quorb::ByteView data(bytes + 2, size - 2);
  const ss::ShadowsocksCipher cipher = static_cast<ss::ShadowsocksCipher::Value>(selector & 7);
  const auto config = fuzz_config(cipher, (selector & 8) != 0);
  switch ((selector >> 4) & 3) {
    case 1: {
      auto reply = ss::decode_shadowsocks_udp_reply(config, data);
      if (reply && reply->payload.size() > data.size()) __builtin_trap();
      break;
    }
    case 2: {
      auto addr = ss::decode_shadowsocks_address(data);
      if (addr && addr->used > data.size()) __builtin_trap();
      break;
    }
    case 3: decode_as_reader(config, piece, data); break;
    default: decode_stream(config, piece, data); break;
  }
  return 0;
}
