#include "tolm_debug/check/reentry_checked_mutex.h"

#include <cxxabi.h>

#include "tolm_base/base/error.h"
#include "tolm_debug/panic/panic.h"

namespace tolm_debug::check {
namespace detail {

namespace {
// The ABI's __cxa_eh_globals: the caught exceptions, then the count of
// uncaught ones.
struct EhGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};
}  // namespace

const unsigned int* find_uncaught_count() {
  const auto* globals = reinterpret_cast<const EhGlobals*>(abi::__cxa_get_globals());
  t_uncaught_count = &globals->uncaught_exceptions;
  return t_uncaught_count;
}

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
