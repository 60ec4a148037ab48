/*
 * Defines by macro the decoders of NFT descs and states.
 */
#include "tolm_base_meta/nft/nft.h"

namespace tolm_base_meta::nft {

TOLM_META_DEFINE_ENUM_DECODE(NftDesc)

TOLM_META_DEFINE_ENUM_DECODE(NftState)

}  // namespace tolm_base_meta::nft
