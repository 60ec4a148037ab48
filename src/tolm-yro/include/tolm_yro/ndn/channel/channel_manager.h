#pragma once
// ChannelManager: the stack's chunk channels, one per remote device, and
// their entry point. It binds datagram vport 1, which every channel shares
// for Interest and RespInterest, and receives on it for its whole life
// (each datagram goes to its sender's channel, made when there is none);
// it hands the raw data the tunnel containers deliver to the channel of
// the container's remote (raw data never makes a channel); it totals the
// channels' speeds and runs the per-tick channel loop.
//
// Only a datagram that decodes as an Interest makes a channel (an answer
// goes to the channel of the download it answers, if there is one), and a
// channel goes once its remote holds no session and nothing came from it
// for `ndn.channel.idle_timeout`; channels made by Interests that no
// session holds number at most `ndn.max_sessionless_channels`, the one
// heard from least lately making room for a new one. So a remote that
// sends one datagram and goes leaves nothing here for long. Channels hold
// the manager only weakly (through the ChannelStack it hands them), the
// manager holds them strongly; a channel and its sessions hold each other
// until the sessions end, so close() ends them all at the chunk-transfer
// part's end. The manager is made before its stack (the stack holds it as
// its chunk raw data handler) and opened once the stack stands.
//
// Lock order: the manager's lock before a channel's locks; the channel
// loop runs on a snapshot, without the manager's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/ndn_event_handler.h"
#include "tolm_yro/ndn/channel/upload_gate.h"
#include "tolm_yro/tunnel/chunk_raw_data.h"
#include "tolm_yro/ndn/speed_history.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::datagram {
class DatagramTunnel;
}

namespace tolm_yro::ndn::channel {

inline constexpr std::string_view kChannelManagerTarget = "tolm_yro::ndn::channel::manager";

class ChannelManager final : public tunnel::ChunkRawDataHandler, public std::enable_shared_from_this<ChannelManager> {
 public:
  // A manager without channels, made before its stack so that the stack
  // holds it as its chunk raw data handler from the start; until open, raw
  // data finds no channel.
  [[nodiscard]] static HalvoResult<std::shared_ptr<ChannelManager>> make(stack::NdnConfig config,
                                                                        std::shared_ptr<types::Scheduler> scheduler,
                                                                        UploadLimits limits = {});
  // Once, before the stack's listener starts: binds vport 1 on the stack's
  // datagram manager (its error when that fails: a fatal error of the
  // stack's open) and starts receiving on it.
  [[nodiscard]] HalvoResult<void> open(const stack::YroStackRef& stack);
  // make and open over a stack that exists already.
  [[nodiscard]] static HalvoResult<std::shared_ptr<ChannelManager>> create(const stack::YroStackRef& stack,
                                                                          UploadLimits limits = {});
  ~ChannelManager() override;
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  std::string to_string() const { return "ChannelManager"; }

  std::shared_ptr<Channel> channel_of(const DeviceId& remote) const;
  // The existing channel, or a new one seeded with its fair share of the
  // speeds the stack recently reached (the histories' averages divided by
  // the channels + 1).
  std::shared_ptr<Channel> create_channel(const DeviceId& remote);
  // Raw data a container delivered: to the channel of its remote; NotFound
  // "channel not exists" when there is none.
  [[nodiscard]] HalvoResult<void> on_raw_data(std::span<const uint8_t> data,
                                              const std::shared_ptr<tunnel::TunnelContainer>& container) override;
  // The raw data of the channel to `remote` (what on_raw_data does once the
  // container's remote is known).
  [[nodiscard]] HalvoResult<void> on_raw_data_of(std::span<const uint8_t> data, const DeviceId& remote);

  // The statistic: each channel's speeds in map order, their totals, and the
  // stack's histories (a sample only while some channel has a session).
  void calc_speed(uint64_t now);
  // The per-tick channel loop: Channel::on_time_escape of every channel in
  // map order, on a snapshot taken under the read lock; then, once a second,
  // the idle channels nothing else holds are dropped.
  void on_time_escape(uint64_t now);

  // Who decides about Interests and pieces nobody here asked for; none
  // until the NDN part sets one (a new Interest is then not answered).
  void set_event_handler(std::shared_ptr<NdnEventHandler> handler);
  std::shared_ptr<NdnEventHandler> event_handler() const;

  uint32_t download_speed() const;
  uint32_t upload_speed() const;
  uint32_t download_history_average() const;
  uint32_t upload_history_average() const;
  // In map order.
  std::vector<std::shared_ptr<Channel>> channels() const;
  uint32_t total_upload_sessions() const;
  const UploadLimits& upload_limits() const { return limits_; }

  // At the chunk-transfer part's end: receiving stops, vport 1 is let go
  // and every channel is closed (its sessions canceled and let go) and
  // dropped.
  void close();

 private:
  class Stack;
  struct State {
    SpeedHistory download_history;
    SpeedHistory upload_history;
    std::map<DeviceId, std::shared_ptr<Channel>> channels;
    uint32_t download_speed = 0;
    uint32_t upload_speed = 0;
  };

  ChannelManager(stack::NdnConfig config, std::shared_ptr<types::Scheduler> scheduler, UploadLimits limits,
                 State state);
  // The datagram receive loop: one batch at a time, each datagram to its
  // sender's channel; errors are dropped.
  void recv_datagrams();
  void on_datagrams(std::vector<datagram::ReceivedDatagram> batch);
  // The channel an Interest from `remote` goes to: the existing one, or a
  // new one within the cap of session-less channels.
  std::shared_ptr<Channel> channel_for_interest(const DeviceId& remote);
  // Under the write lock.
  std::shared_ptr<Channel> insert_channel_locked(const DeviceId& remote);
  void drop_idle(uint64_t now);

  const std::shared_ptr<types::Scheduler> scheduler_;
  const stack::NdnConfig config_;
  const UploadLimits limits_;
  // Set by open.
  std::shared_ptr<datagram::DatagramTunnel> datagrams_;
  // Keeps vport 1 bound from open to close.
  std::shared_ptr<void> binding_;
  std::shared_ptr<Stack> channel_stack_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> last_idle_sweep_{0};

  mutable std::shared_mutex handler_lock_;
  std::shared_ptr<NdnEventHandler> handler_;
  mutable std::shared_mutex lock_;
  State state_;
};

// The timer of the chunk transfer: `tick(now)` every `interval` on the
// scheduler, each wait measured from the end of the last tick, so ticks
// never overlap; until stop() or the ticker is gone. The NDN part drives
// its whole tick with it; the tests hand in a manual scheduler.
class ChannelTicker {
 public:
  using Tick = std::function<void(uint64_t now)>;
  static std::shared_ptr<ChannelTicker> start(std::shared_ptr<types::Scheduler> scheduler,
                                              types::Scheduler::Duration interval, Tick tick);
  ~ChannelTicker();
  void stop();

 private:
  struct Shared;
  explicit ChannelTicker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static void arm(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolm_yro::ndn::channel
