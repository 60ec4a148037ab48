#pragma once
// An event with its listeners, shared by reference count. Listeners run on
// the emitting thread in attach order under the event's mutex, so a listener
// must not emit the event that called it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tolm_base/base/result.h"

namespace tolm_debug::panic {

template <class Arg>
class EventListener {
 public:
  virtual ~EventListener() = default;
  [[nodiscard]] virtual tolm_base::HalvoResult<void> call(const Arg& arg) = 0;
};

template <class Arg>
class EventListeners {
 public:
  static std::shared_ptr<EventListeners> create() { return std::make_shared<EventListeners>(); }

  uint32_t attach(std::shared_ptr<EventListener<Arg>> listener) {
    std::lock_guard lock(mu_);
    uint32_t id = next_id_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
  }

  bool detach(uint32_t id) {
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->first == id) {
        listeners_.erase(it);
        return true;
      }
    }
    return false;
  }

  // True when at least one listener ran; the first error ends the emit.
  [[nodiscard]] tolm_base::HalvoResult<bool> emit(const Arg& arg) {
    std::lock_guard lock(mu_);
    if (listeners_.empty()) return false;
    for (auto& [id, listener] : listeners_) {
      tolm_base::HalvoResult<void> r = listener->call(arg);
      if (!r.ok()) return std::move(r).error();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint32_t, std::shared_ptr<EventListener<Arg>>>> listeners_;
  uint32_t next_id_ = 1;
};

}  // namespace tolm_debug::panic
