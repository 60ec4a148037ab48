/*
 * Supplies MetaEvent's decoder, which refuses unknown tags with NotSupport.
 */
#include "tolm_base_meta/event/meta_event.h"

namespace tolm_base_meta::event {

TOLM_META_DEFINE_ENUM_DECODE(MetaEvent)

}  // namespace tolm_base_meta::event
