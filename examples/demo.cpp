// libquorb demo: prints the library version and opens a protected TCP
// connection to the target given as host:port (by default to a listener of
// its own on loopback), showing each socket to a protector first.
#include <cstdio>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/named_runtime.h"
#include "net/protected_dial.h"
#include "net/socket_protector.h"
#include "quorb/quorb.h"

namespace {

class PrintingProtector : public quorb::net::SocketProtector {
 public:
  bool protect(int fd) override {
    std::printf("protector: socket fd %d protected\n", fd);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("libquorb %s\n", quorb_version());

  quorb::NamedRuntime runtime("quorb-demo", 1);
  boost::asio::ip::tcp::acceptor own(runtime.context());
  std::string target;
  if (argc > 1) {
    target = argv[1];
  } else {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    own.open(ep.protocol());
    own.bind(ep);
    own.listen();
    target = "127.0.0.1:" + std::to_string(own.local_endpoint().port());
  }

  quorb::net::set_socket_protector(std::make_shared<PrintingProtector>());
  auto socket = runtime.block_on(quorb::net::connect_protected_tcp(target));
  if (!socket) {
    std::fprintf(stderr, "demo: the runtime could not run the dial\n");
    return 1;
  }
  if (!*socket) {
    std::fprintf(stderr, "connect to %s failed: %s\n", target.c_str(), socket->error().to_string().c_str());
    return 1;
  }
  auto& s = **socket;
  std::printf("connected to %s (local %s:%u, remote %s:%u)\n", target.c_str(),
              s.local_endpoint().address().to_string().c_str(), s.local_endpoint().port(),
              s.remote_endpoint().address().to_string().c_str(), s.remote_endpoint().port());
  return 0;
}
