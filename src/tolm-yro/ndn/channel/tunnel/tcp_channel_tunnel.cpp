/*
 * Moves pieces from a channel's source into a TCP tunnel as fixed-length frames, until the
 * tunnel's ring is full or the source has nothing. The pump runs on on_time_escape and, through
 * the scheduler, when the ring reports room. Piece controls skip the pump and go straight to the
 * tunnel, and no estimate is answered or taken in.
 */
#include "tolm_yro/ndn/channel/tunnel/tcp_channel_tunnel.h"

#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::ndn::channel {

using tolm_base::halvo_ok;

namespace {

// The pump's ring over the tunnel's own.
class TunnelRing final : public TcpPiecePump::Ring {
 public:
  explicit TunnelRing(std::shared_ptr<tunnel::TcpTunnel> raw) : raw_(std::move(raw)) {}
  HalvoResult<bool> full() const override { return raw_->raw_data_full(); }
  HalvoResult<void> write(protocol::ConstBytes slots) override { return raw_->write_raw_data(slots); }

 private:
  const std::shared_ptr<tunnel::TcpTunnel> raw_;
};

}  // namespace

TcpPiecePump::TcpPiecePump(std::weak_ptr<PieceSource> pieces, std::shared_ptr<Ring> ring,
                           std::shared_ptr<types::Scheduler> scheduler)
    : pieces_(std::move(pieces)), ring_(std::move(ring)), scheduler_(std::move(scheduler)) {}

// Both on_time_escape and the task on_room posts end up here; fill_mu_ keeps two runs from mixing
// their bytes in frame_ or coming between a check for room and its write.
HalvoResult<void> TcpPiecePump::fill() {
  // Declared before the guard, so destroyed after it: if this is the last reference, the source
  // goes away with fill_mu_ already released.
  auto pieces = pieces_.lock();
  std::lock_guard lock(fill_mu_);
  // The connection carries what the ring took, and its own flow control
  // holds back a remote that does not read.
  if (pieces) pieces->on_pieces_delivered(scheduler_->now(), false);
  for (;;) {
    // Room is checked before a piece is drawn, as nothing here keeps a drawn piece for a later
    // run.
    HALVO_TRY(bool full, ring_->full());
    if (full || !pieces) return halvo_ok();
    // The whole frame is written whatever the piece's length, so the tail must not keep bytes of a
    // longer earlier piece.
    std::memset(frame_.data(), 0, frame_.size());
    const size_t n = pieces->next_piece(std::span<uint8_t>(frame_.data() + kRawHeaderLen, kFrameLen - kRawHeaderLen));
    if (n == 0) return halvo_ok();
    // The piece's length without the header, high byte first: 1300 (0x0514) gives 0x05, 0x14.
    frame_[0] = static_cast<uint8_t>(n >> 8);
    frame_[1] = static_cast<uint8_t>(n);
    HALVO_CHECK(ring_->write(protocol::ConstBytes(frame_.data(), frame_.size())));
  }
}

void TcpPiecePump::on_room() {
  // Signals that come while a task is pending fold into that one.
  if (queued_.exchange(true)) return;
  scheduler_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared first: room the writer finds from here on queues the next.
    self->queued_.store(false);
    (void)self->fill();
  });
}

std::shared_ptr<TcpChannelTunnel> TcpChannelTunnel::create(std::weak_ptr<PieceSource> channel,
                                                           const std::string& channel_text, uint64_t now,
                                                           std::shared_ptr<tunnel::TcpTunnel> raw,
                                                           uint64_t active_timestamp,
                                                           std::shared_ptr<types::Scheduler> scheduler,
                                                           std::shared_ptr<ChannelLogLimits> log_limits) {
  std::shared_ptr<TcpChannelTunnel> t(new TcpChannelTunnel(std::move(channel), channel_text, now, std::move(raw),
                                                           active_timestamp, std::move(scheduler),
                                                           std::move(log_limits)));
  // A strong pointer here would close a cycle, since the pump's ring owns the tunnel that holds
  // this callback.
  t->raw_->set_raw_data_room([pump = std::weak_ptr<TcpPiecePump>(t->pump_)] {
    if (auto p = pump.lock()) p->on_room();
  });
  return t;
}

// Members initialize in declaration order: raw_ must be declared before pump_ and text_, which
// read it, and scheduler_ after pump_, which copies the argument before it is moved from.
TcpChannelTunnel::TcpChannelTunnel(std::weak_ptr<PieceSource> channel, const std::string& channel_text, uint64_t now,
                                   std::shared_ptr<tunnel::TcpTunnel> raw, uint64_t active_timestamp,
                                   std::shared_ptr<types::Scheduler> scheduler,
                                   std::shared_ptr<ChannelLogLimits> log_limits)
    : raw_(std::move(raw)),
      pump_(std::make_shared<TcpPiecePump>(std::move(channel), std::make_shared<TunnelRing>(raw_), scheduler)),
      scheduler_(std::move(scheduler)),
      log_limits_(std::move(log_limits)),
      text_(fmt::format("{} {{tunnel:{}}}", channel_text, raw_->to_string())),
      active_timestamp_(active_timestamp),
      start_at_(now) {}

HalvoResult<void> TcpChannelTunnel::on_interest(const Interest&) {
  return HalvoError(HalvoErrorCode::Ignored, "");
}

void TcpChannelTunnel::send_piece_control(const PieceControl& control) {
  if (control.command == PieceControlCommand::Continue) return;
  TOLM_LIMITED_INFO(log_limits_->control, scheduler_->now(), kTcpChannelTunnelTarget, "{} will send piece control {}",
                    text_, control.to_string());
  (void)control.split_send(kRawHeaderLen, [&](std::span<uint8_t> buf) { return raw_->send_raw_data(buf); });
}

HalvoResult<void> TcpChannelTunnel::on_piece_data(const PieceData&) { return halvo_ok(); }

HalvoResult<void> TcpChannelTunnel::on_resp_estimate(const RespEstimate&) {
  return HalvoError(HalvoErrorCode::Ignored, "");
}

HalvoResult<void> TcpChannelTunnel::on_piece_control(const PieceControl& control) {
  // Only a Continue that names a max_index drops buffered frames, so the resent pieces need not
  // wait behind them.
  if (control.command == PieceControlCommand::Continue && control.max_index) {
    TOLM_LIMITED_INFO(log_limits_->control, scheduler_->now(), kTcpChannelTunnelTarget,
                      "{} will discard send buffer to resend", text_);
    (void)raw_->discard_raw_data();
  }
  return halvo_ok();
}

// Picks up pieces that appear after a run stopped on an empty source; unlike on_room, it passes
// the pump's error to the caller.
HalvoResult<void> TcpChannelTunnel::on_time_escape(uint64_t) { return pump_->fill(); }

}  // namespace tolm_yro::ndn::channel
