#pragma once
// The object stack's stores, made and initialised while the stack opens: the
// NDC store, then the named-object cache, then the tracker cache, each on a
// copy of one pool. A failure of any ends the opening with that error.

#include <memory>

#include "tolm_mini/yro_store/ndc.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_mini/yro_store/tracker_cache.h"

namespace tolm_mini::yro_store {

struct YroStores {
  std::unique_ptr<ndc::NdcStore> ndc;
  std::unique_ptr<noc::NocStore> noc;
  std::unique_ptr<tracker_cache::TrackerCache> tracker;
};

db_helper::Task<YroStores> open_yro_stores(db_helper::SqlPool pool, tolm_base::DeviceId local_device);
db_helper::Task<YroStores> open_yro_stores(db_helper::SqlPool pool, tolm_base::DeviceId local_device,
                                           StoreClock clock);

}  // namespace tolm_mini::yro_store
