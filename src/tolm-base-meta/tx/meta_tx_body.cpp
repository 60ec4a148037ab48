/*
 * Defines by macro the decoder of the tagged transaction bodies.
 */
#include "tolm_base_meta/tx/meta_tx_body.h"

namespace tolm_base_meta::tx {

TOLM_META_DEFINE_ENUM_DECODE(MetaTxBody)

}  // namespace tolm_base_meta::tx
