#include "tolm_debug/check/reentry_checked_mutex.h"

#include "tolm_base/base/error.h"
#include "tolm_debug/panic/panic.h"

namespace tolm_debug::check {
namespace {
std::atomic<uint64_t> g_next_thread_number{1};
}  // namespace

uint64_t current_thread_number() {
  thread_local uint64_t number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

namespace detail {

void reentry_panic(uint64_t owner, uint64_t caller) {
  TOLM_PANIC(
      "assertion `left != right` failed: ReentryCheckedMutex locked again by its holder\n"
      "  left: ThreadId({})\n right: ThreadId({})",
      owner, caller);
}

void unlock_without_owner_panic() {
  TOLM_PANIC("ReentryCheckedMutex unlocked with no owner recorded");
}

tolm_base::HalvoError poisoned_error() {
  return tolm_base::HalvoError(
      tolm_base::HalvoErrorCode::ErrorState,
      "ReentryCheckedMutex::lock/data error: poisoned by a holder that failed");
}

}  // namespace detail
}  // namespace tolm_debug::check
