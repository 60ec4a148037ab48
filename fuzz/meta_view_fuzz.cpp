// ViewResponse::raw_decode: every result kind, the objects inside them
// included.
#include "meta_fuzz.h"
#include "tolm_base_meta/view/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::run_decode<tolm_base_meta::view::ViewResponse>({data, size});
  return 0;
}
