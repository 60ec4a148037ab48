#pragma once
// The check every raw-decoder target makes: what decodes re-encodes, and
// that encoding is a fixed point (decode and encode again give the same bytes).
#include <cstdlib>

#include "tolm_base/codec/raw/raw.h"

template <class T>
void check_raw_round_trip(tolm_base::codec::raw::ConstBytes in) {
  namespace raw = tolm_base::codec::raw;
  auto r = T::raw_decode(in);
  if (!r) return;
  auto bytes = raw::to_vec(r->first);
  if (!bytes) std::abort();
  auto back = T::raw_decode(*bytes);
  if (!back || !back->second.empty()) std::abort();
  auto again = raw::to_vec(back->first);
  if (!again || *again != *bytes) std::abort();
}
