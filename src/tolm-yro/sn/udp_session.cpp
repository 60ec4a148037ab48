/*
 * Runs one ping exchange with an SN over one UDP interface: it sends an SnPing and repeats it
 * until an answer, the timeout or a stop. The state goes from Init to Running to a final one under
 * mu_, and a final state is not left again; a new round needs the new session that reset() builds.
 * wait() starts the exchange, on_time_escape() has to be called regularly to drive resends and the
 * timeout, and on_ping_resp() delivers the answer. Waiters are moved out of the state under the
 * lock and woken after it is released, because finish_wait() locks mu_ again.
 */
#include <fmt/format.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/sn/ping.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::sn {

using protocol::Exchange;
using protocol::PackageBox;
using protocol::SnPing;
using tolm_base::HalvoError;
using types::TempSeq;

std::string_view to_string(SnStatus s) { return s == SnStatus::Online ? "Online" : "Offline"; }

// Orders sequence numbers that wrap around: a distance of 0x80000000 or more means the smaller
// number is the later one. For a = 0xFFFFFFF0 and b = 5 the distance is 0xFFFFFFEB, so the result
// is -1 and a comes first. Zero is compared plainly and so comes before every other value.
int sn_seq_order(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  const uint32_t hi = a > b ? a : b;
  const uint32_t lo = a > b ? b : a;
  if (a == 0 || b == 0 || hi - lo < 0x80000000u) return a < b ? -1 : 1;
  return a < b ? 1 : -1;
}

// Both ends belong to the range, and it may span the wrap: with first = 0xFFFFFFFE and last = 3,
// the value 1 is inside.
bool sn_seq_in_range(uint32_t first, uint32_t last, uint32_t seq) {
  return sn_seq_order(seq, first) >= 0 && sn_seq_order(seq, last) <= 0;
}

std::string PingSessionResp::debug_string() const {
  std::string eps;
  for (size_t i = 0; i < endpoints.size(); ++i) eps += (i ? ", " : "") + endpoints[i].to_string();
  return "PingSessionResp { from: " + from.to_string() + ", err: " + err.debug_string() + ", endpoints: [" + eps +
         "] }";
}

namespace {
// Times are in microseconds. The early return keeps the unsigned difference from wrapping to a
// huge value when now lies before since; a span equal to the limit does not count as longer.
bool session_longer_than(uint64_t now, uint64_t since, Duration limit) {
  if (now <= since) return false;
  return std::chrono::microseconds(now - since) > limit;
}
}  // namespace

UdpSession::UdpSession(WeakStack stack, SeqGenerator gen_seq, UdpSessionParams params, DeviceId sn_id)
    : stack_(std::move(stack)), gen_seq_(std::move(gen_seq)), params_(std::move(params)), sn_id_(std::move(sn_id)),
      state_(Init{}) {}

// The early ping is sent from here and not from the constructor, as spawn_send() may need
// shared_from_this(), which works only once a shared_ptr owns the session. The state stays Init.
std::shared_ptr<UdpSession> UdpSession::create(WeakStack stack, SeqGenerator gen_seq, UdpSessionParams params) {
  auto id = tolm_base::device_id(params.sn_desc.desc);
  DeviceId sn_id = id.ok() ? *id : DeviceId();
  std::shared_ptr<UdpSession> s(new UdpSession(std::move(stack), std::move(gen_seq), std::move(params), sn_id));
  // The answer to this ping falls outside every range the exchange accepts;
  // it only opens the path early.
  s->spawn_send(s->gen_seq_->generate());
  return s;
}

std::string UdpSession::to_string() const {
  return "UdpSession{sn:" + sn_id_.to_string() + ", local:" + params_.interface.to_string() + "}";
}

// Called with mu_ held by wait() and on_ping_resp(), so it must not lock mu_ itself.
uint64_t UdpSession::now() const {
  auto s = stack_.lock();
  return s ? s->scheduler()->now() : tolm_base::halvo_time_now();
}

// The new session starts in Init and sends nothing until wait(). It shares the sequence generator,
// so its range begins after the numbers already drawn. Peer info goes into its pings only if a
// device is passed here, whatever this session did.
PingSessionRef UdpSession::reset(std::optional<Device> local_device, std::optional<Endpoint> sn_endpoint) const {
  UdpSessionParams p = params_;
  p.with_peer_info = local_device.has_value();
  if (local_device) p.local_device = std::move(*local_device);
  if (sn_endpoint) p.sn_endpoints = {*sn_endpoint};
  return std::shared_ptr<UdpSession>(new UdpSession(stack_, gen_seq_, std::move(p), sn_id_));
}

std::optional<std::pair<uint32_t, uint32_t>> UdpSession::running_range_for_test() const {
  std::shared_lock lock(mu_);
  if (auto* r = std::get_if<Running>(&state_)) return std::make_pair(r->first_seq.value(), r->last_seq.value());
  return std::nullopt;
}

// The first caller starts the exchange, later ones join the running one, and on a finished session
// done is called at once with the stored outcome.
void UdpSession::wait(PingDone done) {
  std::optional<types::StateWaiterReceiver> rx;
  std::optional<TempSeq> send;
  {
    std::unique_lock lock(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      TempSeq seq = gen_seq_->generate();
      // Taken out first: assigning Running to state_ destroys the Init that holds the waiters.
      types::StateWaiter waiters = init->waiters.transfer();
      rx = waiters.new_waiter();
      const uint64_t t = now();
      state_ = Running{seq, seq, t, t, std::move(waiters)};
      send = seq;
    } else if (auto* run = std::get_if<Running>(&state_)) {
      rx = run->waiters.new_waiter();
    }
  }
  // Sent after the lock is released, as spawn_send() may encrypt and send on this very thread.
  if (send) spawn_send(*send);
  if (!rx) {
    finish_wait(std::move(done));
    return;
  }
  // Weak: the waiter lives in this session's own state.
  std::weak_ptr<UdpSession> weak = weak_from_this();
  rx->on_ready([weak, done = std::move(done)]() mutable {
    if (auto self = weak.lock()) self->finish_wait(std::move(done));
    else done(HalvoError(HalvoErrorCode::Interrupted, "user canceled"));
  });
}

// Copies the outcome under the lock but calls done without it, so done may call back into the
// session.
void UdpSession::finish_wait(PingDone done) {
  HalvoResult<PingSessionResp> out = HalvoError(HalvoErrorCode::ErrorState, "ping session still running");
  {
    std::shared_lock lock(mu_);
    if (auto* r = std::get_if<Responsed>(&state_)) {
      out = r->resp;
    } else if (std::holds_alternative<Timeout>(state_)) {
      out = HalvoError(HalvoErrorCode::Timeout, "sn server no response");
    } else if (std::holds_alternative<Canceled>(state_)) {
      out = HalvoError(HalvoErrorCode::Interrupted, "user canceled");
    }
  }
  done(std::move(out));
}

void UdpSession::stop() {
  TOLM_ERROR(kUdpSessionTarget, "{} stop", to_string());
  types::StateWaiter waiters;
  {
    std::unique_lock lock(mu_);
    // A session that was not started yet is canceled too, so a later wait() gets Interrupted and
    // sends no ping. In a final state stop() changes nothing.
    if (auto* init = std::get_if<Init>(&state_)) {
      waiters = init->waiters.transfer();
    } else if (auto* run = std::get_if<Running>(&state_)) {
      waiters = run->waiters.transfer();
    } else {
      return;
    }
    state_ = Canceled{};
  }
  waiters.wake();
}

// The timeout counts from the first ping and is checked first, so a tick past both limits ends the
// session without another send. A tick sends at most one ping: with an interval of 500 ms and
// ticks at 400, 800 and 1200 ms, the resend falls at 800, and 1200 is only 400 ms after it.
void UdpSession::on_time_escape(uint64_t t) {
  types::StateWaiter waiters;
  std::optional<TempSeq> send;
  bool timed_out = false;
  {
    std::unique_lock lock(mu_);
    auto* run = std::get_if<Running>(&state_);
    if (run == nullptr) return;
    if (session_longer_than(t, run->start_time, params_.timeout)) {
      waiters = run->waiters.transfer();
      state_ = Timeout{};
      timed_out = true;
    } else if (session_longer_than(t, run->last_send_time, params_.resend_interval)) {
      // Only the end of the range moves, so a late answer to an earlier ping of this exchange
      // still counts.
      run->last_seq = gen_seq_->generate();
      run->last_send_time = t;
      send = run->last_seq;
    }
  }
  if (timed_out) {
    TOLM_ERROR(kUdpSessionTarget, "{} timeout", to_string());
    waiters.wake();
  }
  if (send) spawn_send(*send);
}

// Answers outside the range or after the end are dropped and still return success. An answer
// carrying an error code ends the session like any other; the code reaches the waiters in err.
HalvoResult<void> UdpSession::on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from) {
  types::StateWaiter waiters;
  {
    std::unique_lock lock(mu_);
    auto* run = std::get_if<Running>(&state_);
    if (run == nullptr) return {};
    if (!sn_seq_in_range(run->first_seq.value(), run->last_seq.value(), resp.seq.value())) return {};
    PingSessionResp r{resp.end_point_array, from, HalvoErrorCode::from_u16(resp.result)};
    waiters = run->waiters.transfer();
    state_ = Responsed{now(), std::move(r)};
  }
  TOLM_INFO(kUdpSessionTarget, "{} got response", to_string());
  waiters.wake();
  return {};
}

void UdpSession::spawn_send(TempSeq seq) {
  auto s = stack_.lock();
  if (!s) return;
  // Under a confirmed key the box is a symmetric encryption and a send, cheap
  // on any thread, and a hop through the scheduler would add a thread wake-up
  // to every ping's round trip. A box that needs an Exchange is signed, which
  // is public-key work and goes to the scheduler (the caller may be a receive
  // thread).
  if (auto key = s->keystore().get_key_by_remote(sn_id_, false); key && !key->is_unconfirmed()) {
    send_ping(seq);
    return;
  }
  // The strong reference keeps the session alive until the scheduler has run the send.
  auto self = shared_from_this();
  s->scheduler()->post([self, seq] { self->send_ping(seq); });
}

void UdpSession::send_ping(TempSeq seq) {
  auto s = stack_.lock();
  if (!s) return;
  SnPing ping;
  ping.seq = seq;
  ping.sn_peer_id = sn_id_;
  ping.from_peer_id = s->local_device_id();
  if (params_.with_peer_info) ping.peer_info = params_.local_device.clone();
  ping.send_time = s->scheduler()->now();

  const history::Keystore& keystore = s->keystore();
  auto key = keystore.create_key(params_.sn_desc.desc, true);
  if (!key.ok()) {
    TOLM_ERROR(kUdpSessionTarget, "{} send sn ping failed, key: {}", to_string(), key.error().to_string());
    return;
  }
  PackageBox box(sn_id_, key->key);
  // Decided from the key obtained here, not from the lookup in spawn_send(), so the Exchange
  // always matches the key the box is built with.
  if (key->is_unconfirmed()) {
    Exchange ex;
    ex.sequence = seq;
    ex.to_device_id = sn_id_;
    ex.send_time = ping.send_time;
    ex.from_device_desc = params_.local_device.clone();
    ex.mix_key = key->key.mix_key;
    ex.key_encrypted = key->key_encrypted;
    // An unsigned Exchange is refused by every SN; better no ping at all.
    if (auto signed_ = ex.sign(*keystore.signer()); !signed_.ok()) {
      TOLM_ERROR(kUdpSessionTarget, "{} sign exchange failed: {}", to_string(), signed_.error().to_string());
      return;
    }
    box.push(std::move(ex));
  }
  box.push(std::move(ping));
  TOLM_INFO(kUdpSessionTarget, "{} send sn ping, seq={}", to_string(), seq.value());

  // One box goes to every SN endpoint from the same interface. Send results are ignored; while the
  // session is Running, the next resend makes up for a lost ping.
  std::vector<std::pair<interface::UdpInterface, Endpoint>> targets;
  targets.reserve(params_.sn_endpoints.size());
  for (const auto& ep : params_.sn_endpoints) targets.emplace_back(params_.interface, ep);
  protocol::PackageBoxEncodeContext ctx;
  (void)interface::UdpInterface::send_box_mult(ctx, box, targets,
                                               [](const interface::UdpInterface&, const Endpoint&,
                                                  const HalvoResult<size_t>&) {});
}

}  // namespace tolm_yro::sn
