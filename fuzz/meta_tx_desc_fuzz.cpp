// The meta-chain form of the Tx desc content, with its list of bodies.
#include "meta_fuzz.h"
#include "tolm_base_meta/tx/meta_tx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::run_decode<tolm_base_meta::tx::TxDescContent>({data, size});
  return 0;
}
