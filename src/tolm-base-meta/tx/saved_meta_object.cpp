/*
 * Supplies the decoding of SavedMetaObject by expanding the shared enum-decode macro.
 */
#include "tolm_base_meta/tx/saved_meta_object.h"

namespace tolm_base_meta::tx {

TOLM_META_DEFINE_ENUM_DECODE(SavedMetaObject)

}  // namespace tolm_base_meta::tx
