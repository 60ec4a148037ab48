// NFT descriptions, NFT states and the name record with its status: the
// first byte picks.
#include "meta_fuzz.h"
#include "tolm_base_meta/nft/nft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const meta_fuzz::raw::ConstBytes in(data + 1, size - 1);
  namespace nft = tolm_base_meta::nft;
  switch (data[0] % 3) {
    case 0:
      meta_fuzz::run_decode<nft::NftDesc>(in);
      break;
    case 1:
      meta_fuzz::run_decode<nft::NftState>(in);
      break;
    default:
      meta_fuzz::run_decode<nft::NameRecord>(in);
      break;
  }
  return 0;
}
