#pragma once
// Channel: the chunk-transfer link between the local device and one remote.
// It owns the registries of the download sessions fetching chunks from the
// remote and the upload sessions serving chunks to it, the speed counters of
// the link, and the link itself: Interest and RespInterest go as datagrams
// on vport 1, pieces and controls as raw data on one ChannelTunnel over the
// remote's default tunnel.
//
// Lock order: `download` before `state`, never the other way; no lock is
// held while a session, the tunnel or the network is called, except that a
// download session starts under `download` and upload timers run under
// `upload`.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tolm_yro/ndn/channel/download_session.h"
#include "tolm_yro/ndn/channel/ndn_event_handler.h"
#include "tolm_yro/ndn/channel/session_channel.h"
#include "tolm_yro/ndn/channel/tunnel/channel_tunnel.h"
#include "tolm_yro/ndn/channel/upload_gate.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/speed_history.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::datagram {
struct ReceivedDatagram;
}

namespace tolm_yro::ndn::channel {

inline constexpr std::string_view kChannelTarget = "tolm_yro::ndn::channel::channel";
// The datagram vport of every chunk channel.
inline constexpr uint16_t kChannelVport = 1;

class Channel;

// What a channel needs of its stack; the channel manager implements it over
// the stack's datagram tunnel and tunnel manager, tests over fakes.
class ChannelStack {
 public:
  virtual ~ChannelStack() = default;
  virtual const DeviceId& local() const = 0;
  virtual const stack::NdnConfig& ndn_config() const = 0;
  virtual const UploadLimits& upload_limits() const = 0;
  virtual std::shared_ptr<types::Scheduler> scheduler() const = 0;
  // One datagram to the remote's vport 1 with these options.
  virtual void send_datagram(std::span<const uint8_t> data, datagram::DatagramOptions& options,
                             const DeviceId& remote) = 0;
  // The remote container's default tunnel.
  [[nodiscard]] virtual HalvoResult<tunnel::DynamicTunnel> default_tunnel(const DeviceId& remote) = 0;
  // ChannelTunnel::new: ErrorState "tunnel's dead" for a tunnel that is not
  // active.
  [[nodiscard]] virtual HalvoResult<std::shared_ptr<ChannelTunnel>> new_tunnel(
      const std::shared_ptr<Channel>& channel, const tunnel::DynamicTunnel& raw) = 0;
  // Asks the remote's container to mark that tunnel dead, unless it was
  // updated since.
  virtual void mark_tunnel_dead(const DeviceId& remote, uint64_t active_timestamp, uint64_t start_at) = 0;
  virtual std::shared_ptr<NdnEventHandler> event_handler() const = 0;
  // Upload sessions of all channels, for the total cap.
  virtual uint32_t total_upload_sessions() const = 0;
  // Canceled upload sessions all channels keep, for the total cap.
  std::atomic<uint32_t>& canceled_uploads() { return canceled_uploads_; }
  // The limiters every channel of the stack shares.
  const std::shared_ptr<ChannelLogLimits>& log_limits() const { return log_limits_; }

 private:
  std::atomic<uint32_t> canceled_uploads_{0};
  const std::shared_ptr<ChannelLogLimits> log_limits_ = std::make_shared<ChannelLogLimits>();
};

// The session ids of pieces no download here asked for, each answered with
// one Cancel (so the uploader stops), at most a few a second, and no state
// kept beyond the last kIds ids.
class UnknownPieceAnswers {
 public:
  static constexpr size_t kIds = 16;
  static constexpr double kPerSecond = 8;

  explicit UnknownPieceAnswers(uint64_t now) : last_fill_(now) {}
  // Whether to answer a piece of `session_id` now; remembers it when so.
  bool answer(uint32_t session_id, uint64_t now);

 private:
  std::array<uint32_t, kIds> ids_{};
  size_t count_ = 0;
  size_t next_ = 0;
  double tokens_ = kPerSecond;
  uint64_t last_fill_;
};

class Channel final : public SessionChannel, public PieceSource, public std::enable_shared_from_this<Channel> {
 public:
  static std::shared_ptr<Channel> create(std::shared_ptr<ChannelStack> stack, const DeviceId& remote,
                                         SpeedHistory download_history, SpeedHistory upload_history);
  ~Channel() override;

  // SessionChannel
  const stack::NdnConfig& ndn_config() const override { return config_; }
  uint64_t now() const override { return scheduler_->now(); }
  const std::shared_ptr<types::Scheduler>& scheduler() const { return scheduler_; }
  const DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return text_; }
  TempSeq gen_seq() override { return sequence_.generate(); }
  void send_interest(const Interest& interest) override;
  void send_resp_interest(const RespInterest& resp) override;
  void send_piece_control(const PieceControl& control) override;
  void reset_dead() override;
  uint32_t initial_download_speed() const override;
  void post_work(std::function<void()> work) override { scheduler_->post(std::move(work)); }
  ChannelLogLimits& log_limits() override { return *stack_->log_limits(); }
  const std::shared_ptr<ChannelLogLimits>& log_limits_handle() const { return stack_->log_limits(); }

  // AlreadyExists "duplicated" for a session id in use; else started, with
  // its removal once it has ended (after twice the msl when it finished or
  // was interrupted).
  [[nodiscard]] HalvoResult<void> download(const std::shared_ptr<DownloadSession>& session);
  std::shared_ptr<DownloadSession> remove_download(TempSeq session_id);
  std::shared_ptr<DownloadSession> find_download(TempSeq session_id) const;
  HalvoResult<void> upload(const std::shared_ptr<UploadSession>& session);
  std::shared_ptr<UploadSession> find_upload(TempSeq session_id) const;
  std::shared_ptr<UploadSession> remove_upload(TempSeq session_id);

  // The next piece of the upload sessions in turn; 0 when none has one.
  size_t next_piece(std::span<uint8_t> buf) override;
  // To every upload session, which may then send past its first window.
  void on_pieces_delivered(uint64_t sent_at, bool answered) override;
  // The active channel tunnel over the remote's default tunnel, built anew
  // when that changed; none when there is no usable tunnel.
  std::shared_ptr<ChannelTunnel> tunnel();
  void mark_dead();
  // At the stack's end: Dead, and every session canceled (Interrupted) and
  // let go, since sessions and their channel hold each other until then.
  void close();
  void on_time_escape(uint64_t now);
  // (download, upload) bytes per second.
  std::pair<uint32_t, uint32_t> calc_speed(uint64_t now);
  uint32_t download_session_count() const;
  uint32_t upload_session_count() const;
  uint32_t canceled_upload_count() const;

  // Whether the channel may go: no session of either kind, and nothing
  // heard from the remote for `ndn.channel.idle_timeout`.
  bool idle(uint64_t now) const;
  // When the remote was last heard from (a datagram or raw data), or a
  // session joined; the creation time at first.
  uint64_t last_heard() const { return last_heard_.load(std::memory_order_relaxed); }

  // The receive paths.
  [[nodiscard]] HalvoResult<void> on_datagram(const datagram::ReceivedDatagram& datagram);
  // A datagram the manager decoded already.
  [[nodiscard]] HalvoResult<void> on_channel_datagram(ChannelDatagram package);
  [[nodiscard]] HalvoResult<void> on_raw_data(std::span<const uint8_t> data);
  void on_interest(const Interest& interest);
  HalvoResult<void> on_piece_data(const PieceData& piece);
  [[nodiscard]] HalvoResult<void> on_piece_control(const PieceControl& control);

  // Unknown, Active or Dead.
  std::string state_name() const;
  uint32_t upload_cursor_for_test() const { return upload_cursor_.load(); }
  void set_upload_cursor_for_test(uint32_t v) { upload_cursor_.store(v); }

 private:
  struct Downloads {
    std::map<uint32_t, std::shared_ptr<DownloadSession>> sessions;
    uint64_t bytes = 0;
    uint64_t last_calc = 0;
    uint32_t speed = 0;
    SpeedHistory history;
    UnknownPieceAnswers unknown;
  };
  struct Uploads {
    std::vector<std::shared_ptr<UploadSession>> sessions;
    std::vector<std::shared_ptr<UploadSession>> canceled;
    // What this channel's `canceled` adds to the stack's total.
    uint32_t canceled_counted = 0;
    uint64_t bytes = 0;
    uint64_t last_calc = 0;
    uint32_t speed = 0;
    SpeedHistory history;
  };
  struct Unknown {};
  struct Active {
    std::shared_ptr<ChannelTunnel> tunnel;
  };
  struct Dead {
    std::optional<uint64_t> active_timestamp;
  };
  using State = std::variant<Unknown, Active, Dead>;

  Channel(std::shared_ptr<ChannelStack> stack, const DeviceId& remote, SpeedHistory download_history,
          SpeedHistory upload_history);
  // Registers under the download lock; the start and the removal task too.
  HalvoResult<void> insert_download(const std::shared_ptr<DownloadSession>& session);
  void watch_download(const std::shared_ptr<DownloadSession>& session);
  void send_datagram_package(const std::function<HalvoResult<MutBytes>(MutBytes, datagram::DatagramOptions&)>& encode);
  void heard() { last_heard_.store(scheduler_->now(), std::memory_order_relaxed); }
  std::shared_ptr<ChannelTunnel> active_tunnel() const;
  // Under the upload lock: keeps a canceled session within the caps, and
  // brings the stack's total up to date with the list.
  void keep_canceled_locked(std::shared_ptr<UploadSession> session);
  void count_canceled_locked();
  static std::string state_text(const State& state);

  const std::shared_ptr<ChannelStack> stack_;
  const std::shared_ptr<types::Scheduler> scheduler_;
  const stack::NdnConfig config_;
  const DeviceId remote_;
  const std::string text_;
  types::TempSeqGenerator sequence_;
  UploadGate gate_;

  mutable std::shared_mutex download_lock_;
  Downloads download_;
  mutable std::shared_mutex upload_lock_;
  Uploads upload_;
  std::atomic<uint32_t> upload_cursor_{0};
  std::atomic<uint64_t> last_heard_;
  mutable std::shared_mutex state_lock_;
  State state_;
};

}  // namespace tolm_yro::ndn::channel
