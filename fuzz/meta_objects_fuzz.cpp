// The whole-object decoders of the meta chain's object types: the meta Tx
// (12), 16, 300, 302 and 303; the first byte picks the type.
#include "meta_fuzz.h"
#include "tolm_base_meta/block/meta_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const meta_fuzz::raw::ConstBytes in(data + 1, size - 1);
  namespace meta = tolm_base_meta;
  switch (data[0] % 5) {
    case 0:
      meta_fuzz::run_decode<meta::tx::MetaTx>(in);
      break;
    case 1:
      meta_fuzz::run_decode<meta::objects::MetaObject16>(in);
      break;
    case 2:
      meta_fuzz::run_decode<meta::block::MetaObject300>(in);
      break;
    case 3:
      meta_fuzz::run_decode<meta::objects::MetaObject302>(in);
      break;
    default:
      meta_fuzz::run_decode<meta::block::MetaBlock>(in);
      break;
  }
  return 0;
}
