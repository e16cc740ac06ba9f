#pragma once
// BLAKE3: hash, keyed hash, key derivation with an arbitrary byte context,
// and output of any length, all incremental.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace quorb::crypto {

inline constexpr std::size_t kBlake3KeySize = 32;
inline constexpr std::size_t kBlake3OutSize = 32;

// Reads the extendable output of a finished BLAKE3 input, from its start.
class Blake3Reader {
 public:
  Blake3Reader() = default;
  Blake3Reader(const Blake3Reader&) = default;
  Blake3Reader& operator=(const Blake3Reader&) = default;
  ~Blake3Reader();

  // The next out.size() output bytes.
  void read(MutableByteView out);

 private:
  friend class Blake3;
  std::uint32_t cv_[8];
  std::uint32_t block_[16];
  std::uint8_t block_len_;
  std::uint32_t flags_;
  std::uint64_t position_ = 0;
};

class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  static Blake3 keyed(std::span<const std::uint8_t, 32> key);
  // Key derivation: the context is any byte string.
  static Blake3 derive_key(ByteView context);
  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  // Wipes the key and the chaining values (secret in keyed and key
  // derivation modes).
  ~Blake3();

  void update(ByteView data);
  // The first out.size() output bytes of everything given so far; the hasher
  // can go on taking input afterwards.
  void finalize(MutableByteView out) const;
  Blake3Reader finalize_xof() const;
  // Starts over in the same mode and with the same key.
  void reset();

 private:
  Blake3(const std::uint32_t key[8], std::uint32_t flags);
  struct Chunk {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t block[64];
    std::uint8_t block_len;
    std::uint8_t blocks_done;
    std::size_t length() const { return std::size_t{blocks_done} * 64 + block_len; }
  };
  void start_chunk(std::uint64_t counter);
  void chunk_update(const std::uint8_t* data, std::size_t n);
  void push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks);

  std::uint32_t key_[8];
  std::uint32_t flags_;
  Chunk chunk_;
  std::uint32_t stack_[54][8];
  std::uint8_t stack_len_ = 0;
};

std::array<std::uint8_t, 32> blake3(ByteView data);
std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView data);
// Derives out.size() bytes from the context bytes and the key material.
void blake3_derive_key(ByteView context, ByteView material, MutableByteView out);

}  // namespace quorb::crypto
