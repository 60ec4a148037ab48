// Desc decoding behind a context taken from the input's first four bytes,
// the way the whole-object decoder calls it.
#include "object_desc_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  if (size < 5) return 0;
  const desc_fuzz::NamedObjectContext ctx(static_cast<uint16_t>(data[1] << 8 | data[2]),
                               static_cast<uint16_t>(data[3] << 8 | data[4]));
  const desc_fuzz::ConstBytes input(data + 5, size - 5);
  desc_fuzz::pick(data[0], [&]<class D>() {
    auto r = D::raw_decode_with_context(input, ctx);
    if (r) desc_fuzz::check_decoded(r->first, input, r->second);
  });
  return 0;
}
