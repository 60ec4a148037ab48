/*
 * Hands call results to a waiting callback or keeps them until one asks. Each call builds its
 * payload at once and stores a record sharing its sessions object with the caller, so a test
 * reaches a running call through that record. The scheduler must be set before the first call,
 * which reads the time from it.
 */
#pragma once
// A call manager the builder tests answer by hand: every call is recorded
// with its time and payload, and its sessions finish when the test says.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tolm_yro/sn/client.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::tunnel::builder::test {

using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;

class FakeSessions final : public sn::CallSessions {
 public:
  // Queued results are handed out before the end is reported, even if end came first. With
  // neither, the callback is parked for give.
  void next(std::function<void(std::optional<sn::CallSessionResult>)> done) override {
    std::optional<sn::CallSessionResult> r;
    bool end = false;
    {
      std::lock_guard l(mu_);
      if (!queue_.empty()) {
        r = std::move(queue_.front());
        queue_.pop_front();
      } else if (ended_) {
        end = true;
      } else {
        waiter_ = std::move(done);
        return;
      }
    }
    // Run with the mutex released, so the callback may call next again without deadlocking.
    if (r || end) done(std::move(r));
  }
  void push(sn::CallSessionResult r) { give(std::move(r)); }
  void end() {
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    // An end with no waiter is not queued; the flag set above tells a later next.
    give(std::nullopt);
  }

 private:
  void give(std::optional<sn::CallSessionResult> r) {
    std::function<void(std::optional<sn::CallSessionResult>)> w;
    {
      std::lock_guard l(mu_);
      if (!waiter_) {
        if (r) queue_.push_back(std::move(*r));
        return;
      }
      w = std::move(waiter_);
      // A moved-from std::function has an unspecified value, so it is cleared to keep the waiter
      // test reliable.
      waiter_ = nullptr;
    }
    w(std::move(r));
  }
  std::mutex mu_;
  std::deque<sn::CallSessionResult> queue_;
  bool ended_ = false;
  std::function<void(std::optional<sn::CallSessionResult>)> waiter_;
};

class FakeCalls final : public sn::CallManager {
 public:
  struct Made {
    std::vector<DeviceId> sn_list;
    uint64_t at = 0;
    HalvoResult<std::vector<uint8_t>> payload = std::vector<uint8_t>{};
    std::shared_ptr<FakeSessions> sessions;
  };
  HalvoResult<std::shared_ptr<sn::CallSessions>> call(const DeviceId& remote, const std::vector<DeviceId>& sn_list,
                                                       const std::optional<std::vector<Endpoint>>&,
                                                       PayloadMaker payload) override {
    Made m;
    m.sn_list = sn_list;
    m.at = scheduler->now();
    protocol::SnCall c;
    c.seq = types::TempSeq(77);
    c.to_peer_id = remote;
    c.from_peer_id = local;
    c.send_time = m.at;
    m.payload = payload(c);
    m.sessions = std::make_shared<FakeSessions>();
    made.push_back(m);
    // The record is already stored, so failed calls are listed in made too.
    if (fail_with) return *fail_with;
    return std::shared_ptr<sn::CallSessions>(m.sessions);
  }
  std::shared_ptr<types::ManualScheduler> scheduler;
  DeviceId local;
  std::optional<tolm_base::HalvoError> fail_with;
  std::vector<Made> made;
};

}  // namespace tolm_yro::tunnel::builder::test
