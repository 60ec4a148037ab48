#include "tolm_yro/ndn/channel/tunnel/udp_channel_tunnel.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/types/wall_clock.h"

namespace tolm_yro::ndn::channel {

using tolm_base::halvo_ok;

std::shared_ptr<UdpChannelTunnel> UdpChannelTunnel::create(std::weak_ptr<PieceSource> channel,
                                                           std::string channel_text,
                                                           const stack::NdnChannelConfig& config, cc::Duration tick,
                                                           std::shared_ptr<types::Scheduler> scheduler,
                                                           tunnel::DynamicTunnel raw, uint64_t active_timestamp) {
  return std::shared_ptr<UdpChannelTunnel>(new UdpChannelTunnel(std::move(channel), std::move(channel_text), config,
                                                                tick, std::move(scheduler), std::move(raw),
                                                                active_timestamp));
}

UdpChannelTunnel::UdpChannelTunnel(std::weak_ptr<PieceSource> channel, std::string channel_text,
                                   const stack::NdnChannelConfig& config, cc::Duration tick,
                                   std::shared_ptr<types::Scheduler> scheduler, tunnel::DynamicTunnel raw,
                                   uint64_t active_timestamp)
    : channel_(std::move(channel)),
      scheduler_(std::move(scheduler)),
      raw_(std::move(raw)),
      text_(fmt::format("{} {{tunnel:{}}}", channel_text, raw_->to_string())),
      loss_limit_(config.loss_limit),
      no_resp_limit_(config.no_resp_limit),
      tick_us_(cc::micros_of(tick)),
      active_timestamp_(active_timestamp),
      start_at_(scheduler_->now()),
      est_seq_(types::TempSeqGenerator(types::system_wall_clock()->now())),
      send_{{}, 0, cc::Congestion(kPieceLen, config.cc, scheduler_->now()), 0, 0, {}} {}

uint64_t UdpChannelTunnel::Pacing::rate() const { return *std::max_element(rates.begin(), rates.end()); }

uint64_t UdpChannelTunnel::Pacing::min_rtt() const {
  uint64_t least = 0;
  for (uint64_t r : rtts) {
    if (r > 0 && (least == 0 || r < least)) least = r;
  }
  return least;
}

void UdpChannelTunnel::Pacing::add_rate(uint64_t pieces_per_second, uint64_t rtt_us) {
  rates[next_rate] = pieces_per_second;
  rtts[next_rate] = std::max<uint64_t>(rtt_us, 1);
  next_rate = (next_rate + 1) % rates.size();
}

uint64_t UdpChannelTunnel::Pacing::on_air_limit(uint64_t now, uint64_t tick_us) const {
  const uint64_t r = rate();
  if (r == 0) return kStartPieces;
  // A late tick makes up for the time it missed, but for one tick at most:
  // a long pause must not end in a burst.
  const uint64_t span = std::clamp(last_tick ? cc::elapsed(*last_tick, now) : tick_us, tick_us, 2 * tick_us);
  // What is on air includes what the round trip holds: a tick's worth alone
  // would let a link whose round trip is longer than a tick carry less each
  // round than its answers showed, down to the least.
  const double pieces = kPacingGain * static_cast<double>(r) * static_cast<double>(span + min_rtt()) / 1e6;
  return std::clamp(static_cast<uint64_t>(pieces), kMinPacedPieces, kMaxOnAirPieces);
}

HalvoResult<void> UdpChannelTunnel::on_interest(const Interest&) { return halvo_ok(); }

void UdpChannelTunnel::send_piece_control(const PieceControl& control) {
  TOLM_DEBUG(kUdpChannelTunnelTarget, "{} will send piece control {}", text_, control.to_string());
  (void)control.split_send(kRawHeaderLen, [&](std::span<uint8_t> buf) { return raw_->send_raw_data(buf); });
}

HalvoResult<void> UdpChannelTunnel::on_piece_data(const PieceData& piece) {
  TOLM_TRACE(kUdpChannelTunnelTarget, "{} got piece data est_seq:{} chunk:{} desc:{} data:{}", text_,
             piece.est_seq ? piece.est_seq->debug_string() : std::string("None"), piece.chunk.to_string(),
             piece.desc.debug_string(), piece.data.size());
  if (!piece.est_seq) {
    std::lock_guard guard(recv_mu_);
    ++recv_.recved;
    return halvo_ok();
  }
  TOLM_DEBUG(kUdpChannelTunnelTarget, "{} got estimate seqenuce:{}", text_, piece.est_seq->debug_string());
  std::optional<uint64_t> answer;
  {
    std::lock_guard guard(recv_mu_);
    ++recv_.recved;
    if (!recv_.answered || piece.est_seq->is_after(*recv_.answered)) {
      recv_.answered = *piece.est_seq;
      answer = recv_.recved;
    }
  }
  if (answer) send_resp_estimate(*piece.est_seq, *answer);
  return halvo_ok();
}

void UdpChannelTunnel::send_resp_estimate(TempSeq sequence, uint64_t recved) {
  std::array<uint8_t, kRawHeaderLen + RespEstimate::kLen> buf{};
  const RespEstimate resp{sequence, recved};
  if (!resp.raw_encode(MutBytes(buf.data() + kRawHeaderLen, RespEstimate::kLen)).ok()) return;
  TOLM_DEBUG(kUdpChannelTunnelTarget, "{} will send resp estimate with {{sequence:{}}}", text_, sequence.to_string());
  (void)raw_->send_raw_data(buf);
}

HalvoResult<void> UdpChannelTunnel::on_resp_estimate(const RespEstimate& estimate) {
  TOLM_DEBUG(kUdpChannelTunnelTarget, "{} recv RespEstimate with sequence {}", text_, estimate.sequence.to_string());
  const uint64_t now = scheduler_->now();
  std::optional<uint64_t> delivered;  // when the acknowledged round went out
  {
    std::lock_guard guard(send_mu_);
    delivered = on_resp_estimate_locked(estimate, now);
  }
  if (delivered) {
    if (auto channel = channel_.lock()) channel->on_pieces_delivered(*delivered, true);
  }
  return halvo_ok();
}

std::optional<uint64_t> UdpChannelTunnel::on_resp_estimate_locked(const RespEstimate& estimate, uint64_t now) {
  auto& s = send_;
  size_t found = s.estimates.size();
  for (size_t i = 0; i < s.estimates.size(); ++i) {
    if (s.estimates[i].est_seq == estimate.sequence) {
      found = i;
      break;
    }
  }
  if (found == s.estimates.size()) return std::nullopt;
  const uint64_t sent_at = s.estimates[found].send_time;
  const uint64_t rtt = cc::elapsed(sent_at, now);
  s.congestion.on_estimate(cc::from_micros(rtt), cc::from_micros(rtt / 2));
  TOLM_DEBUG(kUdpChannelTunnelTarget, "{} estimate rtt:{} delay:{} rto:{}", text_, rtt, rtt / 2,
             cc::micros_of(s.congestion.rto()));
  uint64_t acked = 0;
  for (size_t i = 0; i <= found; ++i) acked += s.estimates[i].count;
  // The round of the answered record counts from its start, with the
  // batches whose answers came before: a batch alone over the round trip
  // would show a fraction of the rate.
  const Estimate& answered = s.estimates[found];
  uint64_t rate_pieces = answered.earlier_in_round + answered.count;
  for (size_t i = 0; i < found; ++i) {
    if (s.estimates[i].round_start != answered.round_start) rate_pieces += s.estimates[i].count;
  }
  // The delivery rate: the pieces this answer acknowledges over the time
  // since the oldest of their rounds began to go out (counted from the
  // answered round alone, a short round right behind a long one would be
  // credited with the long one's pieces), but no more than the receiver
  // counted meanwhile: a round's answer comes with its last piece even when
  // the receiver dropped pieces before it, and a rate that grew with the
  // losses would make the next bursts larger still.
  const Estimate& oldest = s.estimates.front();
  const uint64_t interval = cc::elapsed(oldest.round_start, now);
  const uint64_t counted =
      estimate.recved >= oldest.recved_before ? estimate.recved - oldest.recved_before : rate_pieces;
  if (interval > 0) s.pacing.add_rate(std::min(rate_pieces, counted) * 1'000'000 / interval, rtt);
  s.pacing.last_recved = estimate.recved;
  s.estimates.erase(s.estimates.begin(), s.estimates.begin() + static_cast<std::ptrdiff_t>(found + 1));
  s.on_air = s.on_air > acked ? s.on_air - acked : 0;
  TOLM_DEBUG(kUdpChannelTunnelTarget, "{} cc on ack on_air:{}, ack:{}", text_, s.on_air, acked);
  s.loss_rounds = 0;
  s.no_resp_rounds = 0;
  // The acknowledged bytes stand for the highest acknowledged number too,
  // as the package stream has it: without one, BBR never sees a round start,
  // never leaves its rtt probe and keeps its first window for good.
  s.congestion.controller().on_ack(kPieceLen * s.on_air, kPieceLen * acked, kPieceLen * acked, now);
  return sent_at;
}

HalvoResult<void> UdpChannelTunnel::on_piece_control(const PieceControl&) { return halvo_ok(); }

HalvoResult<void> UdpChannelTunnel::on_time_escape(uint64_t now) {
  uint64_t count = 0;
  {
    std::lock_guard guard(send_mu_);
    auto& s = send_;
    s.congestion.controller().on_time_escape(now);
    const uint64_t rto = cc::micros_of(s.congestion.rto());
    size_t timed_out = 0;
    uint64_t lost = 0;
    for (const auto& e : s.estimates) {
      if (!(e.send_time < now && now - e.send_time > rto)) break;
      ++timed_out;
      lost += e.count;
    }
    if (timed_out > 0) {
      ++s.loss_rounds;
      ++s.no_resp_rounds;
      if (s.no_resp_rounds > no_resp_limit_) {
        s.loss_rounds = 0;
        s.no_resp_rounds = 0;
        s.estimates.clear();
        s.on_air = 0;
        return HalvoError(HalvoErrorCode::Timeout, "udp outcome break");
      }
      s.estimates.erase(s.estimates.begin(), s.estimates.begin() + static_cast<std::ptrdiff_t>(timed_out));
      s.on_air = s.on_air > lost ? s.on_air - lost : 0;
      if (s.loss_rounds > loss_limit_) {
        TOLM_DEBUG(kUdpChannelTunnelTarget, "{} outcome on no resp {} rto {} ", text_, lost, rto);
        s.loss_rounds = 0;
        s.congestion.set_rto(s.congestion.controller().on_no_resp(s.congestion.rto(), kPieceLen * lost));
      } else {
        TOLM_DEBUG(kUdpChannelTunnelTarget, "{} outcome on loss count {} rto {} ", text_, lost, rto);
        s.congestion.controller().on_loss(kPieceLen * lost);
      }
    }
    const uint64_t window = s.congestion.cwnd() / kPieceLen;
    count = window > s.on_air ? window - s.on_air : 0;
    auto& pacing = s.pacing;
    if (s.on_air == 0 && pacing.last_send && cc::elapsed(*pacing.last_send, now) > kIdleTicks * tick_us_) {
      pacing.rates.fill(0);
    }
    const uint64_t limit = pacing.on_air_limit(now, tick_us_);
    count = std::min(count, limit > s.on_air ? limit - s.on_air : 0);
    pacing.last_tick = now;
  }
  if (count > 0) {
    TOLM_TRACE(kUdpChannelTunnelTarget, "{} schedule send pieces count {}", text_, count);
    send_round(count, now);
  }
  return halvo_ok();
}

void UdpChannelTunnel::send_round(uint64_t count, uint64_t now) {
  auto channel = channel_.lock();
  if (!channel) return;
  // Buffers per thread, reused: pieces are written straight into them and
  // go to the tunnel a batch at a time, the newest held back until the next
  // one is produced, so the round's last piece can still take the estimate
  // sequence.
  thread_local std::array<std::array<uint8_t, kPackageBufferLen>, kSendBatch + 1> buffers{};
  std::array<std::span<uint8_t>, kSendBatch + 1> pieces;
  size_t held = 0;
  uint64_t produced = 0;
  uint64_t recorded = 0;  // pieces of the round sent under a record
  for (uint64_t i = 0; i < count; ++i) {
    if (held == buffers.size()) {
      const std::span<uint8_t> last = pieces[kSendBatch - 1];
      const TempSeq batch_seq = record_batch(kSendBatch, now, recorded);
      (void)PieceData::reset_estimate(MutBytes(last.data() + kRawHeaderLen, last.size() - kRawHeaderLen), batch_seq);
      recorded += kSendBatch;
      (void)raw_->send_raw_data_list(std::span<const std::span<uint8_t>>(pieces.data(), kSendBatch));
      std::memcpy(buffers[0].data(), pieces[kSendBatch].data(), pieces[kSendBatch].size());
      pieces[0] = std::span<uint8_t>(buffers[0].data(), pieces[kSendBatch].size());
      held = 1;
    }
    auto& buf = buffers[held];
    const size_t n = channel->next_piece(std::span<uint8_t>(buf.data() + kRawHeaderLen, buf.size() - kRawHeaderLen));
    if (n == 0) break;
    pieces[held] = std::span<uint8_t>(buf.data(), kRawHeaderLen + n);
    ++held;
    ++produced;
  }
  if (produced == 0) return;
  if (held > 1) (void)raw_->send_raw_data_list(std::span<const std::span<uint8_t>>(pieces.data(), held - 1));
  const TempSeq est_seq = record_batch(produced - recorded, now, recorded);
  const std::span<uint8_t> last = pieces[held - 1];
  if (PieceData::reset_estimate(MutBytes(last.data() + kRawHeaderLen, last.size() - kRawHeaderLen), est_seq).ok()) {
    (void)raw_->send_raw_data(last);
  }
}

TempSeq UdpChannelTunnel::record_batch(uint64_t count, uint64_t now, uint64_t earlier) {
  // The record's time is when it is appended, after its pieces were made:
  // an answer to it covers every piece a session made in it.
  const uint64_t sent_at = std::max(now, scheduler_->now());
  TempSeq est_seq;
  {
    std::lock_guard guard(send_mu_);
    send_.on_air += count;
    send_.pacing.last_send = now;
    est_seq = est_seq_->generate();
    send_.estimates.push_back(Estimate{sent_at, count, est_seq, send_.pacing.last_recved, now, earlier});
  }
  TOLM_DEBUG(kUdpChannelTunnelTarget, "{} send estimate sequence:{} sent:{}", text_, est_seq.to_string(), count);
  return est_seq;
}

UdpChannelTunnel::SendView UdpChannelTunnel::send_view() const {
  std::lock_guard guard(send_mu_);
  return SendView{send_.estimates.size(), send_.on_air,         send_.congestion.cwnd(),
                  send_.loss_rounds,      send_.no_resp_rounds, send_.congestion.rto(),
                  send_.pacing.rate()};
}

uint64_t UdpChannelTunnel::recved() const {
  std::lock_guard guard(recv_mu_);
  return recv_.recved;
}

}  // namespace tolm_yro::ndn::channel
