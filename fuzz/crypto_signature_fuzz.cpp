// Signature and object-link decoders: the first byte picks one. Any input
// decodes or fails cleanly; what decodes re-encodes, and that encoding is a
// fixed point (decode and encode again give the same bytes).
#include <cstdint>
#include <cstdlib>

#include "raw_round_trip.h"

#include "tolm_base/crypto/signature.h"
#include "tolm_base/objects/object_link.h"

namespace raw = tolm_base::codec::raw;
using tolm_base::ObjectLink;
using tolm_base::crypto::Signature;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  raw::ConstBytes in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_raw_round_trip<Signature>(in);
  } else {
    check_raw_round_trip<ObjectLink>(in);
  }
  return 0;
}
