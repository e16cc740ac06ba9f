#pragma once
// Shadowsocks UDP packets, sans I/O: the client packet and the node's reply
// for every cipher family. Each packet stands alone (a new session each).
#include <cstdint>

#include "base/bytes.h"
#include "base/clock.h"
#include "net/target_address.h"
#include "protocol/shadowsocks/tcp.h"

namespace quorb::protocol::shadowsocks {

// Type bytes of 2022 packet headers.
inline constexpr std::uint8_t k2022ClientPacketType = 0;
inline constexpr std::uint8_t k2022ServerPacketType = 1;

SsResult<Bytes> shadowsocks_encrypt_udp_packet(const ShadowsocksClientConfig& config, const net::TargetAddress& target,
                                               std::uint16_t port, ByteView payload,
                                               const Clock& clock = SystemClock::instance());

struct ShadowsocksUdpReply {
  net::TargetAddress address;
  std::uint16_t port = 0;
  Bytes payload;
};

SsResult<ShadowsocksUdpReply> decode_shadowsocks_udp_reply(const ShadowsocksClientConfig& config, ByteView packet);

// The same with the keys already derived from config.settings.
SsResult<Bytes> shadowsocks_encrypt_udp_packet(const ShadowsocksClientConfig& config, const ShadowsocksKeys& keys,
                                               const net::TargetAddress& target, std::uint16_t port, ByteView payload,
                                               const Clock& clock = SystemClock::instance());
SsResult<ShadowsocksUdpReply> decode_shadowsocks_udp_reply(const ShadowsocksClientConfig& config,
                                                           const ShadowsocksKeys& keys, ByteView packet);

}  // namespace quorb::protocol::shadowsocks
