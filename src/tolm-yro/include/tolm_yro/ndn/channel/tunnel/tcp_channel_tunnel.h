#pragma once
// TcpChannelTunnel: a channel's piece link over a TcpTunnel. No estimates,
// no controller, no loss reports: each channel tick fills the tunnel's
// raw-data ring with pieces (one 1472-byte slot each) while it has room, and
// so does a fill between ticks whenever the tunnel's writer has drained the
// ring to half, so the connection's own flow control paces the transfer
// rather than one ring a tick. Only Finish, Pause and Cancel go out; a
// remote Continue that asks to resend throws away the slots still queued,
// since the session queues those pieces again.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tolm_yro/ndn/channel/channel_log.h"
#include "tolm_yro/ndn/channel/tunnel/channel_tunnel.h"
#include "tolm_yro/tunnel/tcp.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::ndn::channel {

inline constexpr std::string_view kTcpChannelTunnelTarget = "tolm_yro::ndn::channel::tunnel::tcp";

// Moves the channel's next pieces into a TCP tunnel's raw-data ring, one
// slot each, until the ring is full or no session has a piece: when asked
// (the channel tick) and, once the ring's writer says it has room, in a task
// of its own on the channel's scheduler (at most one queued at a time).
// Fills run one at a time, so the ring has one producer and a slot a fill
// saw free is still free when it writes.
class TcpPiecePump : public std::enable_shared_from_this<TcpPiecePump> {
 public:
  static constexpr size_t kFrameLen = tunnel::TcpRawDataRing::kSlot;
  static constexpr size_t kRawHeaderLen = tunnel::kTcpRawDataHeaderLen;

  // The ring as the pump writes it: the TcpTunnel's, a fake in tests.
  class Ring {
   public:
    virtual ~Ring() = default;
    // ErrorState "not active" once the tunnel is not.
    [[nodiscard]] virtual HalvoResult<bool> full() const = 0;
    [[nodiscard]] virtual HalvoResult<void> write(protocol::ConstBytes slots) = 0;
  };

  TcpPiecePump(std::weak_ptr<PieceSource> pieces, std::shared_ptr<Ring> ring,
               std::shared_ptr<types::Scheduler> scheduler);

  // Fills now; the ring's error (not active, or refused) is returned.
  [[nodiscard]] HalvoResult<void> fill();
  // The ring has room: queues a fill unless one is queued already. Its
  // error is left to the next tick's fill, which reports it.
  void on_room();

 private:
  const std::weak_ptr<PieceSource> pieces_;
  const std::shared_ptr<Ring> ring_;
  const std::shared_ptr<types::Scheduler> scheduler_;
  std::atomic<bool> queued_{false};
  std::mutex fill_mu_;
  // One frame, zeroed again for each piece; under `fill_mu_`.
  std::array<uint8_t, kFrameLen> frame_{};
};

class TcpChannelTunnel final : public ChannelTunnel, public std::enable_shared_from_this<TcpChannelTunnel> {
 public:
  static constexpr size_t kFrameLen = TcpPiecePump::kFrameLen;
  static constexpr size_t kRawHeaderLen = TcpPiecePump::kRawHeaderLen;

  // Takes the raw tunnel's room signal for its pump. `log_limits`: the
  // channels' (a control the remote sends it writes a line).
  static std::shared_ptr<TcpChannelTunnel> create(std::weak_ptr<PieceSource> channel, const std::string& channel_text,
                                                  uint64_t now, std::shared_ptr<tunnel::TcpTunnel> raw,
                                                  uint64_t active_timestamp,
                                                  std::shared_ptr<types::Scheduler> scheduler,
                                                  std::shared_ptr<ChannelLogLimits> log_limits);

  std::string to_string() const override { return text_; }
  std::shared_ptr<ChannelTunnel> clone_as_tunnel() override { return shared_from_this(); }
  tunnel::TunnelState state() const override { return raw_->state(); }
  bool raw_ptr_eq(const tunnel::DynamicTunnel& raw) const override { return raw_->ptr_eq(raw); }
  uint64_t active_timestamp() const override { return active_timestamp_; }
  uint64_t start_at() const override { return start_at_; }
  // Ignored: the stream is reliable, so a repeated Interest must not start
  // the session's piece order over.
  HalvoResult<void> on_interest(const Interest& interest) override;
  void send_piece_control(const PieceControl& control) override;
  HalvoResult<void> on_piece_data(const PieceData& piece) override;
  // Ignored: this link sends no estimate sequences.
  HalvoResult<void> on_resp_estimate(const RespEstimate& estimate) override;
  HalvoResult<void> on_piece_control(const PieceControl& control) override;
  HalvoResult<void> on_time_escape(uint64_t now) override;
  // A fill on the channel's scheduler, as when the ring has room: the first
  // pieces of a new session go without waiting up to a tick.
  void on_pieces_ready() override { pump_->on_room(); }

 private:
  TcpChannelTunnel(std::weak_ptr<PieceSource> channel, const std::string& channel_text, uint64_t now,
                   std::shared_ptr<tunnel::TcpTunnel> raw, uint64_t active_timestamp,
                   std::shared_ptr<types::Scheduler> scheduler, std::shared_ptr<ChannelLogLimits> log_limits);

  const std::shared_ptr<tunnel::TcpTunnel> raw_;
  const std::shared_ptr<TcpPiecePump> pump_;
  const std::shared_ptr<types::Scheduler> scheduler_;
  const std::shared_ptr<ChannelLogLimits> log_limits_;
  const std::string text_;
  const uint64_t active_timestamp_;
  const uint64_t start_at_;
};

}  // namespace tolm_yro::ndn::channel
