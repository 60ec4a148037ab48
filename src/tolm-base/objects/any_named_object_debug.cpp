// Kept apart from the decoders: this is the one place that instantiates the
// whole-object debug text of every standard type and both typeless kinds.
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_debug.h"

namespace tolm_base::objects::any {

void StandardObject::debug_fmt(DebugWriter& w) const { write_variant(w, variant_name(), value); }

void AnyNamedObject::debug_fmt(DebugWriter& w) const { write_variant(w, kind_name(), value); }

}  // namespace tolm_base::objects::any
