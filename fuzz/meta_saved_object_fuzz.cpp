// SavedMetaObject::raw_decode: nine kinds of whole object and the id with
// bytes.
#include "meta_fuzz.h"
#include "tolm_base_meta/tx/saved_meta_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::run_decode<tolm_base_meta::tx::SavedMetaObject>({data, size});
  return 0;
}
