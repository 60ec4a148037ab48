// Standalone desc decoding: the input carries its own context.
#include "object_desc_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  if (size == 0) return 0;
  const desc_fuzz::ConstBytes input(data + 1, size - 1);
  desc_fuzz::pick(data[0], [&]<class D>() {
    auto r = D::raw_decode(input);
    if (r) desc_fuzz::check_decoded(r->first, input, r->second);
  });
  return 0;
}
