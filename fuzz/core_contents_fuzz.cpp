// The core objects' contents over arbitrary bytes (the first byte picks the
// decoder: zone desc, zone body, DEC application desc, NFT list): each fails
// cleanly or gives a content whose encoding is a fixed point.
#include <cstdint>

#include "fuzz_quiet_log.h"
#include "raw_round_trip.h"
#include "tolm_core/app/dec_app.h"
#include "tolm_core/nft/nft_list.h"
#include "tolm_core/zone/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  const tolm_base::codec::raw::ConstBytes in(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0: check_raw_round_trip<tolm_core::zone::ZoneDescContent>(in); break;
    case 1: check_raw_round_trip<tolm_core::zone::ZoneBodyContent>(in); break;
    case 2: check_raw_round_trip<tolm_core::app::DecAppDescContent>(in); break;
    default: check_raw_round_trip<tolm_core::nft::NftListDescContent>(in); break;
  }
  return 0;
}
