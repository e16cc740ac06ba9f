#pragma once
// Parsed X.509 certificates shared by their DER bytes. A server sends the
// same chain connection after connection, and libcrypto's parse (its public
// key decoder above all) costs more than the rest of a handshake's
// certificate work; a parsed certificate is only read afterwards.
#include <memory>

#include <openssl/x509.h>

#include "base/bytes.h"
#include "crypto/detail/ossl.h"

namespace quorb::crypto::detail {

using SharedX509 = std::shared_ptr<X509>;

// The certificate `der` encodes, parsed afresh (nothing kept), or null when
// it is malformed or has bytes after the certificate.
X509Ptr parse_x509(ByteView der);

// The certificate `der` encodes, or null when it is malformed or has bytes
// after the certificate. Recently parsed certificates are kept (a few, each
// of bounded size) and handed out again for the same bytes.
SharedX509 parse_x509_shared(ByteView der);

}  // namespace quorb::crypto::detail
