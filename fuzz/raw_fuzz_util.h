#pragma once
// Shared checks of the raw-codec fuzz targets: a broken invariant stops the
// run with a message, so libFuzzer keeps the input that broke it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"

namespace raw_fuzz {

namespace raw = tolm_base::codec::raw;

#define RAW_FUZZ_CHECK(cond)                                                        \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// The text decoder logs every short input; the fuzzer would spend its time
// writing those lines. Call once at the top of each target.
inline void quiet_logs() {
  static const bool done = (tolm_base::log::set_max_level(tolm_base::log::LogLevel::Off), true);
  (void)done;
}

// The bytes a successful decode consumed.
inline raw::ConstBytes consumed(raw::ConstBytes input, raw::ConstBytes rest) {
  return input.first(input.size() - rest.size());
}

// Encodes what was decoded: it must measure and encode, decode back to the
// same value with nothing left, and encode that to the same bytes again.
template <class T>
std::vector<uint8_t> reencode_stable(const T& value) {
  auto bytes = raw::to_vec(value);
  RAW_FUZZ_CHECK(bytes.ok());
  auto back = raw::decode<T>(*bytes);
  RAW_FUZZ_CHECK(back.ok());
  RAW_FUZZ_CHECK(back->second.empty());
  RAW_FUZZ_CHECK(back->first == value);
  auto again = raw::to_vec(back->first);
  RAW_FUZZ_CHECK(again.ok() && *again == *bytes);
  return std::move(*bytes);
}

inline bool same_bytes(raw::ConstBytes a, raw::ConstBytes b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace raw_fuzz
