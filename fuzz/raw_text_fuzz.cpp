// Text decoder: any input decodes or fails cleanly; a decoded text is valid
// UTF-8 and re-encodes to exactly the bytes it was read from (the text form
// has one spelling per value).
#include "raw_fuzz_util.h"

#include <string>

using raw_fuzz::raw::ConstBytes;
namespace raw = raw_fuzz::raw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  const ConstBytes input(data, size);
  auto r = raw::decode<std::string>(input);
  if (!r) {
    const auto code = r.error().code();
    RAW_FUZZ_CHECK(code == tolm_base::HalvoErrorCode::OutOfLimit ||
                   code == tolm_base::HalvoErrorCode::CryptoError);
    return 0;
  }
  const auto bytes = raw_fuzz::reencode_stable(r->first);
  RAW_FUZZ_CHECK(raw_fuzz::same_bytes(bytes, raw_fuzz::consumed(input, r->second)));
  auto n = raw::measure(r->first);
  RAW_FUZZ_CHECK(n.ok() && *n == bytes.size());
  return 0;
}
