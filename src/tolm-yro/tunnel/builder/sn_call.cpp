/*
 * Calls a remote device through super nodes while a tunnel builder is connecting, and hands the
 * answers to the host. call_nearest_then_rest calls one SN first; after_nearest then decides
 * whether and when retry calls a further list. Both go through call_sn_list, which makes a shared
 * Call and takes its sessions one at a time: next_session receives a result, on_answer tries the
 * proxies and lets the host explore the device, then the next session is asked for. The callbacks
 * share Call's flags under its mutex, and the first finish settles the result.
 */
#include "tolm_yro/tunnel/builder/sn_call.h"

#include <mutex>

#include "tolm_base/log/log.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/protocol/merge_context.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_yro::tunnel::builder {

using protocol::PackageBox;
using tolm_base::HalvoErrorCode;

std::string list_text(const std::vector<DeviceId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].to_string();
  return out + "]";
}

std::string endpoints_text(const Device& d) {
  if (const auto* body = tolm_base::objects::object_impl::body_content(d)) return endpoints_text(body->endpoints);
  return "[]";
}

std::string endpoints_text(const std::vector<Endpoint>& endpoints) {
  std::string out = "[";
  for (size_t i = 0; i < endpoints.size(); ++i) out += (i ? ", " : "") + endpoints[i].to_string();
  return out + "]";
}

namespace {

// The box as a log may show it: its remote and its packages' codes, never
// a key.
std::string box_text(const PackageBox& box) {
  std::string out = "{remote:" + box.remote.to_string() + ", packages:[";
  for (size_t i = 0; i < box.packages.size(); ++i)
    out += (i ? ", " : "") + std::to_string(static_cast<unsigned>(box.packages[i].cmd_code()));
  return out + "]}";
}

// The payload of each SnCall: the first box against the call's preset, so
// fields equal to the call's are left out. The packages keep their own
// values (an Exchange stays signed over its own).
sn::CallManager::PayloadMaker first_box_payload(SharedBox box, std::string text, std::string_view target) {
  // The maker may run after this function has returned, so it holds box and text itself. target is
  // only a view: the characters behind it must outlive the maker.
  return [box = std::move(box), text = std::move(text),
          target](const protocol::SnCall& call) -> HalvoResult<std::vector<uint8_t>> {
    protocol::PackageBoxEncodeContext ctx;
    ctx.merge_context = protocol::MergeContext::from_sn_call(call);
    std::vector<uint8_t> buf(protocol::kMaxBoxLen);
    HALVO_TRY(protocol::MutBytes rest, protocol::raw_encode_with_context(*box, protocol::MutBytes(buf), ctx));
    // rest is the unused tail of the buffer, so the difference is the encoded length: a 1000-byte
    // buffer with 700 bytes left would be cut to 300.
    buf.resize(buf.size() - rest.size());
    TOLM_INFO(target, "{} encode first box to sn call, len: {}, package_box {}", text, buf.size(), box_text(*box));
    return buf;
  };
}

// One call of an SN list.
struct Call {
  std::shared_ptr<SnCallHost> host;
  std::vector<DeviceId> sn_list;
  SharedBox box;
  // Guards the three flags, done and sessions. host, sn_list and box are set before the call is
  // shared and are read without it.
  std::mutex mu;
  bool aborted = false;
  bool finished = false;
  bool answered = false;
  ResultDone done;
  std::shared_ptr<sn::CallSessions> sessions;

  bool is_aborted() {
    std::lock_guard l(mu);
    return aborted;
  }
  // The one result; later ones are dropped.
  void finish(HalvoResult<void> r) {
    ResultDone d;
    {
      std::lock_guard l(mu);
      if (finished) return;
      finished = true;
      // done is moved out under the lock but run after it: the callback may come back into this
      // call, and mu is not recursive.
      d = std::move(done);
      sessions.reset();
    }
    if (d) d(std::move(r));
  }
};

// Declared early because on_answer and next_session call each other.
void next_session(const std::shared_ptr<Call>& call);

// One proxy after the other; their results do not matter.
void try_proxies(const ProxyBuilderRef& proxy, std::vector<ProxyType> list, std::function<void()> then) {
  if (list.empty()) {
    then();
    return;
  }
  ProxyType first = list.front();
  list.erase(list.begin());
  // The rest of the list travels in the callback: with [p1, p2], p2 starts only once p1 has
  // reported, and then runs after p2.
  proxy->syn_proxy(first, [proxy, list = std::move(list), then = std::move(then)](HalvoResult<void>) mutable {
    try_proxies(proxy, std::move(list), std::move(then));
  });
}

void on_answer(const std::shared_ptr<Call>& call, const DeviceId& sn, const Device& device) {
  auto& host = *call->host;
  const auto target = host.target();
  TOLM_INFO(target, "{} call sn session responsed, sn={}, endpoints={}", host.text(), sn.to_string(),
            endpoints_text(device));
  bool created = false;
  const uint64_t ts = remote_timestamp_of(device);
  auto container = host.host_container();
  auto proxy = host.host_proxy_or_create([&] { return ProxyBuilder::create(container, ts, call->box); }, &created);
  if (created) TOLM_DEBUG(target, "{} create proxy builder", host.text());
  if (!proxy) TOLM_DEBUG(target, "{} ignore proxy builder for not in connecting state", host.text());
  // Copies device, since the proxies may report after the caller's reference is gone. The abort is
  // checked again because the builder may have left Connecting meanwhile.
  auto then = [call, device] {
    if (call->is_aborted()) return;
    call->host->host_explore_answer(device, call->box);
    {
      std::lock_guard l(call->mu);
      // Must be set before the next session is asked for: at the end of the sessions this flag
      // alone turns the outcome into success.
      call->answered = true;
    }
    next_session(call);
  };
  if (!proxy) {
    then();
    return;
  }
  std::vector<ProxyType> list;
  if (auto s = host.host_stack()) {
    for (const auto& p : s->proxy_manager().active_proxies()) list.push_back(ProxyType::active(p));
  }
  if (const auto* body = tolm_base::objects::object_impl::body_content(device)) {
    for (const auto& p : body->passive_pn_list) list.push_back(ProxyType::passive(p));
  }
  try_proxies(proxy, std::move(list), std::move(then));
}

void next_session(const std::shared_ptr<Call>& call) {
  std::shared_ptr<sn::CallSessions> sessions;
  {
    std::lock_guard l(call->mu);
    if (call->aborted || call->finished) return;
    sessions = call->sessions;
  }
  if (!sessions) return;
  // No value means the sessions are used up. With two SNs where the first fails and the second
  // answers, the error leads to another next, the answer sets answered, and the third result is
  // empty, so the call ends ok; had both failed, it would end in Failed.
  sessions->next([call](std::optional<sn::CallSessionResult> r) {
    if (call->is_aborted()) return;
    auto& host = *call->host;
    if (!r) {
      bool answered;
      {
        std::lock_guard l(call->mu);
        answered = call->answered;
      }
      if (answered) {
        call->finish(tolm_base::halvo_ok());
        return;
      }
      TOLM_ERROR(host.target(), "{} call sn session failed, sn={}", host.text(), list_text(call->sn_list));
      call->finish(HalvoError(HalvoErrorCode::Failed, "all failed"));
      return;
    }
    if (!r->callee.ok()) {
      TOLM_ERROR(host.target(), "{} call sn session failed, sn={}, err={}", host.text(), r->sn.to_string(),
                 r->callee.error().to_string());
      next_session(call);
      return;
    }
    on_answer(call, r->sn, *r->callee);
  });
}

void call_sn(const std::shared_ptr<Call>& call) {
  auto& host = *call->host;
  auto s = host.host_stack();
  auto container = host.host_container();
  if (!s || !container) {
    // Interrupted rather than Failed: after_nearest takes it as a cancel and does not go on to the
    // retry.
    call->finish(HalvoError(HalvoErrorCode::Interrupted, "canceled"));
    return;
  }
  auto sessions = s->sn_client().call_manager().call(container->remote(), call->sn_list, std::nullopt,
                                                      first_box_payload(call->box, host.text(), host.target()));
  s.reset();
  if (!sessions.ok()) {
    TOLM_ERROR(host.target(), "{} call sn failed, sn={}, err={}", host.text(), list_text(call->sn_list),
               sessions.error().to_string());
    call->finish(sessions.error());
    return;
  }
  {
    std::lock_guard l(call->mu);
    // The builder may have left Connecting while the call was being started; finish has then
    // already run and would not release sessions stored now.
    if (call->finished) return;
    call->sessions = *sessions;
  }
  next_session(call);
}

void retry(const std::shared_ptr<SnCallHost>& host, const BuildTunnelParams& params, const DeviceId& nearest,
           SharedBox box) {
  auto s = host->host_stack();
  if (!s) return;
  auto list = params.sn_list(*s, nearest);
  if (!list) return;
  TOLM_INFO(host->target(), "{} retry sn list call, sn={}", host->text(), list_text(*list));
  s.reset();
  call_sn_list(host, std::move(*list), std::move(box), [](HalvoResult<void>) {});
}

void after_nearest(const std::shared_ptr<SnCallHost>& host, const BuildTunnelParams& params, uint64_t start_at,
                   const DeviceId& sn, std::optional<HalvoResult<void>> outcome, SharedBox box) {
  auto s = host->host_stack();
  if (!s) return;
  const auto target = host->target();
  const auto limit = s->config().stream.sn_call_timeout;
  std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero();
  // A timeout or a failure leaves wait at zero, so the retry is due at once. Only a call that
  // ended ok can earn a wait.
  if (!outcome) {
    TOLM_WARN(target, "{} call nearest sn timeout {}", host->text(), sn.to_string());
  } else if (outcome->ok()) {
    TOLM_INFO(target, "{} call nearest sn finished, sn={}", host->text(), sn.to_string());
    if (host->host_state() == TunnelBuilderState::Establish) return;
    const uint64_t now = s->scheduler()->now();
    // A clock that went back counts as no time passed.
    const auto elapsed = std::chrono::microseconds(now > start_at ? now - start_at : 0);
    // The limit counts from start_at, not from the end of the call: with a limit of 5 s and a call
    // finished 2 s in, 3 s are left for the tunnel to establish; after 6 s none are.
    if (elapsed < limit) wait = limit - elapsed;
  } else if (outcome->error().code() == HalvoErrorCode::Interrupted) {
    TOLM_INFO(target, "{} call nearest sn canceled, sn={}", host->text(), sn.to_string());
    return;
  } else {
    TOLM_ERROR(target, "{} call nearest sn failed, sn={}, err={}", host->text(), sn.to_string(),
               outcome->error().to_string());
  }
  auto scheduler = s->scheduler();
  s.reset();
  wait_establish_for([host](ResultDone d) { host->host_wait_establish(std::move(d)); }, *scheduler, wait,
                     [host, params, sn, box](std::optional<HalvoResult<void>> r) {
                       // No value means the wait ran out; any result, good or bad, means the
                       // builder has settled and there is nothing to retry for.
                       if (!r) retry(host, params, sn, box);
                     });
}

}  // namespace

void call_sn_list(const std::shared_ptr<SnCallHost>& host, std::vector<DeviceId> sn_list, SharedBox box,
                  ResultDone done) {
  auto call = std::make_shared<Call>();
  call->host = host;
  call->sn_list = std::move(sn_list);
  call->box = std::move(box);
  call->done = std::move(done);
  // The abort: once the builder leaves Connecting, the call stops at its
  // next step.
  host->host_wait_establish([call](HalvoResult<void>) {
    bool first = false;
    {
      std::lock_guard l(call->mu);
      // Any outcome of the wait aborts, an established tunnel included, so a call still open then
      // ends as Interrupted. If it had already finished, aborted is set without a second log line
      // or result.
      first = !call->aborted && !call->finished;
      call->aborted = true;
    }
    if (!first) return;
    TOLM_INFO(call->host->target(), "{} call sn interrupted, sn={}", call->host->text(), list_text(call->sn_list));
    call->finish(HalvoError(HalvoErrorCode::Interrupted, "canceled"));
  });
  // The callback above may already have run if the builder had left Connecting; done then has its
  // result and no SN is called.
  if (call->is_aborted()) return;
  call_sn(call);
}

void call_nearest_then_rest(const std::shared_ptr<SnCallHost>& host, const BuildTunnelParams& params,
                            uint64_t start_at, SharedBox box) {
  auto s = host->host_stack();
  if (!s) return;
  auto sn = params.nearest_sn(*s);
  // Without a nearest SN nothing is called, not even the rest of the list, which is reached only
  // through after_nearest.
  if (!sn) return;
  TOLM_INFO(host->target(), "{} call nearest sn, sn={}", host->text(), sn->to_string());
  const auto limit = s->config().stream.sn_call_timeout;
  auto scheduler = s->scheduler();
  s.reset();
  wait_establish_for(
      [host, sn = *sn, box](ResultDone d) { call_sn_list(host, {sn}, box, std::move(d)); }, *scheduler, limit,
      [host, params, start_at, sn = *sn, box](std::optional<HalvoResult<void>> outcome) {
        after_nearest(host, params, start_at, sn, std::move(outcome), box);
      });
}

}  // namespace tolm_yro::tunnel::builder
