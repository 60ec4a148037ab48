#pragma once
// Between the hook and the manager; not part of the public interface.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolm_debug::panic {
class PanicManager;
namespace detail {

// Set when the handling thread of one panic is done.
class PanicCompletion {
 public:
  void set();
  void wait();
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

void install_manager(std::shared_ptr<PanicManager> manager);

}  // namespace detail
}  // namespace tolm_debug::panic
