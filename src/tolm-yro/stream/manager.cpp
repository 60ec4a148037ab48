/*
 * Keeps every stream of one stack in maps and moves each from its first package or connect call to
 * its outcome. Incoming packages find their stream by local id or by remote and sequence; a first
 * SYN goes through try_accept, which registers a new stream and queues it at the listener of its
 * port. Outgoing streams take a tunnel or a builder from choose_connector, which start_connector
 * then sets going, while a timer bounds the whole attempt. The listener map and the stream maps
 * have separate locks, and a listener's queue has a third. open() must run first, since ids,
 * settings and tunnels come from the stack.
 */
#include "tolm_yro/stream/manager.h"

#include <atomic>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_debug/panic/panic.h"
#include "tolm_yro/history/keystore.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/protocol/text.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stream/package_provider.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::stream {

using tolm_base::HalvoErrorCode;

namespace {

// The same answer serves an unknown id, a package from another remote and a refused accept, so the
// caller cannot tell these apart by the error.
HalvoError not_found() { return HalvoError(HalvoErrorCode::NotFound, "stream of id not found"); }

}  // namespace

// ---- listener ------------------------------------------------------------------------------

StreamListener::StreamListener(std::weak_ptr<StreamManagerImpl> manager, uint16_t port, size_t backlog)
    : manager_(std::move(manager)), port_(port), backlog_(backlog) {}

std::string StreamListener::to_string() const { return "StreamListener {port:" + std::to_string(port_) + "}"; }

// Turns a failed lock into a panic, so callers use the guard without checking it.
tolm_debug::check::ReentryCheckedMutex<StreamListener::State>::Guard StreamListener::lock_state() const {
  auto g = state_.lock();
  if (!g) TOLM_PANIC("StreamListener: state lock poisoned: {}", g.error().to_string());
  return std::move(g).value();
}

// A stream that is not queued dies with the parameter, after the inner block has released the
// state lock. The waker is likewise called outside that lock, because a woken reader may call
// poll_next at once, which takes it again.
void StreamListener::push_stream(PreAcceptedStream stream) {
  Waker w;
  {
    auto st = lock_state();
    if (!st->open) {
      TOLM_DEBUG(kListenerTarget, "{} not listening", to_string());
      return;
    }
    // With a backlog of 1, a second stream is dropped until poll_next has taken the first out of
    // the queue.
    if (st->queue.size() >= backlog_) {
      TOLM_DEBUG(kListenerTarget, "{} backlog full", to_string());
      return;
    }
    TOLM_DEBUG(kListenerTarget, "{} push new pre accepted stream", to_string());
    st->queue.push_back(std::move(stream));
    // A waker is used up by one push: the reader has to poll to Pending again before it is woken a
    // second time. The field is cleared by hand because a moved-from function object may hold
    // anything.
    w = std::move(st->waiter);
    st->waiter = nullptr;
  }
  if (w) w();
}

// Only the first call does the work; a later one finds open false and returns. The queued streams
// are swapped into a local declared outside the block, so their guards are released after the
// state lock and after the reader has been woken.
void StreamListener::stop() {
  std::deque<PreAcceptedStream> dropped;
  Waker w;
  {
    auto st = lock_state();
    if (!st->open) return;
    st->open = false;
    dropped.swap(st->queue);
    w = std::move(st->waiter);
    st->waiter = nullptr;
    // Done while the state is still locked, so by the time a reader can see the listener closed
    // its port is free for a new listen().
    if (auto m = manager_.lock()) m->remove_listener(*this);
  }
  if (w) w();
}

// Queued streams come first, then the end of the listener as nullopt, and only then Pending. There
// is one waiter slot: a second pending poll replaces the first one's waker, and only the latest is
// woken.
Poll<std::optional<PreAcceptedStream>> StreamListener::poll_next(Waker waker) {
  auto st = lock_state();
  if (!st->queue.empty()) {
    PreAcceptedStream s = std::move(st->queue.front());
    st->queue.pop_front();
    return Poll<std::optional<PreAcceptedStream>>::ready(std::move(s));
  }
  if (!st->open) return Poll<std::optional<PreAcceptedStream>>::ready(std::nullopt);
  st->waiter = std::move(waker);
  return Poll<std::optional<PreAcceptedStream>>::pending();
}

size_t StreamListener::queued() const { return lock_state()->queue.size(); }

StreamListenerGuard::StreamListenerGuard(std::shared_ptr<StreamListener> listener) : listener_(std::move(listener)) {}

// A guard whose pointer is empty, as a move leaves a shared_ptr, stops nothing.
StreamListenerGuard::~StreamListenerGuard() {
  if (!listener_) return;
  TOLM_DEBUG(kListenerTarget, "stream listener guard droped and will stop: port={}", listener_->port());
  listener_->stop();
}

// ---- manager -----------------------------------------------------------------------------------

StreamManagerImpl::StreamManagerImpl(std::shared_ptr<StreamBuilderFactory> builders,
                                     std::shared_ptr<PackageStreamFactory> packages)
    : builders_(builders ? std::move(builders) : make_inert_stream_builders()),
      packages_(packages ? std::move(packages) : make_package_streams()) {}

// The manager must be owned by a shared_ptr, since listen, try_accept and connect hand out
// weak_from_this(); on an object built any other way that pointer would be empty. Null factories
// are replaced in the constructor.
std::shared_ptr<StreamManagerImpl> StreamManagerImpl::create(std::shared_ptr<StreamBuilderFactory> builders,
                                                             std::shared_ptr<PackageStreamFactory> packages) {
  return std::make_shared<StreamManagerImpl>(std::move(builders), std::move(packages));
}

// The maps are emptied under the lock, but the streams are told after it is released. The
// accepting entries are raw pointers, so they are cleared while the local map still owns the
// containers. By now a weak pointer to the manager no longer locks, so a stream reacting to the
// notice cannot reach the half-destroyed object through one.
StreamManagerImpl::~StreamManagerImpl() {
  // Entries hold each stream once by id; the remote entries are the same
  // streams.
  std::map<uint32_t, StreamContainerRef> streams;
  {
    std::unique_lock lock(entries_mu_);
    streams.swap(entries_.id_entries);
    entries_.remote_entries.clear();
    entries_.accepting.clear();
  }
  for (auto& [id, stream] : streams) stream->on_manager_gone();
}

// Has to run before the manager is used: without a stack, connect answers ErrorState and
// try_accept refuses. The stack is held weakly and locked anew for each operation. The log text is
// built here once, so later lines do not need the stack to name the device.
void StreamManagerImpl::open(const stack::WeakYroStack& stack) {
  stack_ = stack;
  auto s = stack.lock();
  text_ = "StreamManager {local:" + (s ? s->local_device_id().to_string() : std::string()) + "}";
}

std::string StreamManagerImpl::to_string() const { return text_; }

// Gives 0 when the stack is gone. try_accept and connect hold the stack while they call this, so
// neither registers a stream under 0.
IncreaseId StreamManagerImpl::next_id() const {
  auto s = stack_.lock();
  if (!s) return IncreaseId(0);
  // 0 is no session: drawn again.
  IncreaseId id = s->id_generator().generate();
  while (id.value() == 0) id = s->id_generator().generate();
  return id;
}

// One listener per vport: a second listen on a port fails with AlreadyExists until the first has
// been stopped. The port is released through the returned guard, whose destructor stops the
// listener.
HalvoResult<StreamListenerGuard> StreamManagerImpl::listen(uint16_t vport) {
  auto s = stack_.lock();
  const uint64_t backlog = s ? s->config().stream.listener_backlog : 100;
  std::unique_lock lock(listeners_mu_);
  if (listeners_.count(vport) != 0) {
    HalvoError e(HalvoErrorCode::AlreadyExists, "port is listening");
    TOLM_ERROR(kManagerTarget, "{} listen on {} failed for {}", text_, vport, e.to_string());
    return e;
  }
  // A configured backlog of 0 becomes 1. With 0, the test in push_stream (size >= backlog) would
  // hold even for an empty queue and every stream would be dropped.
  auto l = std::make_shared<StreamListener>(weak_from_this(), vport, static_cast<size_t>(backlog == 0 ? 1 : backlog));
  listeners_.emplace(vport, l);
  TOLM_INFO(kManagerTarget, "{} listen on {}", text_, vport);
  return StreamListenerGuard(l);
}

StreamContainerRef StreamManagerImpl::stream_of_id(IncreaseId id) const {
  std::shared_lock lock(entries_mu_);
  auto it = entries_.id_entries.find(id.value());
  return it == entries_.id_entries.end() ? nullptr : it->second;
}

// Finds only streams that the remote began. Those made by connect() are registered by local id
// alone.
StreamContainerRef StreamManagerImpl::stream_of_remote_sequence(const RemoteSequence& key) const {
  std::shared_lock lock(entries_mu_);
  auto it = entries_.remote_entries.find(key);
  return it == entries_.remote_entries.end() ? nullptr : it->second;
}

// Each entry is erased only if it points at this very stream, because the key alone does not
// identify it. A duplicate that lost in try_accept shares remote and sequence with the stream that
// was kept, and a stream made by connect() carries a sequence chosen here that may equal one
// chosen by the remote. Calling this twice is harmless, as the second call finds nothing of its
// own.
void StreamManagerImpl::remove_stream(const StreamContainerImpl& stream) {
  TOLM_DEBUG(kManagerTarget, "{} remove from stream manager", stream.to_string());
  StreamContainerRef a;
  StreamContainerRef b;
  {
    std::unique_lock lock(entries_mu_);
    auto it = entries_.id_entries.find(stream.local_id().value());
    if (it != entries_.id_entries.end() && it->second.get() == &stream) {
      a = std::move(it->second);
      entries_.id_entries.erase(it);
    }
    const RemoteSequence key{stream.remote(), stream.sequence()};
    auto rt = entries_.remote_entries.find(key);
    if (rt != entries_.remote_entries.end() && rt->second.get() == &stream) {
      b = std::move(rt->second);
      entries_.remote_entries.erase(rt);
    }
    auto at = entries_.accepting.find(key);
    // try_accept dereferences these raw pointers under the entries lock, so the entry must go
    // together with the owning ones and not after them.
    if (at != entries_.accepting.end() && at->second == &stream) entries_.accepting.erase(at);
  }
  // The last references may go here, outside the lock.
}

// The pointer is compared so that a listener that is already replaced cannot remove its successor
// on the same port.
void StreamManagerImpl::remove_listener(const StreamListener& listener) {
  std::unique_lock lock(listeners_mu_);
  auto it = listeners_.find(listener.port());
  if (it != listeners_.end() && it->second.get() == &listener) listeners_.erase(it);
}

std::string StreamManagerImpl::stream_count_text() const {
  std::shared_lock lock(entries_mu_);
  return "StreamCount: " + std::to_string(entries_.id_entries.size());
}

size_t StreamManagerImpl::remote_entry_count() const {
  std::shared_lock lock(entries_mu_);
  return entries_.remote_entries.size();
}

// Leads from the session's container to the tunnel container of the same remote; null if the stack
// is gone or no container was given.
tunnel::TunnelContainerRef StreamManagerImpl::container_of(const Container& container) const {
  auto s = stack_.lock();
  if (!s || !container) return nullptr;
  return s->tunnel_manager().container_of(container->remote());
}

// ---- accept ------------------------------------------------------------------------------------

StreamContainerRef StreamManagerImpl::try_accept(const tunnel::TunnelContainerRef& tunnel, uint16_t vport,
                                                 TempSeq sequence, IncreaseId remote_id,
                                                 std::vector<uint8_t> question) {
  // Gives the new stream, the one already registered for this remote and sequence, or null when
  // the accept is refused. The work runs in steps: find the listener, count the streams still
  // accepting, build the container without the entries lock, then look again and register it under
  // the exclusive lock.
  auto s = stack_.lock();
  if (!s || !tunnel) return nullptr;
  std::shared_lock llock(listeners_mu_);
  auto lit = listeners_.find(vport);
  if (lit == listeners_.end()) {
    TOLM_DEBUG(kManagerTarget, "{} is not listening {}", text_, vport);
    return nullptr;
  }
  std::shared_ptr<StreamListener> listener = lit->second;
  const RemoteSequence key{tunnel->remote(), sequence};
  const size_t limit = static_cast<size_t>(std::max<uint64_t>(1, s->config().stream.listener_backlog));
  // Counted before the new container exists, so a refused SYN costs nothing.
  {
    size_t accepting = 0;
    size_t total = 0;
    // Streams that left accepting since the last count; they never return.
    std::vector<std::pair<RemoteSequence, const StreamContainerImpl*>> settled;
    {
      std::shared_lock elock(entries_mu_);
      auto found = entries_.remote_entries.find(key);
      // A repeated SYN leaves here with the stream it made the first time, before either limit is
      // applied, so a full backlog does not turn away a handshake already under way.
      if (found != entries_.remote_entries.end()) return found->second;
      for (const auto& [k, entry] : entries_.accepting) {
        // Settled entries are only noted here, since the shared lock allows no change to the map.
        // They do not count towards the limits.
        if (!entry->is_connecting()) {
          settled.emplace_back(k, entry);
          continue;
        }
        ++total;
        if (k.remote == tunnel->remote()) ++accepting;
      }
    }
    if (!settled.empty()) {
      std::unique_lock elock(entries_mu_);
      for (const auto& [k, entry] : settled) {
        auto at = entries_.accepting.find(k);
        // The stream may have been removed between the two locks, so the noted pointer is only
        // compared, and is followed only once the map still holds it. The state is asked again
        // because a new accept could meanwhile sit under the same key, even at the same address.
        if (at != entries_.accepting.end() && at->second == entry && !at->second->is_connecting())
          entries_.accepting.erase(at);
      }
    }
    // This limit is per remote: with a backlog of 2, a third SYN from one remote is refused while
    // its first two are connecting, and other remotes are still served. The limit below spans all
    // remotes.
    if (accepting >= limit) {
      TOLM_WARN(kManagerTarget, "{} refuse stream {} for {} streams accepting", text_, key.to_string(), accepting);
      return nullptr;
    }
    if (total >= kMaxAcceptingStreams) {
      TOLM_WARN(kManagerTarget, "{} refuse stream {} for {} streams accepting in all", text_, key.to_string(), total);
      return nullptr;
    }
  }
  const IncreaseId id = next_id();
  auto stream = StreamContainerImpl::create(stack_, weak_from_this(), tunnel, id, sequence, vport);
  // Done before the stream is registered, so whoever finds it in the maps finds it with the
  // remote's id already set.
  stream->accept(remote_id);
  StreamContainerRef existing;
  {
    std::unique_lock elock(entries_mu_);
    // Looked up a second time because two threads can both have missed the key under the shared
    // lock. The first to get here registers its stream; the other takes that one and cancels its
    // own, so both SYNs reach a single stream.
    auto found = entries_.remote_entries.find(key);
    if (found != entries_.remote_entries.end()) {
      existing = found->second;
    } else {
      entries_.remote_entries.emplace(key, stream);
      entries_.accepting.emplace(key, stream.get());
      // All three maps change under one lock, so no lookup sees the stream by one key and misses
      // it by the other.
      entries_.id_entries[id.value()] = stream;
    }
  }
  // Handled after the entries lock is released, as remove_stream takes that lock itself and it is
  // not recursive.
  if (existing) {
    (void)stream->cancel_connecting_with(HalvoError(HalvoErrorCode::AlreadyExists, "duplicate accepting stream"));
    return existing;
  }
  PreAcceptedStream pre{StreamGuard(stream), std::move(question)};
  // Must come before the push. push_stream takes the listener's state lock, and stop() holds that
  // lock while remove_listener waits for listeners_mu_; keeping this one across the push could
  // leave the two threads waiting for each other.
  llock.unlock();
  // Pushed here, with no lock of the manager's held: the push never waits
  // for the listener's reader (it takes the queue's lock for a moment and
  // drops the stream when the queue is full), and the reader's waker only
  // schedules the reader. A task of the scheduler's handed the stream on
  // only once that thread woke, 15 to 30 us later on the bench host.
  listener->push_stream(std::move(pre));
  return stream;
}

// ---- dispatch ----------------------------------------------------------------------------------

HalvoResult<void> StreamManagerImpl::on_session_data(const Container& container, const protocol::SessionData& data) {
  // The id in a package means different things by its kind. In a SYN, session_id is the sender's
  // own id, so the stream is looked up by remote and sequence. In a SYN's ack, to_session_id is
  // the id given out here, and without it no stream is found. In plain data, session_id is already
  // the local id.
  StreamContainerRef stream;
  const bool ack = data.is_flags_contain(protocol::SessionData::kAck);
  if (data.syn_info && !ack) {
    TOLM_DEBUG(kManagerTarget, "{} on {} from {}", text_, protocol::display_text(data), container->remote().to_string());
    stream = stream_of_remote_sequence(RemoteSequence{container->remote(), data.syn_info->sequence});
    if (!stream) {
      auto tunnel = container_of(container);
      if (tunnel)
        stream = try_accept(tunnel, data.syn_info->to_vport, data.syn_info->sequence, data.session_id,
                            data.payload.data);
    }
  } else if (data.syn_info) {
    TOLM_DEBUG(kManagerTarget, "{} on {} from {}", text_, protocol::display_text(data), container->remote().to_string());
    if (data.to_session_id) stream = stream_of_id(*data.to_session_id);
  } else {
    stream = stream_of_id(data.session_id);
  }
  // A package must come from the stream's own remote.
  if (stream && !(stream->remote() == container->remote())) stream = nullptr;
  if (!stream) {
    TOLM_DEBUG(kManagerTarget, "{} ingore {} for no valid stream", text_, protocol::display_text(data));
    return not_found();
  }
  // The SYN that created a stream is passed on to it as well, so the stream sees its first package
  // just as it sees a repeated one.
  return stream->on_session_data(data);
}

HalvoResult<void> StreamManagerImpl::on_tcp_syn_connection(const Container& container,
                                                           const protocol::TcpSynConnection& syn,
                                                           const interface::AcceptInterface& iface) {
  // A syn with sequence 1, to_vport 80 and from_session_id 5 is looked up as {remote, 1}. If that
  // is new, the listener on port 80 accepts it, and 5 becomes the id of the stream on the remote's
  // side.
  auto stream = stream_of_remote_sequence(RemoteSequence{container->remote(), syn.sequence});
  if (!stream) {
    auto tunnel = container_of(container);
    if (tunnel) stream = try_accept(tunnel, syn.to_vport, syn.sequence, syn.from_session_id, syn.payload.data);
  }
  if (!stream) return not_found();
  return stream->on_tcp_syn_connection(syn, iface);
}

HalvoResult<void> StreamManagerImpl::on_udp_tcp_syn_connection(const Container& container,
                                                               const protocol::TcpSynConnection& syn) {
  // This kind of syn asks for a connection back, so it needs at least one endpoint to connect to.
  // The test stands before the accept, so a syn without endpoints creates no stream.
  if (!syn.reverse_endpoint || syn.reverse_endpoint->empty())
    return HalvoError(HalvoErrorCode::InvalidInput, "tcp syn connection should has reverse endpoints");
  auto stream = stream_of_remote_sequence(RemoteSequence{container->remote(), syn.sequence});
  if (!stream) {
    auto tunnel = container_of(container);
    if (tunnel) stream = try_accept(tunnel, syn.to_vport, syn.sequence, syn.from_session_id, syn.payload.data);
  }
  if (!stream) return not_found();
  return stream->on_reverse_tcp_syn_connection(syn);
}

HalvoResult<void> StreamManagerImpl::on_tcp_ack_connection(const Container& container,
                                                           const protocol::TcpAckConnection& ack,
                                                           const interface::AcceptInterface& iface) {
  // An ack never creates a stream: it must name a local id that is still registered, and come from
  // that stream's remote.
  auto stream = stream_of_id(ack.to_session_id);
  if (stream && !(stream->remote() == container->remote())) stream = nullptr;
  if (!stream) return not_found();
  return stream->on_tcp_ack_connection(ack, iface);
}

// ---- connect -----------------------------------------------------------------------------------

namespace {

// One outcome of racing callbacks.
struct Once {
  // Shared by the time-out and the steps of a connect: the first take() returns true and all later
  // ones false, so the caller is answered at most once. The exchange makes this hold across
  // threads.
  std::atomic<bool> done{false};
  bool take() { return !done.exchange(true); }
};

// Leaves the action empty; connect() fills it in once it holds the manager and the stream. Nullopt
// means that the choice offers no way to carry a stream.
std::optional<ConnectorSlot> connector_from(const tunnel::StreamTunnelChoice& choice) {
  using K = tunnel::StreamTunnelChoice::Kind;
  if (choice.kind == K::Tcp) {
    ConnectorSlot c;
    c.remote_timestamp = choice.remote_timestamp;
    c.tunnel = choice.tcp;
    // Port 0 cannot be connected to, so for such a tunnel the remote is asked to connect back to
    // the local endpoint instead.
    if (choice.tcp->remote().addr().port == 0) {
      c.kind = ConnectorSlot::Kind::Reverse;
      c.local = choice.tcp->local();
    } else {
      c.kind = ConnectorSlot::Kind::Tcp;
    }
    return c;
  }
  if (choice.kind == K::Package) {
    ConnectorSlot c;
    c.kind = ConnectorSlot::Kind::Package;
    c.remote_timestamp = choice.remote_timestamp;
    return c;
  }
  return std::nullopt;
}

}  // namespace

void StreamManagerImpl::choose_connector(const StreamContainerRef& stream, const tunnel::BuildTunnelParams& params,
                                         std::function<void(HalvoResult<ConnectorSlot>)> done) {
  // Decides under the tunnel container's state lock and acts after it: reuse a tunnel, start a
  // build, or wait for a build already running. The callback runs outside the lock, and often
  // before this method returns.
  auto s = stack_.lock();
  if (!s) {
    done(HalvoError(HalvoErrorCode::ErrorState, "stack is gone"));
    return;
  }
  const auto& tunnel = stream->tunnel();
  std::optional<ConnectorSlot> picked;
  bool wait_build = false;
  ConnectStreamBuilderRef made;
  std::vector<tunnel::DynamicTunnel> taken;
  const uint64_t now = s->scheduler()->now();
  // Looking at the state and installing a builder happen under one lock, so connects to the same
  // remote share a build. If two start on an idle container, the first leaves Connecting with its
  // builder, and the second finds that builder and waits.
  tunnel->with_state_locked([&](tunnel::TunnelContainer::State& st, tunnel::TunnelMap& tunnels, uint64_t& last_update) {
    if (auto* a = std::get_if<tunnel::TunnelContainer::Active>(&st)) {
      picked = connector_from(tunnel::TunnelContainer::select_stream_tunnel(a->remote_timestamp, tunnels));
      if (picked) return;
      TOLM_ERROR(kConnectorTarget, "{} active but no exists connector", tunnel->to_string());
      // The container counts as active but none of its tunnels can carry a stream. They are taken
      // out here and control falls through to a new build, which replaces the Active state below.
      for (auto& [k, t] : tunnels) taken.push_back(t);
      tunnels.clear();
    } else if (auto* c = std::get_if<tunnel::TunnelContainer::Connecting>(&st)) {
      if (c->builder) {
        wait_build = true;
        return;
      }
    }
    made = builders_->connect_stream(stream, params);
    // A Connecting state without a builder is kept and only given one: putting a new state in its
    // place would lose the callers already in its waiter.
    if (auto* c = std::get_if<tunnel::TunnelContainer::Connecting>(&st))
      c->builder = made;
    else
      st = tunnel::TunnelContainer::Connecting{types::StateWaiter(), made};
    last_update = now;
  });
  // Reset after the state lock is released, so this teardown does not run under it.
  for (auto& t : taken) t->reset();
  if (picked) {
    done(std::move(*picked));
    return;
  }
  if (made) {
    // The peer's keystore state and cached device are cleared only for a new build. A reused
    // tunnel or a build already running is left as it is.
    s->keystore().reset_peer(tunnel->remote());
    s->device_cache().remove(tunnel->remote());
    tunnel->spawn_task();
    ConnectorSlot c;
    c.kind = ConnectorSlot::Kind::Builder;
    c.builder = made;
    done(std::move(c));
    return;
  }
  // Reached when the factory returned no builder: nothing was picked, made or waited for.
  if (!wait_build) {
    done(HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead"));
    return;
  }
  // A copy, because the name above is only a reference into the stream, which may be gone by the
  // time the wait ends.
  auto t = tunnel;
  // The reported state is ignored and the container asked again, as its tunnels may have changed
  // since the report. No second build is started from here: without a usable tunnel the connect
  // fails.
  tunnel->wait_active([t, done = std::move(done)](tunnel::TunnelState) {
    std::optional<ConnectorSlot> again;
    t->with_state_locked([&](tunnel::TunnelContainer::State& st, tunnel::TunnelMap& tunnels, uint64_t&) {
      if (auto* a = std::get_if<tunnel::TunnelContainer::Active>(&st)) {
        again = connector_from(tunnel::TunnelContainer::select_stream_tunnel(a->remote_timestamp, tunnels));
        if (!again) TOLM_ERROR(kConnectorTarget, "{} active but no exists connector", t->to_string());
      }
    });
    if (again)
      done(std::move(*again));
    else
      done(HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead"));
  });
}

// A builder carries the stream through by itself, so it is only spawned. The other kinds run an
// action whose waiters lead to establish_with.
void StreamManagerImpl::start_connector(const StreamContainerRef& stream, const ConnectorSlot& connector) {
  if (connector.kind != ConnectorSlot::Kind::Builder)
    TOLM_DEBUG(kConnectorTarget, "{} connect with {}", stream->to_string(), connector.to_string());
  if (connector.kind == ConnectorSlot::Kind::Builder) {
    connector.builder->spawn_build(std::nullopt);
    return;
  }
  auto action = connector.action;
  // Factories may return no action, as the inert ones do. Nothing is started then, and the stream
  // stays connecting until the time-out in connect() ends it.
  if (!action) return;
  auto s = stack_.lock();
  // The continuation: pre-established, then continued, then established.
  // The action keeps its waiters: they hold it weakly, the stream's
  // connector slot holds it while the connect runs.
  std::weak_ptr<ConnectStreamAction> weak_action = action;
  auto continuation = [stream, action, weak_action]() {
    action->wait_pre_establish([stream, weak_action](bool pre) {
      auto held = weak_action.lock();
      if (!pre || !held) {
        (void)stream->cancel_connecting_with(HalvoError(HalvoErrorCode::ErrorState, "action not pre establish"));
        return;
      }
      held->continue_connect([stream](HalvoResult<StreamProviderSelector> sel) {
        if (!sel.ok()) {
          (void)stream->cancel_connecting_with(sel.error());
          return;
        }
        // The result can be ignored because connect() learns the outcome through wait_establish.
        stream->establish_with(std::move(*sel), [](HalvoResult<void>) {});
      });
    });
  };
  if (connector.kind == ConnectorSlot::Kind::Reverse && s) {
    auto syn = stream->syn_tcp_stream();
    if (!syn) return;
    std::vector<Endpoint> reverse;
    if (s->net_manager()) {
      // A listener without an outer endpoint contributes the connector's local endpoint. One with
      // an outer endpoint contributes it only if its outer or local endpoint is the connector's;
      // any other listener adds nothing.
      for (const auto& l : s->net_manager()->listener().tcp()) {
        auto outer = l.outer();
        if (!outer)
          reverse.push_back(connector.local);
        else if (outer->eq(connector.local) || l.local().eq(connector.local))
          reverse.push_back(*outer);
      }
    }
    syn->reverse_endpoint = std::move(reverse);
    // Sent again every resend interval until the remote's connection
    // back pre-establishes the action (or the connect ends).
    auto resend = std::make_shared<std::function<void()>>();
    // The function refers to itself weakly, or it would keep itself alive for good. Once this
    // method returns, the pending timer is its only owner, so when a run returns early and sets no
    // timer, the function, the package and its hold on the stream are all freed.
    std::weak_ptr<std::function<void()>> weak_resend = resend;
    auto sched = s->scheduler();
    const auto interval = s->config().stream.timer_5;
    auto package = std::make_shared<protocol::TcpSynConnection>(std::move(*syn));
    *resend = [stream, action, package, sched, interval, weak_resend]() {
      // Goes out at once, then after one interval, two intervals and so on, until the stream stops
      // connecting or the action leaves Connecting1.
      if (!stream->is_connecting() || action->state() != ConnectStreamState::Connecting1) return;
      (void)stream->tunnel()->send_package(protocol::DynamicPackage(*package));
      auto again = weak_resend.lock();
      if (again) sched->call_after(interval, [again] { (*again)(); });
    };
    action->start();
    (*resend)();
    continuation();
    return;
  }
  if (connector.kind == ConnectorSlot::Kind::Package) {
    // Here the waiter is in place before the action starts, so it also hears of a pre-establish
    // that comes during start(). The other kinds start first.
    continuation();
    action->start();
    return;
  }
  action->start();
  continuation();
}

void StreamManagerImpl::connect(uint16_t vport, std::vector<uint8_t> question, tunnel::BuildTunnelParams params,
                                std::function<void(HalvoResult<StreamGuard>)> done) {
  // A question of exactly kMaxSynPayload bytes still passes. This and the failures below, up to
  // the tunnel container, call done before the method returns and leave no stream behind.
  if (question.size() > kMaxSynPayload) {
    done(HalvoError(HalvoErrorCode::Failed, "question's length large than " + std::to_string(kMaxSynPayload)));
    return;
  }
  // Needed for the log line only: if the id cannot be computed, a question mark is printed and the
  // connect goes on.
  auto remote_id = tolm_base::device_id(params.remote_const);
  TOLM_INFO(kManagerTarget, "{} connect stream to {}:{} with params {}", text_,
            remote_id.ok() ? remote_id->to_string() : std::string("?"), vport, params.to_string());
  auto s = stack_.lock();
  if (!s) {
    done(HalvoError(HalvoErrorCode::ErrorState, "stack is gone"));
    return;
  }
  const IncreaseId id = next_id();
  tolm_base::objects::object_impl::Device remote_device;
  if (params.remote_desc)
    remote_device = *params.remote_desc;
  else
    remote_device.desc = params.remote_const;
  auto tunnel = s->tunnel_manager().create_container(remote_device);
  if (!tunnel.ok()) {
    done(std::move(tunnel).error());
    return;
  }
  // Drawn from the tunnel's container, because the remote will know this stream by our device and
  // this sequence until it has learnt the id.
  const TempSeq seq = (*tunnel)->generate_sequence();
  auto stream = StreamContainerImpl::create(stack_, weak_from_this(), *tunnel, id, seq, vport);
  {
    std::unique_lock lock(entries_mu_);
    // Registered before the connect begins, so that an early answer naming this id already finds
    // the stream.
    entries_.id_entries[id.value()] = stream;
  }
  stream->connect(std::move(question));
  auto sched = s->scheduler();
  const auto timeout = s->config().stream.connect_timeout;
  // The callbacks below wait in the stream's own waiters, the tunnel
  // container's and the scheduler's queue, which the stream and its carrier
  // keep alive: they hold the manager and the stream weakly, or a stream
  // never closed would keep itself, its manager and its stack's scheduler.
  // The manager ends its streams when it goes, which wakes their waiters.
  std::weak_ptr<StreamManagerImpl> weak_self = weak_from_this();
  std::weak_ptr<StreamContainerImpl> weak_stream = stream;
  // Every caller takes `once` first. The stream leaves the maps before done runs, so the caller
  // cannot look up a stream it was just told has failed.
  auto fail = [weak_self, weak_stream, done](HalvoError e) {
    auto self = weak_self.lock();
    auto held = weak_stream.lock();
    if (self && held) self->remove_stream(*held);
    done(std::move(e));
  };
  // The time-out bounds the whole connect, the wait for a tunnel build
  // already running included: that build ends only at the container's own
  // connect time-out, which a short stream time-out would otherwise wait
  // out (4.7 s against 300 ms).
  auto once = std::make_shared<Once>();
  sched->call_after(timeout, [weak_stream, once, done, fail]() {
    auto alive = weak_stream.lock();
    if (!alive || !once->take()) return;
    HalvoError e(HalvoErrorCode::Timeout, "stream connect timeout");
    // A refused cancel means that the stream has already left its connecting state. As the timer
    // holds `once` by now, the wait_establish callback will stay silent, so success has to be
    // reported from here too.
    if (alive->cancel_connecting_with(e).ok()) {
      fail(e);
      return;
    }
    // The handshake won the race after all.
    if (alive->state().kind == StreamState::Kind::Establish)
      done(StreamGuard(alive));
    else
      fail(HalvoError(HalvoErrorCode::ErrorState, "stream not established"));
  });
  choose_connector(stream, params, [weak_self, weak_stream, once, done, fail](HalvoResult<ConnectorSlot> picked) {
    // Timed out while a running build was awaited: the stream is cancelled
    // and the caller has its answer.
    if (once->done.load()) return;
    if (!picked.ok()) {
      if (once->take()) fail(std::move(picked).error());
      return;
    }
    auto self = weak_self.lock();
    auto held = weak_stream.lock();
    if (!self || !held) {
      if (once->take()) fail(HalvoError(HalvoErrorCode::ErrorState, "stream manager is gone"));
      return;
    }
    ConnectorSlot connector = std::move(*picked);
    auto& builders = self->builders();
    if (connector.kind == ConnectorSlot::Kind::Tcp)
      connector.action = builders.connect_tcp_stream(held, connector.tunnel);
    else if (connector.kind == ConnectorSlot::Kind::Reverse)
      connector.action = builders.reverse_tcp_stream(held, connector.local, connector.tunnel->remote());
    else if (connector.kind == ConnectorSlot::Kind::Package)
      connector.action = builders.connect_package_stream(held);
    // Stored before the start, since the local connector ends with this callback and the action's
    // own waiters hold it only weakly.
    held->set_connector(connector);
    self->start_connector(held, connector);
    // If the timer has already answered, this does nothing. A good result still counts as a
    // failure when the stream itself is gone, as there is nothing left to guard.
    held->wait_establish([weak_stream, once, done, fail](HalvoResult<void> r) {
      if (!once->take()) return;
      auto alive = weak_stream.lock();
      if (r.ok() && alive)
        done(StreamGuard(alive));
      else
        fail(r.ok() ? HalvoError(HalvoErrorCode::ErrorState, "stream not established") : std::move(r).error());
    });
  });
}

// ---- inert builders ----------------------------------------------------------------------------

namespace {

// Stands in when the manager was given no factory. Its spawn_build does nothing, so a stream
// connecting through it gets no further by itself and fails at the connect time-out.
class InertConnectStreamBuilder final : public ConnectStreamBuilderInterface {
 public:
  tunnel::builder::BuilderKind kind() const override { return tunnel::builder::BuilderKind::ConnectStream; }
  std::string to_string() const override { return "ConnectStreamBuilder{}"; }
  HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override { return inert(); }
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy&, const DeviceId&) override { return inert(); }
  void spawn_build(const std::optional<tunnel::builder::CallerStart>&) override {}
  HalvoResult<void> on_session_data(const protocol::SessionData&) override { return inert(); }
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection&,
                                          const interface::AcceptInterface&) override {
    return inert();
  }
  static HalvoError inert() {
    return HalvoError(HalvoErrorCode::NotSupport, "an inert stream builder builds nothing");
  }
};

// Takes incoming data and syns with success, so the packages that open a stream cause no error.
// Only confirm fails, and it calls done before it returns.
class InertAcceptStreamBuilder final : public AcceptStreamBuilder {
 public:
  tunnel::builder::BuilderKind kind() const override { return tunnel::builder::BuilderKind::AcceptStream; }
  std::string to_string() const override { return "AcceptStreamBuilder{}"; }
  HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override { return inert(); }
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy&, const DeviceId&) override { return inert(); }
  void spawn_build(const std::optional<tunnel::builder::CallerStart>&) override {}
  HalvoResult<void> on_session_data(const protocol::SessionData&) override { return tolm_base::halvo_ok(); }
  HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection&,
                                          const interface::AcceptInterface&) override {
    return tolm_base::halvo_ok();
  }
  HalvoResult<void> on_reverse_tcp_syn_connection(const protocol::TcpSynConnection&) override {
    return tolm_base::halvo_ok();
  }
  void confirm(std::vector<uint8_t>, std::function<void(HalvoResult<void>)> done) override { done(inert()); }
  static HalvoError inert() {
    return HalvoError(HalvoErrorCode::NotSupport, "an inert stream builder builds nothing");
  }
};

// Hands out builders that build nothing and no actions at all; start_connector accepts a null
// action by returning.
class InertStreamBuilders final : public StreamBuilderFactory {
 public:
  ConnectStreamBuilderRef connect_stream(const tunnel::builder::StreamContainerRef&,
                                         const tunnel::BuildTunnelParams&) override {
    return std::make_shared<InertConnectStreamBuilder>();
  }
  AcceptStreamBuilderRef accept_stream(const tunnel::builder::StreamContainerRef&) override {
    return std::make_shared<InertAcceptStreamBuilder>();
  }
  ConnectStreamActionRef connect_tcp_stream(const tunnel::builder::StreamContainerRef&,
                                            const tunnel::DynamicTunnel&) override {
    return nullptr;
  }
  ConnectStreamActionRef reverse_tcp_stream(const tunnel::builder::StreamContainerRef&, const Endpoint&,
                                            const Endpoint&) override {
    return nullptr;
  }
  ConnectStreamActionRef connect_package_stream(const tunnel::builder::StreamContainerRef&) override { return nullptr; }
};

}  // namespace

std::shared_ptr<StreamBuilderFactory> make_inert_stream_builders() { return std::make_shared<InertStreamBuilders>(); }

}  // namespace tolm_yro::stream
