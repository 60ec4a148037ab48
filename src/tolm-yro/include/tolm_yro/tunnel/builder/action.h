#pragma once
// Actions: the ways a builder tries at the same time to reach its remote.
// Each action starts its own work when it is made, keeps its own state and
// tells whoever waits on it of every change; a builder only watches its
// actions and continues the one it picks.
//
// - SynUdpTunnel sends a build's first box on one UDP tunnel until the
//   tunnel stops connecting (the remote's answer made it Active, or its own
//   connecting limit made it Dead).
// - ConnectTunnel holds a TCP tunnel whose own connect does the work.
// - Stream-connect actions move through ConnectStreamState; StreamActionCell
//   is the state and waiter list they share the rules of: a change is made
//   under the lock, and the waiters of a left Connecting1 are woken after it
//   is released.
//
// Timers hold their tunnel weakly: a tunnel the container let go of is no
// longer connecting for anyone.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/tunnel/builder/connect_stream_state.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/scheduler.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::tunnel {
class UdpTunnel;
}

namespace tolm_yro::tunnel::builder {

using tolm_base::Endpoint;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;

inline constexpr std::string_view kActionTarget = "tolm_yro::tunnel::builder::action";

using SharedBox = std::shared_ptr<const protocol::PackageBox>;

class BuildTunnelAction {
 public:
  virtual ~BuildTunnelAction() = default;
  virtual std::string to_string() const = 0;
  virtual Endpoint local() const = 0;
  virtual Endpoint remote() const = 0;
};
using BuildTunnelActionRef = std::shared_ptr<BuildTunnelAction>;

// The sends that the SynUdpTunnels of one relayed call may make together:
// what a stranger's call has us send is bounded whatever endpoints it
// names. Each send takes one; an action finding none left stops resending.
class SendBudget {
 public:
  explicit SendBudget(uint32_t sends) : left_(sends) {}
  bool take() {
    uint32_t n = left_.load();
    while (n > 0)
      if (left_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  uint32_t left() const { return left_.load(); }

 private:
  std::atomic<uint32_t> left_;
};
using SendBudgetRef = std::shared_ptr<SendBudget>;

// Sends the first box on its UDP tunnel every `interval` while the tunnel
// is Connecting, the first at once (with a budget, only while it lasts).
class SynUdpTunnel final : public BuildTunnelAction, public std::enable_shared_from_this<SynUdpTunnel> {
 public:
  // An Active tunnel under another key takes the box's key and nothing is
  // sent; otherwise the resend task starts (on an Active tunnel of the same
  // key it ends at its first look, sending nothing).
  // (A tunnel that is not a UdpTunnel, as tests fake them, gets the action
  // but nothing to send on.)
  // With `held` the first send waits for start() instead.
  static std::shared_ptr<SynUdpTunnel> create(const DynamicTunnel& tunnel, SharedBox first_box,
                                              std::chrono::nanoseconds interval,
                                              const std::shared_ptr<types::Scheduler>& scheduler, bool held = false,
                                              SendBudgetRef budget = nullptr);
  // The held first send, on the calling thread; the resends follow on the
  // scheduler. Once at most; nothing for an action that does not resend.
  void start();

  // SynUdpTunnel{tunnel:<tunnel>}
  std::string to_string() const override;
  Endpoint local() const override;
  Endpoint remote() const override;
  // Whether the resend task was started.
  bool resending() const { return resending_; }
  // Boxes handed to the tunnel so far (sent or refused).
  uint32_t sends() const;

  explicit SynUdpTunnel(const DynamicTunnel& tunnel);

 private:
  static void resend_step(std::weak_ptr<UdpTunnel> tunnel, std::shared_ptr<SynUdpTunnel> self, SharedBox box,
                          std::chrono::nanoseconds interval, std::weak_ptr<types::Scheduler> scheduler);
  // The next resend_step, `interval` from now.
  static void arm(std::weak_ptr<UdpTunnel> tunnel, std::shared_ptr<SynUdpTunnel> self, SharedBox box,
                  std::chrono::nanoseconds interval, std::weak_ptr<types::Scheduler> scheduler);
  // False, and nothing sent, once the budget is spent.
  static bool send_once(UdpTunnel& tunnel, SynUdpTunnel& self, const protocol::PackageBox& box);

  std::weak_ptr<UdpTunnel> tunnel_;
  std::string text_;
  Endpoint local_;
  Endpoint remote_;
  bool resending_ = false;
  // What a held action's start() needs; taken by the first start().
  std::optional<SharedBox> held_box_;
  std::chrono::nanoseconds interval_{};
  std::weak_ptr<types::Scheduler> scheduler_;
  SendBudgetRef budget_;
  mutable std::mutex mu_;
  uint32_t sends_ = 0;
};

// A TCP tunnel whose connect was started; no task of its own.
class ConnectTunnel final : public BuildTunnelAction {
 public:
  explicit ConnectTunnel(DynamicTunnel tunnel) : tunnel_(std::move(tunnel)) {}
  // ConnectTunnel{tunnel:<tunnel>}
  std::string to_string() const override { return "ConnectTunnel{tunnel:" + tunnel_->to_string() + "}"; }
  Endpoint local() const override { return tunnel_->local(); }
  Endpoint remote() const override { return tunnel_->remote(); }
  const DynamicTunnel& tunnel() const { return tunnel_; }

 private:
  DynamicTunnel tunnel_;
};

// The state of one stream-connect action and the waiters of its first
// phase. `Data` is what PreEstablish keeps for the second phase.
template <class Data>
class StreamActionCell {
 public:
  using Done = std::function<void(ConnectStreamState)>;

  ConnectStreamState state() const {
    std::lock_guard l(mu_);
    return state_;
  }

  // `done` runs once with the state: at once when it is not Connecting1,
  // else after the next change (on the thread that made it). The owner
  // outlives its waiters (their callbacks hold it).
  void wait_pre_establish(Done done) {
    std::optional<types::StateWaiterReceiver> rx;
    ConnectStreamState now;
    {
      std::lock_guard l(mu_);
      now = state_;
      if (state_ == ConnectStreamState::Connecting1) rx.emplace(waiters_.new_waiter());
    }
    if (!rx) {
      done(now);
      return;
    }
    rx->on_ready([this, done = std::move(done)]() mutable { done(state()); });
  }

  // Moves to `to` when the current state is in `from` (a mask of states);
  // `data` is kept in PreEstablish. False, and nothing changed, otherwise.
  bool change(uint32_t from, ConnectStreamState to, std::optional<Data> data = std::nullopt) {
    types::StateWaiter woken;
    {
      std::lock_guard l(mu_);
      if ((from & bit(state_)) == 0) return false;
      if (state_ == ConnectStreamState::Connecting1) woken = waiters_.transfer();
      state_ = to;
      data_ = to == ConnectStreamState::PreEstablish ? std::move(data) : std::nullopt;
    }
    woken.wake();
    return true;
  }

  // Leaves PreEstablish for `to`, handing back its data; none (and nothing
  // changed) in another state, with the state it was in.
  std::variant<Data, ConnectStreamState> take_pre_establish(ConnectStreamState to) {
    Data out;
    {
      std::lock_guard l(mu_);
      if (state_ != ConnectStreamState::PreEstablish || !data_) return state_;
      out = std::move(*data_);
      data_.reset();
      state_ = to;
    }
    return out;
  }

  // The stream left connecting: with success every state but Establish
  // closes, after a failure every state does. The data of a PreEstablish
  // that did not win, for the action's clean-up; `keep_pre_establish`
  // leaves that state as it is (without its data).
  std::optional<Data> on_stream_done(bool established, bool keep_pre_establish = false) {
    types::StateWaiter woken;
    std::optional<Data> left;
    {
      std::lock_guard l(mu_);
      if (established && state_ == ConnectStreamState::Establish) return std::nullopt;
      if (state_ == ConnectStreamState::Connecting1) woken = waiters_.transfer();
      left = std::move(data_);
      data_.reset();
      if (!keep_pre_establish || state_ != ConnectStreamState::PreEstablish) state_ = ConnectStreamState::Closed;
    }
    woken.wake();
    return left;
  }

  static constexpr uint32_t bit(ConnectStreamState s) { return 1u << static_cast<uint8_t>(s); }

 private:
  mutable std::mutex mu_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
  std::optional<Data> data_;
  types::StateWaiter waiters_;
};

}  // namespace tolm_yro::tunnel::builder
