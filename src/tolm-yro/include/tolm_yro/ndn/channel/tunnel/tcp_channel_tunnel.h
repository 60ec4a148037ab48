#pragma once
// TcpChannelTunnel: a channel's piece link over a TcpTunnel. No estimates,
// no controller, no loss reports: each channel tick fills the tunnel's
// raw-data ring with pieces (one 1472-byte slot each) while it has room, so
// the connection's own flow control paces the transfer. Only Finish, Pause
// and Cancel go out; a remote Continue that asks to resend throws away the
// slots still queued, since the session queues those pieces again.

#include <cstdint>
#include <memory>
#include <string>

#include "tolm_yro/ndn/channel/tunnel/channel_tunnel.h"
#include "tolm_yro/tunnel/tcp.h"

namespace tolm_yro::ndn::channel {

inline constexpr std::string_view kTcpChannelTunnelTarget = "tolm_yro::ndn::channel::tunnel::tcp";

class TcpChannelTunnel final : public ChannelTunnel, public std::enable_shared_from_this<TcpChannelTunnel> {
 public:
  static constexpr size_t kFrameLen = tunnel::TcpRawDataRing::kSlot;
  static constexpr size_t kRawHeaderLen = tunnel::kTcpRawDataHeaderLen;

  static std::shared_ptr<TcpChannelTunnel> create(std::weak_ptr<PieceSource> channel, const std::string& channel_text,
                                                  uint64_t now, std::shared_ptr<tunnel::TcpTunnel> raw,
                                                  uint64_t active_timestamp);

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

 private:
  TcpChannelTunnel(std::weak_ptr<PieceSource> channel, const std::string& channel_text, uint64_t now,
                   std::shared_ptr<tunnel::TcpTunnel> raw, uint64_t active_timestamp);

  const std::weak_ptr<PieceSource> channel_;
  const std::shared_ptr<tunnel::TcpTunnel> raw_;
  const std::string text_;
  const uint64_t active_timestamp_;
  const uint64_t start_at_;
};

}  // namespace tolm_yro::ndn::channel
