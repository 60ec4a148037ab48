/*
 * Supplies the tag-then-payload decoders of the versioned desc and body.
 */
#include "tolm_base_meta/block/meta_block.h"

namespace tolm_base_meta::block {

TOLM_META_DEFINE_ENUM_DECODE(MetaBlockDescContent)

TOLM_META_DEFINE_ENUM_DECODE(MetaBlockBodyContent)

}  // namespace tolm_base_meta::block
