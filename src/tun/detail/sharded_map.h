#pragma once
// A hash map cut into shards, each under its own reader-writer lock, for the
// engine's tables that many tasks touch at once. Every operation takes one
// shard lock; walks take the shards one after another.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <vector>

namespace quorb::tun::detail {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  // Stores value under key, replacing (and returning) an older value.
  std::optional<V> insert(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto [it, fresh] = s.map.try_emplace(key, std::move(value));
    if (fresh) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  // The value under key, storing make() first when there is none.
  template <class Make>
  V get_or_insert(const K& key, Make&& make) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return it->second;
  }
  std::optional<V> remove(const K& key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  // Removes the entry when pred(value) holds, under the shard's write lock.
  template <class Pred>
  bool remove_if(const K& key, Pred&& pred) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(it->second)) return false;
    s.map.erase(it);
    return true;
  }
  std::optional<V> get(const K& key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.contains(key);
  }
  // pred(const V&) under the shard's read lock, without a copy; false when
  // the key is absent.
  template <class Pred>
  bool test(const K& key, Pred&& pred) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    return it != s.map.end() && pred(it->second);
  }
  // f(V&) under the shard's write lock; false when the key is absent.
  template <class F>
  bool update(const K& key, F&& f) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }
  // The key whose proj(value) is least (the first found wins a tie).
  template <class Proj>
  std::optional<K> min_key(Proj&& proj) const {
    std::optional<K> best;
    std::optional<std::decay_t<decltype(proj(std::declval<const V&>()))>> least;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (auto& [k, v] : s.map) {
        auto p = proj(v);
        if (!least || p < *least) {
          least = p;
          best = k;
        }
      }
    }
    return best;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }
  // f(const K&, V&) for every entry, shard by shard under its write lock.
  template <class F>
  void for_each(F&& f) {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }
  // Removes every entry for which pred(const K&, V&) holds; the removed
  // values are destroyed after the shard's lock is released.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::vector<V> gone;
      {
        std::unique_lock lock(s.mutex);
        for (auto it = s.map.begin(); it != s.map.end();) {
          if (pred(it->first, it->second)) {
            gone.push_back(std::move(it->second));
            it = s.map.erase(it);
          } else {
            ++it;
          }
        }
      }
      n += gone.size();
    }
    return n;
  }
  void clear() {
    erase_if([](const K&, V&) { return true; });
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace quorb::tun::detail
