/*
 * Opens three stores over one pool and one clock, making the tables of each in turn and handing
 * out clones of them. The first init() that fails ends the opening with its error, and tables made
 * before it stay.
 */
#include "tolm_mini/yro_store/yro_stores.h"

namespace tolm_mini::yro_store {

db_helper::Task<YroStores> open_yro_stores(db_helper::SqlPool pool, tolm_base::DeviceId local_device) {
  co_return co_await open_yro_stores(std::move(pool), local_device, default_store_clock());
}

db_helper::Task<YroStores> open_yro_stores(db_helper::SqlPool pool, tolm_base::DeviceId local_device,
                                           StoreClock clock) {
  YroStores out;
  // The pool is copied, not moved, because the next two stores need it too.
  auto ndc = std::make_unique<ndc::SqlNdcStore>(pool, clock);
  HALVO_CO_CHECK(co_await ndc->init());
  auto noc = std::make_unique<noc::SqlNocStore>(pool, local_device, clock);
  HALVO_CO_CHECK(co_await noc->init());
  auto tracker = std::make_unique<tracker_cache::SqlTrackerCache>(pool, clock);
  HALVO_CO_CHECK(co_await tracker->init());
  out.ndc = ndc->clone_handle();
  out.noc = noc->clone_handle();
  out.tracker = tracker->clone_handle();
  co_return out;
}

}  // namespace tolm_mini::yro_store
