/*
 * Keeps a congestion window that starts at init_cwnd_ and grows by the bytes acked, with no
 * bandwidth estimate. on_ack drives the mode: it enters ProbeRtt, decides when to leave it, and
 * grows the window outside it. Losses are summed until the next ack but never shrink the window.
 */
#include "tolm_yro/cc/bbr.h"

#include <algorithm>

namespace tolm_yro::cc {

namespace {
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
}  // namespace

BbrCongestion::BbrCongestion(uint64_t mss, const BbrConfig& config)
    : config_(config),
      mss_(mss),
      min_cwnd_(sat_mul(mss, config.min_cwnd_segments)),
      init_cwnd_(sat_mul(mss, config.init_cwnd_segments)),
      cwnd_(init_cwnd_) {}

uint64_t BbrCongestion::probe_rtt_window() const {
  // No bandwidth estimate ever exists, so the window from the
  // bandwidth-delay product is its fallback, the initial window.
  return config_.probe_rtt_use_bdp ? init_cwnd_ : min_cwnd_;
}

uint64_t BbrCongestion::cwnd() const { return mode_ == Mode::ProbeRtt ? probe_rtt_window() : cwnd_; }

void BbrCongestion::on_estimate(Duration srtt, Duration, Duration) { rtt_ = srtt; }

void BbrCongestion::on_ack(uint64_t in_flight, uint64_t acked, std::optional<uint64_t> highest, uint64_t now) {
  uint64_t before = delivered_;
  delivered_ = sat_add(delivered_, acked);
  bool round_start = delivered_ > before && highest && *highest > 0;
  if (round_start) ++round_count_;

  auto window_ns = config_.min_rtt_window.count();
  uint64_t window_us = window_ns <= 0 ? 0 : static_cast<uint64_t>(window_ns) / 1000;
  // True on the first ack, as no start is set yet; later the time runs from the last entry, and
  // exactly min_rtt_window is not enough.
  bool probe_due = !probe_rtt_started_ || elapsed(*probe_rtt_started_, now) > window_us;
  if (probe_due && mode_ != Mode::ProbeRtt) {
    mode_ = Mode::ProbeRtt;
    exit_probe_rtt_at_.reset();
    probe_rtt_started_ = now;
  }

  if (mode_ == Mode::ProbeRtt) {
    if (!exit_probe_rtt_at_) {
      // Sets the exit time once: with a window of 258400 and segments of 1292, a flight of 259691
      // sets it and 259692 does not.
      if (in_flight < sat_add(cwnd(), mss_)) exit_probe_rtt_at_ = sat_add(now, micros_of(config_.probe_rtt_duration));
    } else if (now >= *exit_probe_rtt_at_ && round_start) {
      mode_ = Mode::Startup;
    }
  }
  // The ack that ends ProbeRtt already grows the window. The difference, unlike acked, adds
  // nothing once delivered_ is saturated.
  if (mode_ != Mode::ProbeRtt) cwnd_ = std::max(sat_add(cwnd_, delivered_ - before), min_cwnd_);
  loss_ = 0;
}

void BbrCongestion::on_loss(uint64_t lost) { loss_ = sat_add(loss_, lost); }

Duration BbrCongestion::on_no_resp(Duration rto, uint64_t bytes) {
  loss_ = sat_add(loss_, bytes);
  return rto;
}

}  // namespace tolm_yro::cc
