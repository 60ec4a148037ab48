/*
 * Stands in for a real channel under a session: sends are appended to public vectors for the test
 * to inspect, and time moves only when the test moves the scheduler. Tests set the public fields
 * to steer what the session sees.
 */
#pragma once
// A channel for the session tests: records every package a session sends and
// reads the time off a manual scheduler.

#include <mutex>
#include <vector>

#include "tolm_yro_testing/test_util.h"
#include "tolm_yro/ndn/channel/session_channel.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::ndn::channel::test {

inline constexpr uint64_t kStart = 13'000'000'000'000'000ull;  // a transport time, in microseconds
inline constexpr uint64_t kMs = 1000;
inline constexpr uint64_t kSec = 1'000'000;

inline DeviceId test_remote() { return protocol::test::make_identity(3).id; }

class FakeSessionChannel final : public SessionChannel {
 public:
  explicit FakeSessionChannel(types::ManualScheduler& clock) : clock_(clock), remote_(test_remote()) {}

  const stack::NdnConfig& ndn_config() const override { return config; }
  uint64_t now() const override { return clock_.now(); }
  const DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return "Channel{local:test, remote:test}"; }
  // Counts up from 100, so the first sequence handed out is 101.
  TempSeq gen_seq() override { return TempSeq(++seq_); }
  void send_interest(const Interest& interest) override {
    std::lock_guard g(mu_);
    interests.push_back(interest);
  }
  void send_resp_interest(const RespInterest& resp) override {
    std::lock_guard g(mu_);
    resps.push_back(resp);
  }
  void send_piece_control(const PieceControl& control) override {
    std::lock_guard g(mu_);
    controls.push_back(control);
  }
  void reset_dead() override { ++reset_dead_calls; }
  uint32_t initial_download_speed() const override { return initial_speed; }
  // At once unless the test runs the work off the clock.
  void post_work(std::function<void()> work) override {
    if (defer_work) {
      clock_.post(std::move(work));
    } else {
      // Runs inside the caller's own call, under whatever locks the caller holds.
      work();
    }
  }

  // ndn_config() returns this by reference, so a change made mid-test shows at once.
  stack::NdnConfig config;
  uint32_t initial_speed = 0;
  int reset_dead_calls = 0;
  bool defer_work = false;
  std::vector<Interest> interests;
  std::vector<RespInterest> resps;
  std::vector<PieceControl> controls;

 private:
  // Held by reference: the scheduler must outlive the channel.
  types::ManualScheduler& clock_;
  DeviceId remote_;
  uint32_t seq_ = 100;
  // Covers only the appends; tests read the vectors without it, so read them when no send can be
  // running.
  std::mutex mu_;
};

}  // namespace tolm_yro::ndn::channel::test
