#pragma once
// The stack's combined searcher behind the OOD walk of the request front:
// the noc first, then the meta chain (with what the chain answers checked
// by kind), then a bound remote searcher.

#include <memory>

#include "tolm_mini/resolver/obj_searcher.h"
#include "tolm_mini/stack/util_requestor.h"

namespace tolm_mini::resolver {

// The walk's flags are not a source choice: its every lookup is the
// searcher's `search`, over all sources.
std::shared_ptr<stack::OodObjectSearcher> ood_object_searcher(std::shared_ptr<ObjectSearcher> searcher);

}  // namespace tolm_mini::resolver
