#pragma once
// Protected TCP dial with a race between the two address families, and the
// protected UDP bind. No time limit is set here: callers wrap their own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/io_error.h"

namespace quorb::net {

using TcpEndpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// Name lookup seam: host and port text to addresses in the resolver's order.
using HostResolver =
    std::function<boost::asio::awaitable<IoResult<TcpEndpoints>>(std::string host, std::string port)>;

// The system resolver: getaddrinfo on a pool of lookup threads shared by
// every caller, which grows as lookups wait (bounded), so that a name that
// never answers holds up no other. A cancelled caller returns at once; its
// lookup finishes in the background and its result is dropped. A caller
// whose execution context shuts down first is destroyed with it.
boost::asio::awaitable<IoResult<TcpEndpoints>> system_resolve(std::string host, std::string port);

// A literal "a.b.c.d:port" or "[v6]:port"; none otherwise.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// Further addresses of a name start this long after the previous attempt,
// which goes on meanwhile (RFC 8305).
inline constexpr auto kDialPacing = std::chrono::milliseconds(250);

// Dials "host:port". Literal addresses (IPv6 with or without brackets) are
// never looked up. The addresses race as connect_addrs_protected says.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_protected_tcp(
    std::string_view addr, const HostResolver& resolver = system_resolve);

// Tries the addresses, alternating families from the first one's: each
// further attempt starts kDialPacing after the previous one (at once when
// none is running any more); the first connection wins and the other
// attempts are cancelled and closed; cancelling the caller ends them all at
// once. When all fail: the last error of the one family, or for two families
// "dual-stack connect failed: " with the family that ran out first first.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_addrs_protected(TcpEndpoints addrs);

// Whether a dial's sockets are shown to the socket protector.
enum class DialProtection { Protected, Unprotected };

// The race of connect_addrs_protected, with or without the protector.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_addrs(TcpEndpoints addrs,
                                                                             DialProtection protection);

// Binds a UDP socket to a literal address ("0.0.0.0:0", "[::]:0") and shows it
// to the protector.
IoResult<boost::asio::ip::udp::socket> bind_protected_udp(const boost::asio::any_io_executor& ex,
                                                          std::string_view addr);

IoError dual_stack_error(const IoError& first, const IoError& second);
IoError connect_task_error(std::string_view family_label, std::string_view failure);

}  // namespace quorb::net
