#pragma once
// The check every raw-decoder target makes: what decodes re-encodes, the
// re-encoding decodes back to the value that was decoded (for types with
// equality, so a decoder that keeps what the encoder drops is caught), and
// encoding is a fixed point (decode and encode again give the same bytes).
#include <concepts>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "tolm_base/codec/raw/raw.h"

template <class T>
void check_raw_round_trip(tolm_base::codec::raw::ConstBytes in) {
  namespace raw = tolm_base::codec::raw;
  fuzz_support::quiet_log();
  auto r = T::raw_decode(in);
  if (!r) return;
  auto bytes = raw::to_vec(r->first);
  if (!bytes) std::abort();
  auto back = T::raw_decode(*bytes);
  if (!back || !back->second.empty()) std::abort();
  if constexpr (std::equality_comparable<T>) {
    if (!(back->first == r->first)) std::abort();
  }
  auto again = raw::to_vec(back->first);
  if (!again || *again != *bytes) std::abort();
}
