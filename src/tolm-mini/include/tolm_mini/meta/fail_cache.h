#pragma once
// Remembered failures of meta-chain lookups. A lookup that failed for a
// reason of its own key (not found, the service's own error codes, an
// object that does not decode or has another id) is answered from here for
// 300 s after it was stored; a hit does not extend that, so an object asked
// for every few minutes is seen once it is published. Any other failure (the
// service unreachable or answering nonsense) opens a back-off for every
// lookup: 10, 20, 40, 80, 160, then 300 s for each further one, ended by the
// next lookup that reaches the service.
//
//   if (auto e = fail_cache.check(key)) return *e;   // do not ask
//   ... ask ...; fail_cache.on_success() or fail_cache.on_error(key, e)
//
// A copy of the handle shares the state, kept behind one lock held only for
// the map work. The per-key map is bounded: when full, the entry stored
// longest ago goes first (it is the next to expire anyway).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_mini::meta::fail_cache {

using tolm_base::HalvoError;
using tolm_base::ObjectId;

inline constexpr std::string_view kTarget = "tolm_mini::meta::fail_cache";
inline constexpr uint64_t kFirstInterval = 5'000'000;   // µs; doubled before the first window
inline constexpr uint64_t kMaxInterval = 300'000'000;   // µs
inline constexpr uint64_t kKeyLifetime = 300'000'000;   // µs

struct MetaFailCacheKey {
  std::variant<ObjectId, std::string> value;

  static MetaFailCacheKey object(const ObjectId& id) { return {id}; }
  static MetaFailCacheKey name(std::string name) { return {std::move(name)}; }
  friend bool operator==(const MetaFailCacheKey&, const MetaFailCacheKey&) = default;
};

struct MetaFailCacheKeyHash {
  size_t operator()(const MetaFailCacheKey& k) const;
};

// The clocks the meta side reads, in microseconds: the wall clock counted
// from 1601-01-01 (back-off windows, flush times) and a monotonic one
// (per-key lifetimes). Tests move them by hand.
struct MetaClocks {
  std::function<uint64_t()> wall;
  std::function<uint64_t()> monotonic;
  static MetaClocks system();
};

struct MetaFailCacheSettings {
  size_t max_keys = 65536;
};

class MetaFailCache {
 public:
  MetaFailCache();
  explicit MetaFailCache(MetaFailCacheSettings settings, MetaClocks clocks = MetaClocks::system());

  // The error to report instead of asking the meta chain, or nothing.
  std::optional<HalvoError> check(const MetaFailCacheKey& key) const;
  // NotFound, CodeError and MetaError are the key's own; any other code
  // starts or prolongs the global back-off.
  void on_error(MetaFailCacheKey key, HalvoError error) const;
  // The key's own failure whatever its code (the service answered, the
  // answer was wrong for this key alone).
  void on_key_error(MetaFailCacheKey key, HalvoError error) const;
  void on_success() const;
  std::optional<HalvoError> remove(const MetaFailCacheKey& key) const;

  // The per-key entries held, expired ones included until purged.
  size_t key_count_for_test() const;
  uint64_t fail_interval_for_test() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolm_mini::meta::fail_cache

namespace tolm_mini::meta {
using fail_cache::MetaClocks;
using fail_cache::MetaFailCache;
using fail_cache::MetaFailCacheKey;
using fail_cache::MetaFailCacheSettings;
}  // namespace tolm_mini::meta
