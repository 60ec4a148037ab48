#pragma once
// The delay-based controller: keeps the queuing delay it causes near a
// target. The base delay is the smallest one-way delay over a long history
// (one slot per interval), the current delay the smallest of the latest
// samples; the window moves in proportion to how far their difference lies
// below or above the target.

#include <cstdint>
#include <vector>

#include "tolm_yro/cc/congestion.h"

namespace tolm_yro::cc {

class LedbatCongestion final : public CongestionControl {
 public:
  static constexpr int64_t kEmpty = INT64_MAX;

  // `now` is when the base history last moved on, less one interval.
  LedbatCongestion(uint64_t mss, const LedbatConfig& config, uint64_t now);

  uint64_t cwnd() const override { return cwnd_; }
  void on_estimate(Duration srtt, Duration rto, Duration delay) override;
  void on_ack(uint64_t in_flight, uint64_t acked, std::optional<uint64_t> highest, uint64_t now) override;
  void on_loss(uint64_t lost) override;
  Duration on_no_resp(Duration rto, uint64_t bytes) override;
  void on_time_escape(uint64_t now) override;

  const std::vector<int64_t>& base_history() const { return base_history_; }
  const std::vector<int64_t>& current_history() const { return current_history_; }
  uint64_t mss() const { return mss_; }
  uint64_t max_cwnd() const { return max_cwnd_; }

 private:
  uint64_t mss_;
  uint64_t last_rotation_;
  std::vector<int64_t> base_history_;
  std::vector<int64_t> current_history_;
  Duration target_;
  uint64_t min_cwnd_;
  uint64_t gain_;
  uint64_t max_cwnd_;
  Duration base_history_interval_;
  uint64_t cwnd_;
};

}  // namespace tolm_yro::cc
