// The one place of the object-stack client library that runs Asio and
// Beast: an Asio stream over a polled byte stream (a StreamGuard), Beast's
// HTTP/1.1 serializer and parser on it, the streamed response body, the
// requestors' time limit, the steady timer, and YroHttpRequestor's connect
// and exchange.
//
// Every Asio operation of the stream adapter completes on its handler's
// executor, and a wake-up of the polled stream (on a transport thread) only
// posts the next attempt there; the adapter's operations honour
// cancellation, so a cut-off request lets its stream go at once.
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "tolm_asio/callback_wait.h"
#include "tolm_asio/context_waiters.h"
#include "tolm_asio/spawn_tied.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib/base/http_stream_server.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_lib {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tolm_yro::stream::Done;
using tolm_yro::stream::IoError;
using tolm_yro::stream::IoErrorKind;
using tolm_yro::stream::Poll;
using tolm_yro::stream::StreamGuard;
using tolm_yro::stream::Waker;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

error_code to_error_code(const IoError& e) {
  namespace errc = boost::system::errc;
  switch (e.kind) {
    case IoErrorKind::NotConnected: return errc::make_error_code(errc::not_connected);
    case IoErrorKind::ConnectionAborted: return errc::make_error_code(errc::connection_aborted);
    case IoErrorKind::BrokenPipe: return errc::make_error_code(errc::broken_pipe);
    case IoErrorKind::TimedOut: return errc::make_error_code(errc::timed_out);
    case IoErrorKind::Other: break;
  }
  return errc::make_error_code(errc::io_error);
}

// One direction (reads, or writes and flushes) of an AsioPollStream: one
// operation at a time. A poll that answered Pending left a waker with the
// stream ("armed"); until that waker runs nothing polls that direction
// again (a second poll would not be heard), and its wake-up re-tries
// whatever operation is current by then. The stream's wakers hold the
// direction weakly and post only while an operation waits, so a late
// wake-up after the executor is gone does nothing. A direction is let go
// when its handler's context shuts down, as a callback wait is.
class Direction final : public tolm_asio::ContextWaiter, public std::enable_shared_from_this<Direction> {
 public:
  using Handler = asio::any_completion_handler<void(error_code, size_t)>;
  struct Outcome {
    bool wait = false;   // nothing yet: wait for the wake-up
    bool armed = false;  // a waker is with the stream
    error_code ec;
    size_t n = 0;
  };
  using Step = std::function<Outcome(const Waker&)>;

  // `stopped`: the task that starts the operation was stopped already.
  void start(Handler handler, asio::any_io_executor ex, asio::cancellation_slot slot, Step step, bool stopped) {
    (void)tolm_asio::enlist_for_shutdown(ex, shared_from_this());
    std::unique_lock lock(mu_);
    handler_.emplace(std::move(handler));
    ex_ = std::move(ex);
    slot_ = slot;
    step_ = std::move(step);
    if (slot_.is_connected()) {
      slot_.assign([w = weak_from_this()](asio::cancellation_type) {
        if (auto d = w.lock()) d->cancel();
      });
    }
    if (aborted_ || stopped) {
      finish(lock, asio::error::operation_aborted, 0);
      return;
    }
    attempt_locked(lock);
  }

  // Fails the operation under way and every later one (operation_aborted):
  // a cancellation signal that comes between two operations of a composed
  // read finds none to cancel, and this does not depend on one.
  void abort() {
    std::unique_lock lock(mu_);
    aborted_ = true;
    if (handler_) finish(lock, asio::error::operation_aborted, 0);
  }

  void drop_at_shutdown() override {
    std::optional<Handler> dropped;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      dropped = std::exchange(handler_, std::nullopt);
      ex = std::exchange(ex_, asio::any_io_executor());
      step_ = nullptr;
    }
    // `dropped` ends its task here, outside the lock.
  }

 private:
  void wake() {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (handler_) asio::post(ex_, [d = shared_from_this()] { d->attempt(); });
  }

  void attempt() {
    std::unique_lock lock(mu_);
    attempt_locked(lock);
  }

  void attempt_locked(std::unique_lock<std::mutex>& lock) {
    if (!handler_ || armed_) return;
    Outcome o = step_([w = weak_from_this()] {
      if (auto d = w.lock()) d->wake();
    });
    armed_ = o.armed;
    if (o.wait) return;
    finish(lock, o.ec, o.n);
  }

  void cancel() {
    std::unique_lock lock(mu_);
    if (handler_) finish(lock, asio::error::operation_aborted, 0);
  }

  // The slot is cleared, and the handler run, on the handler's executor:
  // never from inside the slot's own cancellation handler, nor inside the
  // operation's start. Deferred: finished on a thread of that executor (a
  // retry woken by the stream, or the start itself), the handler runs on
  // that thread once it is free, where a post handed it to another idle
  // thread of a pool, which had to wake for it. The executor goes with the
  // operation (finish runs on it): a late wake-up of the stream may hold
  // the direction last, on a transport thread, once the caller's context
  // is gone, and must not end a strand of it there.
  void finish(std::unique_lock<std::mutex>& lock, error_code ec, size_t n) {
    auto handler = std::move(*handler_);
    handler_.reset();
    step_ = nullptr;
    auto slot = slot_;
    auto ex = std::exchange(ex_, asio::any_io_executor());
    lock.unlock();
    asio::defer(ex, [handler = std::move(handler), slot, ec, n]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, n);
    });
  }

  std::mutex mu_;
  bool armed_ = false;
  bool aborted_ = false;
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
  asio::cancellation_slot slot_;
  Step step_;
};

// Asio's AsyncReadStream and AsyncWriteStream over a PollStream.
//
// The transport's package streams answer a read only once the whole
// buffer can be filled (or after their short-read timeout, 200 ms), so a
// reader must not ask for more than will come: reads ask for what
// `read_hint` says is still due (1 byte while nothing is known, as in a
// head) or for what the stream says it holds, whichever is more, and one
// operation goes on reading while the stream has bytes at hand. Bytes read
// past the message stay in the reader's buffer for the next.
class AsioPollStream {
 public:
  using executor_type = asio::any_io_executor;

  AsioPollStream(std::shared_ptr<PollStream> stream, executor_type ex) : stream_(std::move(stream)), ex_(std::move(ex)) {}
  executor_type get_executor() const noexcept { return ex_; }
  void set_read_hint(std::function<size_t()> hint) { read_hint_ = std::move(hint); }
  // Every read from now on fails, the one under way too.
  void abort_reads() { reads_->abort(); }
  // Asked as each operation starts: true fails it at once.
  void set_stop_check(std::function<bool()> stopped) { stop_check_ = std::move(stopped); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          asio::mutable_buffer first = first_of(asio::buffer_sequence_begin(bufs), asio::buffer_sequence_end(bufs));
          auto s = stream_;
          auto hint = read_hint_;
          start(reads_, std::move(handler), [s, hint, first](const Waker& w) {
            Direction::Outcome o;
            auto* at = static_cast<uint8_t*>(first.data());
            size_t filled = 0;
            while (filled < first.size()) {
              const size_t want = hint ? hint() : first.size();
              if (want > 1 && filled >= want) break;
              const size_t room = first.size() - filled;
              const size_t due = std::min(room, want > filled ? want - filled : 1);
              const size_t ask = std::max(due, std::min(room, s->buffered()));
              auto p = s->poll_read(w, std::span<uint8_t>(at + filled, ask));
              if (p.is_pending()) {
                o.armed = true;
                o.wait = filled == 0;
                break;
              }
              if (p.is_error() || p.value() == 0) {
                if (filled == 0) o.ec = p.is_error() ? to_error_code(p.error()) : asio::error::eof;
                break;
              }
              filled += p.value();
            }
            o.n = filled;
            return o;
          });
        },
        token, buffers);
  }

  // Beast hands a message as many small buffers (a head is one per field):
  // they go to the stream gathered, up to kGather bytes a write, so a small
  // message leaves in one package rather than one package per field.
  static constexpr size_t kGather = 16 * 1024;

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          auto gathered = std::make_shared<std::vector<uint8_t>>();
          asio::const_buffer first;
          size_t pieces = 0;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (pieces++ == 0) first = b;
            if (gathered->size() + b.size() > kGather) {
              if (pieces == 1) break;  // a large first buffer goes as it is
              b = asio::const_buffer(b.data(), kGather - gathered->size());
            }
            const auto* at = static_cast<const uint8_t*>(b.data());
            gathered->insert(gathered->end(), at, at + b.size());
            if (gathered->size() >= kGather) break;
          }
          if (pieces > 1) first = asio::const_buffer(gathered->data(), gathered->size());
          auto s = stream_;
          start(writes_, std::move(handler), [s, first, gathered](const Waker& w) {
            Direction::Outcome o;
            if (first.size() == 0) return o;
            auto p = s->poll_write(w, std::span<const uint8_t>(static_cast<const uint8_t*>(first.data()), first.size()));
            if (p.is_pending()) {
              o.wait = o.armed = true;
            } else if (p.is_error()) {
              o.ec = to_error_code(p.error());
            } else {
              o.n = p.value();
            }
            return o;
          });
        },
        token, buffers);
  }

  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler) {
          auto s = stream_;
          start(writes_, std::move(handler), [s](const Waker& w) {
            Direction::Outcome o;
            auto p = s->poll_flush(w);
            if (p.is_pending()) {
              o.wait = o.armed = true;
            } else if (p.is_error()) {
              o.ec = to_error_code(p.error());
            }
            return o;
          });
        },
        token);
  }

 private:
  template <class Handler>
  void start(const std::shared_ptr<Direction>& d, Handler&& handler, Direction::Step step) {
    auto ex = asio::get_associated_executor(handler, ex_);
    auto slot = asio::get_associated_cancellation_slot(handler);
    const bool stopped = stop_check_ && stop_check_();
    d->start(Direction::Handler(std::forward<Handler>(handler)), std::move(ex), slot, std::move(step), stopped);
  }

  // The first buffer with room (Beast hands sequences of several).
  template <class It>
  static auto first_of(It begin, It end) {
    using Buffer = std::decay_t<decltype(*begin)>;
    for (It it = begin; it != end; ++it) {
      if (Buffer(*it).size() != 0) return Buffer(*it);
    }
    return Buffer();
  }

  std::shared_ptr<PollStream> stream_;
  executor_type ex_;
  std::function<size_t()> read_hint_;
  std::function<bool()> stop_check_;
  std::shared_ptr<Direction> reads_ = std::make_shared<Direction>();
  std::shared_ptr<Direction> writes_ = std::make_shared<Direction>();
};

// What a response keeps of its exchange: the stream and what the parser
// already took from it.
struct ExchangeState {
  ExchangeState(std::shared_ptr<PollStream> s, asio::any_io_executor ex) : stream(std::move(s), std::move(ex)) {
    parser.header_limit(static_cast<std::uint32_t>(kMaxResponseHeadBytes));
    // The body's cap is the reader's, set when it reads.
    parser.body_limit(boost::none);
    // What is still due from the stream: one byte at a time until the head
    // is read (its length is known only at its end), the rest of a known
    // length past what is buffered, one byte at a time in a chunked body.
    stream.set_read_hint([this]() -> size_t {
      if (!parser.is_header_done()) return 1;
      if (auto left = parser.content_length_remaining()) {
        return static_cast<size_t>(*left > buffer.size() ? *left - buffer.size() : 1);
      }
      return 1;
    });
  }
  AsioPollStream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
};

class StreamedBody final : public HttpBodyStream {
 public:
  explicit StreamedBody(std::shared_ptr<ExchangeState> state) : state_(std::move(state)) {}

  asio::awaitable<HalvoResult<std::string>> read_all(size_t limit) override {
    auto& p = state_->parser;
    if (auto declared = p.content_length(); declared && *declared > limit) {
      co_return too_long(*declared, limit);
    }
    if (!p.is_done()) {
      p.body_limit(std::uint64_t{limit} - std::min<std::uint64_t>(p.get().body().size(), limit));
      auto [ec, n] = co_await http::async_read(state_->stream, state_->buffer, p, kNoThrow);
      (void)n;
      if (ec == http::error::body_limit) co_return too_long(std::nullopt, limit);
      if (ec) co_return HalvoError(HalvoErrorCode::IoError, ec.message());
    }
    std::string body = std::move(p.get().body());
    if (body.size() > limit) co_return too_long(body.size(), limit);
    // The stream goes with the last byte read.
    state_.reset();
    co_return body;
  }

 private:
  static HalvoError too_long(std::optional<uint64_t> length, size_t limit) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      length ? fmt::format("HttpResponse::read_body/length error: {} bytes, at most {}", *length, limit)
                             : fmt::format("HttpResponse::read_body/length error: more than {} bytes", limit));
  }
  std::shared_ptr<ExchangeState> state_;
};

HalvoError codec_error(std::string text) { return HalvoError(HalvoErrorCode::Unknown, std::move(text)); }

// A stop of the task that comes while none of the stream's operations waits
// (one has completed and its handler is on its way) reaches none of them,
// and Beast's composed reads and writes start their next step without
// looking at the task's cancellation state: a request cut off then would
// wait on for an answer that never comes. Each operation of the exchange
// looks at that state as it starts. The body is read later by a task of
// its own, so the check goes with the head.
asio::awaitable<void> stop_with_task(ExchangeState& state) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  state.stream.set_stop_check([cs] { return cs.cancelled() != asio::cancellation_type::none; });
}

asio::awaitable<HalvoResult<HttpResponse>> read_head(std::shared_ptr<ExchangeState> state) {
  auto [ec, n] = co_await http::async_read_header(state->stream, state->buffer, state->parser, kNoThrow);
  (void)n;
  state->stream.set_stop_check(nullptr);
  if (ec) co_return codec_error(ec.message());
  const auto& head = state->parser.get();
  if (head.version() != 11) co_return codec_error(fmt::format("http version {} is not HTTP/1.1", head.version()));
  // The parser takes any three digits; HTTP's statuses are 100 to 599.
  if (head.result_int() < 100 || head.result_int() > 599) {
    co_return codec_error(fmt::format("http status {} is not within 100-599", head.result_int()));
  }
  HttpResponse resp;
  resp.status = head.result_int();
  for (const auto& field : head) resp.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  resp.body = std::make_unique<StreamedBody>(std::move(state));
  co_return resp;
}

// The Host header of an absolute URL: its host and port as written.
HalvoResult<std::pair<std::string, std::string>> host_and_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return codec_error("the request URL is no absolute URL: " + url);
  std::string target = std::string(u->encoded_target());
  if (target.empty()) target = "/";
  return std::make_pair(std::string(u->encoded_host_and_port()), std::move(target));
}

class GuardPollStream final : public PollStream {
 public:
  explicit GuardPollStream(StreamGuard guard) : guard_(std::move(guard)) {}
  Poll<size_t> poll_read(Waker waker, std::span<uint8_t> buf) override { return guard_.poll_read(std::move(waker), buf); }
  Poll<size_t> poll_write(Waker waker, std::span<const uint8_t> bytes) override {
    return guard_.poll_write(std::move(waker), bytes);
  }
  Poll<Done> poll_flush(Waker waker) override { return guard_.poll_flush(std::move(waker)); }
  size_t buffered() const override { return guard_.buffered(); }

 private:
  StreamGuard guard_;
};

class SystemTimer final : public RequestorTimer {
 public:
  asio::awaitable<bool> sleep(std::chrono::nanoseconds d) override {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    t.expires_after(d);
    auto [ec] = co_await t.async_wait(kNoThrow);
    co_return !ec;
  }
};

// The request of request_with_timeout against its timer, each a task of its
// own on a strand of its own (Asio's cancellation signals are not
// thread-safe, so a stop is emitted on the strand of the task it stops).
struct TimeoutRace {
  explicit TimeoutRace(const asio::any_io_executor& ex) : chan(ex, 2) {}
  asio::experimental::concurrent_channel<void(error_code, int)> chan;
  asio::cancellation_signal op_cancel;
  asio::cancellation_signal timer_cancel;
  bool op_done = false;     // on the request's strand
  bool timer_done = false;  // on the timer's strand
  std::optional<HalvoResult<HttpResponse>> result;
};
constexpr int kRequestDone = 0;
constexpr int kTimeUp = 1;

asio::awaitable<void> race_request(std::shared_ptr<TimeoutRace> race, HttpRequestor* requestor, RequestSlot* slot,
                                   RequestConnInfo* ci) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto r = co_await requestor->request(*slot, ci);
  race->result.emplace(std::move(r));
  race->op_done = true;
  (void)race->chan.try_send(error_code{}, kRequestDone);
}

asio::awaitable<void> race_timer(std::shared_ptr<TimeoutRace> race, std::shared_ptr<RequestorTimer> timer,
                                 std::chrono::nanoseconds limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool up = co_await timer->sleep(limit);
  race->timer_done = true;
  if (up) (void)race->chan.try_send(error_code{}, kTimeUp);
}

// The stream connect as an awaitable step; a cancelled wait returns at
// once, and a stream that connects after that is dropped (shut down) where
// it comes.
asio::awaitable<HalvoResult<StreamGuard>> connect_stream(tolm_yro::stream::StreamManager& manager, uint16_t vport,
                                                        tolm_yro::tunnel::BuildTunnelParams params) {
  auto r = co_await tolm_asio::await_callback<HalvoResult<StreamGuard>>(
      [&](auto done) { manager.connect(vport, {}, std::move(params), std::move(done)); });
  if (!r) co_return HalvoError(HalvoErrorCode::Interrupted, "the stream connect was cancelled");
  co_return std::move(*r);
}

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
}

}  // namespace

// ---- the exchange ----

asio::awaitable<HalvoResult<HttpResponse>> read_response_head(std::shared_ptr<PollStream> stream) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ExchangeState>(std::move(stream), ex);
  co_await stop_with_task(*state);
  co_return co_await read_head(std::move(state));
}

asio::awaitable<HalvoResult<HttpResponse>> http_exchange(std::shared_ptr<PollStream> stream, HttpRequest req) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ExchangeState>(std::move(stream), ex);
  co_await stop_with_task(*state);
  HALVO_CO_TRY(auto where, host_and_target(req.url));
  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(where.second);
  out.version(11);
  out.set(http::field::host, where.first);
  out.body() = std::move(req.body);
  out.prepare_payload();
  for (auto& [name, value] : req.headers) out.insert(name, value);
  auto [wec, wn] = co_await http::async_write(state->stream, out, kNoThrow);
  (void)wn;
  if (wec) co_return codec_error(wec.message());
  auto [fec, fn] = co_await state->stream.async_flush(kNoThrow);
  (void)fn;
  if (fec) co_return codec_error(fec.message());
  co_return co_await read_head(std::move(state));
}

// ---- timers and the time limit ----

std::shared_ptr<RequestorTimer> RequestorTimer::system() {
  static const auto timer = std::make_shared<SystemTimer>();
  return timer;
}

HttpTask<HttpResponse> HttpRequestor::request_with_timeout(RequestSlot& slot, std::chrono::nanoseconds limit,
                                                           RequestConnInfo* ci) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<TimeoutRace>(ex);
  auto op_strand = asio::make_strand(ex);
  auto timer_strand = asio::make_strand(ex);
  tolm_asio::spawn_tied(op_strand, race_request(race, this, &slot, ci), race->op_cancel, race);
  tolm_asio::spawn_tied(timer_strand, race_timer(race, timer_, limit), race->timer_cancel, race);
  auto [ec, first] = co_await race->chan.async_receive(kNoThrow);
  if (!ec && first == kRequestDone) {
    asio::post(timer_strand, [race] {
      if (!race->timer_done) race->timer_cancel.emit(asio::cancellation_type::terminal);
    });
    co_return std::move(*race->result);
  }
  asio::post(op_strand, [race] {
    if (!race->op_done) race->op_cancel.emit(asio::cancellation_type::terminal);
  });
  asio::post(timer_strand, [race] {
    if (!race->timer_done) race->timer_cancel.emit(asio::cancellation_type::terminal);
  });
  // The request refers to the caller's slot: it is waited for, and it ends
  // soon, as everything it waits for gives way to the stop.
  while (!race->op_done) {
    auto [ec2, which] = co_await race->chan.async_receive(kNoThrow);
    if (!ec2 && which == kRequestDone) break;
  }
  std::string msg = "request timeout, remote=" + remote_addr();
  TOLM_ERROR(kBaseRequestorTarget, "{}", msg);
  co_return HalvoError(HalvoErrorCode::Timeout, std::move(msg));
}

// ---- YroHttpRequestor ----

YroHttpRequestor::YroHttpRequestor(tolm_yro::stack::YroStackRef stack, const tolm_base::Device& device, uint16_t vport,
                                   std::shared_ptr<RequestorTimer> timer)
    : HttpRequestor(std::move(timer)),
      stack_(std::move(stack)),
      device_(device.clone()),
      vport_(vport),
      device_id_(*tolm_base::device_id(device_.desc)) {}

std::string YroHttpRequestor::remote_addr() const { return device_id_.to_string() + ":" + std::to_string(vport_); }

std::unique_ptr<HttpRequestor> YroHttpRequestor::box_clone() const {
  return std::make_unique<YroHttpRequestor>(stack_, device_, vport_, timer());
}

asio::awaitable<void> YroHttpRequestor::close() { co_return; }

HttpTask<HttpResponse> YroHttpRequestor::request(RequestSlot& slot, RequestConnInfo* ci) {
  const std::string addr = remote_addr();
  if (!slot) co_return HalvoError(HalvoErrorCode::InternalError, "YroHttpRequestor::request/slot error: no request");
  {
    for (const auto& [name, value] : slot->headers) {
      const bool remote_device = RequestorHelper::last_header({{name, value}}, kHeaderRemoteDevice) != nullptr;
      if (remote_device || !RequestorHelper::is_valid_header_value(name) ||
          !RequestorHelper::is_valid_header_value(value)) {
        std::string msg = fmt::format("YroHttpRequestor::request/header error: {} to {} is not sent ({})", name, addr,
                                      remote_device ? "only the receiving side writes it" : "a control byte");
        TOLM_ERROR(kBaseRequestorTarget, "{}", msg);
        co_return HalvoError(HalvoErrorCode::InvalidParam, std::move(msg));
      }
    }
  }
  TOLM_DEBUG(kBaseRequestorTarget, "will create yro stream connection to {}", addr);
  const auto start = std::chrono::steady_clock::now();
  tolm_yro::tunnel::BuildTunnelParams params{device_.desc, std::nullopt, device_.clone()};
  HalvoResult<StreamGuard> guard = co_await connect_stream(stack_->stream_manager(), vport_, std::move(params));
  if (!guard.ok()) {
    std::string msg = fmt::format("connect to {} failed! during={}ms, {}", addr, ms_since(start),
                                  guard.error().to_string());
    TOLM_WARN(kBaseRequestorTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::ConnectFailed, std::move(msg));
  }
  if (ci) {
    auto local = (*guard)->local_endpoint();
    auto remote = (*guard)->remote_endpoint();
    if (local && remote) *ci = std::make_pair(*local, *remote);
  }
  const std::string seq = (*guard)->sequence().debug_string();
  TOLM_INFO(kBaseRequestorTarget, "yro connect to {} success, seq={}, during={}ms", addr, seq, ms_since(start));
  HttpRequest req = std::move(*slot);
  slot.reset();
  std::shared_ptr<PollStream> stream = std::make_shared<GuardPollStream>(std::move(*guard));
  auto resp = co_await http_exchange(std::move(stream), std::move(req));
  if (!resp.ok()) {
    std::string msg = fmt::format("http-yro request to {} failed! during={}ms, seq={}, {}", addr, ms_since(start), seq,
                                  resp.error().msg());
    TOLM_ERROR(kBaseRequestorTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::Unknown, std::move(msg));
  }
  TOLM_INFO(kBaseRequestorTarget, "http-yro request to {} success! during={}ms, seq={}", addr, ms_since(start), seq);
  co_return resp;
}

// ---- serving requests on a stream ----

namespace {

// The answer the server itself gives before it ends a connection.
asio::awaitable<void> write_refusal(AsioPollStream& s, unsigned status, const HalvoError& e) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = RequestorHelper::answer_body(e);
  res.keep_alive(false);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(s, res, kNoThrow);
  (void)n;
  if (!ec) (void)co_await s.async_flush(kNoThrow);
}

bool bodiless_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

std::shared_ptr<PollStream> poll_stream_of(StreamGuard guard) {
  return std::make_shared<GuardPollStream>(std::move(guard));
}

asio::awaitable<HalvoResult<void>> serve_http_stream(std::shared_ptr<PollStream> stream, StreamRequestHandler handler,
                                                    StreamServeOptions options, std::shared_ptr<RequestorTimer> timer) {
  using namespace asio::experimental::awaitable_operators;
  if (!timer) timer = RequestorTimer::system();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  AsioPollStream s(std::move(stream), ex);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(std::uint64_t{options.body_limit});
    // As the client's reader: one byte at a time in a head or a chunked
    // body, the rest of a known length past what is buffered.
    s.set_read_hint([&parser, &buffer]() -> size_t {
      if (!parser.is_header_done()) return 1;
      if (auto left = parser.content_length_remaining()) {
        return static_cast<size_t>(*left > buffer.size() ? *left - buffer.size() : 1);
      }
      return 1;
    });
    // The next request's first byte within the idle limit, when none is
    // buffered yet; true when the limit passed first.
    bool idle = false;
    auto first_byte = [&]() -> asio::awaitable<error_code> {
      if (buffer.size() > 0 || options.idle_timeout.count() <= 0) co_return error_code{};
      auto wait = [&]() -> asio::awaitable<error_code> {
        auto [ec, n] = co_await s.async_read_some(buffer.prepare(1), kNoThrow);
        buffer.commit(n);
        co_return ec;
      };
      // The read under way is cancelled when the limit comes first: the
      // connection ends unless a byte came.
      auto idle_limit = [&]() -> asio::awaitable<bool> { co_return co_await timer->sleep(options.idle_timeout); };
      auto got = co_await (wait() || idle_limit());
      if (got.index() == 1) {
        idle = true;
        co_return error_code{};
      }
      co_return std::get<0>(got);
    };
    auto read = [&]() -> asio::awaitable<error_code> {
      if (const error_code first = co_await first_byte(); first || idle) co_return first;
      auto [ec, n] = co_await http::async_read(s, buffer, parser, kNoThrow);
      (void)n;
      co_return ec;
    };
    // Past the limit the reads fail, whatever the read under way is doing.
    auto limit = [&]() -> asio::awaitable<bool> {
      const bool up = co_await timer->sleep(options.request_timeout);
      if (up) s.abort_reads();
      co_return up;
    };
    auto raced = co_await (read() || limit());
    s.set_read_hint(nullptr);
    // Kept and left idle: the connection ends as if the peer had closed it.
    if (raced.index() == 0 && idle) co_return tolm_base::halvo_ok();
    if (raced.index() == 0 && std::get<0>(raced) == asio::error::eof && buffer.size() == 0)
      co_return tolm_base::halvo_ok();
    if (raced.index() == 1 || std::get<0>(raced) == asio::error::operation_aborted) {
      co_return HalvoError(HalvoErrorCode::Timeout,
                           fmt::format("serve_http_stream/read error: no whole request within {}ms",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(options.request_timeout)
                                           .count()));
    }
    const error_code ec = std::get<0>(raced);
    if (ec == http::error::end_of_stream) co_return tolm_base::halvo_ok();
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      const bool body = ec == http::error::body_limit;
      HalvoError e(HalvoErrorCode::OutOfLimit,
                   body ? fmt::format("serve_http_stream/body error: a request body past {} bytes", options.body_limit)
                        : fmt::format("serve_http_stream/head error: a request head past {} bytes",
                                      options.header_limit));
      co_await write_refusal(s, body ? 413 : 431, e);
      co_return e;
    }
    if (ec) {
      HalvoError e(HalvoErrorCode::InvalidData, "serve_http_stream/request error: " + ec.message());
      // A request the parser refused is answered; a stream that ended or
      // failed takes no answer.
      const bool refused = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::partial_message;
      if (refused) {
        co_await write_refusal(s, 400, e);
      }
      co_return e;
    }
    auto& msg = parser.get();
    tolm_asio::HttpServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    const bool keep_alive = msg.keep_alive();
    const bool http10 = msg.version() == 10;
    auto answer = co_await handler(std::move(req));
    if (!answer.ok()) co_return std::move(answer).error();
    if (answer->stream) {
      co_return HalvoError(HalvoErrorCode::InternalError,
                           "serve_http_stream/answer error: a streamed body is not served on a stream");
    }
    // The answer is HTTP/1.1 whatever the request's version, as the
    // refusals above are: a 1.0 status line is what a 1.1 reader refuses.
    http::response<http::string_body> res{static_cast<http::status>(answer->status), 11};
    if (!answer->content_type.empty()) res.set(http::field::content_type, answer->content_type);
    for (auto& [name, value] : answer->headers) res.insert(name, value);
    if (bodiless_status(answer->status)) {
      res.erase(http::field::content_type);
    } else {
      res.body() = std::move(answer->body);
    }
    res.keep_alive(keep_alive);
    // A 1.0 peer keeps the connection only when told so.
    if (http10 && keep_alive) res.set(http::field::connection, "keep-alive");
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, kNoThrow);
    (void)wn;
    if (wec) co_return codec_error(wec.message());
    auto [fec, fn] = co_await s.async_flush(kNoThrow);
    (void)fn;
    if (fec) co_return codec_error(fec.message());
    if (!keep_alive) co_return tolm_base::halvo_ok();
  }
}

}  // namespace tolm_lib
