// USize decoder: any input decodes or fails cleanly, and what decodes
// re-encodes in the shortest form to a value that decodes the same.
#include <cstdint>
#include <cstdlib>

#include "tolm_base/codec/raw/raw.h"

namespace raw = tolm_base::codec::raw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = raw::decode<raw::USize>(raw::ConstBytes(data, size));
  if (!r) return 0;
  auto bytes = raw::to_vec(r->first);
  if (!bytes) std::abort();
  auto back = raw::decode<raw::USize>(*bytes);
  if (!back || back->first.value() != r->first.value() || !back->second.empty()) std::abort();
  return 0;
}
