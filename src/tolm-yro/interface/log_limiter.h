#pragma once
// What the interfaces log per datagram or per accepted connection, which an
// outside sender can make as often as it likes.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tolm_yro::interface {

// Lets a line through at most once a second; the next line that passes
// carries how many were held back.
class LogLimiter {
 public:
  bool allow(uint64_t& suppressed) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++held_;
      return false;
    }
    logged_ = true;
    last_ = now;
    suppressed = held_;
    held_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t held_ = 0;
};

}  // namespace tolm_yro::interface
