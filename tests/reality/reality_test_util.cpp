/*
 * Test helpers built on libcrypto. A bounds-checked big-endian Reader parses a client's first TLS
 * record into a ParsedHello. One shared builder makes one-hour self-signed certificates and can
 * overwrite their signature bits with an HMAC-SHA512 of the public key. TapStream's methods sit
 * between a record stream and its socket: every read path serves injected bytes before the inner
 * stream's own, and the write path runs a one-shot cut followed by one Interrupted failure,
 * recording only what reached the inner stream.
 */
#include "reality_test_util.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/hmac.h"

namespace quorb::tls::test {
namespace {

// Walks `in` from offset `at`; every read goes through need(), so a field that runs past the end
// throws instead of reading out of bounds.
struct Reader {
  ByteView in;
  std::size_t at = 0;
  void need(std::size_t n) const {
    if (at + n > in.size()) throw std::runtime_error("ClientHello truncated");
  }
  // Reads n bytes as an unsigned big-endian number, e.g. bytes 01 02 with n=2 give 0x0102; n above
  // 4 would shift high bytes out of the 32-bit result.
  std::uint32_t num(std::size_t n) {
    need(n);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[at++];
    return v;
  }
  ByteView bytes(std::size_t n) {
    need(n);
    ByteView v = in.subspan(at, n);
    at += n;
    return v;
  }
  // A length-prefixed field as TLS encodes it: a len_size-byte length, then that many bytes, both
  // bounds-checked.
  ByteView vec(std::size_t len_size) { return bytes(num(len_size)); }
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// X509v3 (version value 2), serial 7, valid from now for 3600 seconds, subject and issuer the same
// CN, self-signed with `key`; md is null for Ed25519, which OpenSSL signs without a separate
// digest.
Bytes certificate(EVP_PKEY* key, const EVP_MD* md, std::optional<ByteView> auth_key) {
  std::unique_ptr<X509, X509Free> x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("www.example.com"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  if (X509_sign(x.get(), key, md) <= 0) throw std::runtime_error("X509_sign failed");
  // The overwrite happens after X509_sign, so the algorithm identifiers stay those of the real
  // signature while the bit string now holds the 64-byte HMAC of the raw public key bytes.
  if (auth_key) {
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* pub = nullptr;
    int pub_len = 0;
    X509_PUBKEY_get0_param(&alg, &pub, &pub_len, nullptr, X509_get_X509_PUBKEY(x.get()));
    crypto::Digest mac = crypto::hmac(crypto::HashAlg::Sha512, *auth_key, ByteView(pub, pub_len));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x.get());
    // X509_get0_signature only hands out a const pointer to the certificate's own bit string, so
    // the cast is what lets the HMAC replace it in place before encoding.
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), const_cast<std::uint8_t*>(mac.data()),
                        static_cast<int>(mac.size()));
  }
  // The first i2d_X509 call with a null output only returns the DER length; the second writes into
  // the buffer and advances p, which is why a copy of out.data() is passed.
  int len = i2d_X509(x.get(), nullptr);
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(x.get(), &p);
  return out;
}

}  // namespace

// Only the first record is read: its type must be handshake (22), its version is skipped, and any
// bytes after its 2-byte length are ignored.
ParsedHello parse_client_hello_record(ByteView record) {
  Reader rec{record};
  if (rec.num(1) != 22) throw std::runtime_error("not a handshake record");
  rec.num(2);
  ByteView msg = rec.vec(2);
  ParsedHello h;
  h.message.assign(msg.begin(), msg.end());
  Reader r{msg};
  if (r.num(1) != 1) throw std::runtime_error("not a ClientHello");
  // The 4-byte handshake header (type plus 3-byte length) is not counted in its own length, so the
  // record must hold exactly one whole ClientHello.
  if (r.num(3) != msg.size() - 4) throw std::runtime_error("ClientHello length");
  // Skips legacy_version, then takes the fixed 32-byte random.
  r.num(2);
  std::ranges::copy(r.bytes(32), h.random.begin());
  ByteView sid = r.vec(1);
  h.session_id.assign(sid.begin(), sid.end());
  Reader suites{r.vec(2)};
  while (suites.at < suites.in.size()) h.cipher_suites.push_back(static_cast<std::uint16_t>(suites.num(2)));
  // Skips the compression methods.
  r.vec(1);
  Reader exts{r.vec(2)};
  // Every extension is consumed by its 2-byte length, but only supported_groups (0x000A),
  // key_share (0x0033) and server_name (0x0000) are decoded.
  while (exts.at < exts.in.size()) {
    auto type = exts.num(2);
    Reader body{exts.vec(2)};
    if (type == 0x000A) {
      Reader list{body.vec(2)};
      while (list.at < list.in.size()) h.groups.push_back(static_cast<std::uint16_t>(list.num(2)));
    } else if (type == 0x0033) {
      Reader list{body.vec(2)};
      while (list.at < list.in.size()) {
        auto group = static_cast<std::uint16_t>(list.num(2));
        ByteView key = list.vec(2);
        h.key_shares.emplace_back(group, Bytes(key.begin(), key.end()));
      }
    } else if (type == 0x0000) {
      Reader list{body.vec(2)};
      // Only the first server name entry is read; its 1-byte name type is skipped.
      list.num(1);
      ByteView host = list.vec(2);
      h.server_name = std::string(host.begin(), host.end());
    }
  }
  return h;
}

// A fresh key is generated on every call, so no two certificates share a key.
Bytes ed25519_certificate(std::optional<ByteView> auth_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return certificate(key.get(), nullptr, auth_key);
}

Bytes p256_certificate_with_hmac(ByteView auth_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return certificate(key.get(), EVP_sha256(), auth_key);
}

// The FILE is closed by the unique_ptr on every path, including both throws.
Bytes pem_certificate_der(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::unique_ptr<X509, X509Free> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (!x) throw std::runtime_error("no certificate in " + path);
  int len = i2d_X509(x.get(), nullptr);
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(x.get(), &p);
  return out;
}

// Injected bytes win while any remain, possibly fewer than buf holds; an empty buf skips them and
// goes to the inner stream.
boost::asio::awaitable<IoResult<std::size_t>> TapStream::read(MutableByteView buf) {
  if (!injected_.empty() && !buf.empty()) {
    std::size_t n = std::min(buf.size(), injected_.size());
    std::copy_n(injected_.begin(), n, buf.begin());
    injected_.erase(injected_.begin(), injected_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  co_return co_await inner_->read(buf);
}

// Reports readable at once while injected bytes wait, without asking the inner stream.
boost::asio::awaitable<IoResult<void>> TapStream::wait_readable() {
  if (!injected_.empty()) co_return IoResult<void>{};
  co_return co_await inner_->wait_readable();
}

// Same injected-first rule as read, without waiting.
IoResult<std::size_t> TapStream::try_read(MutableByteView buf) {
  if (!injected_.empty() && !buf.empty()) {
    std::size_t n = std::min(buf.size(), injected_.size());
    std::copy_n(injected_.begin(), n, buf.begin());
    injected_.erase(injected_.begin(), injected_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  return inner_->try_read(buf);
}

// A cut write sends at most *cut_ bytes in full through write_all and reports only those as
// written; the write after it fails with Interrupted without touching the inner stream, and later
// writes pass straight through.
boost::asio::awaitable<IoResult<std::size_t>> TapStream::write(ByteView data) {
  if (fail_next_) {
    fail_next_ = false;
    co_return io_fail(IoErrorKind::Interrupted, "write held back");
  }
  if (cut_) {
    data = data.first(std::min(data.size(), *cut_));
    cut_.reset();
    fail_next_ = true;
    if (auto w = co_await net::write_all(*inner_, data); !w) co_return std::unexpected(w.error());
    if (recording_) put_bytes(written_, data);
    co_return data.size();
  }
  auto n = co_await inner_->write(data);
  // Only the bytes the inner stream accepted are recorded, so written() matches what left through
  // it.
  if (n && recording_) put_bytes(written_, data.first(*n));
  co_return n;
}

}  // namespace quorb::tls::test
