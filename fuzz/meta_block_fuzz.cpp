// Block desc and body contents: the first byte picks which, the rest is the
// content.
#include "meta_fuzz.h"
#include "tolm_base_meta/block/meta_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const meta_fuzz::raw::ConstBytes in(data + 1, size - 1);
  namespace block = tolm_base_meta::block;
  switch (data[0] % 3) {
    case 0:
      meta_fuzz::run_decode<block::MetaBlockDescContent>(in);
      break;
    case 1:
      meta_fuzz::run_decode<block::MetaBlockBodyContent>(in);
      break;
    default:
      meta_fuzz::run_decode<block::MetaBlockV1BodyContent>(in);
      break;
  }
  return 0;
}
