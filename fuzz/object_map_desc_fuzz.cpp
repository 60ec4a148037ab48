// ObjectMapDescContent::raw_decode over arbitrary bytes: fails cleanly or
// gives a content whose encoding is a fixed point; the re-encoded entries are
// sorted and once per key whatever order the input had.
#include <cstdint>

#include "fuzz_quiet_log.h"
#include "raw_round_trip.h"
#include "tolm_base/objects/object_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  check_raw_round_trip<tolm_base::ObjectMapDescContent>(tolm_base::codec::raw::ConstBytes(data, size));
  return 0;
}
