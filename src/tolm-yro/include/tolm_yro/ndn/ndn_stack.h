#pragma once
// NdnStack: a stack's chunk-transfer part, made once when the stack opens:
// the chunk manager with the stack's stores, the chunk channels' manager
// (which binds datagram vport 1), the event handler and the task root. One
// timer drives it all: every ndn.channel_manager_tick the channels' loop,
// and once past each ndn.periodic_interval the speeds, the recycling of
// views and the task root's tick.
//
// A stack opened without a named-data cache and tracker uses one MemTracker
// for both; without a chunk store, a LocalChunkStore over them; without an
// event handler, the DefaultNdnEventHandler.

#include <atomic>
#include <cstdint>
#include <memory>

#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"
#include "tolm_yro/ndn/channel/ndn_event_handler.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"
#include "tolm_yro/ndn/ndn_host.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::ndn::channel {
class ChannelManager;
class ChannelTicker;
}  // namespace tolm_yro::ndn::channel
namespace tolm_yro::ndn::utils {
class MemTracker;
}

namespace tolm_yro::ndn {

using tolm_base::DeviceId;

inline constexpr std::string_view kNdnStackTarget = "tolm_yro::ndn::stack";

class NdnStack final : public NdnHost, public std::enable_shared_from_this<NdnStack> {
 public:
  // The stack must have an executor; `channels` is the manager the stack
  // was made with as its chunk raw data handler, opened here. The error of
  // binding vport 1 is the open's.
  [[nodiscard]] static tolm_base::HalvoResult<std::shared_ptr<NdnStack>> open(
      const stack::YroStackRef& stack, std::shared_ptr<channel::ChannelManager> channels,
      std::shared_ptr<tolm_util::cache::ndc_store::NdcStore> named_data_cache,
      std::shared_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker,
      std::shared_ptr<chunk::ChunkStore> chunk_store, std::shared_ptr<channel::NdnEventHandler> ndn_event_handler);
  ~NdnStack() override;
  NdnStack(const NdnStack&) = delete;
  NdnStack& operator=(const NdnStack&) = delete;

  // Starts the timer, once.
  void start();
  // One tick: the statistic work when more than ndn.periodic_interval has
  // passed since the last (the first tick runs it), then the channels'.
  void on_time_escape(uint64_t now);
  // Stops the timer, ends the downloads under way and closes the channels
  // (the stack's end).
  void close();

  const DeviceId& local_device_id() const override { return local_; }
  const stack::NdnConfig& ndn_config() const override { return config_; }
  boost::asio::any_io_executor executor() const override { return executor_; }
  uint64_t now() const override;
  tolm_base::HalvoResult<std::shared_ptr<channel::Channel>> create_channel(const DeviceId& remote) override;
  chunk::ChunkManager& chunk_manager() const override { return *chunk_manager_; }
  download::NdnTaskRoot& task_root() const override { return *task_root_; }
  bool is_closed() const override { return closed_.load(); }

  channel::ChannelManager& channel_manager() const { return *channel_manager_; }
  const std::shared_ptr<channel::NdnEventHandler>& event_handler() const { return event_handler_; }
  // Null when the stack was given its stores.
  const std::shared_ptr<utils::MemTracker>& mem_tracker() const { return mem_tracker_; }
  uint64_t statistic_runs() const { return statistic_runs_.load(); }

 private:
  NdnStack(const stack::YroStackRef& stack, boost::asio::any_io_executor executor);

  const stack::WeakYroStack stack_;
  const DeviceId local_;
  const stack::NdnConfig config_;
  const std::shared_ptr<types::Scheduler> scheduler_;
  const boost::asio::any_io_executor executor_;
  std::shared_ptr<utils::MemTracker> mem_tracker_;
  std::shared_ptr<chunk::ChunkManager> chunk_manager_;
  std::shared_ptr<channel::ChannelManager> channel_manager_;
  std::shared_ptr<channel::NdnEventHandler> event_handler_;
  std::unique_ptr<download::NdnTaskRoot> task_root_;
  std::shared_ptr<channel::ChannelTicker> ticker_;
  std::atomic<uint64_t> last_statistic_{0};
  std::atomic<uint64_t> statistic_runs_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace tolm_yro::ndn
