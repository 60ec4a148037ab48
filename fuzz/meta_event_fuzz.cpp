// Meta events, alone or in their records with a result: the first byte picks.
#include "meta_fuzz.h"
#include "tolm_base_meta/event/meta_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const meta_fuzz::raw::ConstBytes in(data + 1, size - 1);
  namespace event = tolm_base_meta::event;
  if (data[0] % 2 == 0) {
    meta_fuzz::run_decode<event::MetaEvent>(in);
  } else {
    meta_fuzz::run_decode<event::BlockEventRecord>(in);
  }
  return 0;
}
