// RivoChallengeObject::raw_decode over arbitrary bytes: any peer can post a
// challenge. It fails cleanly or gives an object whose stored form (its
// re-encoding) is a fixed point, and whose id and text can be made.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "rivo_object_fuzz.h"
#include "tolm_rivo_client/contracts/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  const auto obj = check_rivo_object<tolm_rivo_client::RivoChallengeObject>({data, size});
  if (obj) {
    (void)obj->to_string();
    (void)obj->expire_at();
  }
  return 0;
}
