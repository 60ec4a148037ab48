/*
 * Remembers failed meta lookups so that a caller can answer without asking again. A failure takes
 * one of two paths: the kinds that belong to one key are stored under that key for a fixed
 * lifetime, and the others open a back-off window that holds back every key. A lookup consults the
 * key's own entry first and the shared window second. Copies of a cache share one state, whose
 * mutex guards both the entries and the window.
 */
#include "tolm_mini/meta/fail_cache.h"

#include <chrono>
#include <list>
#include <unordered_map>
#include <utility>

#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"
#include "tolm_debug/check/reentry_checked_mutex.h"

namespace tolm_mini::meta::fail_cache {
namespace {

using tolm_base::HalvoErrorCode;

// MetaError counts whatever number it carries. HttpError and the other kinds fall through to the
// shared back-off in on_error.
bool is_key_error(const HalvoError& e) {
  auto kind = e.code().kind();
  return kind == HalvoErrorCode::NotFound || kind == HalvoErrorCode::CodeError || kind == HalvoErrorCode::MetaError;
}

struct Node {
  MetaFailCacheKey key;
  HalvoError error;
  uint64_t stored_at = 0;  // monotonic µs
};

struct Inner {
  // Oldest stored first: stores append, nothing else moves a node, so the
  // expired ones are always at the front.
  std::list<Node> order;
  std::unordered_map<MetaFailCacheKey, std::list<Node>::iterator, MetaFailCacheKeyHash> keys;
  uint64_t fail_interval = kFirstInterval;
  // Zero means no window is open. It is set and cleared together with last_fail_error, which check
  // dereferences whenever this is non-zero.
  uint64_t last_fail_time = 0;
  std::optional<HalvoError> last_fail_error;

  void purge(uint64_t now) {
    // An entry aged exactly kKeyLifetime is kept; only an older one goes. The map is cleared first
    // because the key is read from the list node.
    while (!order.empty() && order.front().stored_at + kKeyLifetime < now) {
      keys.erase(order.front().key);
      order.pop_front();
    }
  }
  void clear_backoff() {
    fail_interval = kFirstInterval;
    last_fail_time = 0;
    last_fail_error.reset();
  }
};

}  // namespace

size_t MetaFailCacheKeyHash::operator()(const MetaFailCacheKey& k) const {
  if (const auto* id = std::get_if<ObjectId>(&k.value)) return std::hash<ObjectId>()(*id);
  return std::hash<std::string>()(std::get<std::string>(k.value)) ^ 0x9e3779b97f4a7c15ull;
}

MetaClocks MetaClocks::system() {
  return {[] { return tolm_base::halvo_time_now(); },
          [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
          }};
}

struct MetaFailCache::State {
  State(MetaFailCacheSettings s, MetaClocks c) : settings(s), clocks(std::move(c)) {}
  MetaFailCacheSettings settings;
  MetaClocks clocks;
  tolm_debug::check::ReentryCheckedMutex<Inner> inner;
};

MetaFailCache::MetaFailCache() : MetaFailCache(MetaFailCacheSettings{}) {}

MetaFailCache::MetaFailCache(MetaFailCacheSettings settings, MetaClocks clocks)
    : state_(std::make_shared<State>(settings, std::move(clocks))) {}

std::optional<HalvoError> MetaFailCache::check(const MetaFailCacheKey& key) const {
  auto g = state_->inner.lock_ignoring_poison();
  if (!g->keys.empty()) {
    g->purge(state_->clocks.monotonic());
    auto it = g->keys.find(key);
    // An entry of the key's own wins over an open window and is returned without a log line.
    if (it != g->keys.end()) return it->second->error;
  }
  if (g->last_fail_time == 0) return std::nullopt;
  uint64_t elapsed = state_->clocks.wall() - g->last_fail_time;  // a clock set back wraps: the window ends
  if (elapsed >= g->fail_interval) return std::nullopt;
  TOLM_WARN(kTarget, "get from meta still in error cache state, interval={}, {}", g->fail_interval,
            g->last_fail_error->to_string());
  return *g->last_fail_error;
}

void MetaFailCache::on_error(MetaFailCacheKey key, HalvoError error) const {
  if (is_key_error(error)) {
    on_key_error(std::move(key), std::move(error));
    return;
  }
  auto g = state_->inner.lock_ignoring_poison();
  // Doubles on each shared failure, even when the last window has already run out; only
  // clear_backoff starts it over. The doubling comes before the window is used, so the first
  // window lasts twice kFirstInterval.
  g->fail_interval = std::min(g->fail_interval * 2, kMaxInterval);
  g->last_fail_time = state_->clocks.wall();
  g->last_fail_error = std::move(error);
}

void MetaFailCache::on_key_error(MetaFailCacheKey key, HalvoError error) const {
  uint64_t now = state_->clocks.monotonic();
  auto g = state_->inner.lock_ignoring_poison();
  // A key's own failure ends any shared window, just as on_success does.
  g->clear_backoff();
  g->purge(now);
  // Dropping the old entry first lets the key rejoin at the back with its new time, and keeps a
  // full cache from evicting another key just to replace this one.
  auto it = g->keys.find(key);
  if (it != g->keys.end()) {
    g->order.erase(it->second);
    g->keys.erase(it);
  }
  // A max_keys of 0 is taken as 1; with 0 the loop below would call front on an empty list.
  size_t cap = std::max<size_t>(state_->settings.max_keys, 1);
  while (g->order.size() >= cap) {
    g->keys.erase(g->order.front().key);
    g->order.pop_front();
  }
  g->order.push_back(Node{key, std::move(error), now});
  g->keys.emplace(std::move(key), std::prev(g->order.end()));
}

void MetaFailCache::on_success() const {
  auto g = state_->inner.lock_ignoring_poison();
  g->clear_backoff();
}

std::optional<HalvoError> MetaFailCache::remove(const MetaFailCacheKey& key) const {
  auto g = state_->inner.lock_ignoring_poison();
  auto it = g->keys.find(key);
  if (it == g->keys.end()) return std::nullopt;
  // Moved out before the erase destroys the node that holds it. The shared window is left as it
  // is.
  HalvoError e = std::move(it->second->error);
  g->order.erase(it->second);
  g->keys.erase(it);
  return e;
}

size_t MetaFailCache::key_count_for_test() const {
  auto g = state_->inner.lock_ignoring_poison();
  return g->keys.size();
}

uint64_t MetaFailCache::fail_interval_for_test() const {
  auto g = state_->inner.lock_ignoring_poison();
  return g->fail_interval;
}

}  // namespace tolm_mini::meta::fail_cache
