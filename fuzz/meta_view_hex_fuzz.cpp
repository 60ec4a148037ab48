// ViewResponse::from_hex over whole answer texts, as the meta client reads
// the service's answer: a result, the service's error code, or an error.
#include <string_view>
#include <vector>

#include "meta_fuzz.h"
#include "tolm_base_meta/view/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  meta_fuzz::within_heap_bound(size, [&] {
    std::vector<uint8_t> scratch;
    auto r = tolm_base_meta::view::ViewResponse::from_hex(text, scratch);
    // A text that reads at all fills the scratch with half its length.
    META_FUZZ_CHECK(!r.ok() || scratch.size() * 2 == size);
  });
  return 0;
}
