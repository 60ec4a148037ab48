#pragma once
// UdpChannelTunnel: a channel's piece link over a UdpTunnel. Each channel
// tick sends as many pieces as the congestion window leaves free, the last
// of the round marked with an estimate sequence; the receiver answers each
// newer estimate sequence with a RespEstimate, which acknowledges that
// round and every older one. Rounds whose answer is overdue (older than the
// rto) count as lost; past the loss limit of such rounds the controller
// gets a no-response outcome, and past the no-response limit without any
// answer the link is broken ("udp outcome break").
//
// The window alone would let a tick put a whole chunk on the wire at once
// (the default controller's window only grows), and a burst larger than the
// receiver's socket buffer loses pieces that the downloader asks for again
// only after its resend interval. So a tick is also paced by the delivery
// rate the answers show: the pieces an answer acknowledges over the time
// since the oldest of their rounds went out (no more than the receiver
// counted meanwhile), the largest of the last few answers. A tick keeps at
// most that rate, times a gain that lets the rate grow, over the time since
// the previous tick (at least one channel tick, at most two) on air, and
// never more than a tick's burst the receiver's socket buffer takes; it
// sends no more than that leaves free. Without a rate (at first, and after
// the link idled, when the old rate says nothing of a receiver that may be
// busy starting a new chunk) a tick keeps at most a start allowance on air.
//
// The send state and the receive state have locks of their own, so
// receiving never waits for a send round; neither is held while pieces are
// produced or sent.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tolm_yro/cc/congestion.h"
#include "tolm_yro/ndn/channel/tunnel/channel_tunnel.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::ndn::channel {

inline constexpr std::string_view kUdpChannelTunnelTarget = "tolm_yro::ndn::channel::tunnel::udp";

class UdpChannelTunnel final : public ChannelTunnel, public std::enable_shared_from_this<UdpChannelTunnel> {
 public:
  // Data bytes of a piece: 1472 − 8 (raw-data header) − 1 (code) − 47; the
  // unit the controller counts in.
  static constexpr uint64_t kPieceLen = 1416;
  static constexpr size_t kRawHeaderLen = 8;
  // Pacing: what a tick may keep on air is kPacingGain × the delivery rate
  // × (the tick's span + the round trip), within kMinPacedPieces and
  // kMaxOnAirPieces; the rate is the largest and the round trip the
  // smallest of the last kRateSamples answers' samples. Without one
  // it is kStartPieces (the default controller's first window); a link with
  // nothing on air and nothing sent for kIdleTicks ticks starts so again.
  // kMaxOnAirPieces (about 3 MB) is a burst the receive buffer the stacks
  // ask for holds even where the system caps it at 4 MiB.
  static constexpr double kPacingGain = 2.0;
  static constexpr uint64_t kMinPacedPieces = 10;
  static constexpr uint64_t kStartPieces = 200;
  static_assert(kStartPieces == UploadSession::kPiecesBeforeDelivery);
  static constexpr size_t kRateSamples = 10;
  static constexpr uint64_t kIdleTicks = 10;
  static constexpr uint64_t kMaxOnAirPieces = 2048;
  // Pieces handed to the raw tunnel in one list (one call into the kernel
  // for a UDP tunnel), each list with an estimate sequence on its last.
  static constexpr size_t kSendBatch = 64;

  // `raw` is the UDP tunnel (any tunnel with an 8-byte raw-data header in
  // the tests), active with `active_timestamp`; `tick` is the channel tick
  // that calls on_time_escape.
  static std::shared_ptr<UdpChannelTunnel> create(std::weak_ptr<PieceSource> channel, std::string channel_text,
                                                  const stack::NdnChannelConfig& config, cc::Duration tick,
                                                  std::shared_ptr<types::Scheduler> scheduler,
                                                  tunnel::DynamicTunnel raw, uint64_t active_timestamp);

  std::string to_string() const override { return text_; }
  std::shared_ptr<ChannelTunnel> clone_as_tunnel() override { return shared_from_this(); }
  tunnel::TunnelState state() const override { return raw_->state(); }
  bool raw_ptr_eq(const tunnel::DynamicTunnel& raw) const override { return raw_->ptr_eq(raw); }
  uint64_t active_timestamp() const override { return active_timestamp_; }
  uint64_t start_at() const override { return start_at_; }
  HalvoResult<void> on_interest(const Interest& interest) override;
  void send_piece_control(const PieceControl& control) override;
  HalvoResult<void> on_piece_data(const PieceData& piece) override;
  HalvoResult<void> on_resp_estimate(const RespEstimate& estimate) override;
  HalvoResult<void> on_piece_control(const PieceControl& control) override;
  HalvoResult<void> on_time_escape(uint64_t now) override;

  // What the tests and the benchmarks read.
  struct SendView {
    size_t records = 0;
    uint64_t on_air = 0;
    uint64_t cwnd = 0;
    uint32_t loss_rounds = 0;
    uint32_t no_resp_rounds = 0;
    cc::Duration rto{0};
    // Pieces per second; 0 before the first answer.
    uint64_t delivery_rate = 0;
  };
  SendView send_view() const;
  uint64_t recved() const;
  // The next estimate sequence a round takes.
  void set_next_est_seq_for_test(uint32_t next) { est_seq_.emplace(types::TempSeqGenerator::starting_at_for_test(next)); }

 private:
  // A record per batch of a round: the last piece of each batch of
  // kSendBatch carries an estimate sequence, and so does the round's last,
  // so that a lost answer holds back one batch until the next batch's
  // answer covers it, not a whole round (up to kMaxOnAirPieces) until its
  // record times out.
  struct Estimate {
    uint64_t send_time = 0;
    uint64_t count = 0;
    TempSeq est_seq;
    // The receiver's count in the last answer before this round went out.
    uint64_t recved_before = 0;
    // When the round began, the same for each of its records, and the
    // pieces of the round in its records before this one.
    uint64_t round_start = 0;
    uint64_t earlier_in_round = 0;
  };
  struct Pacing {
    std::array<uint64_t, kRateSamples> rates{};
    std::array<uint64_t, kRateSamples> rtts{};  // µs, 0 where no sample yet
    size_t next_rate = 0;
    std::optional<uint64_t> last_tick;
    std::optional<uint64_t> last_send;
    uint64_t last_recved = 0;  // the receiver's count in the last answer
    uint64_t rate() const;
    uint64_t min_rtt() const;  // 0 without a sample
    void add_rate(uint64_t pieces_per_second, uint64_t rtt_us);
    // How many pieces a tick at `now` may keep on air.
    uint64_t on_air_limit(uint64_t now, uint64_t tick_us) const;
  };
  // Appends the record of `count` pieces of a round that began at `now`
  // after `earlier` of its pieces, counts them on air; its sequence.
  TempSeq record_batch(uint64_t count, uint64_t now, uint64_t earlier);
  struct SendState {
    std::deque<Estimate> estimates;
    uint64_t on_air = 0;
    cc::Congestion congestion;
    uint32_t loss_rounds = 0;
    uint32_t no_resp_rounds = 0;
    Pacing pacing;
  };
  struct RecvState {
    uint64_t recved = 0;
    std::optional<TempSeq> answered;
  };

  UdpChannelTunnel(std::weak_ptr<PieceSource> channel, std::string channel_text, const stack::NdnChannelConfig& config,
                   cc::Duration tick, std::shared_ptr<types::Scheduler> scheduler, tunnel::DynamicTunnel raw,
                   uint64_t active_timestamp);
  void send_round(uint64_t count, uint64_t now);
  // Under the send lock: when the round the answer acknowledges went out.
  std::optional<uint64_t> on_resp_estimate_locked(const RespEstimate& estimate, uint64_t now);
  void send_resp_estimate(TempSeq sequence, uint64_t recved);

  const std::weak_ptr<PieceSource> channel_;
  const std::shared_ptr<types::Scheduler> scheduler_;
  const tunnel::DynamicTunnel raw_;
  const std::string text_;
  const uint32_t loss_limit_;
  const uint32_t no_resp_limit_;
  const uint64_t tick_us_;
  const uint64_t active_timestamp_;
  const uint64_t start_at_;
  // Set once at creation (or by a test before any round).
  std::optional<types::TempSeqGenerator> est_seq_;

  mutable std::mutex send_mu_;
  SendState send_;
  mutable std::mutex recv_mu_;
  RecvState recv_;
};

}  // namespace tolm_yro::ndn::channel
