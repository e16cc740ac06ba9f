#pragma once
// The UDP side of SOCKS5: an association that carries one datagram and its
// answer at a time, for as long as the client's TCP connection lives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "net/tcp_stream.h"
#include "proxy/session.h"

namespace quorb::proxy {

inline constexpr std::chrono::seconds kDirectUdpAnswerLimit{5};
// The largest datagram the relay receives.
inline constexpr std::size_t kUdpDatagramLimit = 65535;

// Runs the association on the client's control connection after a UDP
// ASSOCIATE request.
boost::asio::awaitable<Result<void, std::string>> run_udp_association(net::TcpStream& control,
                                                                      const boost::asio::ip::tcp::endpoint& peer,
                                                                      const SessionShared& shared,
                                                                      const connector::ConnectorPtr& connector);

// Sends payload to host:port from a new protected IPv4 socket (the name's
// lookup and the send within the limit) and returns the first datagram that
// comes back within the limit.
boost::asio::awaitable<Result<Bytes, std::string>> relay_udp_direct(std::string host, std::uint16_t port,
                                                                    Bytes payload);

// The mechanism under every direct UDP exchange; each caller writes its own
// texts from the stage that failed.
enum class DirectUdpStage : std::uint8_t { Bind, NoAddress, Send, SendTimeout, Receive, ReceiveTimeout };
struct DirectUdpFailure {
  DirectUdpStage stage;
  IoError error;
};
struct DirectUdpOptions {
  std::size_t buffer = kUdpDatagramLimit;  // a longer answer is cut
  // Name lookup and send together; the receive wait as a whole.
  std::chrono::steady_clock::duration send_limit = std::chrono::hours(24);
  std::chrono::steady_clock::duration receive_limit = kDirectUdpAnswerLimit;
  // Connect the socket to the target: other senders never arrive, and a
  // refused port fails the receive at once.
  bool connect = false;
  // Answers it refuses are dropped and the wait goes on.
  std::function<bool(ByteView)> accept;
};
// A new protected IPv4 socket connected to host:port (a name's first IPv4
// address), for a caller that sends and receives on it for a while; a
// failure names the Bind, NoAddress or Send stage.
boost::asio::awaitable<Result<boost::asio::ip::udp::socket, DirectUdpFailure>> open_udp_direct(std::string host,
                                                                                              std::uint16_t port);
boost::asio::awaitable<Result<Bytes, DirectUdpFailure>> exchange_udp_direct(std::string host, std::uint16_t port,
                                                                            Bytes payload, DirectUdpOptions options);

}  // namespace quorb::proxy
