// Receipts of all three forms and the logs inside them: the first byte picks
// the decoder.
#include "meta_fuzz.h"
#include "tolm_base_meta/block/meta_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const meta_fuzz::raw::ConstBytes in(data + 1, size - 1);
  namespace block = tolm_base_meta::block;
  switch (data[0] % 4) {
    case 0:
      meta_fuzz::run_decode<block::TxReceipt>(in);
      break;
    case 1:
      meta_fuzz::run_decode<block::ReceiptV2>(in);
      break;
    case 2:
      meta_fuzz::run_decode<block::ReceiptV1>(in);
      break;
    default:
      meta_fuzz::run_decode<tolm_base_meta::tx::TxLog>(in);
      break;
  }
  return 0;
}
