// MetaTxBody::raw_decode over all 43 kinds.
#include "meta_fuzz.h"
#include "tolm_base_meta/tx/meta_tx_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No selector byte is split off, so even an empty input reaches the decoder.
  meta_fuzz::run_decode<tolm_base_meta::tx::MetaTxBody>({data, size});
  return 0;
}
