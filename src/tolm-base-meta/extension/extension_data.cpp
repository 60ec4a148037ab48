/*
 * Supplies ExtensionData's decoder, which reads the tag and then its payload.
 */
#include "tolm_base_meta/extension/extension_data.h"

namespace tolm_base_meta::extension {

TOLM_META_DEFINE_ENUM_DECODE(ExtensionData)

}  // namespace tolm_base_meta::extension
