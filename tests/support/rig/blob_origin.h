#pragma once
// An HTTP origin on every address of the rig's test host: python's
// http.server over a directory holding one file of a fixed pattern, with the
// file's SHA-256 for checking downloads (link quorb_crypto).
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/rig/tun_rig.h"
#include "support/temp_dir.h"

namespace quorb::test {

inline std::string sha256_hex(const std::string& data) {
  auto d = crypto::hash(crypto::HashAlg::Sha256, as_bytes(data));
  std::string out;
  for (auto b : d.view()) out += fmt::format("{:02x}", b);
  return out;
}

class BlobOrigin {
 public:
  // port 0: one the system has free.
  explicit BlobOrigin(std::size_t size, std::uint16_t port = 0) : port_(port ? port : free_tcp_port()) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
    sha_ = sha256_hex(body);
    std::ofstream(dir_.file("blob"), std::ios::binary) << body;
    process_.start({"python3", "-m", "http.server", "--bind", "::", "--directory", dir_.path().string(),
                    std::to_string(port_)});
    process_.wait_tcp_listening(port_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& sha() const { return sha_; }
  // The file on the test host's IPv4 address.
  std::string url() const { return fmt::format("http://{}:{}/blob", kTestHostV4, port_); }
  // The server's log: a line per request with the client's address.
  std::filesystem::path log_path() const { return process_.log_path(); }

 private:
  std::uint16_t port_;
  TempDir dir_{"quorb-blob-origin"};
  std::string sha_;
  PeerProcess process_{"http-origin"};
};

}  // namespace quorb::test
