#pragma once
// Shared checks of the meta-chain decoder targets: a decode that succeeds
// leaves a rest that is the tail of its input, and while it runs the heap
// it holds stays within a bound proportional to the input (no allocation
// sized from a count or length the bytes cannot back). The heap is watched
// through the sanitizer allocator's hooks, so the bound is checked wherever
// the sanitizer runtime is linked; elsewhere only the suffix is.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "tolm_base/codec/raw/raw.h"

// The sanitizer runtime's allocator hooks, when the program links it (the
// replay's own file may be built without the sanitizers while the libraries
// it drives are instrumented).
extern "C" {
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                                    void (*)(const volatile void*));
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void*);
}

namespace meta_fuzz {

namespace raw = tolm_base::codec::raw;

#define META_FUZZ_CHECK(cond)                                                           \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// What a decode may hold at once: the decoded values of every input byte
// (a few hundred bytes of structure each at most, vectors grown by doubling)
// and a fixed allowance.
inline size_t heap_bound(size_t input) { return (size_t{1} << 20) + 2048 * input; }

inline std::atomic<bool> g_watching{false};
inline std::atomic<int64_t> g_live{0};
inline std::atomic<int64_t> g_peak{0};

inline void on_malloc(const volatile void*, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
inline void on_free(const volatile void* p) {
  if (!g_watching.load(std::memory_order_relaxed) || p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

inline bool heap_hooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_get_allocated_size != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

// Runs f and checks the heap it held against the bound for an input of
// input_size bytes. f must do the same work each time it runs.
template <class F>
void within_heap_bound(size_t input_size, F f) {
  fuzz_support::quiet_log();
  if (!heap_hooks()) {
    f();
    return;
  }
  // A first run unwatched: what the libraries set up once on first use (the
  // key parsers' contexts) is not the decode's.
  f();
  g_live = 0;
  g_peak = 0;
  g_watching = true;
  f();
  g_watching = false;
  if (static_cast<size_t>(g_peak.load()) > heap_bound(input_size)) {
    std::fprintf(stderr, "decode of %zu bytes held %lld bytes of heap\n", input_size,
                 static_cast<long long>(g_peak.load()));
    std::abort();
  }
}

// Decodes a T from the input: a success leaves a rest that is the input's
// tail, and the decode stays within the heap bound.
template <class T>
void run_decode(raw::ConstBytes input) {
  within_heap_bound(input.size(), [&] {
    auto r = raw::decode<T>(input);
    if (r) {
      const raw::ConstBytes rest = r->second;
      META_FUZZ_CHECK(rest.size() <= input.size());
      META_FUZZ_CHECK(rest.data() + rest.size() == input.data() + input.size());
    }
  });
}

}  // namespace meta_fuzz
