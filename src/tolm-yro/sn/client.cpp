/*
 * Holds the current set of SN ping clients and the call manager for one stack, and brings SN
 * packages and time to both. open() binds the stack and installs a set with an empty SN list;
 * reset_sn_list() records the given SNs in the caches and swaps in a new set through reset(),
 * which also starts a self-renewing timer. on_package() routes decoded packages by command code.
 * The mutex guards the swapped pointers and is released before an old set is stopped or a package
 * or tick is handed on, since callbacks may come back here.
 */
#include "tolm_yro/sn/client.h"

#include "tolm_yro/sn/call.h"

#include <mutex>

#include "tolm_base/log/log.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::sn {

using protocol::PackageCmdCode;
using tolm_base::HalvoError;

SnClientManager::SnClientManager(std::shared_ptr<PingClients> ping, std::shared_ptr<CallManager> calls)
    : gen_seq_(std::make_shared<types::TempSeqGenerator>(std::chrono::system_clock::now())),
      ping_(std::move(ping)),
      calls_(std::move(calls)) {}

void SnClientManager::open(WeakStack stack) {
  auto s = stack.lock();
  if (!s) return;
  const uint64_t now = s->scheduler()->now();
  // The sequence generator is seeded with Unix seconds, while the scheduler counts microseconds. A
  // clock 5,000,000 above kUnixEpochTime gives 5; one at or below it gives 0, because the unsigned
  // subtraction would wrap.
  const uint64_t unix_secs = now > tolm_base::base::time::kUnixEpochTime
                                 ? (now - tolm_base::base::time::kUnixEpochTime) / 1000000
                                 : 0;
  gen_seq_ = std::make_shared<types::TempSeqGenerator>(types::wall_time_from_unix_secs(unix_secs));
  std::optional<interface::NetListener> listener;
  if (s->net_manager()) listener = s->net_manager()->listener();
  Device local = ping_ ? ping_->local_device() : s->local_desc();
  auto first = PingClients::create(stack, gen_seq_, std::move(listener), {}, std::move(local));
  std::unique_lock lock(mu_);
  // A call manager given to the constructor is kept. Otherwise one is made before stack_ is set,
  // so the timer, which needs a live stack_, finds calls_ filled.
  if (!calls_) calls_ = std::make_shared<SnCallManager>(stack);
  stack_ = std::move(stack);
  ping_ = std::move(first);
}

std::shared_ptr<PingClients> SnClientManager::ping() const {
  std::shared_lock lock(mu_);
  return ping_;
}

void SnClientManager::set_ping(std::shared_ptr<PingClients> ping) {
  std::unique_lock lock(mu_);
  ping_ = std::move(ping);
}

std::shared_ptr<PingClients> SnClientManager::reset_sn_list(const std::vector<Device>& sn_list) {
  auto s = stack_.lock();
  std::vector<DeviceId> ids;
  for (const auto& sn : sn_list) {
    auto id = tolm_base::device_id(sn.desc);
    // A failed id becomes a default one instead of being skipped, which keeps ids[i] paired with
    // sn_list[i] below.
    ids.push_back(id.ok() ? *id : DeviceId());
  }
  if (s) {
    std::string text;
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + ids[i].to_string();
    TOLM_INFO(kSnClientTarget, "{} reset_sn_list [{}]", s->to_string(), text);
    for (size_t i = 0; i < sn_list.size(); ++i) {
      // Pinned before it is added, because add() may evict at once and passes over pinned ids.
      s->device_cache().pin(ids[i]);
      (void)s->device_cache().add(ids[i], sn_list[i]);
    }
    s->sn_cache().add_known_list(ids);
    s->sn_cache().set(ids);
  }
  return reset(sn_list);
}

std::shared_ptr<PingClients> SnClientManager::reset(std::vector<Device> sn_list) {
  std::shared_ptr<PingClients> old;
  std::shared_ptr<PingClients> fresh;
  {
    std::unique_lock lock(mu_);
    old = ping_;
    std::optional<interface::NetListener> listener;
    if (old && old->net_listener()) {
      listener = old->net_listener()->reset(std::nullopt);
    } else if (auto s = stack_.lock(); s && s->net_manager()) {
      listener = s->net_manager()->listener();
    }
    Device local;
    // The running client's description is preferred: update_outer() stores learned endpoints and
    // the new signature there, not in the set.
    if (auto current = old ? old->default_client() : nullptr) {
      local = current->local_device();
    } else if (old) {
      local = old->local_device();
    } else if (auto s = stack_.lock()) {
      local = s->local_desc();
    }
    fresh = PingClients::create(stack_, gen_seq_, std::move(listener), std::move(sn_list), std::move(local));
    ping_ = fresh;
  }
  // Stopped after the swap and without the lock: stop() wakes waiters, and a callback that asks
  // for ping() would block on mu_. The new set stays in its initial state until wait_online() is
  // called on it.
  if (old) old->stop();
  start_timer();
  return fresh;
}

void SnClientManager::start_timer() {
  {
    std::unique_lock lock(mu_);
    // Without a live stack the flag stays false, so a later reset can still start the timer. Once
    // it is set, further resets leave the running chain alone.
    if (timer_started_ || stack_.expired()) return;
    timer_started_ = true;
  }
  tick(shared_from_this());
}

// Runs one round on the calling thread and books the next. The pending callback holds the manager
// strongly but not the stack, so the chain ends once the stack is gone.
void SnClientManager::tick(const std::shared_ptr<SnClientManager>& self) {
  std::weak_ptr<types::Scheduler> weak_scheduler;
  Duration interval{};
  uint64_t now = 0;
  {
    auto s = self->stack_.lock();
    if (!s) return;
    weak_scheduler = s->scheduler();
    interval = s->config().sn_client.timer_interval;
    now = s->scheduler()->now();
  }
  self->on_time_escape(now);
  if (auto sched = weak_scheduler.lock()) sched->call_after(interval, [self] { tick(self); });
}

void SnClientManager::on_time_escape(uint64_t now) {
  if (auto p = ping()) p->on_time_escape(now);
  calls_->on_time_escape(now);
}

HalvoResult<void> SnClientManager::on_package(const protocol::PackageBox& box, const interface::UdpInterface& iface,
                                              const Endpoint& from) const {
  PackageHook hook;
  {
    std::shared_lock lock(mu_);
    hook = hook_;
  }
  // A hook replaces the handling below entirely. It is copied out first so that it runs without
  // mu_ held.
  if (hook) return hook(box, iface, from);

  // Answers count only under the key of the SN that sent them: a device
  // that guessed a sequence must not plant endpoints in our description.
  auto from_sn = [&](const DeviceId& sn) -> HalvoResult<void> {
    if (box.remote == sn) return {};
    return HalvoError(HalvoErrorCode::InvalidData, "sn package from other device");
  };
  size_t i = 0;
  // An Exchange is skipped in first place; further back it falls to the default case. Packages
  // take effect in order, so a valid SnPingResp followed by an unknown package has been handled by
  // the time InvalidData is returned.
  if (!box.packages.empty() && box.packages.front().cmd_code() == PackageCmdCode::Exchange) i = 1;
  for (; i < box.packages.size(); ++i) {
    const auto& pkg = box.packages[i];
    switch (pkg.cmd_code()) {
      case PackageCmdCode::SnCallResp: {
        const auto* resp = pkg.get_if<protocol::SnCallResp>();
        if (resp == nullptr) return HalvoError(HalvoErrorCode::InvalidData, "should be SnCallResp");
        HALVO_CHECK(from_sn(resp->sn_peer_id));
        calls_->on_call_resp(*resp, iface, from);
        break;
      }
      case PackageCmdCode::SnCalled: {
        const auto* called = pkg.get_if<protocol::SnCalled>();
        if (called == nullptr) return HalvoError(HalvoErrorCode::InvalidData, "should be SnCalled");
        HALVO_CHECK(from_sn(called->sn_peer_id));
        if (auto p = ping()) p->on_called(*called, box, from, iface);
        break;
      }
      case PackageCmdCode::SnPingResp: {
        const auto* resp = pkg.get_if<protocol::SnPingResp>();
        if (resp == nullptr) return HalvoError(HalvoErrorCode::InvalidData, "should be SnPingResp");
        HALVO_CHECK(from_sn(resp->sn_peer_id));
        if (auto p = ping()) p->on_ping_resp(*resp, from, iface);
        break;
      }
      default:
        return HalvoError(HalvoErrorCode::InvalidData,
                          "unkown package(" + std::string(protocol::to_string(pkg.cmd_code())) + ")");
    }
  }
  return {};
}

void SnClientManager::set_package_hook(PackageHook hook) {
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace tolm_yro::sn
