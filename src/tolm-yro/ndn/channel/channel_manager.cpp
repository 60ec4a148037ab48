/*
 * Keeps one channel per remote device and feeds it what arrives from that device. Datagrams on the
 * channel vport come through a receive loop that decodes each one, finds the channel (an Interest
 * may make one) and hands the package over; raw tunnel data only goes to a channel that exists
 * already. Channels reach back through a shared Stack object. The channel map, speeds and
 * histories share lock_, and reference counts read under it decide which channels may go. open
 * must succeed before channels are made. A separate ticker runs a callback at intervals.
 */
#include "tolm_yro/ndn/channel/channel_manager.h"

#include <mutex>

#include "tolm_base/log/log.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/tunnel/channel_tunnel.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_yro/tunnel/udp.h"

namespace tolm_yro::ndn::channel {

using tolm_base::halvo_ok;

// What the channels see of the manager and its stack. Channels hold it
// strongly; it holds the manager and the stack weakly, so no channel keeps
// either alive.
class ChannelManager::Stack final : public ChannelStack {
 public:
  Stack(std::weak_ptr<ChannelManager> manager, stack::WeakYroStack yro, DeviceId local, stack::NdnConfig config,
        UploadLimits limits, std::shared_ptr<types::Scheduler> scheduler,
        std::shared_ptr<datagram::DatagramTunnel> datagrams)
      : manager_(std::move(manager)),
        yro_(std::move(yro)),
        local_(std::move(local)),
        config_(std::move(config)),
        limits_(limits),
        scheduler_(std::move(scheduler)),
        datagrams_(std::move(datagrams)) {}

  const DeviceId& local() const override { return local_; }
  const stack::NdnConfig& ndn_config() const override { return config_; }
  const UploadLimits& upload_limits() const override { return limits_; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }

  // Best effort: a failed send is logged at debug level and the caller is not told, so a channel
  // has to notice the loss by a missing answer.
  void send_datagram(std::span<const uint8_t> data, datagram::DatagramOptions& options,
                     const DeviceId& remote) override {
    auto r = datagrams_->send_to(data, options, remote, kChannelVport);
    if (!r.ok()) {
      TOLM_DEBUG(kChannelManagerTarget, "ChannelManager send datagram to {} failed for {}", remote.to_string(),
                 r.error().to_string());
    }
  }

  HalvoResult<tunnel::DynamicTunnel> default_tunnel(const DeviceId& remote) override {
    auto container = container_of(remote);
    if (!container) return HalvoError(HalvoErrorCode::NotFound, "tunnel container not exists");
    return container->default_tunnel();
  }

  HalvoResult<std::shared_ptr<ChannelTunnel>> new_tunnel(const std::shared_ptr<Channel>& channel,
                                                         const tunnel::DynamicTunnel& raw) override {
    return new_channel_tunnel(channel, raw);
  }

  // Passes the report on to the remote's container, unless its default tunnel is a UDP one heard
  // from within one resend timeout. Does nothing once the stack is gone.
  void mark_tunnel_dead(const DeviceId& remote, uint64_t active_timestamp, uint64_t start_at) override {
    auto container = container_of(remote);
    if (!container) return;
    // One lost chunk request must not end the streams the tunnel carries:
    // a UDP tunnel that still hears from the remote is not reported.
    if (auto def = container->default_tunnel(); def.ok()) {
      if (auto udp = tunnel::tunnel_as<tunnel::UdpTunnel>(*def)) {
        const uint64_t now = scheduler_->now();
        const uint64_t last = udp->last_active();
        const uint64_t window = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(config_.channel.resend_timeout).count());
        // A last of 0 counts as never heard from. Testing last >= now first keeps the unsigned
        // subtraction from wrapping when the tunnel was active after now was read. With a
        // resend_timeout of 500 ms the window is 500000: silence of 200000 us is ignored, 600000
        // us is reported.
        if (last != 0 && (last >= now || now - last <= window)) {
          TOLM_LIMITED_INFO(log_limits()->remote, now, kChannelManagerTarget,
                            "ChannelManager ignore mark dead of {} for tunnel received lately", udp->to_string());
          return;
        }
      }
    }
    (void)container->mark_dead(active_timestamp, start_at);
  }

  std::shared_ptr<NdnEventHandler> event_handler() const override {
    auto m = manager_.lock();
    return m ? m->event_handler() : nullptr;
  }

  // Takes the manager's lock_, so a channel must not call this from work the manager runs under
  // that lock, such as Channel::calc_speed. Gives 0 once the manager is gone.
  uint32_t total_upload_sessions() const override {
    auto m = manager_.lock();
    return m ? m->total_upload_sessions() : 0;
  }

 private:
  tunnel::TunnelContainerRef container_of(const DeviceId& remote) const {
    auto s = yro_.lock();
    return s ? s->tunnel_manager().container_of(remote) : nullptr;
  }

  // Fixed at construction, so channels on different threads read these without a lock.
  const std::weak_ptr<ChannelManager> manager_;
  const stack::WeakYroStack yro_;
  const DeviceId local_;
  const stack::NdnConfig config_;
  const UploadLimits limits_;
  const std::shared_ptr<types::Scheduler> scheduler_;
  const std::shared_ptr<datagram::DatagramTunnel> datagrams_;
};

// Builds a manager that is not yet open. Making both histories here also checks
// config.speed_history, so bad settings fail before a manager exists, and insert_channel_locked
// can rely on them later.
HalvoResult<std::shared_ptr<ChannelManager>> ChannelManager::make(stack::NdnConfig config,
                                                                  std::shared_ptr<types::Scheduler> scheduler,
                                                                  UploadLimits limits) {
  const uint64_t now = scheduler->now();
  HALVO_TRY(SpeedHistory down, SpeedHistory::create(0, config.speed_history, now));
  HALVO_TRY(SpeedHistory up, SpeedHistory::create(0, config.speed_history, now));
  return std::shared_ptr<ChannelManager>(new ChannelManager(std::move(config), std::move(scheduler), limits,
                                                            State{std::move(down), std::move(up), {}, 0, 0}));
}

// Works once per manager. If the bind fails nothing has been stored, so open may be called again;
// after a success or a close it gives ErrorState.
HalvoResult<void> ChannelManager::open(const stack::YroStackRef& stack) {
  if (channel_stack_ || closed_.load())
    return HalvoError(HalvoErrorCode::ErrorState, "ChannelManager::open error: opened or closed already");
  HALVO_TRY(datagram::DatagramTunnelGuard guard, stack->datagram_manager().bind(kChannelVport));
  datagrams_ = guard.tunnel();
  binding_ = std::make_shared<datagram::DatagramTunnelGuard>(std::move(guard));
  // Must be set before the receive loop starts, since the first Interest makes a channel out of
  // it. weak_from_this needs the manager to be owned by a shared_ptr already, which make sees to.
  channel_stack_ = std::make_shared<Stack>(weak_from_this(), stack->weak(), stack->local_device_id(), config_,
                                           limits_, scheduler_, datagrams_);
  recv_datagrams();
  return halvo_ok();
}

HalvoResult<std::shared_ptr<ChannelManager>> ChannelManager::create(const stack::YroStackRef& stack,
                                                                    UploadLimits limits) {
  HALVO_TRY(auto manager, make(stack->config().ndn, stack->scheduler(), limits));
  HALVO_CHECK(manager->open(stack));
  return manager;
}

ChannelManager::ChannelManager(stack::NdnConfig config, std::shared_ptr<types::Scheduler> scheduler,
                               UploadLimits limits, State state)
    : scheduler_(std::move(scheduler)), config_(std::move(config)), limits_(limits), state_(std::move(state)) {}

// When close first runs from here, weak references to the manager no longer lock, so the closing
// channels get a null event handler and 0 upload sessions from their Stack.
ChannelManager::~ChannelManager() { close(); }

void ChannelManager::recv_datagrams() {
  if (closed_.load()) return;
  std::weak_ptr<ChannelManager> weak = weak_from_this();
  // The pending receive holds the manager weakly; a strong capture would keep it alive for as long
  // as the receive waits.
  auto r = datagrams_->recv_v([weak](std::vector<datagram::ReceivedDatagram> batch) {
    auto self = weak.lock();
    if (!self) return;
    self->on_datagrams(std::move(batch));
    // Whatever came meanwhile, then wait again. The wait is armed from the
    // scheduler, not from inside this callback, so a steady stream of
    // datagrams never nests one receive in another.
    self->scheduler_->post([weak]() {
      if (auto again = weak.lock()) again->recv_datagrams();
    });
  });
  if (!r.ok()) {
    TOLM_ERROR(kChannelManagerTarget, "ChannelManager recv datagrams failed for {}", r.error().to_string());
  }
}

void ChannelManager::on_datagrams(std::vector<datagram::ReceivedDatagram> batch) {
  for (const auto& d : batch) {
    // Asked again for each datagram, so a close in mid-batch stops the rest. A datagram that fails
    // to decode or finds no channel is skipped alone.
    if (closed_.load()) return;
    auto package = decode_channel_datagram(d.data, d.sequence);
    if (!package.ok()) {
      TOLM_DEBUG(kChannelManagerTarget, "ChannelManager drop datagram from {} for {}", d.source.to_string(),
                 package.error().to_string());
      continue;
    }
    // An answer is for a download of this device's, which has its channel.
    auto channel =
        std::holds_alternative<Interest>(*package) ? channel_for_interest(d.source) : channel_of(d.source);
    if (!channel) {
      TOLM_DEBUG(kChannelManagerTarget, "ChannelManager drop datagram from {} for no channel", d.source.to_string());
      continue;
    }
    auto r = channel->on_channel_datagram(std::move(*package));
    if (!r.ok()) {
      TOLM_DEBUG(kChannelManagerTarget, "ChannelManager drop datagram from {} for {}", d.source.to_string(),
                 r.error().to_string());
    }
  }
}

// The returned reference raises the channel's use count, which keeps it from being evicted or
// dropped as idle while the caller holds it.
std::shared_ptr<Channel> ChannelManager::channel_of(const DeviceId& remote) const {
  std::shared_lock guard(lock_);
  auto it = state_.channels.find(remote);
  return it == state_.channels.end() ? nullptr : it->second;
}

// Search and insert happen under one exclusive lock, so two callers racing on the same remote get
// the same channel. The sessionless cap is not applied here.
std::shared_ptr<Channel> ChannelManager::create_channel(const DeviceId& remote) {
  std::unique_lock guard(lock_);
  if (auto it = state_.channels.find(remote); it != state_.channels.end()) return it->second;
  return insert_channel_locked(remote);
}

// Finds or makes the sender's channel while bounding what strangers can make. With a cap of 64,
// one channel held by a session and 64 sessionless ones, a new sender replaces the least lately
// heard of the 64 and the map stays at 65.
std::shared_ptr<Channel> ChannelManager::channel_for_interest(const DeviceId& remote) {
  std::shared_ptr<Channel> evicted;  // let go after the lock
  std::unique_lock guard(lock_);
  auto& channels = state_.channels;
  if (auto it = channels.find(remote); it != channels.end()) return it->second;
  const uint32_t cap = config_.max_sessionless_channels;
  if (channels.size() >= cap) {
    // A channel only the map holds has no session (every session holds its
    // channel), and nothing else can take it while the lock is held.
    size_t sessionless = 0;
    auto oldest = channels.end();
    for (auto it = channels.begin(); it != channels.end(); ++it) {
      if (it->second.use_count() != 1) continue;
      ++sessionless;
      if (oldest == channels.end() || it->second->last_heard() < oldest->second->last_heard()) oldest = it;
    }
    // The map may be larger than the cap when sessions hold channels: with a cap of 64 and 70
    // channels, 10 of them held, the 60 sessionless ones leave room and nothing is evicted.
    if (sessionless >= cap) {
      if (oldest == channels.end()) return nullptr;  // a cap of 0
      TOLM_DEBUG(kChannelManagerTarget, "ChannelManager drop channel on {} for one on {}",
                 oldest->first.to_string(), remote.to_string());
      evicted = std::move(oldest->second);
      channels.erase(oldest);
    }
  }
  return insert_channel_locked(remote);
}

// The caller holds lock_ exclusively and has checked that remote is absent; emplace would keep an
// existing entry, and the channel returned would not be the one in the map.
std::shared_ptr<Channel> ChannelManager::insert_channel_locked(const DeviceId& remote) {
  TOLM_LIMITED_INFO(channel_stack_->log_limits()->remote, scheduler_->now(), kChannelManagerTarget,
                    "ChannelManager create channel on {}", remote.to_string());
  // Counts the new channel too, so it is never 0: with four channels present and an average of
  // 100000, the fifth starts at 20000.
  const auto share = static_cast<uint32_t>(state_.channels.size() + 1);
  const uint64_t now = scheduler_->now();
  // The settings were checked when the manager's own histories were made.
  auto down = SpeedHistory::create(state_.download_history.average() / share, config_.speed_history, now);
  auto up = SpeedHistory::create(state_.upload_history.average() / share, config_.speed_history, now);
  auto channel = Channel::create(channel_stack_, remote, std::move(*down), std::move(*up));
  state_.channels.emplace(remote, channel);
  return channel;
}

HalvoResult<void> ChannelManager::on_raw_data(std::span<const uint8_t> data,
                                              const std::shared_ptr<tunnel::TunnelContainer>& container) {
  if (!container) return HalvoError(HalvoErrorCode::NotFound, "channel not exists");
  return on_raw_data_of(data, container->remote());
}

// Unlike an Interest, raw data never makes a channel. The channel handles the data after lock_ is
// released.
HalvoResult<void> ChannelManager::on_raw_data_of(std::span<const uint8_t> data, const DeviceId& remote) {
  auto channel = channel_of(remote);
  if (!channel) return HalvoError(HalvoErrorCode::NotFound, "channel not exists");
  return channel->on_raw_data(data);
}

void ChannelManager::calc_speed(uint64_t now) {
  std::unique_lock guard(lock_);
  uint32_t down = 0;
  uint32_t up = 0;
  uint64_t downloading = 0;
  uint64_t uploading = 0;
  for (const auto& [id, channel] : state_.channels) {
    const auto [d, u] = channel->calc_speed(now);
    down += d;  // wrapping, as u32 totals do
    up += u;
    downloading += channel->download_session_count();
    uploading += channel->upload_session_count();
  }
  state_.download_speed = down;
  state_.upload_speed = up;
  // No sessions is passed as nullopt, which keeps time without transfers apart from a measured
  // speed of 0.
  state_.download_history.update(downloading > 0 ? std::optional<uint32_t>(down) : std::nullopt, now);
  state_.upload_history.update(uploading > 0 ? std::optional<uint32_t>(up) : std::nullopt, now);
}

void ChannelManager::on_time_escape(uint64_t now) {
  // Works on a copy of the list, so lock_ is free while channels run. The copy must be gone before
  // drop_idle, whose use count test would otherwise see an extra reference and drop nothing.
  for (const auto& channel : channels()) channel->on_time_escape(now);
  drop_idle(now);
}

void ChannelManager::drop_idle(uint64_t now) {
  uint64_t last = last_idle_sweep_.load();
  // At most one sweep a second, in microseconds: after a sweep at 5000000, a call at 5900000
  // returns and one at 6000000 sweeps. The exchange lets just one of several concurrent callers
  // through.
  if (now < last + 1'000'000 || !last_idle_sweep_.compare_exchange_strong(last, now)) return;
  // Declared outside the locked block, so the dropped channels are destroyed after lock_ is
  // released.
  std::vector<std::shared_ptr<Channel>> idle;
  for (auto& channel : channels()) {
    if (channel->idle(now)) idle.push_back(std::move(channel));
  }
  if (idle.empty()) return;
  size_t dropped = 0;
  {
    std::unique_lock guard(lock_);
    for (const auto& channel : idle) {
      // The map may have changed since the list was copied: the remote may be gone, or have a
      // newer channel that must stay.
      auto it = state_.channels.find(channel->remote());
      // Held only by the map and this list: no session, no task, no caller
      // about to use it.
      if (it == state_.channels.end() || it->second != channel || channel.use_count() != 2) continue;
      state_.channels.erase(it);
      ++dropped;
    }
  }
  if (dropped > 0) TOLM_DEBUG(kChannelManagerTarget, "ChannelManager drop {} idle channels", dropped);
}

// The handler has a lock of its own, so event_handler can be called even while lock_ is held.
void ChannelManager::set_event_handler(std::shared_ptr<NdnEventHandler> handler) {
  std::unique_lock guard(handler_lock_);
  handler_ = std::move(handler);
}

std::shared_ptr<NdnEventHandler> ChannelManager::event_handler() const {
  std::shared_lock guard(handler_lock_);
  return handler_;
}

// The value from the last calc_speed, or 0 before the first; nothing is measured here.
uint32_t ChannelManager::download_speed() const {
  std::shared_lock guard(lock_);
  return state_.download_speed;
}

uint32_t ChannelManager::upload_speed() const {
  std::shared_lock guard(lock_);
  return state_.upload_speed;
}

uint32_t ChannelManager::download_history_average() const {
  std::shared_lock guard(lock_);
  return state_.download_history.average();
}

uint32_t ChannelManager::upload_history_average() const {
  std::shared_lock guard(lock_);
  return state_.upload_history.average();
}

// A snapshot in device id order. While the caller keeps it, its references stop these channels
// from being evicted or dropped.
std::vector<std::shared_ptr<Channel>> ChannelManager::channels() const {
  std::vector<std::shared_ptr<Channel>> out;
  std::shared_lock guard(lock_);
  out.reserve(state_.channels.size());
  for (const auto& [id, channel] : state_.channels) out.push_back(channel);
  return out;
}

uint32_t ChannelManager::total_upload_sessions() const {
  uint32_t total = 0;
  for (const auto& channel : channels()) total += channel->upload_session_count();
  return total;
}

// Only the first call acts. The flag goes up first so the receive loop does not arm again.
void ChannelManager::close() {
  if (closed_.exchange(true)) return;
  binding_.reset();
  std::map<DeviceId, std::shared_ptr<Channel>> closing;
  {
    std::unique_lock guard(lock_);
    // Channels are closed from the swapped-out map, without lock_, because a closing channel may
    // call back into methods that take it.
    closing.swap(state_.channels);
  }
  for (const auto& [remote, channel] : closing) channel->close();
}

// ---- ChannelTicker ----

struct ChannelTicker::Shared {
  std::shared_ptr<types::Scheduler> scheduler;
  types::Scheduler::Duration interval;
  Tick tick;
  // Atomic, since stop may run on another thread than the tick.
  std::atomic<bool> stopped{false};
};

// The first tick comes one interval after this call. The ticker owns Shared and scheduled calls
// hold it weakly, so letting go of the ticker ends the ticks.
std::shared_ptr<ChannelTicker> ChannelTicker::start(std::shared_ptr<types::Scheduler> scheduler,
                                                    types::Scheduler::Duration interval, Tick tick) {
  auto shared = std::make_shared<Shared>();
  shared->scheduler = std::move(scheduler);
  shared->interval = interval;
  shared->tick = std::move(tick);
  arm(shared);
  return std::shared_ptr<ChannelTicker>(new ChannelTicker(shared));
}

// Schedules a single call, which arms the next after its tick returns, so ticks of one ticker
// never overlap. With an interval of 10 ms and a tick that takes 4 ms, the second starts no
// earlier than 24 ms after start.
void ChannelTicker::arm(const std::shared_ptr<Shared>& shared) {
  std::weak_ptr<Shared> weak = shared;
  shared->scheduler->call_after(shared->interval, [weak]() {
    auto s = weak.lock();
    if (!s || s->stopped.load()) return;
    s->tick(s->scheduler->now());
    // Asked again because the tick itself may have stopped the ticker.
    if (!s->stopped.load()) arm(s);
  });
}

ChannelTicker::~ChannelTicker() { stop(); }

// Does not wait: a tick already running finishes, and a call already scheduled still fires but
// returns without ticking.
void ChannelTicker::stop() { shared_->stopped.store(true); }

}  // namespace tolm_yro::ndn::channel
