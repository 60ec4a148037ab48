#pragma once
// The thread number the log lines show as ThreadId(n): unique per thread for
// the life of the process, given on the thread's first ask. Inline, because
// every lock of a checked mutex asks for it.

#include <cstdint>

namespace tolm_debug::log {

namespace detail {
// 0 until the thread has a number.
inline thread_local uint64_t t_thread_number = 0;
// Gives the calling thread the next number and returns it.
uint64_t take_thread_number();
}  // namespace detail

inline uint64_t current_thread_number() {
  const uint64_t n = detail::t_thread_number;
  return n != 0 ? n : detail::take_thread_number();
}

}  // namespace tolm_debug::log
