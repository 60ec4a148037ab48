#pragma once
// A value one thread sets and a test polls, under a lock: what a callback
// that runs on a stack's own thread hands back to the test. Held by a
// shared pointer, a late callback after a failed test still writes into
// live memory.

#include <mutex>
#include <optional>
#include <utility>

namespace tolm_yro::testing_sn {

template <class T>
struct Slot {
  std::mutex mu;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard l(mu);
    value = std::move(v);
  }
  bool has() {
    std::lock_guard l(mu);
    return value.has_value();
  }
  T get() {
    std::lock_guard l(mu);
    return *value;
  }
};

}  // namespace tolm_yro::testing_sn
