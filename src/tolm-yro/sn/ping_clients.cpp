/*
 * Keeps the device online with one SN out of a list, trying them one at a time from the nearest.
 * wait_online() starts the first client; the outcome of its attempt, and later the loss of its
 * connection, both arrive in client_finished(), which settles on that client, moves on or gives
 * up. The queue order_ is consumed and not refilled, so a fresh start needs a new object. Ticks
 * and ping answers go to the one current client. State changes are made under mu_, while waiters
 * are woken and clients started or stopped after its release.
 */
#include <algorithm>

#include "tolm_base/log/log.h"
#include "tolm_yro/dht/node.h"
#include "tolm_yro/protocol/text.h"
#include "tolm_yro/sn/ping.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::sn {

using protocol::PackageBox;
using tolm_base::HalvoError;

// Holds a local description without a stack or SNs. It begins Stopped, so wait_online() answers
// Interrupted at once.
PingClients::PingClients(Device local_device) : local_device_(std::move(local_device)), state_(Stopped{}) {
  auto id = tolm_base::device_id(local_device_.desc);
  if (id.ok()) local_id_ = *id;
}

PingClients::PingClients(WeakStack stack, SeqGenerator gen_seq, std::optional<interface::NetListener> net_listener,
                         std::vector<Device> sn_list, Device local_device,
                         std::vector<std::pair<size_t, DeviceId>> order)
    : stack_(std::move(stack)), gen_seq_(std::move(gen_seq)), net_listener_(std::move(net_listener)),
      sn_list_(std::move(sn_list)), local_device_(std::move(local_device)), order_(std::move(order)),
      state_(Init{}) {
  auto id = tolm_base::device_id(local_device_.desc);
  if (id.ok()) local_id_ = *id;
}

// Ranks the SNs by id distance while sn_list keeps its own order; order holds indexes into it.
// Distances 5, 2 and 9 give the order 2, 0, 1, and taking from the back tries 1, then 0, then 2.
// Of two equal distances, the one later in the list is tried first.
std::shared_ptr<PingClients> PingClients::create(WeakStack stack, SeqGenerator gen_seq,
                                                 std::optional<interface::NetListener> net_listener,
                                                 std::vector<Device> sn_list, Device local_device) {
  auto local = tolm_base::device_id(local_device.desc);
  const DeviceId local_id = local.ok() ? *local : DeviceId();
  struct Entry {
    size_t index;
    DeviceId id;
    tolm_base::ObjectId distance;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < sn_list.size(); ++i) {
    auto id = tolm_base::device_id(sn_list[i].desc);
    DeviceId sn = id.ok() ? *id : DeviceId();
    entries.push_back({i, sn, dht::DhtNode::distance(sn, local_id)});
  }
  // Farthest first, so the nearest sits at the back and is tried first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return b.distance < a.distance; });
  std::vector<std::pair<size_t, DeviceId>> order;
  for (auto& e : entries) order.emplace_back(e.index, e.id);
  return std::shared_ptr<PingClients>(new PingClients(std::move(stack), std::move(gen_seq), std::move(net_listener),
                                                      std::move(sn_list), std::move(local_device),
                                                      std::move(order)));
}

std::string PingClients::to_string() const { return "PingClients{local:" + local_id_.to_string() + "}"; }

std::vector<size_t> PingClients::order_for_test() const {
  std::shared_lock lock(mu_);
  std::vector<size_t> out;
  // Read from the back, to give the order in which the SNs are tried.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) out.push_back(it->first);
  return out;
}

// Gives null in Init, Offline and Stopped, so callers must check. It locks mu_ and cannot be
// called with it held.
PingClientRef PingClients::default_client() const {
  std::shared_lock lock(mu_);
  if (auto* c = std::get_if<Connecting>(&state_)) return c->client;
  if (auto* o = std::get_if<Online>(&state_)) return o->client;
  return nullptr;
}

// The client's copy comes first because update_outer() renews that one; local_device_ is the
// description this set was created with.
Device PingClients::current_local_device() const {
  auto c = default_client();
  return c ? c->local_device() : local_device_;
}

HalvoResult<SnStatus> PingClients::status_now() const {
  std::shared_lock lock(mu_);
  if (std::holds_alternative<Online>(state_)) return SnStatus::Online;
  if (std::holds_alternative<Offline>(state_)) return SnStatus::Offline;
  // Covers a set ended by stop() as well as one with an empty list.
  if (std::holds_alternative<Stopped>(state_)) return HalvoError(HalvoErrorCode::Interrupted, "empty sn list");
  return HalvoError(HalvoErrorCode::ErrorState, "ping clients still connecting");
}

// Both callers hold mu_, so this must not lock it. They take index from order_, which keeps it
// within sn_list_.
PingClientRef PingClients::new_client(size_t index) const {
  auto s = stack_.lock();
  // Fallback timings for when the stack is gone: ping interval 25 s, resend 500 ms, timeout 5 s.
  PingClient::Durations d{std::chrono::seconds(25), std::chrono::milliseconds(500), std::chrono::seconds(5)};
  if (s) {
    const auto& ping = s->config().sn_client.ping;
    d = {ping.interval, ping.resend_interval, ping.timeout};
  }
  std::optional<interface::NetListener> listener;
  if (net_listener_) listener = net_listener_->reset(std::nullopt);
  // The client starts from local_device_, not from what a previous client has learned since.
  return PingClient::create(stack_, d, gen_seq_, std::move(listener), index, sn_list_[index].clone(),
                            local_device_.clone());
}

// The first call on an Init set picks the nearest SN. Later calls wait for that attempt or get the
// settled state; they do not restart an Offline set.
void PingClients::wait_online(StatusDone done) {
  TOLM_INFO(kPingClientsTarget, "{} wait online", to_string());
  std::optional<types::StateWaiterReceiver> rx;
  PingClientRef start;
  bool empty = false;
  {
    std::unique_lock lock(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      if (order_.empty()) {
        types::StateWaiter w = init->waiters.transfer();
        state_ = Stopped{};
        empty = true;
        // Released before waking, since a waiter's callback may query this set.
        lock.unlock();
        w.wake();
      } else {
        const size_t index = order_.back().first;
        order_.pop_back();
        start = new_client(index);
        // Waiters from Init are carried over into Connecting. They are taken out before state_ is
        // assigned, because init points into the state being replaced.
        types::StateWaiter w = init->waiters.transfer();
        rx = w.new_waiter();
        state_ = Connecting{std::move(w), start};
      }
    } else if (auto* c = std::get_if<Connecting>(&state_)) {
      rx = c->waiters.new_waiter();
    }
  }
  if (empty) {
    done(HalvoError(HalvoErrorCode::Interrupted, "empty sn list"));
    return;
  }
  // Started after Connecting is set and mu_ released: a client can fail at once, and
  // client_finished() then locks mu_ and must find it as the current one.
  if (start) spawn_start(start, false);
  if (!rx) {
    done(status_now());
    return;
  }
  std::weak_ptr<PingClients> weak = weak_from_this();
  rx->on_ready([weak, done = std::move(done)]() mutable {
    if (auto self = weak.lock()) done(self->status_now());
    else done(HalvoError(HalvoErrorCode::Interrupted, "empty sn list"));
  });
}

// Starts the client through its own wait_online() and sends the outcome to client_finished(). next
// affects the log alone.
void PingClients::spawn_start(const PingClientRef& client, bool next) {
  if (next) TOLM_INFO(kPingClientsTarget, "{} start next client {}", to_string(), client->to_string());
  // Weak: the callback waits inside the client, which this set holds.
  std::weak_ptr<PingClients> weak_self = weak_from_this();
  std::weak_ptr<PingClient> weak_client = client;
  client->wait_online([weak_self, weak_client](HalvoResult<SnStatus> r) {
    auto self = weak_self.lock();
    auto c = weak_client.lock();
    if (self && c) self->client_finished(c, std::move(r));
  });
}

// Waits for an online client to go down. If it went Offline before this call, wait_offline()
// answers at once, so the loss is not missed.
void PingClients::spawn_watch(const PingClientRef& client) {
  std::weak_ptr<PingClients> weak_self = weak_from_this();
  std::weak_ptr<PingClient> weak_client = client;
  client->wait_offline([weak_self, weak_client](HalvoResult<void> r) {
    auto self = weak_self.lock();
    auto c = weak_client.lock();
    if (!self || !c) return;
    if (r.ok()) self->client_finished(c, SnStatus::Offline);
    else self->client_finished(c, std::move(r).error());
  });
}

void PingClients::client_finished(const PingClientRef& client, HalvoResult<SnStatus> result) {
  TOLM_INFO(kPingClientsTarget, "{} client {} finished {}", to_string(), client->to_string(),
            result.ok() ? std::string(sn::to_string(*result)) : "Err(" + result.error().to_string() + ")");
  // An error, such as Interrupted from a stopped client, is no reason to try the next SN.
  if (!result.ok()) return;
  types::StateWaiter wake;
  PingClientRef start;
  PingClientRef watch;
  bool offline_from_connecting = false;
  {
    std::unique_lock lock(mu_);
    PingClientRef current;
    bool connecting = false;
    if (auto* c = std::get_if<Connecting>(&state_)) {
      current = c->client;
      connecting = true;
    } else if (auto* o = std::get_if<Online>(&state_)) {
      current = o->client;
    }
    // A report from a client that has since been replaced must not move the state.
    if (!current || current != client) return;
    if (*result == SnStatus::Online) {
      types::StateWaiter w = connecting ? std::get<Connecting>(state_).waiters.transfer()
                                        : std::get<Online>(state_).waiters.transfer();
      wake = std::move(w);
      // Coming from Connecting, this releases the wait_online() callers. Coming from Online, it
      // means that a replacement has connected.
      state_ = Online{types::StateWaiter{}, client};
      watch = client;
      // The SN next in line is skipped: the one after it takes over when
      // this one goes.
      if (!order_.empty()) order_.pop_back();
    } else if (!order_.empty()) {
      const size_t index = order_.back().first;
      order_.pop_back();
      start = new_client(index);
      // The client is swapped and the state kept with its waiters. A set that was Online therefore
      // still reports Online while a replacement connects, and turns Offline once the queue is
      // used up.
      if (connecting) std::get<Connecting>(state_).client = start;
      else std::get<Online>(state_).client = start;
    } else {
      wake = connecting ? std::get<Connecting>(state_).waiters.transfer()
                        : std::get<Online>(state_).waiters.transfer();
      state_ = Offline{};
      offline_from_connecting = connecting;
    }
  }
  if (watch) TOLM_INFO(kPingClientsTarget, "{} online with client {}", to_string(), client->to_string());
  if (offline_from_connecting) TOLM_ERROR(kPingClientsTarget, "{} offline", to_string());
  // Run unlocked, because a waiter, a client that fails at once or an immediate offline report can
  // lead back into this class.
  wake.wake();
  if (start) spawn_start(start, true);
  if (watch) spawn_watch(watch);
}

// Does nothing once the set is Offline or Stopped. Stopped is set before the client is told to
// stop, so a report that this triggers finds no current client and starts no successor.
void PingClients::stop() {
  TOLM_INFO(kPingClientsTarget, "{} stop", to_string());
  types::StateWaiter wake;
  PingClientRef client;
  {
    std::unique_lock lock(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      wake = init->waiters.transfer();
    } else if (auto* c = std::get_if<Connecting>(&state_)) {
      wake = c->waiters.transfer();
      client = c->client;
    } else if (auto* o = std::get_if<Online>(&state_)) {
      wake = o->waiters.transfer();
      client = o->client;
    } else {
      return;
    }
    state_ = Stopped{};
  }
  wake.wake();
  if (client) client->stop();
}

void PingClients::on_time_escape(uint64_t now) {
  auto client = default_client();
  if (client) client->on_time_escape(now);
}

void PingClients::on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from,
                               const interface::UdpInterface& iface) {
  TOLM_INFO(kPingClientsTarget, "{} ping-resp, sn: {}/{}, seq: {}.", to_string(), resp.sn_peer_id.to_string(),
            from.to_string(), resp.seq.value());
  auto client = default_client();
  // An answer from another SN than the current one is logged and dropped, for instance one that
  // arrives after the switch to the next SN.
  if (client && client->sn() == resp.sn_peer_id) {
    client->on_ping_resp(resp, from, iface);
    return;
  }
  TOLM_WARN(kPingClientsTarget, "{} ping-resp, sn: {}/{} not found, maybe is stopped.", to_string(),
            resp.sn_peer_id.to_string(), from.to_string());
}

// Answers an SN's notice of a call and then passes the call to the stack. Notices for another
// device id are dropped without an answer.
void PingClients::on_called(const protocol::SnCalled& called, const PackageBox& box, const Endpoint& from,
                            const interface::UdpInterface& iface) {
  TOLM_INFO(kPingClientsTarget, "{} called, called: {}", to_string(), protocol::record_text(called));
  if (!(called.to_peer_id == local_id_)) {
    TOLM_WARN(kPingClientsTarget, "{} called, recv called to other: {}.", to_string(), called.to_peer_id.to_string());
    return;
  }
  PingClientRef client;
  {
    std::shared_lock lock(mu_);
    // The set must be Online and the notice must name its current SN; while the first client is
    // still connecting, calls are turned away.
    if (auto* o = std::get_if<Online>(&state_); o && o->client->sn() == called.sn_peer_id) client = o->client;
  }
  if (!client) {
    TOLM_WARN(kPingClientsTarget, "{} the sn maybe is removed when recv called-req. from {}", to_string(),
              called.sn_peer_id.to_string());
    return;
  }
  protocol::SnCalledResp resp;
  // Repeats the sequence of the notice. The answer goes out under the key of the received box, to
  // the endpoint the notice came from.
  resp.seq = called.seq;
  resp.sn_peer_id = called.sn_peer_id;
  resp.result = 0;
  PackageBox answer(called.sn_peer_id, box.key);
  answer.push(std::move(resp));
  protocol::PackageBoxEncodeContext ctx;
  (void)iface.send_box_to(ctx, answer, from);
  // The result of sending the answer is not used, so a failed send does not keep the call from the
  // stack.
  if (auto s = stack_.lock()) (void)s->on_called(called, from);
}

}  // namespace tolm_yro::sn
