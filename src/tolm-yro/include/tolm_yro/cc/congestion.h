#pragma once
// The sender's congestion state of a package stream or chunk channel: a
// round-trip estimator giving the smoothed rtt and the retransmission
// timeout, and a pluggable controller giving the window. Plain state with
// synthetic time (microseconds since 1601, as everywhere in the transport);
// the owner calls it under its own lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tolm_yro/stack/yro_stack_config.h"

namespace tolm_yro::cc {

using Duration = std::chrono::nanoseconds;
using stack::BbrConfig;
using stack::CcConfig;
using stack::LedbatConfig;

// Whole microseconds of a duration (negative counts as 0).
uint64_t micros_of(Duration d);
Duration from_micros(uint64_t us);

// Saturating arithmetic on byte counts and times: a window never wraps.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// b − a, or 0 when b is not after a (one clock, no negative differences).
inline uint64_t elapsed(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  // The window in bytes.
  virtual uint64_t cwnd() const = 0;
  virtual void on_estimate(Duration srtt, Duration rto, Duration delay) = 0;
  virtual void on_ack(uint64_t in_flight, uint64_t acked, std::optional<uint64_t> highest, uint64_t now) = 0;
  virtual void on_loss(uint64_t lost) = 0;
  // The rto to use from now on.
  virtual Duration on_no_resp(Duration rto, uint64_t bytes) = 0;
  virtual void on_time_escape(uint64_t now) = 0;
};

// The controller the configuration chooses. `now` starts the clocks of the
// controllers that keep one.
std::unique_ptr<CongestionControl> make_controller(uint64_t mss, const CcConfig& config, uint64_t now);

class Congestion {
 public:
  Congestion(uint64_t mss, const CcConfig& config, uint64_t now);

  Duration srtt() const { return srtt_; }
  Duration rto() const { return rto_; }
  // The rto the controller answered for an overdue acknowledgement.
  void set_rto(Duration rto) { rto_ = rto; }
  const CcConfig& config() const { return config_; }

  // One rtt sample with the one-way delay estimate.
  void on_estimate(Duration rtt, Duration delay);

  CongestionControl& controller() { return *controller_; }
  const CongestionControl& controller() const { return *controller_; }
  uint64_t cwnd() const { return controller_->cwnd(); }

 private:
  CcConfig config_;
  Duration srtt_{0};
  Duration rto_;
  int64_t srtt8_ = 0;  // 0: no sample yet
  int64_t mdev_ = 0;
  int64_t mdev_max_ = 0;
  int64_t rttvar_ = 0;
  std::unique_ptr<CongestionControl> controller_;
};

}  // namespace tolm_yro::cc
