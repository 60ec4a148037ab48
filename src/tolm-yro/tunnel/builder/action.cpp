#include "tolm_yro/tunnel/builder/action.h"

#include "tolm_base/log/log.h"
#include "tolm_yro/tunnel/udp.h"

namespace tolm_yro::tunnel::builder {

std::string_view to_string(ConnectStreamState s) {
  switch (s) {
    case ConnectStreamState::Connecting1: return "Connecting1";
    case ConnectStreamState::PreEstablish: return "PreEstablish";
    case ConnectStreamState::Connecting2: return "Connecting2";
    case ConnectStreamState::Establish: return "Establish";
    case ConnectStreamState::Closed: return "Closed";
  }
  return "Unknown";
}

SynUdpTunnel::SynUdpTunnel(const DynamicTunnel& tunnel)
    : tunnel_(tunnel_as<UdpTunnel>(tunnel)),
      text_("SynUdpTunnel{tunnel:" + tunnel->to_string() + "}"),
      local_(tunnel->local()),
      remote_(tunnel->remote()) {}

std::shared_ptr<SynUdpTunnel> SynUdpTunnel::create(const DynamicTunnel& any, SharedBox first_box,
                                                   std::chrono::nanoseconds interval,
                                                   const std::shared_ptr<types::Scheduler>& scheduler, bool held,
                                                   SendBudgetRef budget) {
  auto self = std::make_shared<SynUdpTunnel>(any);
  self->budget_ = std::move(budget);
  auto tunnel = tunnel_as<UdpTunnel>(any);
  if (!tunnel) return self;
  // An Active tunnel under another key is the remote's answer to an earlier
  // build: it takes this build's key and needs no SYN.
  if (tunnel->update_key(first_box->key).ok()) return self;
  if (!scheduler) return self;
  self->resending_ = true;
  if (held) {
    std::lock_guard l(self->mu_);
    self->held_box_ = std::move(first_box);
    self->interval_ = interval;
    self->scheduler_ = scheduler;
    return self;
  }
  // The first send happens on the task's first run, never inline.
  scheduler->post([t = std::weak_ptr<UdpTunnel>(tunnel), self, box = std::move(first_box), interval,
                   w = std::weak_ptr<types::Scheduler>(scheduler)] { resend_step(t, self, box, interval, w); });
  return self;
}

void SynUdpTunnel::start() {
  std::optional<SharedBox> box;
  {
    std::lock_guard l(mu_);
    box.swap(held_box_);
  }
  if (!box) return;
  auto tunnel = tunnel_.lock();
  if (!tunnel || !tunnel->state().is_connecting()) return;
  // The resend is queued before the send: a thread other than the
  // scheduler's wakes it for a new first timer, and that wake-up is done
  // with before the remote's receive thread has the box to run with.
  arm(tunnel_, shared_from_this(), *box, interval_, scheduler_);
  (void)send_once(*tunnel, *this, **box);
}

bool SynUdpTunnel::send_once(UdpTunnel& tunnel, SynUdpTunnel& self, const protocol::PackageBox& box) {
  if (self.budget_ && !self.budget_->take()) {
    TOLM_DEBUG(kActionTarget, "{} stops resending: the call's sends are spent", self.text_);
    return false;
  }
  auto sent = tunnel.send_box(box);
  bool first = false;
  {
    std::lock_guard l(self.mu_);
    first = self.sends_++ == 0;
  }
  // The first send asks the endpoint for its proof too, from the same
  // budget where the call has one.
  if (first && sent.ok() && (!self.budget_ || self.budget_->take())) (void)tunnel.send_proof_ping(box.key);
  TOLM_DEBUG(kActionTarget, "{} send first box result: {}", self.text_,
             sent.ok() ? std::string("Ok(") + std::to_string(*sent) + ")" : "Err(" + sent.error().to_string() + ")");
  return true;
}

void SynUdpTunnel::arm(std::weak_ptr<UdpTunnel> weak, std::shared_ptr<SynUdpTunnel> self, SharedBox box,
                       std::chrono::nanoseconds interval, std::weak_ptr<types::Scheduler> scheduler) {
  auto s = scheduler.lock();
  if (!s) return;
  s->call_after(interval, [weak = std::move(weak), self = std::move(self), box = std::move(box), interval,
                           scheduler = std::move(scheduler)]() mutable {
    resend_step(std::move(weak), std::move(self), std::move(box), interval, std::move(scheduler));
  });
}

void SynUdpTunnel::resend_step(std::weak_ptr<UdpTunnel> weak, std::shared_ptr<SynUdpTunnel> self, SharedBox box,
                               std::chrono::nanoseconds interval, std::weak_ptr<types::Scheduler> scheduler) {
  auto tunnel = weak.lock();
  if (!tunnel || !tunnel->state().is_connecting()) return;
  if (!send_once(*tunnel, *self, *box)) return;
  tunnel.reset();
  arm(std::move(weak), std::move(self), std::move(box), interval, std::move(scheduler));
}

std::string SynUdpTunnel::to_string() const { return text_; }
Endpoint SynUdpTunnel::local() const { return local_; }
Endpoint SynUdpTunnel::remote() const { return remote_; }
uint32_t SynUdpTunnel::sends() const {
  std::lock_guard l(mu_);
  return sends_;
}

}  // namespace tolm_yro::tunnel::builder
