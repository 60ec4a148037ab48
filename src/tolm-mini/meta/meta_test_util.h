#pragma once
// Hand-moved clocks for the meta side's tests.

#include <atomic>
#include <cstdint>
#include <memory>

#include "tolm_base/objects/object_id.h"
#include "tolm_mini/meta/fail_cache.h"

namespace tolm_mini::meta::test {

struct HandClocks {
  std::shared_ptr<std::atomic<uint64_t>> wall = std::make_shared<std::atomic<uint64_t>>(13'300'000'000'000'000ull);
  std::shared_ptr<std::atomic<uint64_t>> mono = std::make_shared<std::atomic<uint64_t>>(1'000'000);

  MetaClocks clocks() const {
    auto w = wall;
    auto m = mono;
    return {[w] { return w->load(); }, [m] { return m->load(); }};
  }
  // Both clocks move forward together.
  void advance(uint64_t us) const {
    *wall += us;
    *mono += us;
  }
};

inline constexpr uint64_t kSecond = 1'000'000;

// An id told apart by its last byte.
inline tolm_base::ObjectId oid(uint8_t b) {
  tolm_base::ObjectId id;
  id.as_mut_slice()[31] = b;
  return id;
}

}  // namespace tolm_mini::meta::test
