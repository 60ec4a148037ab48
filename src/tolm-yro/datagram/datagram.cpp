/*
 * Sends and receives datagrams on numbered vports over a stack's tunnels. A send that fits one
 * package goes out whole and a larger one as fragments; without a live tunnel to the remote it
 * returns Pending while one is built in the background. Incoming packages are routed by to_vport
 * to the bound tunnel, where fragments gather under a memory limit until complete or expired, and
 * finished datagrams wait in a bounded queue for a reader. The fragment table and the queue have
 * separate locks, and receivers' callbacks run with neither held.
 */
#include "tolm_yro/datagram/datagram.h"

#include "tolm_debug/panic/panic.h"

#include <algorithm>
#include <random>

#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/protocol/text.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::datagram {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

uint32_t thread_random() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

// Takes microseconds and passes on whole seconds since the Unix epoch; a clock before the epoch
// counts as second 0 instead of wrapping.
uint32_t sequence_start_of(uint64_t now) {
  const uint64_t unix_secs =
      now > tolm_base::base::time::kUnixEpochTime ? (now - tolm_base::base::time::kUnixEpochTime) / 1000000 : 0;
  return types::TempSeqGenerator::start_at(types::wall_time_from_unix_secs(unix_secs));
}

// The receiving vport is not part of the key because each tunnel serves one vport and has its own
// table.
std::string fragment_key(const DeviceId& source, uint16_t from_vport, TempSeq seq) {
  return source.to_string() + ":" + std::to_string(from_vport) + ":" + std::to_string(seq.value());
}

}  // namespace

// ---- sizes --------------------------------------------------------------------------

size_t DatagramSizes::header(const DatagramOptions& o) {
  // Only the presence of an option counts, not its value, so the size is already right before
  // build() fills in the sequence and send time. With just a sequence it is 8.
  return 4 + (o.sequence ? 4 : 0) + (o.send_time ? 8 : 0) + (o.create_time ? 8 : 0) + (o.author_id ? 33 : 0);
}

// The encrypted form is the length plus at least 5 bytes, rounded up to a multiple of 16: 1000
// bytes with a header of 8 give 1028 / 16 * 16 = 1024. Plaintext is not rounded.
size_t DatagramSizes::wire(size_t len, size_t h, bool plaintext) {
  return plaintext ? len + h + 4 : (len + h + 20) / 16 * 16;
}

// Data and header of a full fragment add up to a constant, which wire() turns into 1440 bytes
// encrypted or 1462 in plaintext whatever h is. The largest header is 57, so the subtraction
// cannot wrap.
size_t DatagramSizes::fragment_payload(size_t h, bool plaintext) { return (plaintext ? 1458 : 1434) - h; }

// ---- tunnel -------------------------------------------------------------------------

DatagramTunnel::DatagramTunnel(WeakYroStack stack, uint16_t vport, const stack::DatagramConfig& config,
                               uint32_t sequence_start)
    : stack_(std::move(stack)),
      vport_(vport),
      clear_interval_secs_(config.fragment_clear_interval),
      frag_data_limit_(config.fragment_limits[0]),
      frag_expire_(config.fragment_limits[1]),
      sequence_(types::TempSeqGenerator::starting_at_for_test(sequence_start)) {}

// The sweep starts here and not in the constructor because weak_from_this() needs a shared_ptr
// that already owns the tunnel. A tunnel constructed directly has no sweep.
std::shared_ptr<DatagramTunnel> DatagramTunnel::create(const WeakYroStack& stack, uint16_t vport,
                                                       const stack::DatagramConfig& config) {
  auto s = stack.lock();
  const uint64_t now = s ? s->scheduler()->now() : tolm_base::halvo_time_now();
  auto t = std::make_shared<DatagramTunnel>(stack, vport, config, sequence_start_of(now));
  t->schedule_sweep();
  return t;
}

std::string DatagramTunnel::to_string() const { return "DatagramTunnel{vport:" + std::to_string(vport_) + "}"; }

// Follows the scheduler's clock while the stack lives, so expiry times and sweeps are measured on
// the same clock.
uint64_t DatagramTunnel::now() const {
  auto s = stack_.lock();
  return s ? s->scheduler()->now() : tolm_base::halvo_time_now();
}

// Each run arms the next one, so the chain also ends once the stack is gone. An expired entry can
// stay in the table until the sweep that follows its expiry.
void DatagramTunnel::schedule_sweep() {
  auto s = stack_.lock();
  if (!s) return;
  std::weak_ptr<DatagramTunnel> weak = weak_from_this();
  // The sweep holds the tunnel weakly: an unbound tunnel's sweep ends.
  s->scheduler()->call_after(std::chrono::seconds(clear_interval_secs_), [weak]() {
    if (auto t = weak.lock()) {
      t->clear_expired();
      t->schedule_sweep();
    }
  });
}

protocol::Datagram DatagramTunnel::build(std::span<const uint8_t> data, DatagramOptions& options,
                                         uint16_t remote_vport) {
  protocol::Datagram d;
  d.to_vport = remote_vport;
  d.from_vport = vport_;
  if (options.sequence) {
    // A sequence of 0 asks for a fresh one. It is written back to options, so the caller learns
    // which sequence went out, and a second send with the same options reuses it.
    if (options.sequence->value() == 0) options.sequence = sequence_.generate();
    d.sequence = options.sequence;
  }
  if (options.send_time) {
    // Whatever value the caller put in is replaced; setting the field only asks for a timestamp.
    options.send_time = now();
    d.send_time = options.send_time;
  }
  d.create_time = options.create_time;
  d.author_id = options.author_id;
  d.inner_type = protocol::DatagramType{};
  d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(data.begin(), data.end()));
  return d;
}

// Success means that every package was accepted by a tunnel, not that the remote got it. Pending
// means that the caller has to send again.
HalvoResult<void> DatagramTunnel::send_to(std::span<const uint8_t> data, DatagramOptions& options,
                                          const DeviceId& remote, uint16_t remote_vport) {
  const size_t h = DatagramSizes::header(options);
  if (DatagramSizes::wire(data.size(), h, options.plaintext) <= DatagramSizes::kMaxPackage) {
    protocol::Datagram whole = build(data, options, remote_vport);
    TOLM_TRACE(kTunnelTarget, "{} try send {} to {}:{}", to_string(), protocol::record_text(whole),
               remote.to_string(), remote_vport);
    return send_one(whole, remote, options.plaintext);
  }
  // The fields every fragment shares, with the sequence and send time fixed
  // once; each fragment copies only its own slice of the data.
  const protocol::Datagram head = build({}, options, remote_vport);
  TOLM_TRACE(kTunnelTarget, "{} try send {} bytes as fragments of {} to {}:{}", to_string(), data.size(),
             protocol::record_text(head), remote.to_string(), remote_vport);

  const size_t p = DatagramSizes::fragment_payload(h, options.plaintext);
  // Rounds up: 3000 bytes at 1426 per fragment give (3000 + 1425) / 1426 = 3, the last one holding
  // 148.
  const size_t count = (data.size() + p - 1) / p;
  // Has to come before the loop, where index and count are narrowed to 8 bits.
  if (count > DatagramSizes::kMaxFragments)
    return HalvoError(HalvoErrorCode::OutOfLimit, "DatagramTunnel::send_to/data error: " + std::to_string(count) +
                                                       " fragments, at most 255");
  size_t unsent = 0;
  for (size_t i = 0; i < count; ++i) {
    protocol::Datagram frag = head;
    const size_t begin = i * p;
    const size_t end = std::min(begin + p, data.size());
    frag.data = tolm_base::codec::raw::TailedOwnedData(
        std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(begin), data.begin() + static_cast<ptrdiff_t>(end)));
    frag.piece = std::make_pair(static_cast<uint8_t>(i), static_cast<uint8_t>(count));
    // A failed fragment does not end the loop; the rest are still tried and the failures are
    // counted.
    if (!send_one(frag, remote, options.plaintext).ok()) ++unsent;
  }
  // A datagram some of whose fragments did not go out will not arrive
  // unless they are sent again; the caller must not take that for success.
  if (unsent != 0)
    return HalvoError(HalvoErrorCode::Pending,
                      std::to_string(unsent) + " of " + std::to_string(count) + " fragments unsent");
  return {};
}

// Hands one package to the remote's tunnel container if it has a live one. Otherwise it starts the
// search and build and reports Pending at once, so it does not block on either.
HalvoResult<void> DatagramTunnel::send_one(const protocol::Datagram& package, const DeviceId& remote,
                                           bool plaintext) {
  auto s = stack_.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  auto container = s->tunnel_manager().container_of(remote);
  if (container && !container->state().is_dead()) {
    auto r = plaintext ? container->send_plaintext(protocol::DynamicPackage(package))
                       : container->send_package(protocol::DynamicPackage(package));
    if (!r.ok()) return HalvoError(HalvoErrorCode::IoError, r.error().msg());
    return {};
  }
  if (container)
    TOLM_DEBUG(kTunnelTarget, "{} tunnel to {} dead, will build tunnel", to_string(), remote.to_string());
  else
    TOLM_DEBUG(kTunnelTarget, "{} tunnel to {} not exists, will build tunnel", to_string(), remote.to_string());
  // In the background: find the device, then build a tunnel to it. The
  // datagram itself is dropped there; the caller sends again.
  WeakYroStack ws = stack_;
  const std::string text = to_string();
  s->scheduler()->post([ws, container, remote, package, plaintext, text, limits = log_limits_]() {
    auto st = ws.lock();
    if (!st) return;
    st->device_cache().search(remote, [ws, container, remote, package, plaintext, text,
                                       limits](std::optional<tolm_base::Device> dev) {
      // The search may answer later than the job ran, so the stack has to be locked again.
      auto st2 = ws.lock();
      if (!st2) return;
      if (!dev) {
        TOLM_LIMITED_WARN(limits->builds, st2->scheduler()->now(), kTunnelTarget,
                          "{} build tunnel to {} failed for device not in cache", text, remote.to_string());
        return;
      }
      // A dead container is used again for the build; a new one is created only where none
      // existed.
      auto c = container;
      if (!c) {
        auto made = st2->tunnel_manager().create_container(*dev);
        if (!made.ok()) return;
        c = *made;
      }
      (void)c->build_send(protocol::DynamicPackage(package),
                          tunnel::BuildTunnelParams{dev->desc, std::nullopt, *dev}, plaintext);
    });
  });
  return HalvoError(HalvoErrorCode::Pending, "pending on building tunnel");
}

// A checked lock's guard; a poisoned lock stops the process, since the
// value a holder left half-way may not be worked on.
template <class T>
typename tolm_debug::check::ReentryCheckedMutex<T>::Guard locked(tolm_debug::check::ReentryCheckedMutex<T>& m) {
  auto g = m.lock();
  if (!g) TOLM_PANIC("DatagramTunnel: lock poisoned: {}", g.error().to_string());
  return std::move(g).value();
}

// Drops the oldest datagram of the remote that holds the most entries, so a remote that fills the
// queue pays for it with its own datagrams. An empty queue is left alone.
void DatagramTunnel::RecvQueue::make_room(const DeviceId& incoming) {
  // At most kQueueCapacity entries: counting them is cheaper than keeping
  // counts up to date on every push and take.
  std::vector<std::pair<const DeviceId*, size_t>> counts;
  // counts points into items, which is why nothing may be added or erased before the choice is
  // made.
  for (const auto& item : items) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return *c.first == item.source; });
    if (it == counts.end()) {
      counts.emplace_back(&item.source, 1);
    } else {
      ++it->second;
    }
  }
  if (counts.empty()) return;
  const DeviceId* heaviest = counts.front().first;
  size_t most = 0;
  for (const auto& [id, n] : counts) {
    // On a tie the sender of the incoming datagram loses one. With two remotes at 50 each, a new
    // datagram from the second pushes out the second's oldest; a third remote's would push out the
    // one seen first.
    if (n > most || (n == most && *id == incoming)) {
      heaviest = id;
      most = n;
    }
  }
  // Copied because erase shifts the entries that heaviest points into.
  const DeviceId drop = *heaviest;
  // Entries are in order of arrival, so the first match is the remote's oldest.
  items.erase(std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.source == drop; }));
}

// Empties the queue and interleaves the remotes, so one with many datagrams does not hold back the
// others. Arrivals A1 A2 A3 B1 get the turns 0 1 2 0 and come out as A1 B1 A2 A3. The caller must
// hold the queue's lock.
std::vector<ReceivedDatagram> DatagramTunnel::RecvQueue::take_in_turn() {
  std::vector<ReceivedDatagram> all;
  all.swap(items);
  if (all.size() < 2) return all;
  // Each datagram's place among its remote's, then a stable sort on it.
  std::vector<std::pair<size_t, size_t>> order;  // (turn, index)
  order.reserve(all.size());
  std::vector<std::pair<const DeviceId*, size_t>> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    // seen points at the sources inside all, so the datagrams are moved out only after this loop.
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& c) { return *c.first == all[i].source; });
    if (it == seen.end()) it = seen.insert(seen.end(), {&all[i].source, 0});
    order.emplace_back(it->second++, i);
  }
  // Stability keeps the order of arrival within a turn.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ReceivedDatagram> out;
  out.reserve(all.size());
  for (const auto& [turn, i] : order) out.push_back(std::move(all[i]));
  return out;
}

// Hands over everything queued at once, or stores done for the next datagram when the queue is
// empty. There is room for one waiter; a second call gets an error and its done is not called.
HalvoResult<void> DatagramTunnel::recv_v(std::function<void(std::vector<ReceivedDatagram>)> done) {
  std::vector<ReceivedDatagram> ready;
  {
    auto q = locked(queue_);
    if (q->items.empty()) {
      if (q->waiter) return HalvoError(HalvoErrorCode::ErrorState, "DatagramTunnel::recv_v: another receiver waits");
      q->waiter = std::move(done);
      return {};
    }
    ready = q->take_in_turn();
  }
  // Called after the lock's scope has ended, so done may itself call recv_v again.
  done(std::move(ready));
  return {};
}

// Does not wait: an empty queue gives an empty vector, and a stored waiter stays in place.
std::vector<ReceivedDatagram> DatagramTunnel::take_received() {
  auto q = locked(queue_);
  return q->take_in_turn();
}

void DatagramTunnel::push_recv(const protocol::Datagram& d, const DeviceId& source, bool plaintext) {
  ReceivedDatagram r{source, d.from_vport, d.sequence, d.send_time, d.create_time, d.author_id, d.data.data,
                     plaintext};
  std::function<void(std::vector<ReceivedDatagram>)> waiter;
  std::vector<ReceivedDatagram> ready;
  {
    auto q = locked(queue_);
    // Room is made before the push, so the queue does not grow past kQueueCapacity.
    if (q->items.size() >= kQueueCapacity) q->make_room(source);
    q->items.push_back(std::move(r));
    // A waiter is stored only while the queue is empty and is woken by the very next push, so it
    // gets that datagram. It serves once; the receiver has to call recv_v again for more.
    if (q->waiter) {
      waiter = std::move(q->waiter);
      // A moved-from std::function is left in an unspecified state, so it is cleared explicitly;
      // otherwise recv_v could take it for a waiter.
      q->waiter = nullptr;
      ready = q->take_in_turn();
    }
  }
  if (waiter) waiter(std::move(ready));
}

// Whole datagrams go straight to the queue and fragments are gathered until their set is complete.
// Fragments that are dropped, for whatever reason, still return success.
HalvoResult<void> DatagramTunnel::on_package(const protocol::Datagram& d, const DeviceId& source,
                                             const std::string& via, bool plaintext) {
  TOLM_TRACE(kTunnelTarget, "{} recv {} from {}", to_string(), protocol::record_text(d), via);
  if (!d.piece) {
    push_recv(d, source, plaintext);
    return {};
  }
  // Without a sequence a fragment cannot be matched with its siblings.
  if (!d.sequence) return {};
  const auto [index, count] = *d.piece;
  // A fragment that cannot belong to any whole datagram is dropped.
  if (count == 0 || index >= count) return {};
  // A single fragment is already whole and needs neither the table nor its memory limit.
  if (count == 1) {
    push_recv(d, source, plaintext);
    return {};
  }
  // The fixed share makes even an empty fragment cost something, so the limit bounds the number of
  // entries as well as the bytes.
  const uint64_t cost = d.data.data.size() + kFragmentOverhead + (d.author ? kAuthorCost : 0);
  std::optional<protocol::Datagram> assembled;
  {
    auto table = locked(frags_);
    auto& fragments = table->entries;
    uint64_t& frag_data_size = table->data_size;
    const std::string key = fragment_key(source, d.from_vport, *d.sequence);
    auto it = fragments.find(key);
    // Duplicates and fragments with a different count are turned away before anything is charged,
    // so the first version of a fragment wins and the total matches what is kept.
    if (it != fragments.end() && (it->second.count != count || it->second.fragments.count(index))) return {};
    // The limit spans all remotes of this tunnel. The new fragment is dropped and the entries
    // already there stay until they are complete or expire.
    if (frag_data_size + cost > frag_data_limit_) {
      TOLM_LIMITED_ERROR(
          log_limits_->fragments, now(), kTunnelTarget,
          "fragment from={} from_vport={} to_vport={} sequence={} frage_data_size={} too many fragment, drop",
          source.to_string(), d.from_vport, d.to_vport, d.sequence->value(), frag_data_size);
      return {};
    }
    frag_data_size += cost;
    if (it == fragments.end()) {
      FragmentEntry e;
      e.count = count;
      // Set by the first fragment to arrive; later ones do not extend it.
      e.expire_at = now() + frag_expire_;
      it = fragments.emplace(key, std::move(e)).first;
    }
    it->second.fragments.emplace(index, d.data.data);
    // Fragment 0 supplies the header fields of the whole datagram. Its bytes are cleared because
    // the fragments map already holds them.
    if (index == 0) {
      it->second.first = d;
      it->second.first->data.data.clear();
    }
    it->second.held += cost;
    // The indexes kept are distinct and below count, so an equal size means that 0 to count - 1
    // are all there. Fragment 0 is among them, hence first is set.
    if (it->second.fragments.size() == it->second.count) {
      protocol::Datagram whole = std::move(*it->second.first);
      std::vector<uint8_t> data;
      // Relies on the map being walked in index order, whatever order the fragments arrived in.
      for (auto& [i, f] : it->second.fragments) data.insert(data.end(), f.begin(), f.end());
      whole.data = tolm_base::codec::raw::TailedOwnedData(std::move(data));
      const uint64_t held = it->second.held;
      fragments.erase(it);
      // The total is unsigned, so a mismatch is logged and reset to 0 instead of wrapping to a
      // huge value that would block every later fragment.
      if (frag_data_size < held) {
        TOLM_ERROR(kTunnelTarget, "size wrong. frag_data_size={} pkg_data={}", frag_data_size, held);
        frag_data_size = 0;
      } else {
        frag_data_size -= held;
      }
      assembled = std::move(whole);
    }
  }
  // Pushed after the table's lock is released, since push_recv takes the queue's lock and may run
  // a receiver's callback.
  if (assembled) push_recv(*assembled, source, plaintext);
  return {};
}

void DatagramTunnel::clear_expired() {
  const uint64_t t = now();
  auto f = locked(frags_);
  uint64_t cleared = 0;
  for (auto it = f->entries.begin(); it != f->entries.end();) {
    // An entry whose expiry equals the current time stays until the next sweep.
    if (it->second.expire_at < t) {
      cleared += it->second.held;
      it = f->entries.erase(it);
    } else {
      ++it;
    }
  }
  if (cleared == 0) return;
  // Same protection against wrapping as when a datagram completes.
  if (f->data_size < cleared) {
    TOLM_ERROR(kTunnelTarget, "size wrong. frag_data_size={} clear_size={}", f->data_size, cleared);
    f->data_size = 0;
  } else {
    TOLM_INFO(kTunnelTarget, "expired clear frag_data_size={} clear_size={}", f->data_size, cleared);
    f->data_size -= cleared;
  }
}

uint64_t DatagramTunnel::frag_data_size() const {
  auto f = locked(frags_);
  return f->data_size;
}

size_t DatagramTunnel::pending_fragment_keys() const {
  auto f = locked(frags_);
  return f->entries.size();
}

// ---- manager ------------------------------------------------------------------------

DatagramTunnelGuard::Inner::~Inner() {
  // Runs when the last owner of the shared Inner goes. The manager is held weakly, so a guard may
  // outlive it.
  if (auto m = manager.lock()) m->unbind(tunnel->vport());
}

DatagramManager::DatagramManager(WeakYroStack stack, stack::DatagramConfig config, Random random)
    : stack_(std::move(stack)), config_(std::move(config)), random_(random ? std::move(random) : thread_random) {}

// A vport of 0 asks for a random one. The exclusive lock is held from the check to the insert, so
// two callers cannot get the same vport.
HalvoResult<DatagramTunnelGuard> DatagramManager::bind(uint16_t vport) {
  std::unique_lock lock(mu_);
  if (vport == 0) {
    const uint32_t lo = config_.random_vport_min;
    const uint32_t hi = config_.random_vport_max;
    // The range excludes hi: 40000 to 40002 can give 40000 or 40001. Draws may repeat, so this can
    // fail while a vport is still free, and an empty range fails without a draw.
    for (uint64_t i = 0; i < config_.random_vport_attempts && hi > lo; ++i) {
      const auto v = static_cast<uint16_t>(lo + random_() % (hi - lo));
      if (tunnels_.count(v) == 0) {
        vport = v;
        break;
      }
    }
    if (vport == 0) {
      TOLM_WARN(kManagerTarget, "datagram bind random-vport failed.");
      return HalvoError(HalvoErrorCode::AddrInUse, "try random-vport failed");
    }
  } else if (tunnels_.count(vport) != 0) {
    return HalvoError(HalvoErrorCode::AddrInUse, "the vport is in-use");
  }
  auto t = DatagramTunnel::create(stack_, vport, config_);
  tunnels_.emplace(vport, t);
  auto inner = std::make_shared<DatagramTunnelGuard::Inner>();
  inner->tunnel = std::move(t);
  // Needs the manager to be owned by a shared_ptr; otherwise the guard would not unbind.
  inner->manager = weak_from_this();
  return DatagramTunnelGuard(std::move(inner));
}

// Vports below 1024 outlive their guard: the manager keeps the tunnel, packages still reach it,
// and binding the same vport again gives AddrInUse.
void DatagramManager::unbind(uint16_t vport) {
  if (vport < 1024) return;
  std::unique_lock lock(mu_);
  tunnels_.erase(vport);
}

// Returns a shared owner, so a tunnel unbound meanwhile stays alive until the caller is done with
// it.
std::shared_ptr<DatagramTunnel> DatagramManager::tunnel_of(uint16_t vport) const {
  std::shared_lock lock(mu_);
  auto it = tunnels_.find(vport);
  return it == tunnels_.end() ? nullptr : it->second;
}

// The source comes from the container the package arrived on, not from a field of the datagram.
HalvoResult<void> DatagramManager::on_package(const protocol::Datagram& datagram,
                                              const std::shared_ptr<tunnel::TunnelContainer>& container,
                                              bool plaintext) {
  auto t = tunnel_of(datagram.to_vport);
  if (!t) {
    auto s = stack_.lock();
    TOLM_LIMITED_WARN(unknown_vport_log_, s ? s->scheduler()->now() : tolm_base::halvo_time_now(), kManagerTarget,
                      "datagram recv data to unknown vport: {}, from: {}.", datagram.to_vport, container->to_string());
    return HalvoError(HalvoErrorCode::ErrorState, "no datagram-tunnel bind");
  }
  return t->on_package(datagram, container->remote(), container->to_string(), plaintext);
}

}  // namespace tolm_yro::datagram
