/*
 * Serves an HttpApp to remote devices over yro streams on one vport. start() listens and spawns an
 * accept loop; the loop reserves a Slot for each incoming stream and gives it a task of its own,
 * which confirms the stream and runs HTTP on it, pacing and logging each request before the
 * application sees it. Streams over the caps are confirmed and dropped. The listener and its tasks
 * share one State, so open connections can outlast the listener object, whose destruction ends
 * only the accepting.
 */
#include "tolm_mini/http_yro_server/http_yro_listener.h"

#include <cassert>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tolm_asio/callback_wait.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/base/http_stream_server.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stream/manager.h"

namespace tolm_mini::http_yro_server {

namespace asio = boost::asio;
using tolm_base::DeviceId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_yro::stream::StreamGuard;

namespace {

// Failures, a cancelled wait among them, come back as an error code in the tuple instead of being
// thrown.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A wake-up from a transport thread, awaited by one task: wakes that come
// while nobody waits are kept as one.
class Wakeup {
 public:
  // Room for one message: a wake sent before anyone waits stays in the channel, and further ones
  // are dropped by try_send. Nothing is lost by that, since one wake makes the task poll again.
  explicit Wakeup(const asio::any_io_executor& ex)
      : chan_(std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1)) {}
  // The waker owns a share of the channel, so one still held by the transport after this object is
  // gone has something valid to send to. try_send does not block the calling thread.
  tolm_yro::stream::Waker waker() const {
    return [c = chan_] { (void)c->try_send(boost::system::error_code{}); };
  }
  asio::awaitable<void> wait() const { (void)co_await chan_->async_receive(kNoThrow); }

 private:
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> chan_;
};

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Shared by the listener, its accept task and every connection task, each holding a shared_ptr. It
// therefore lives until the last connection has ended, even if the listener goes first.
struct HttpYroListener::State {
  tolm_yro::stack::YroStackRef stack;
  std::string listen;
  std::shared_ptr<const HttpApp> server;
  uint16_t vport = 0;
  HttpYroListenerConfig config;

  // Guards the fields from guard to strangers. Those above are filled by the constructor before
  // any task exists and are then only read, in places without the lock.
  mutable std::mutex mu;
  std::optional<tolm_yro::stream::StreamListenerGuard> guard;
  // Holds just the remotes with an open connection; the counts in it add up to total.
  std::map<DeviceId, size_t> per_remote;
  size_t total = 0;
  size_t strangers = 0;
  // One limiter for each class of remote, shared by all connections of this listener. Turns are
  // taken by device, so opening more connections does not start a new allowance.
  std::shared_ptr<stack::PostRateLimiter> vouched_rate;
  std::shared_ptr<stack::PostRateLimiter> stranger_rate;

  // A connection's place under the caps, given back when it ends.
  struct Slot {
    std::shared_ptr<State> state;
    DeviceId remote;
    // Kept as it was at reservation, so that the destructor takes back exactly what was counted,
    // even if the remote would be judged differently by then.
    bool vouched;
    // Counts nothing itself: reserve has already raised the counters, and the destructor lowers
    // them. A Slot made anywhere else would unbalance them.
    Slot(std::shared_ptr<State> s, DeviceId r, bool v) : state(std::move(s)), remote(r), vouched(v) {}
    // A copy would give the same place back twice.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Takes mu, which is not recursive, so a Slot must not be destroyed by code that holds it.
    ~Slot() {
      std::lock_guard lock(state->mu);
      --state->total;
      if (!vouched) --state->strangers;
      if (auto it = state->per_remote.find(remote); it != state->per_remote.end() && --it->second == 0) {
        state->per_remote.erase(it);
      }
    }
  };
  // Checks and counts under one lock, so that two reservations cannot both take the last place.
  // Returns null, with no counter changed, when a cap is reached.
  static std::unique_ptr<Slot> reserve(const std::shared_ptr<State>& s, const DeviceId& remote, bool vouched) {
    const auto& c = s->config;
    std::lock_guard lock(s->mu);
    auto it = s->per_remote.find(remote);
    const size_t mine = it == s->per_remote.end() ? 0 : it->second;
    if (s->total >= c.max_connections) return nullptr;
    if (vouched && mine >= c.max_connections_per_remote) return nullptr;
    if (!vouched) {
      // The min keeps the unsigned subtraction from wrapping. With 100 connections and 20
      // reserved, strangers get 80; with 150 reserved they get 0, not a huge number.
      const size_t for_strangers = c.max_connections - std::min(c.reserved_for_vouched, c.max_connections);
      // Strangers have two further caps, one for each remote and one for all together. Vouched
      // remotes are outside the second, so the reserved places stay open to them when strangers
      // fill their share.
      if (mine >= c.max_connections_per_stranger || s->strangers >= for_strangers) return nullptr;
      ++s->strangers;
    }
    ++s->total;
    ++s->per_remote[remote];
    return std::make_unique<Slot>(s, remote, vouched);
  }
};

// Serves one stream until it ends, passing each request through the handler below. A null rate
// means no pacing.
asio::awaitable<HalvoResult<void>> serve_yro_connection(std::shared_ptr<tolm_lib::PollStream> stream, RequestRemote remote,
                                                      std::string seq, std::shared_ptr<const HttpApp> server,
                                                      HttpYroListenerConfig config,
                                                      std::shared_ptr<stack::PostRateLimiter> rate) {
  const auto start = std::chrono::steady_clock::now();
  const std::string device_text = remote.device.to_string();
  // The listener always sets shared limiters, so they span its connections. A caller that passes
  // none gets a set for this connection alone.
  auto logs = config.logs ? config.logs : std::make_shared<RequestLogLimiters>();
  const auto timer = config.timer ? config.timer : tolm_lib::RequestorTimer::system();
  // Captures by reference, which holds because the HTTP server is awaited in this same coroutine:
  // the captured locals outlive each call.
  auto handler = [&](tolm_asio::HttpServerRequest req) -> asio::awaitable<HalvoResult<tolm_asio::HttpServerResponse>> {
    // Every request takes its turn: past its burst a remote is served at
    // its rate, whatever it asks for.
    if (const uint64_t wait_us = rate ? rate->take(remote.device) : 0; wait_us > 0) {
      // The limiter decides only whether the line is written; the request waits either way. The
      // wait is logged in whole milliseconds, so 1500 µs shows as 1ms.
      if (uint64_t held = 0; logs->paced.allow_at(config.clock(), held)) {
        TOLM_INFO(kHttpYroListenerTarget, "yro http request past its rate waits: source={}, seq={}, wait={}ms, "
                  "suppressed={}", device_text, seq, wait_us / 1000, held);
      }
      // A false result means the sleep did not run its course; the request is then given up
      // without reaching the application.
      if (!co_await timer->sleep(std::chrono::microseconds(wait_us))) {
        co_return HalvoError(HalvoErrorCode::Aborted, "serve_yro_connection/rate error: the wait was cut short");
      }
    }
    // What no route serves costs a peer nothing to send: its lines pass
    // the limiters.
    const bool served = server->serves(req);
    uint64_t held = 0;
    // served was worked out while req was still whole. It is moved away below, yet the answer's
    // log line needs the same verdict.
    if (served) {
      TOLM_INFO(kHttpYroListenerTarget, "recv yro http request: source={}, seq={}, method={}, path={}, len={}",
                device_text, seq, req.method, target_path(req.target), req.body.size());
    } else if (logs->received.allow_at(config.clock(), held)) {
      TOLM_INFO(kHttpYroListenerTarget,
                "recv yro http request: source={}, seq={}, method={}, path={}, len={}, suppressed={}", device_text,
                seq, req.method, target_path(req.target), req.body.size(), held);
    }
    // Only the stream knows who is at its other end.
    tolm_lib::RequestorHelper::remove_header(req.headers, tolm_lib::kHeaderRemoteDevice);
    // With any value sent by the peer removed first, the stream's device is the only one the
    // application can find.
    req.headers.emplace_back(std::string(tolm_lib::kHeaderRemoteDevice), device_text);
    auto answer = co_await server->respond(remote, std::move(req));
    const uint64_t during = ms_since(start);
    // An error here means the application gave no response at all; it goes on to the HTTP server.
    // An error status in a response is handled further down.
    if (!answer.ok()) {
      TOLM_ERROR(kHttpYroListenerTarget, "yro http request error! seq={}, during={}ms, {}", seq, during,
                 answer.error().to_string());
      co_return answer;
    }
    // Successes are logged at debug level until 1000 ms, and at info from there on, so slow ones
    // stand out.
    if (answer->status >= 200 && answer->status <= 299) {
      if (during >= 1000) {
        TOLM_INFO(kHttpYroListenerTarget, "yro http request complete! seq={}, during={}ms", seq, during);
      } else {
        TOLM_DEBUG(kHttpYroListenerTarget, "yro http request complete! seq={}, during={}ms", seq, during);
      }
    } else if (served) {
      TOLM_WARN(kHttpYroListenerTarget, "yro http request complete with error! status={}, seq={}, during={}ms",
                answer->status, seq, during);
    } else if (logs->answered.allow_at(config.clock(), held)) {
      TOLM_WARN(kHttpYroListenerTarget,
                "yro http request complete with error! status={}, seq={}, during={}ms, suppressed={}",
                answer->status, seq, during, held);
    }
    co_return answer;
  };
  tolm_lib::StreamServeOptions options;
  options.request_timeout = config.request_timeout;
  options.idle_timeout = config.idle_timeout;
  // The same timer serves the pacing sleeps and the timeouts, so replacing it in the config
  // controls both.
  co_return co_await tolm_lib::serve_http_stream(std::move(stream), handler, options, timer);
}

namespace {

using State = HttpYroListener::State;

// Turns the callback into something to await. Two results are nested: the outer is empty if the
// wait was cancelled, the inner is the stream's own verdict. The caller must keep the stream alive
// meanwhile, as it is taken by reference.
asio::awaitable<HalvoResult<void>> confirm(const StreamGuard& stream) {
  auto confirmed =
      co_await tolm_asio::await_callback<HalvoResult<void>>([&stream](auto done) { stream->confirm({}, std::move(done)); });
  if (!confirmed) co_return HalvoError(HalvoErrorCode::Interrupted, "the stream confirm was cancelled");
  co_return std::move(*confirmed);
}

// Owns the slot for as long as the coroutine runs, so the place is given back on every way out,
// including a failed confirm.
asio::awaitable<void> connection_task(std::shared_ptr<State> st, StreamGuard stream, std::unique_ptr<State::Slot> slot) {
  auto rate = slot->vouched ? st->vouched_rate : st->stranger_rate;
  const std::string seq = stream->sequence().debug_string();
  const DeviceId remote = stream->remote();
  const uint16_t remote_vport = stream->port();
  const std::string remote_text = fmt::format("{}:{}", remote.to_string(), remote_vport);
  TOLM_DEBUG(kHttpYroListenerTarget, "interface service starting accept new yro connection at {} from {}, seq={}",
             st->listen, remote_text, seq);
  auto confirmed = co_await confirm(stream);
  if (!confirmed.ok()) {
    TOLM_ERROR(kHttpYroListenerTarget, "yro stream confirm error! remote={}, seq={}, {}", remote_text, seq,
               confirmed.error().to_string());
    co_return;
  }
  auto served = co_await serve_yro_connection(tolm_lib::poll_stream_of(stream), RequestRemote{remote, remote_vport},
                                             seq, st->server, st->config, std::move(rate));
  if (!served.ok()) {
    TOLM_ERROR(kHttpYroListenerTarget, "yro http accept error, err={}, addr={}, remote={}, seq={}",
               served.error().to_string(), st->listen, remote_text, seq);
  }
  (void)slot;
}

// Has no Slot, so a refused stream does not count against the caps. The frame keeps hold of the
// stream through both waits and lets it go at the end.
asio::awaitable<void> refuse_task(StreamGuard stream) {
  if (!(co_await confirm(stream)).ok()) co_return;
  // Shut down once established; before that a shutdown is refused.
  (void)co_await tolm_asio::await_callback<HalvoResult<void>>(
      [&stream](auto done) { stream->wait_establish(std::move(done)); });
}

asio::awaitable<void> accept_task(std::shared_ptr<State> st,
                                  std::shared_ptr<tolm_yro::stream::StreamListener> listener) {
  const auto ex = co_await asio::this_coro::executor;
  Wakeup wake(ex);
  for (;;) {
    // A wake arriving between this poll and the wait below is kept by the channel, so the wait
    // returns at once instead of missing a stream. A needless wake costs just one more poll.
    auto next = listener->poll_next(wake.waker());
    if (next.is_pending()) {
      co_await wake.wait();
      continue;
    }
    // A ready but empty result means the stream listener is finished. Connections already spawned
    // carry on, since they hold their own share of State.
    if (!next.value()) {
      TOLM_INFO(kHttpYroListenerTarget, "interface yro http finished! listen={}", st->listen);
      co_return;
    }
    StreamGuard stream = std::move(next.value()->stream);
    const DeviceId remote = stream->remote();
    TOLM_DEBUG(kHttpYroListenerTarget, "interface yro recv new connection: listen={} remote={}:{}, seq={}",
               st->listen, remote.to_string(), stream->port(), stream->sequence().debug_string());
    // With no vouched function configured, each remote is treated as a stranger.
    const bool vouched = st->config.vouched && st->config.vouched(remote);
    // Reserved before the task is spawned, so a burst of streams is counted at once and not when
    // its tasks get to run.
    auto slot = State::reserve(st, remote, vouched);
    if (!slot) {
      if (uint64_t held = 0; st->config.logs->refused.allow_at(st->config.clock(), held)) {
        TOLM_WARN(kHttpYroListenerTarget,
                  "interface yro connection refused, over the connection cap! listen={} remote={}, seq={}, "
                  "suppressed={}",
                  st->listen, remote.to_string(), stream->sequence().debug_string(), held);
      }
      // Confirmed and closed at once: the remote reads the end of the
      // stream. One left unconfirmed would time its connect out, and the
      // remote would take the whole tunnel for dead, its other streams
      // with it.
      asio::co_spawn(ex, refuse_task(std::move(stream)), asio::detached);
      continue;
    }
    // A strand per connection: its reads, writes and time limit never run
    // at once.
    asio::co_spawn(asio::make_strand(ex), connection_task(st, std::move(stream), std::move(slot)), asio::detached);
  }
}

}  // namespace

HttpYroListener::HttpYroListener(tolm_yro::stack::YroStackRef stack, uint16_t vport,
                                 std::shared_ptr<const HttpApp> server, HttpYroListenerConfig config)
    : state_(std::make_shared<State>()) {
  // Reads the device id before stack is moved into State on the next statement.
  state_->listen = fmt::format("{}:{}", stack->local_device_id().to_string(), vport);
  state_->stack = std::move(stack);
  state_->server = std::move(server);
  state_->vport = vport;
  // Filled in before config is stored, because the tasks use config.logs without a null check. The
  // rate limiters are likewise built while config still holds its clock.
  if (!config.logs) config.logs = std::make_shared<RequestLogLimiters>();
  state_->vouched_rate = std::make_shared<stack::PostRateLimiter>(config.vouched_rate, config.clock);
  state_->stranger_rate = std::make_shared<stack::PostRateLimiter>(config.stranger_rate, config.clock);
  state_->config = std::move(config);
}

// The guard is swapped out under the lock but destroyed after it is released, so stopping the
// stream listener does not run with mu held.
HttpYroListener::~HttpYroListener() {
  std::optional<tolm_yro::stream::StreamListenerGuard> guard;
  {
    std::lock_guard lock(state_->mu);
    guard.swap(state_->guard);
  }
  // `guard` stops the stream listener here, which ends the accept task.
}

HalvoResult<tolm_base::SocketAddr> HttpYroListener::address() const {
  return HalvoError(HalvoErrorCode::NotSupport,
                    "HttpYroListener::address/kind error: a yro listener has no socket address: " + listen_text());
}

std::string HttpYroListener::listen_text() const { return state_->listen; }

// Returns once the vport is listened on; accepting goes on in a detached task. If listening fails,
// the error is returned and no task is spawned.
asio::awaitable<HalvoResult<void>> HttpYroListener::start() {
  tolm_yro::stack::YroStackRef stack;
  std::string listen;
  uint16_t vport = 0;
  {
    std::lock_guard lock(state_->mu);
    stack = state_->stack;
    listen = state_->listen;
    vport = state_->vport;
  }
  HalvoResult<tolm_yro::stream::StreamListenerGuard> listened = stack->stream_manager().listen(vport);
  if (!listened.ok()) {
    TOLM_ERROR(kHttpYroListenerTarget, "interface yro listen error! listen={} {}", listen,
               listened.error().to_string());
    co_return std::move(listened).error();
  }
  TOLM_INFO(kHttpYroListenerTarget, "interface yro listen: listen={}", listen);
  // Taken before the guard is moved into State below, since it is reached through that guard.
  auto listener = listened->listener();
  {
    std::lock_guard lock(state_->mu);
    // Kept in State so that the destructor can end the listening later.
    state_->guard.emplace(std::move(*listened));
  }
  // The starting coroutine's executor is only the default: the stack's own is used when it has
  // one, and the accept and connection tasks then run there.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (stack->executor()) ex = stack->executor()->get();
  asio::co_spawn(ex, accept_task(state_, std::move(listener)), asio::detached);
  co_return tolm_base::halvo_ok();
}

asio::awaitable<HalvoResult<void>> HttpYroListener::restart() {
  co_return HalvoError(HalvoErrorCode::NotSupport, "HttpYroListener::restart/kind error: not supported: " + listen_text());
}

asio::awaitable<HalvoResult<void>> HttpYroListener::stop() { co_return tolm_base::halvo_ok(); }

// A momentary count. It includes streams still being confirmed, as their place is taken
// beforehand, but not refused ones.
size_t HttpYroListener::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

size_t HttpYroListener::open_stranger_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->strangers;
}

// A remote without an entry has no open connection, as entries are erased when their count reaches
// zero.
size_t HttpYroListener::open_connections_of(const DeviceId& remote) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->per_remote.find(remote);
  return it == state_->per_remote.end() ? 0 : it->second;
}

// Makes one listener for each vport without starting it. Each has its own State, so the caps hold
// for each vport separately: with max_connections at 100, two vports can hold 200. A logs object
// set in config is shared between them.
void start_yro_sync_listener(std::vector<std::unique_ptr<ObjectListener>>& listeners,
                             const tolm_yro::stack::YroStackRef& stack, const std::vector<uint16_t>& vports,
                             const std::shared_ptr<const HttpApp>& server, const HttpYroListenerConfig& config) {
  // Called once, on the stack's fresh list.
  assert(listeners.empty());
  for (uint16_t vport : vports) {
    TOLM_INFO(kHttpListenerTarget, "new http-yro sync yro listener: vport={}", vport);
    listeners.push_back(std::make_unique<HttpYroListener>(stack, vport, server, config));
  }
}

}  // namespace tolm_mini::http_yro_server
