/*
 * Builds TLS client configurations and loads PEM trust anchors. The certificate verifier comes
 * from the options: no verification when insecure is allowed, a store built from a CA file, or the
 * built-in roots. CA stores come from a process-wide cache keyed by path. Each build checks the
 * cached entry against a fresh stat of the file, so an unchanged file is parsed once.
 * read_pem_certificates scans the file line by line and base64-decodes what lies between BEGIN and
 * END lines.
 */
#include "tls/client_config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/io_error.h"

namespace quorb::tls {
namespace {

// Drops trailing CR, LF, spaces and tabs and leading spaces and tabs, so CRLF files and indented
// lines parse the same.
std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The trust store of each CA file, kept while the file stays the same (same
// inode, size, modification and change times), so a connect reads no file.
struct CaFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  // Both times are compared down to the nanosecond, together with device, inode and size.
  bool operator==(const CaFileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct CachedCaStore {
  CaFileStamp stamp;
  RootStore store;
};

std::mutex ca_cache_mutex;
std::map<std::string, CachedCaStore, std::less<>> ca_cache;
std::atomic<std::uint64_t> ca_reads{0};

// A failed stat gives no stamp; the file is then read without caching, and the read reports any
// error.
std::optional<CaFileStamp> ca_file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return CaFileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

TransportResult<RootStore> ca_store(const std::string& path) {
  const auto stamp = ca_file_stamp(path);
  if (stamp) {
    std::lock_guard lock(ca_cache_mutex);
    // A hit needs an entry for this path whose stamp equals the fresh one.
    if (auto it = ca_cache.find(path); it != ca_cache.end() && it->second.stamp == *stamp) return it->second.store;
  }
  // Counted before reading, so failed reads count too. The lock is not held while reading, so two
  // threads may both read a changed file; the later insert wins.
  ca_reads.fetch_add(1, std::memory_order_relaxed);
  auto certs = read_pem_certificates(path);
  if (!certs) return fail(certs.error());
  // A file with no CERTIFICATE section is an error, not an empty store.
  if (certs->empty()) return fail(TlsTransportError::pem(fmt::format("no CA certificates found in {}", path)));
  auto store = RootStore::from_der(*certs);
  if (!store) return fail(TlsTransportError::pem(store.error()));
  // The stamp was taken before the read, so a file that changes during the read is cached under
  // its old stamp and read again on the next call.
  if (stamp) {
    std::lock_guard lock(ca_cache_mutex);
    ca_cache.insert_or_assign(path, CachedCaStore{*stamp, *store});
  }
  return std::move(*store);
}

}  // namespace

std::uint64_t ca_file_reads() { return ca_reads.load(std::memory_order_relaxed); }

TransportResult<std::vector<Bytes>> read_pem_certificates(const std::string& path) {
  // fclose runs when f leaves scope, on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return fail(TlsTransportError::io(IoError::from_errno(errno).to_string()));
  char buffer[8192];
  // Full buffering is set before the first read, because the loop below fetches one byte at a
  // time.
  std::setvbuf(f.get(), buffer, _IOFBF, sizeof buffer);

  std::vector<Bytes> certs;
  std::optional<std::string> label;  // inside a section
  std::string body;
  std::string line;
  // Handles one complete line. Outside a section, every line other than a BEGIN line is ignored;
  // inside a section, lines up to END are joined into body.
  auto end_line = [&]() -> TransportResult<void> {
    std::string l = trim_line(std::move(line));
    line.clear();
    if (!label) {
      // At least 16 characters are needed: the 11-character BEGIN prefix plus the closing dashes.
      // Example: "-----BEGIN CERTIFICATE-----" has 27, giving label substr(11, 11) =
      // "CERTIFICATE".
      if (l.starts_with("-----BEGIN ") && l.ends_with("-----") && l.size() >= 16) {
        label = l.substr(11, l.size() - 16);
        body.clear();
      }
      return {};
    }
    // The END line must repeat the same label exactly, or the whole file fails.
    if (l.starts_with("-----END ")) {
      if (l != fmt::format("-----END {}-----", *label))
        return fail(TlsTransportError::pem(fmt::format("section end \"-----END {}-----\" missing", *label)));
      // Every section must hold valid base64, with or without padding, even one that is then
      // dropped; only CERTIFICATE sections are kept.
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
  // A newline ends a line; a CR before it is stripped by trim_line.
  while ((c = std::fgetc(f.get())) != EOF) {
    if (c == '\n') {
      if (auto r = end_line(); !r) return fail(r.error());
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // A read error ends the call with errno's message rather than returning a partial list.
  if (std::ferror(f.get())) return fail(TlsTransportError::pem(IoError::from_errno(errno).to_string()));
  // A last line without a trailing newline is still handled.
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
  // allow_insecure takes precedence even when a CA path is given.
  if (options.allow_insecure) {
    config->verifier = std::make_shared<NoCertificateVerification>(provider->signature_schemes, provider->debug_text());
  } else if (ca_cert_path) {
    auto store = ca_store(*ca_cert_path);
    if (!store) return fail(store.error());
    config->verifier = std::make_shared<WebPkiServerVerifier>(std::move(*store), provider->signature_schemes);
  } else {
    config->verifier = std::make_shared<WebPkiServerVerifier>(RootStore::builtin(), provider->signature_schemes);
  }
  // TLS 1.2 is always offered. ALPN names are copied as bytes, and the profile word is parsed into
  // a fingerprint.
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
