/*
 * Relays single UDP datagrams through a local SOCKS5 proxy's UDP ASSOCIATE and keeps one
 * association per target for reuse. make_session runs the no-auth greeting and the associate
 * request over a TCP control connection, parses the relay address, and connects a protected UDP
 * socket to it. send_and_receive wraps one payload in a SOCKS5 UDP header, sends it, and waits up
 * to five seconds for one answer. UdpBridgeCache maps target keys to slots; exchange locks a
 * slot's async mutex so that one datagram and its answer use a session at a time. It rebuilds
 * sessions whose generation or idle time is stale and trims a full map through reap_to_limit.
 */
#include "tun/udp_bridge.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/timeout.h"
#include "net/protected_dial.h"
#include "proxy/socks5.h"
#include "proxy/socks5_client.h"
#include "proxy/udp_relay.h"
#include "tun/detail/internal.h"
#include "tun/socks5_bridge.h"

namespace quorb::tun {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kBridgeAnswerLimit = std::chrono::seconds(5);

std::string io_text(const boost::system::error_code& ec) { return IoError::from_error_code(ec).to_string(); }

using Made = Result<UdpBridgeSession, std::string>;

asio::awaitable<Made> make_session(std::string bridge_addr, std::uint64_t generation,
                                   std::chrono::steady_clock::time_point now) {
  auto opened = co_await open_bridge_socket(bridge_addr);
  if (!opened) co_return std::unexpected(fmt::format("connect SOCKS5 UDP bridge failed: {}", opened.error().to_string()));
  tcp::socket control = std::move(*opened);
  boost::system::error_code ec;
  // Failing to disable Nagle only costs handshake latency, so it is logged and the session goes
  // on.
  control.set_option(tcp::no_delay(true), ec);
  if (ec) detail::tun_log().debug("failed to set TCP_NODELAY for SOCKS5 UDP bridge {}: {}", bridge_addr, io_text(ec));
  auto token = asio::as_tuple(asio::use_awaitable);

  if (auto [e, n] = co_await asio::async_write(control, asio::buffer(proxy::kSocks5NoAuthGreeting), token); e)
    co_return std::unexpected(fmt::format("write SOCKS5 UDP bridge auth failed: {}", io_text(e)));
  std::uint8_t method[2];
  // The server's method choice is 2 bytes: the version and the chosen method.
  if (auto [e, n] = co_await asio::async_read(control, asio::buffer(method), token); e)
    co_return std::unexpected(fmt::format("read SOCKS5 UDP bridge auth failed: {}", io_text(e)));
  if (!proxy::socks5_no_auth_accepted(method))
    co_return std::unexpected(fmt::format("SOCKS5 UDP bridge rejected auth: {}", hex_byte_list(method)));

  if (auto [e, n] = co_await asio::async_write(control, asio::buffer(proxy::kSocks5UdpAssociateRequest), token); e)
    co_return std::unexpected(fmt::format("write SOCKS5 UDP associate failed: {}", io_text(e)));
  // The reply head is version, reply code, reserved byte and address type. The address type
  // decides how many bytes follow.
  std::uint8_t head[4];
  if (auto [e, n] = co_await asio::async_read(control, asio::buffer(head), token); e)
    co_return std::unexpected(fmt::format("SOCKS5 UDP associate failed: {}", io_text(e)));
  // 18 bytes fit the largest accepted tail: a 16-byte IPv6 address plus the 2-byte port. An IPv4
  // reply needs 6.
  std::uint8_t rest[18];
  const std::size_t want = socks5_associate_address_size(head);
  // want is 0 for a refused head, and parse_socks5_associate_reply then builds the error from the
  // head alone.
  if (want != 0) {
    if (auto [e, n] = co_await asio::async_read(control, asio::buffer(rest, want), token); e)
      co_return std::unexpected(fmt::format("SOCKS5 UDP associate failed: {}", io_text(e)));
  }
  auto relay = parse_socks5_associate_reply(head, ByteView(rest, want));
  if (!relay) co_return std::unexpected(fmt::format("SOCKS5 UDP associate failed: {}", relay.error()));

  auto socket = net::bind_protected_udp(co_await asio::this_coro::executor, "0.0.0.0:0");
  if (!socket) co_return std::unexpected(fmt::format("bind SOCKS5 UDP client socket failed: {}", socket.error().to_string()));
  // Only the relay's datagrams reach the socket.
  socket->connect(*relay, ec);
  if (ec) co_return std::unexpected(fmt::format("send SOCKS5 UDP datagram failed: {}", io_text(ec)));
  // Under SOCKS5 an association lives only as long as its TCP control connection, so the control
  // socket moves into the session with the UDP socket.
  Made made(UdpBridgeSession{std::move(control), std::move(*socket), *relay, now, generation});
  co_return made;
}

asio::awaitable<Result<Bytes, std::string>> send_and_receive(UdpBridgeSession& session, std::string host,
                                                             std::uint16_t port, Bytes payload) {
  auto datagram = proxy::encode_socks5_udp_answer(host, port, payload);
  if (!datagram) co_return std::unexpected(std::move(datagram.error()));
  // The payload is no longer needed once encoded, so its storage is released before the long wait
  // for the answer.
  Bytes().swap(payload);
  auto token = asio::as_tuple(asio::use_awaitable);
  if (auto [e, n] = co_await session.socket.async_send(asio::buffer(*datagram), token); e)
    co_return std::unexpected(fmt::format("send SOCKS5 UDP datagram failed: {}", io_text(e)));
  // The sent datagram's storage is released the same way before the receive.
  Bytes().swap(*datagram);
  // The buffer is not zeroed, because the receive fills it and only its first n bytes are read.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(proxy::kUdpDatagramLimit);
  auto received = co_await with_timeout(
      session.socket.async_receive(asio::buffer(buffer.get(), proxy::kUdpDatagramLimit), token), kBridgeAnswerLimit);
  // with_timeout yields no value when the five-second limit ran out first.
  if (!received) co_return std::unexpected(std::string("SOCKS5 UDP bridge response timed out"));
  auto [e, n] = *received;
  if (e) co_return std::unexpected(fmt::format("recv SOCKS5 UDP datagram failed: {}", io_text(e)));
  // This strips the SOCKS5 UDP header. The answer is copied out because buffer dies with the
  // coroutine.
  auto answer = proxy::socks5_udp_payload(ByteView(buffer.get(), n));
  if (!answer) co_return std::unexpected(std::string("SOCKS5 UDP bridge returned invalid datagram"));
  co_return Bytes(answer->begin(), answer->end());
}

}  // namespace

std::size_t socks5_associate_address_size(ByteView head) {
  if (head.size() < 4) return 0;
  proxy::Socks5ReplyReader reader;
  // Step::Address after the head means the reply was accepted and the address length is known. Any
  // other outcome gives 0.
  if (!reader.feed(head.first(4)) || reader.step() != proxy::Socks5ReplyReader::Step::Address) return 0;
  return reader.wanted();
}

Result<udp::endpoint, std::string> parse_socks5_associate_reply(ByteView head, ByteView rest) {
  auto refused = [&] { return fmt::format("reply={}", hex_byte_list(head.first(std::min<std::size_t>(head.size(), 4)))); };
  if (head.size() < 4) return std::unexpected(refused());
  proxy::Socks5ReplyReader reader;
  auto fed = reader.feed(head.first(4));
  // An unknown address type is let through here, so the next check reports it as an unsupported
  // type together with its byte.
  if (!fed && fed.error().kind != proxy::Socks5ReplyError::Kind::UnknownAddressType) return std::unexpected(refused());
  // A name as the relay address is refused as well.
  if (!fed || reader.step() != proxy::Socks5ReplyReader::Step::Address)
    return std::unexpected(fmt::format("unsupported SOCKS5 UDP bridge addr type {}", head[3]));
  // A rest shorter than the address and port the head announced means the reply ended early.
  if (rest.size() < reader.wanted()) return std::unexpected(std::string("early eof"));
  (void)reader.feed(rest.first(reader.wanted()));
  const ByteView address = reader.address();
  const std::uint16_t port = reader.port();
  // Names were refused above, so any address that is not 4 bytes is read as 16.
  if (address.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(address.data(), 4, b.begin());
    return udp::endpoint(asio::ip::address_v4(b), port);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(address.data(), 16, b.begin());
  return udp::endpoint(asio::ip::address_v6(b), port);
}

std::string UdpBridgeCache::target_key(std::string_view host, std::uint16_t port) {
  // Lower-casing gives one key for a host written in any case. For example, Example.COM with port
  // 53 gives example.com:53.
  return fmt::format("{}:{}", ascii_lower(host), port);
}

std::shared_ptr<UdpBridgeSlot> UdpBridgeCache::slot_for(const std::string& key) {
  return slots_.get_or_insert(key, [] { return std::make_shared<UdpBridgeSlot>(); });
}

asio::awaitable<Result<Bytes, std::string>> UdpBridgeCache::exchange(
    std::shared_ptr<const UdpBridgeSettings> settings_ptr, std::string key, std::string host, std::uint16_t port, Bytes payload,
    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::shared_ptr<telemetry::StatsCollector> stats) {
  const UdpBridgeSettings& settings = *settings_ptr;
  auto incr = [&](std::string_view name) {
    if (stats) stats->incr(name);
  };
  // Only a new key can grow the map, so a full map is trimmed to one below the limit to make room
  // for it. For example, max_sessions 8 with 8 slots reaps down to 7.
  if (settings.max_sessions != 0 && slots_.size() >= settings.max_sessions && !slots_.get(key))
    reap_to_limit(settings.idle_ttl, settings.max_sessions - 1, stats.get());
  auto slot = slot_for(key);
  auto guard = co_await slot->mutex.lock();
  if (!guard) co_return std::unexpected(std::string("SOCKS5 UDP bridge session missing"));

  // A session built under another generation value is dropped when its slot is next used, so a
  // generation bump invalidates sessions lazily.
  const std::uint64_t current = generation->load();
  const auto now = clock_.now();
  if (slot->session) {
    if (slot->session->generation != current) {
      incr("udp_bridge.generation_reset");
      slot->session.reset();
    } else if (now - slot->session->last_used > settings.idle_ttl) {
      incr("udp_bridge.idle_reap");
      slot->session.reset();
    }
  }
  if (slot->session) {
    incr("udp_bridge.cache_hit");
  } else {
    incr("udp_bridge.rebuild");
    auto made = co_await make_session(settings.bridge_addr, current, now);
    if (!made) co_return std::unexpected(std::move(made.error()));
    slot->session.emplace(std::move(*made));
  }
  if (!slot->session) co_return std::unexpected(std::string("SOCKS5 UDP bridge session missing"));
  // An exchange ended by its caller's time limit drops the session too, so a
  // late answer never reaches the next datagram.
  struct DropUnlessDone {
    UdpBridgeSlot* slot;
    bool done = false;
    // This runs on error returns, and also when the coroutine is destroyed mid-await because the
    // caller's time limit ran out.
    ~DropUnlessDone() {
      if (!done) slot->session.reset();
    }
  } drop{slot.get()};
  auto answer = co_await send_and_receive(*slot->session, std::move(host), port, std::move(payload));
  if (answer) {
    // Idle time counts from the last successful answer, not from the send.
    slot->session->last_used = clock_.now();
    drop.done = true;
  }
  co_return answer;
}

UdpBridgeCacheFigures UdpBridgeCache::figures(std::chrono::nanoseconds idle_ttl) {
  const auto now = clock_.now();
  UdpBridgeCacheFigures f;
  slots_.for_each([&](const std::string&, std::shared_ptr<UdpBridgeSlot>& slot) {
    ++f.count;
    // try_lock never waits. A slot held by an exchange counts as busy and is not inspected.
    if (!slot->mutex.try_lock()) {
      ++f.busy;
      return;
    }
    // The guard takes over the lock from try_lock, so the lock is released when the lambda
    // returns.
    AsyncMutex::Guard guard(&slot->mutex);
    if (!slot->session) return;
    const auto idle = now - slot->session->last_used;
    if (idle <= idle_ttl) ++f.active;
    // max_idle_ms stays -1 when no lockable slot has a session.
    f.max_idle_ms = std::max<std::int64_t>(f.max_idle_ms,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
  });
  return f;
}

void UdpBridgeCache::reap_to_limit(std::chrono::nanoseconds ttl, std::uint64_t target,
                                   telemetry::StatsCollector* stats) {
  const auto now = clock_.now();
  std::vector<std::shared_ptr<UdpBridgeSlot>> gone;  // freed outside the shard locks
  std::size_t removed = slots_.erase_if([&](const std::string&, std::shared_ptr<UdpBridgeSlot>& slot) {
    // A slot held by an exchange is never removed, so a running exchange keeps its slot.
    if (!slot->mutex.try_lock()) return false;
    AsyncMutex::Guard guard(&slot->mutex);
    // Slots left without a session, such as after a failed build, go along with the stale ones.
    const bool drop = !slot->session || now - slot->session->last_used > ttl;
    if (drop) gone.push_back(slot);
    return drop;
  });
  const std::size_t held = slots_.size();
  if (held > target) {
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> idle;
    slots_.for_each([&](const std::string& key, std::shared_ptr<UdpBridgeSlot>& slot) {
      if (!slot->mutex.try_lock()) return;
      AsyncMutex::Guard guard(&slot->mutex);
      if (slot->session) idle.emplace_back(now - slot->session->last_used, key);
    });
    // Longest idle comes first. stable_sort keeps the map's iteration order among equal idle
    // times.
    std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Only as many slots as needed are removed, and only from those found unlocked with a session.
    // For example, held 10, target 7 and five candidates removes 3.
    const std::size_t k = std::min<std::size_t>(held - target, idle.size());
    for (std::size_t i = 0; i < k; ++i) {
      // A slot removed meanwhile is not found again and is not counted.
      if (auto slot = slots_.remove(idle[i].second)) {
        gone.push_back(std::move(*slot));
        ++removed;
      }
    }
  }
  // This counts once per reap that removed anything, not once per slot.
  if (removed > 0 && stats) stats->incr("udp_bridge.cache_reap");
}

}  // namespace quorb::tun
