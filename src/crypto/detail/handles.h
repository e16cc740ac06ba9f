#pragma once
// Owning handles for libcrypto contexts held by public classes, without
// pulling libcrypto headers into them.
#include <memory>

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;
struct evp_pkey_st;

namespace quorb::crypto::detail {

struct CipherCtxFree {
  void operator()(evp_cipher_ctx_st* p) const;
};
struct MdCtxFree {
  void operator()(evp_md_ctx_st* p) const;
};
struct PkeyFree {
  void operator()(evp_pkey_st* p) const;
};

using CipherCtxHandle = std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree>;
using MdCtxHandle = std::unique_ptr<evp_md_ctx_st, MdCtxFree>;
using PkeyHandle = std::unique_ptr<evp_pkey_st, PkeyFree>;

}  // namespace quorb::crypto::detail
