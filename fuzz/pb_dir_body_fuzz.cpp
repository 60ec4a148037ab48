// DirBodyContent::raw_decode over arbitrary bytes: fails cleanly or
// gives a content that re-encodes to a fixed point and decodes back equal.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "raw_round_trip.h"
#include "tolm_base/objects/dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  const tolm_base::codec::raw::ConstBytes in(data, size);
  check_raw_round_trip<tolm_base::DirBodyContent>(in);
  auto first = tolm_base::DirBodyContent::raw_decode(in);
  if (!first) return 0;
  auto bytes = tolm_base::codec::raw::to_vec(first->first);
  auto back = tolm_base::DirBodyContent::raw_decode(*bytes);
  if (!back || !(back->first == first->first)) std::abort();
  return 0;
}
