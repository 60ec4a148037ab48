#pragma once
// Re-reads an object from the meta chain into the noc on request, at most
// once an hour per object, counted from the attempt whatever its outcome.
// The zone manager asks for it when it suspects a stored object is stale.
//
//   auto handler = MetaFailHandler::create(meta_cache, device_manager);
//   bool changed = *co_await handler->flush_object(id);
//
// The per-object times are bounded: entries an hour old are dropped first
// (they no longer hold anything back), then, when still full, the oldest.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tolm_mini/meta/fail_cache.h"
#include "tolm_mini/meta/raw_meta.h"

namespace tolm_mini::meta::fail_handler {

using raw_meta::MetaCache;
using raw_meta::Task;
using tolm_base::ObjectId;

inline constexpr std::string_view kTarget = "tolm_mini::meta::fail_handler";
inline constexpr uint64_t kFlushInterval = 3'600'000'000;  // µs

struct MetaFailHandlerSettings {
  size_t max_objects = 65536;
};

class MetaFailHandler {
 public:
  // The device manager's handle is only held, for the handler's life.
  static std::shared_ptr<MetaFailHandler> create(std::shared_ptr<MetaCache> meta_cache,
                                                 std::shared_ptr<const void> device_manager,
                                                 MetaFailHandlerSettings settings = {},
                                                 MetaClocks clocks = MetaClocks::system());
  ~MetaFailHandler();

  // True when a flush of the object may start now; records the attempt.
  bool can_flush(const ObjectId& id);
  // True when the noc changed; false at once within the hour.
  Task<bool> flush_object(ObjectId id);

  size_t entry_count_for_test() const;

 private:
  struct LastFlush;
  MetaFailHandler(std::shared_ptr<MetaCache> meta_cache, std::shared_ptr<const void> device_manager,
                  MetaFailHandlerSettings settings, MetaClocks clocks);

  std::shared_ptr<MetaCache> meta_cache_;
  std::shared_ptr<const void> device_manager_;
  std::unique_ptr<LastFlush> last_flush_;
};

}  // namespace tolm_mini::meta::fail_handler

namespace tolm_mini::meta {
using fail_handler::MetaFailHandler;
using fail_handler::MetaFailHandlerSettings;
}  // namespace tolm_mini::meta
