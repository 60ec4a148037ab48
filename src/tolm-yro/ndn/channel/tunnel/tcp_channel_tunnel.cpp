#include "tolm_yro/ndn/channel/tunnel/tcp_channel_tunnel.h"

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::ndn::channel {

using tolm_base::halvo_ok;

std::shared_ptr<TcpChannelTunnel> TcpChannelTunnel::create(std::weak_ptr<PieceSource> channel,
                                                           const std::string& channel_text, uint64_t now,
                                                           std::shared_ptr<tunnel::TcpTunnel> raw,
                                                           uint64_t active_timestamp) {
  return std::shared_ptr<TcpChannelTunnel>(
      new TcpChannelTunnel(std::move(channel), channel_text, now, std::move(raw), active_timestamp));
}

TcpChannelTunnel::TcpChannelTunnel(std::weak_ptr<PieceSource> channel, const std::string& channel_text, uint64_t now,
                                   std::shared_ptr<tunnel::TcpTunnel> raw, uint64_t active_timestamp)
    : channel_(std::move(channel)),
      raw_(std::move(raw)),
      text_(fmt::format("{} {{tunnel:{}}}", channel_text, raw_->to_string())),
      active_timestamp_(active_timestamp),
      start_at_(now) {}

HalvoResult<void> TcpChannelTunnel::on_interest(const Interest&) {
  return HalvoError(HalvoErrorCode::Ignored, "");
}

void TcpChannelTunnel::send_piece_control(const PieceControl& control) {
  if (control.command == PieceControlCommand::Continue) return;
  TOLM_INFO(kTcpChannelTunnelTarget, "{} will send piece control {}", text_, control.to_string());
  (void)control.split_send(kRawHeaderLen, [&](std::span<uint8_t> buf) { return raw_->send_raw_data(buf); });
}

HalvoResult<void> TcpChannelTunnel::on_piece_data(const PieceData&) { return halvo_ok(); }

HalvoResult<void> TcpChannelTunnel::on_resp_estimate(const RespEstimate&) {
  return HalvoError(HalvoErrorCode::Ignored, "");
}

HalvoResult<void> TcpChannelTunnel::on_piece_control(const PieceControl& control) {
  if (control.command == PieceControlCommand::Continue && control.max_index) {
    TOLM_INFO(kTcpChannelTunnelTarget, "{} will discard send buffer to resend", text_);
    (void)raw_->discard_raw_data();
  }
  return halvo_ok();
}

HalvoResult<void> TcpChannelTunnel::on_time_escape(uint64_t) {
  auto channel = channel_.lock();
  std::array<uint8_t, kFrameLen> frame{};
  for (;;) {
    HALVO_TRY(bool full, raw_->raw_data_full());
    if (full || !channel) return halvo_ok();
    std::memset(frame.data(), 0, frame.size());
    const size_t n = channel->next_piece(std::span<uint8_t>(frame.data() + kRawHeaderLen, kFrameLen - kRawHeaderLen));
    if (n == 0) return halvo_ok();
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    HALVO_CHECK(raw_->write_raw_data(protocol::ConstBytes(frame.data(), frame.size())));
  }
}

}  // namespace tolm_yro::ndn::channel
