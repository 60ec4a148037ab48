// NONObjectInfo::decode_and_verify over any bytes under any claimed id (the
// first 32 bytes): success means an object is held whose computed id is the
// claimed one; a failure after decoding keeps the object.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_lib/non/def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 32) return 0;
  tolm_base::ObjectId::Bytes id_bytes;
  std::copy(data, data + 32, id_bytes.begin());
  tolm_base::ObjectId claimed(id_bytes);
  if (std::all_of(data, data + 32, [](uint8_t b) { return b == 0; })) {
    auto own = tolm_base::AnyNamedObject::raw_decode(std::span<const uint8_t>(data + 32, size - 32));
    if (own.ok()) {
      if (auto id = own->first.calculate_id(); id.ok()) claimed = *id;
    }
  }
  tolm_lib::NONObjectInfo info(claimed, std::vector<uint8_t>(data + 32, data + size));
  auto r = info.decode_and_verify();
  if (r.ok()) {
    if (!info.object) std::abort();
    auto calc = info.object->calculate_id();
    if (!calc.ok() || !(*calc == claimed)) std::abort();
  } else if (r.error().code() == tolm_base::HalvoErrorCode::Unmatch && !info.object) {
    std::abort();
  }
  // The partial form with the same bytes agrees.
  tolm_lib::NONPartialObjectInfo partial{claimed, info.object_raw, nullptr};
  if (partial.decode_and_verify().ok() != r.ok()) std::abort();
  (void)info.to_string();
  return 0;
}
