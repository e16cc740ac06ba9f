/*
 * Hashes flow keys with SipHash-1-3 under random per-table keys and keeps the NAT table: flow keys
 * to translated targets, under a shared mutex, bounded by a capacity, each entry stamped with its
 * write time and life. Lookups take a shared lock and return copies; writes, removal, clearing and
 * reaping take the exclusive lock.
 */
#include "tun/flow_table.h"

#include <random>

#include "tun/siphash.h"

namespace quorb::tun {

namespace {

// The 0xff after each text separates the fields, so ("ab","c") and ("a","bc") hash different
// input.
void write_text(SipHasher13& h, const std::string& s) {
  h.write(as_bytes(s));
  const std::uint8_t end = 0xff;
  h.write(ByteView(&end, 1));
}

// Little-endian whatever the host: port 443 writes 0xbb then 0x01.
void write_port(SipHasher13& h, std::uint16_t p) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)};
  h.write(ByteView(b, 2));
}

// Fresh keys per table, so hash values differ between tables and runs; each 64-bit word comes from
// two random_device draws.
FlowKeyHash random_hash() {
  std::random_device rd;
  auto word = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
  return {word(), word()};
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
  SipHasher13 h(k0, k1);
  write_text(h, k.source_host);
  write_port(h, k.source_port);
  write_text(h, k.destination_host);
  write_port(h, k.destination_port);
  write_text(h, k.network);
  return static_cast<std::size_t>(h.finish());
}

NatTable::NatTable(std::size_t capacity, std::chrono::nanoseconds entry_life, const Clock& clock)
    : capacity_(capacity), life_(entry_life), clock_(clock), entries_(0, random_hash()) {}

// A capacity of 0 means no limit. The full check applies to new keys only: with capacity 2 and 2
// entries, a new key gets NatFull{2, 2}, while an existing key is overwritten with a fresh write
// time.
Result<void, NatFull> NatTable::upsert(const FlowKey& key, std::string target_host, std::uint16_t target_port) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() && capacity_ != 0 && entries_.size() >= capacity_)
    return std::unexpected(NatFull{entries_.size(), capacity_});
  NatEntry entry{key, std::move(target_host), target_port, clock_.now(), life_};
  if (it != entries_.end()) {
    it->second = std::move(entry);
  } else {
    entries_.emplace(key, std::move(entry));
  }
  return {};
}

std::optional<NatEntry> NatTable::remove(const FlowKey& key) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<NatEntry> out(std::move(it->second));
  entries_.erase(it);
  return out;
}

std::optional<NatEntry> NatTable::get(const FlowKey& key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t NatTable::len() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void NatTable::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

// Each entry goes by its own stored life: life 60 s written 60 s ago is dropped.
void NatTable::reap_expired() {
  std::unique_lock lock(mutex_);
  const auto now = clock_.now();
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.written >= kv.second.life; });
}

}  // namespace quorb::tun
