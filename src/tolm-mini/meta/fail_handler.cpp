/*
 * Lets a caller refresh an object from the meta service, but at most once per interval for an
 * object it still remembers. Each request first passes a gate that records the time of the
 * attempt; only then is the flush handed to the meta cache. The time is recorded before the
 * outcome is known, so a failed flush uses up the interval as well. The record is bounded, and the
 * oldest attempt makes room for a new one.
 */
#include "tolm_mini/meta/fail_handler.h"

#include <list>
#include <unordered_map>
#include <utility>

#include "tolm_base/log/log.h"
#include "tolm_debug/check/reentry_checked_mutex.h"

namespace tolm_mini::meta::fail_handler {
namespace {

struct Times {
  // Oldest attempt first; an attempt that is let through moves to the back.
  std::list<std::pair<ObjectId, uint64_t>> order;
  // Each iterator points at the object's node in order, so an entry must leave both containers
  // together.
  std::unordered_map<ObjectId, std::list<std::pair<ObjectId, uint64_t>>::iterator> ids;
};

}  // namespace

struct MetaFailHandler::LastFlush {
  LastFlush(MetaFailHandlerSettings s, MetaClocks c) : settings(s), clocks(std::move(c)) {}
  MetaFailHandlerSettings settings;
  MetaClocks clocks;
  tolm_debug::check::ReentryCheckedMutex<Times> times;
};

std::shared_ptr<MetaFailHandler> MetaFailHandler::create(std::shared_ptr<MetaCache> meta_cache,
                                                         std::shared_ptr<const void> device_manager,
                                                         MetaFailHandlerSettings settings, MetaClocks clocks) {
  return std::shared_ptr<MetaFailHandler>(
      new MetaFailHandler(std::move(meta_cache), std::move(device_manager), settings, std::move(clocks)));
}

MetaFailHandler::MetaFailHandler(std::shared_ptr<MetaCache> meta_cache, std::shared_ptr<const void> device_manager,
                                 MetaFailHandlerSettings settings, MetaClocks clocks)
    : meta_cache_(std::move(meta_cache)),
      device_manager_(std::move(device_manager)),
      last_flush_(std::make_unique<LastFlush>(settings, std::move(clocks))) {}

// Defined here, where LastFlush is a complete type, as the unique_ptr needs it to be when it
// deletes the object.
MetaFailHandler::~MetaFailHandler() = default;

// A true answer is also a recorded attempt, so asking twice in a row gives true and then false. A
// refusal changes nothing.
bool MetaFailHandler::can_flush(const ObjectId& id) {
  uint64_t now = last_flush_->clocks.wall();
  auto g = last_flush_->times.lock_ignoring_poison();
  auto it = g->ids.find(id);
  if (it != g->ids.end()) {
    if (now - it->second->second < kFlushInterval) return false;  // a clock set back wraps: allowed
    g->order.erase(it->second);
    g->ids.erase(it);
  }
  // Attempts an hour old hold nothing back any more.
  while (!g->order.empty() && now - g->order.front().second >= kFlushInterval) {
    g->ids.erase(g->order.front().first);
    g->order.pop_front();
  }
  // A limit of 0 is taken as 1, so front is not called on an empty list. An object evicted here
  // may be flushed again before its interval is over.
  size_t cap = std::max<size_t>(last_flush_->settings.max_objects, 1);
  while (g->order.size() >= cap) {
    g->ids.erase(g->order.front().first);
    g->order.pop_front();
  }
  g->order.emplace_back(id, now);
  g->ids.emplace(id, std::prev(g->order.end()));
  return true;
}

Task<bool> MetaFailHandler::flush_object(ObjectId id) {
  // A refusal gives the same false as a flush that changed nothing, and logs nothing.
  if (!can_flush(id)) co_return false;
  std::string text = id.to_string();
  TOLM_INFO(kTarget, "will try flush object from meta: {}", text);
  // The local copy keeps the cache alive across the wait; no member is used after it.
  std::shared_ptr<MetaCache> cache = meta_cache_;
  HALVO_CO_TRY(bool changed, co_await cache->flush_object(id));
  if (changed) {
    TOLM_INFO(kTarget, "object udpated: {}", text);
  } else {
    TOLM_INFO(kTarget, "flush object but not updated: {}", text);
  }
  co_return changed;
}

size_t MetaFailHandler::entry_count_for_test() const {
  auto g = last_flush_->times.lock_ignoring_poison();
  return g->ids.size();
}

}  // namespace tolm_mini::meta::fail_handler
