/*
 * Checks a server name given as text and stores it either as a DNS name or as raw address bytes.
 * parse_server_name tries an IPv4 literal first, then IPv6, and only then checks the text as a DNS
 * name with dns_name_problem; a failure becomes an invalid-config error that quotes the text.
 * to_string turns stored address bytes back into text with inet_ntop.
 */
#include "tls/server_name.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace quorb::tls {
namespace {

// Why a text is not a DNS name (empty when it is one).
std::string_view dns_name_problem(std::string_view name) {
  // One trailing dot is dropped before checking, so "a." counts as "a"; "a.." still ends in an
  // empty label and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return "empty dns name";
  if (name.size() > 253) return "dns name too long";
  // Only the value from the final label is left at the end, because each label resets it.
  bool last_numeric = true;
  std::size_t start = 0;
  // The loop ends once start passes the end: for "a.b" the labels are "a" and "b", and start
  // becomes 4.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty()) return "empty label in dns name";
    if (label.size() > 63) return "dns label too long";
    if (label.front() == '-' || label.back() == '-') return "dns label starts or ends with a hyphen";
    last_numeric = true;
    for (char c : label) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!alpha && !digit && c != '-' && c != '_') return "invalid character in dns name";
      if (!digit) last_numeric = false;
    }
    start = end + 1;
  }
  if (last_numeric) return "dns name ends in a numeric label";
  return {};
}

}  // namespace

ServerName ServerName::ip(ByteView address) {
  ServerName n;
  n.ip_len_ = std::min(address.size(), n.ip_.size());
  std::copy_n(address.begin(), n.ip_len_, n.ip_.begin());
  return n;
}

std::string ServerName::to_string() const {
  if (!is_ip()) return dns_;
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip_len_ == 4 ? AF_INET : AF_INET6, ip_.data(), buf, sizeof buf);
  return buf;
}

TransportResult<ServerName> parse_server_name(std::string_view text) {
  std::string s(text);
  std::uint8_t addr[16];
  if (inet_pton(AF_INET, s.c_str(), addr) == 1) return ServerName::ip(ByteView(addr, 4));
  if (inet_pton(AF_INET6, s.c_str(), addr) == 1) return ServerName::ip(ByteView(addr, 16));
  if (auto problem = dns_name_problem(s); !problem.empty())
    return fail(TlsTransportError::invalid_config(fmt::format("invalid tls server_name '{}': {}", text, problem)));
  // The check above worked on a copy, so the trailing dot is removed here before storing.
  if (s.back() == '.') s.pop_back();
  return ServerName::dns(std::move(s));
}

}  // namespace quorb::tls
