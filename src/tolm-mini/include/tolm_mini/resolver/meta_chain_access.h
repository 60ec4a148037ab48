#pragma once
// Object resolution's way to the meta chain through the meta-chain client:
// objects and names through its cache, refreshes through its failure
// handler (at most once an hour per object).

#include <memory>

#include "tolm_mini/meta/fail_handler.h"
#include "tolm_mini/meta/raw_meta.h"
#include "tolm_mini/resolver/meta_access.h"

namespace tolm_mini::resolver {

// Without a handler a refresh goes to the cache's own flush.
std::shared_ptr<MetaAccess> meta_chain_access(std::shared_ptr<meta::MetaCache> cache,
                                              std::shared_ptr<meta::MetaFailHandler> handler);

}  // namespace tolm_mini::resolver
