#pragma once
// The check of every storage-guarantee object target: what decodes
// re-encodes to bytes that decode to the same object and encode the same
// again. A decoded desc may still be too large to write back (a received
// content grows when its defaults are filled in), which must be an error,
// never a crash.
#include <cstdlib>
#include <optional>

#include "tolm_base/codec/raw/raw.h"

template <class O>
std::optional<O> check_rivo_object(tolm_base::codec::raw::ConstBytes in) {
  auto first = O::raw_decode(in);
  if (!first) return std::nullopt;
  auto bytes = first->first.to_vec();
  if (!bytes) {
    if (bytes.error().code() != tolm_base::HalvoErrorCode::OutOfLimit) std::abort();
    if (first->first.id().ok()) std::abort();
    return std::nullopt;
  }
  auto back = O::raw_decode(*bytes);
  if (!back || !back->second.empty()) std::abort();
  // Signatures are compared by their bytes below, not as values: a received
  // key-sourced signature may carry key-index bits that its form drops.
  const auto& a = first->first;
  const auto& b = back->first;
  if (!(a.desc == b.desc) || !(a.body == b.body) || !(a.nonce == b.nonce)) std::abort();
  auto again = back->first.to_vec();
  if (!again || *again != *bytes) std::abort();
  if (!first->first.id().ok()) std::abort();
  return std::move(first->first);
}
