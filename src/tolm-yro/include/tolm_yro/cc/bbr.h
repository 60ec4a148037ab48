#pragma once
// The default controller. It is told nothing about sent bytes, so its
// bandwidth estimate stays 0 and every window it would derive from the
// bandwidth-delay product falls back to the initial window: it lives in
// Startup and ProbeRtt only, and its gains, pacing cycle and round limits
// change no result. What remains is modelled exactly and nothing more.

#include <optional>

#include "tolm_yro/cc/congestion.h"

namespace tolm_yro::cc {

class BbrCongestion final : public CongestionControl {
 public:
  enum class Mode { Startup, Drain, ProbeBw, ProbeRtt };

  BbrCongestion(uint64_t mss, const BbrConfig& config);

  uint64_t cwnd() const override;
  void on_estimate(Duration srtt, Duration rto, Duration delay) override;
  void on_ack(uint64_t in_flight, uint64_t acked, std::optional<uint64_t> highest, uint64_t now) override;
  void on_loss(uint64_t lost) override;
  Duration on_no_resp(Duration rto, uint64_t bytes) override;
  void on_time_escape(uint64_t) override {}

  Mode mode() const { return mode_; }
  uint64_t round_count() const { return round_count_; }
  uint64_t loss() const { return loss_; }
  Duration rtt() const { return rtt_; }

 private:
  uint64_t probe_rtt_window() const;

  BbrConfig config_;
  uint64_t mss_;
  uint64_t min_cwnd_;
  uint64_t init_cwnd_;
  uint64_t cwnd_;
  Mode mode_ = Mode::Startup;
  Duration rtt_{0};
  uint64_t delivered_ = 0;
  uint64_t round_count_ = 0;
  uint64_t loss_ = 0;
  std::optional<uint64_t> probe_rtt_started_;
  std::optional<uint64_t> exit_probe_rtt_at_;
};

}  // namespace tolm_yro::cc
