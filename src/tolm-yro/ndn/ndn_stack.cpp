/*
 * Assembles the named-data part of a stack and drives it from one timer. open wires the caches,
 * chunk store, event handler, chunk manager, channels and task root together, and start must be
 * called afterwards for ticks to run. Each tick goes to the channels, and once per periodic
 * interval it also refreshes speeds, recycles chunks and ticks the task root. close ends all this
 * once, whether called directly, by the destructor or by a tick that finds the stack gone.
 */
#include "tolm_yro/ndn/ndn_stack.h"

#include <chrono>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/channel/channel_manager.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/utils/local_chunk_store.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"
#include "tolm_yro/stack/executor.h"

namespace tolm_yro::ndn {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

NdnStack::NdnStack(const stack::YroStackRef& stack, boost::asio::any_io_executor executor)
    : stack_(stack), local_(stack->local_device_id()), config_(stack->config().ndn), scheduler_(stack->scheduler()),
      executor_(std::move(executor)) {}

HalvoResult<std::shared_ptr<NdnStack>> NdnStack::open(
    const stack::YroStackRef& stack, std::shared_ptr<channel::ChannelManager> channels,
    std::shared_ptr<tolm_util::cache::ndc_store::NdcStore> named_data_cache,
    std::shared_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker,
    std::shared_ptr<chunk::ChunkStore> chunk_store, std::shared_ptr<channel::NdnEventHandler> ndn_event_handler) {
  if (!stack->executor()) {
    return HalvoError(HalvoErrorCode::InvalidParam, "NdnStack::open/stack error: the stack has no executor");
  }
  if (!channels) return HalvoError(HalvoErrorCode::InvalidParam, "NdnStack::open/channels error: no channel manager");
  auto self = std::shared_ptr<NdnStack>(new NdnStack(stack, stack->executor()->get()));
  // 1-2. One in-memory cache and tracker for whatever was not given.
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc;
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> track;
  // One missing cache is enough to create the in-memory table, and only the missing role uses it.
  // With both missing, one table serves both, so a chunk recorded through the cache can be found
  // through the tracker. With both given, mem_tracker_ stays null.
  if (!named_data_cache || !tracker) {
    self->mem_tracker_ =
        std::make_shared<utils::MemTracker>(utils::MemTrackerSettings{self->config_.mem_tracker_max_entries});
  }
  ndc = named_data_cache ? named_data_cache->clone_handle() : self->mem_tracker_->clone_as_ndc();
  track = tracker ? tracker->clone_handle() : self->mem_tracker_->clone_as_tracker();
  // 3. The store.
  std::unique_ptr<chunk::ChunkStore> store =
      chunk_store ? chunk_store->clone_as_reader()
                  : std::make_unique<utils::LocalChunkStore>(*ndc, *track, self->config_.max_chunk_len);
  // 4. The handler.
  self->event_handler_ =
      ndn_event_handler ? std::move(ndn_event_handler) : std::make_shared<chunk::DefaultNdnEventHandler>(self);
  // 6. The chunk manager.
  self->chunk_manager_ =
      std::make_shared<chunk::ChunkManager>(self, self->local_, std::move(ndc), std::move(track), std::move(store));
  // 7. The channels, on vport 1.
  HALVO_CHECK(channels->open(stack));
  self->channel_manager_ = std::move(channels);
  self->channel_manager_->set_event_handler(self->event_handler_);
  // 8. The task root.
  HALVO_TRY(self->task_root_, download::NdnTaskRoot::create(download::kDrainQuota, self->config_.speed_history,
                                                            self->now()));
  return self;
}

NdnStack::~NdnStack() { close(); }

uint64_t NdnStack::now() const { return scheduler_->now(); }

HalvoResult<std::shared_ptr<channel::Channel>> NdnStack::create_channel(const DeviceId& remote) {
  if (closed_.load()) return HalvoError(HalvoErrorCode::ErrorState, "NdnStack::create_channel: closed");
  return channel_manager_->create_channel(remote);
}

void NdnStack::start() {
  if (ticker_ || closed_.load()) return;
  // The timer holds only a weak reference, so it does not keep this object alive; a tick after its
  // end finds nothing to lock.
  std::weak_ptr<NdnStack> weak = weak_from_this();
  ticker_ = channel::ChannelTicker::start(scheduler_, config_.channel_manager_tick, [weak](uint64_t now) {
    if (auto self = weak.lock()) self->on_time_escape(now);
  });
}

void NdnStack::on_time_escape(uint64_t now) {
  if (closed_.load()) return;
  // The stack went while another holder kept this part: it ends as with the
  // stack (a channel and its sessions hold each other until closed).
  if (stack_.expired()) {
    close();
    return;
  }
  const uint64_t interval =
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(config_.periodic_interval).count());
  const uint64_t last = last_statistic_.load();
  // The first test keeps the unsigned subtraction from wrapping when the clock stands still or
  // runs back. The interval must be exceeded: at 1 s, a tick 1,000,000 us after the last run does
  // nothing here and one at 1,000,001 us runs the work.
  if (last < now && now - last > interval) {
    channel_manager_->calc_speed(now);
    chunk_manager_->recycle(now);
    task_root_->on_time_escape(now);
    last_statistic_.exchange(now);
    statistic_runs_.fetch_add(1);
  }
  // Channels get every tick, whether or not the interval has passed.
  channel_manager_->on_time_escape(now);
}

void NdnStack::close() {
  // The exchange lets one caller through, so a later or concurrent close returns at once, possibly
  // before the first has finished.
  if (closed_.exchange(true)) return;
  // on_time_escape can call close, so stop may run inside the ticker's own callback. The null
  // checks here serve a part that was never started or whose open failed midway.
  if (ticker_) ticker_->stop();
  // Downloads are cancelled before the channels close, so they end with Interrupted as their
  // error.
  if (chunk_manager_) chunk_manager_->cancel_downloads(HalvoErrorCode::Interrupted);
  if (channel_manager_) channel_manager_->close();
}

}  // namespace tolm_yro::ndn
