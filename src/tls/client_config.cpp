#include "tls/client_config.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/io_error.h"

namespace quorb::tls {
namespace {

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

TransportResult<std::vector<Bytes>> read_pem_certificates(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return fail(TlsTransportError::io(IoError::from_errno(errno).to_string()));
  char buffer[8192];
  std::setvbuf(f.get(), buffer, _IOFBF, sizeof buffer);

  std::vector<Bytes> certs;
  std::optional<std::string> label;  // inside a section
  std::string body;
  std::string line;
  auto end_line = [&]() -> TransportResult<void> {
    std::string l = trim_line(std::move(line));
    line.clear();
    if (!label) {
      if (l.starts_with("-----BEGIN ") && l.ends_with("-----") && l.size() >= 16) {
        label = l.substr(11, l.size() - 16);
        body.clear();
      }
      return {};
    }
    if (l.starts_with("-----END ")) {
      if (l != fmt::format("-----END {}-----", *label))
        return fail(TlsTransportError::pem(fmt::format("section end \"-----END {}-----\" missing", *label)));
      auto der = base64_decode(body, Base64Alphabet::Standard, Base64Padding::Indifferent);
      if (!der) return fail(TlsTransportError::pem(fmt::format("invalid base64 in the {} section", *label)));
      if (*label == "CERTIFICATE") certs.push_back(std::move(*der));
      label.reset();
      return {};
    }
    body += l;
    return {};
  };
  int c;
  while ((c = std::fgetc(f.get())) != EOF) {
    if (c == '\n') {
      if (auto r = end_line(); !r) return fail(r.error());
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (std::ferror(f.get())) return fail(TlsTransportError::pem(IoError::from_errno(errno).to_string()));
  if (!line.empty())
    if (auto r = end_line(); !r) return fail(r.error());
  if (label) return fail(TlsTransportError::pem(fmt::format("section end \"-----END {}-----\" missing", *label)));
  return certs;
}

TransportResult<TlsClient> build_tls_client_config_with_ca(TlsClientOptions options,
                                                           std::optional<std::string> ca_cert_path) {
  auto provider = default_crypto_provider();
  auto config = std::make_shared<ClientConfig>();
  config->provider = provider;
  if (options.allow_insecure) {
    config->verifier = std::make_shared<NoCertificateVerification>(provider->signature_schemes, provider->debug_text());
  } else if (ca_cert_path) {
    auto certs = read_pem_certificates(*ca_cert_path);
    if (!certs) return fail(certs.error());
    if (certs->empty())
      return fail(TlsTransportError::pem(fmt::format("no CA certificates found in {}", *ca_cert_path)));
    auto store = RootStore::from_der(*certs);
    if (!store) return fail(TlsTransportError::pem(store.error()));
    config->verifier = std::make_shared<WebPkiServerVerifier>(std::move(*store), provider->signature_schemes);
  } else {
    config->verifier = std::make_shared<WebPkiServerVerifier>(RootStore::builtin(), provider->signature_schemes);
  }
  config->enable_tls12 = true;
  for (const auto& a : options.alpn) config->alpn.emplace_back(a.begin(), a.end());
  config->enable_sni = !options.disable_sni;
  config->fingerprint = parse_tls_fingerprint(options.fingerprint);
  return TlsClient{std::move(options), std::move(ca_cert_path), std::move(config)};
}

TransportResult<TlsClient> build_tls_client_config(TlsClientOptions options) {
  return build_tls_client_config_with_ca(std::move(options), std::nullopt);
}

}  // namespace quorb::tls
