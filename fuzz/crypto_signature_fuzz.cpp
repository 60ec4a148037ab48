// Signature and object-link decoders: the first byte picks one. Any input
// decodes or fails cleanly; what decodes re-encodes, and that encoding is a
// fixed point (decode and encode again give the same bytes).
#include <cstdint>
#include <cstdlib>

#include "tolm_base/crypto/signature.h"
#include "tolm_base/objects/object_link.h"

namespace raw = tolm_base::codec::raw;
using tolm_base::ObjectLink;
using tolm_base::crypto::Signature;

template <class T>
void round_trip(raw::ConstBytes in) {
  auto r = T::raw_decode(in);
  if (!r) return;
  auto bytes = raw::to_vec(r->first);
  if (!bytes) std::abort();
  auto back = T::raw_decode(*bytes);
  if (!back || !back->second.empty()) std::abort();
  auto again = raw::to_vec(back->first);
  if (!again || *again != *bytes) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  raw::ConstBytes in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    round_trip<Signature>(in);
  } else {
    round_trip<ObjectLink>(in);
  }
  return 0;
}
