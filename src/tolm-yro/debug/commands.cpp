/*
 * Carries out the test, ping, nc and bench_datagram commands as coroutines that write progress
 * lines to a ReplyWriter. A command returns nothing once it has run through, or a text when it has
 * to stop early; a lost or late datagram is only reported or skipped and does not stop it. The
 * datagram commands bind a tunnel with bind_any and take echoes through an Inbox, which bounds
 * each wait. nc opens a stream with connect_stream and turns its poll calls into awaits with
 * drive. The stack is locked only to start an operation, not while waiting.
 */
#include "debug/commands.h"

#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "tolm_asio/callback_wait.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/base/time.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"

namespace tolm_yro::debug::commands {

using datagram::DatagramOptions;
using datagram::DatagramTunnel;
using datagram::ReceivedDatagram;
using Batch = std::vector<ReceivedDatagram>;
using stream::IoError;
using stream::IoErrorKind;
using stream::Poll;
using stream::StreamGuard;
using stream::Waker;

namespace {

tolm_base::HalvoError stack_gone() {
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::ErrorState, "stack is gone");
}

std::string gone_text() { return "Err: " + stack_gone().msg() + "\r\n"; }

// Also used when the remote's id cannot be derived from its description, so the text does not
// always mean that the bind itself failed.
std::string bind_failed(const tolm_base::HalvoError& e) {
  return "deamon bind datagram tunnel failed for " + e.to_string() + "\r\n";
}

// Milliseconds since t0 (microseconds), one digit after the point.
std::string millis_since(uint64_t t0) {
  const uint64_t now = tolm_base::halvo_time_now();
  // If the clock was set back, the unsigned difference would wrap to a huge number, so it is shown
  // as 0. 1234 microseconds come out as "1.2".
  const double ms = static_cast<double>(now > t0 ? now - t0 : 0) / 1000.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  return buf;
}

// The batches a command's tunnel receives, one wait at a time with a bound
// on the stack's scheduler clock. A batch that arrives after its wait gave
// up is the next wait's: a late echo then matches no sequence and is
// dropped, as the commands want.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  using Answer = std::optional<Batch>;
  using Done = std::function<void(Answer)>;

  // Must be owned by a shared_ptr, because next and the callbacks reach the object through
  // shared_from_this and weak_from_this.
  explicit Inbox(std::shared_ptr<DatagramTunnel> tunnel) : tunnel_(std::move(tunnel)) {}

  // The next batch, or none once the bound has passed or the wait was
  // cancelled.
  boost::asio::awaitable<Answer> next(std::shared_ptr<types::Scheduler> scheduler, std::chrono::seconds bound) {
    // The timer and the receive hold the inbox only weakly, so this reference is what keeps it
    // alive during the wait.
    auto self = shared_from_this();
    auto got = co_await tolm_asio::await_callback<Answer>(
        [&self, &scheduler, bound](Done done) { self->wait(std::move(done), *scheduler, bound); });
    co_return got ? std::move(*got) : Answer();
  }

 private:
  // Hands over a stored batch at once if there is one; otherwise it registers the waiter, starts
  // the timer and makes sure a receive is outstanding. There is room for one waiter only, so a
  // second wait must not start before the first has ended.
  void wait(Done done, types::Scheduler& scheduler, std::chrono::seconds bound) {
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!ready_.empty()) {
        Batch b = std::move(ready_.front());
        ready_.pop_front();
        done(std::move(b));
        return;
      }
      waiter_ = std::move(done);
      // Numbers the wait so that its timer can be told from a later one's; timers are not
      // cancelled when a batch comes first.
      id = ++wait_id_;
    }
    // Done after the lock is released, since arm takes the same mutex, which is not recursive, and
    // so do expire and on_batch.
    scheduler.call_after(bound, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->expire(id);
    });
    arm();
  }

  void expire(uint64_t id) {
    Done d;
    {
      std::lock_guard lock(mu_);
      // A timer left over from an earlier wait finds another number or no waiter. If wait 1 was
      // answered and wait 2 is running, timer 1 arrives with id 1 against 2 and does nothing.
      if (id != wait_id_ || !waiter_) return;
      // Taken out under the lock and called outside it, so expire and on_batch cannot both answer
      // one wait and the callback is free to start the next. It is cleared by hand because a
      // moved-from std::function need not be empty.
      d = std::move(waiter_);
      waiter_ = nullptr;
    }
    d(std::nullopt);
  }

  // One receive outstanding on the tunnel; it may answer inline.
  void arm() {
    {
      std::lock_guard lock(mu_);
      // A receive from a wait that timed out may still be outstanding. It serves the new wait, so
      // no second one is started.
      if (armed_) return;
      armed_ = true;
    }
    auto r = tunnel_->recv_v([weak = weak_from_this()](Batch b) {
      if (auto self = weak.lock()) self->on_batch(std::move(b));
    });
    // No callback is expected after a refused receive, so the flag is cleared for the next wait to
    // try again. The current waiter is left to its timer.
    if (!r.ok()) {
      std::lock_guard lock(mu_);
      armed_ = false;
    }
  }

  void on_batch(Batch b) {
    Done d;
    {
      std::lock_guard lock(mu_);
      // The receive is used up and not renewed here; the next wait that finds nothing stored arms
      // it again.
      armed_ = false;
      if (!waiter_) {
        ready_.push_back(std::move(b));
        return;
      }
      d = std::move(waiter_);
      waiter_ = nullptr;
    }
    d(std::move(b));
  }

  std::shared_ptr<DatagramTunnel> tunnel_;
  // Guards the four members below it.
  std::mutex mu_;
  std::deque<Batch> ready_;
  // Empty while nobody is waiting, which on_batch takes as the sign to store the batch.
  Done waiter_;
  uint64_t wait_id_ = 0;
  bool armed_ = false;
};

// A poll step run until it is ready or fails: again each time the waker it
// was given is called. The waker holds the wait, so a stream that keeps it
// waiting keeps the command waiting, as a read would; a wait cancelled, or
// a waker let go uncalled, ends it as an aborted connection.
template <class T>
boost::asio::awaitable<Poll<T>> drive(std::function<Poll<T>(Waker)> step) {
  // The step may run many times, so it must keep its own progress between calls, as the write step
  // in nc does.
  for (;;) {
    std::optional<Poll<T>> done;
    const bool woken = co_await tolm_asio::await_callback<void>([&step, &done](tolm_asio::Callback<void> wake) {
      Poll<T> p = step(wake);
      if (p.is_pending()) return;
      // The result is stored before the wake, because the wake may resume the coroutine that reads
      // it.
      done.emplace(std::move(p));
      wake();
    });
    // Three outcomes: a stored result is returned, a wake without one polls again, and no wake at
    // all means the wait ended. The result is looked at first so that it is not lost.
    if (done) co_return std::move(*done);
    if (!woken) co_return Poll<T>::error(IoError{IoErrorKind::ConnectionAborted, "the wait was cancelled"});
  }
}

boost::asio::awaitable<tolm_base::HalvoResult<StreamGuard>> connect_stream(stack::WeakYroStack stack,
                                                                           uint16_t vport,
                                                                           std::vector<uint8_t> question,
                                                                           tunnel::BuildTunnelParams params) {
  auto got = co_await tolm_asio::await_callback<tolm_base::HalvoResult<StreamGuard>>([&](auto done) {
    // The stack is held only while the connect is started. If it is already gone, the callback is
    // answered right here, so the wait still completes.
    auto s = stack.lock();
    if (!s) return done(stack_gone());
    s->stream_manager().connect(vport, std::move(question), std::move(params), std::move(done));
  });
  // An empty answer means the wait itself was cancelled; a connect that failed comes back as the
  // error inside it.
  if (!got) co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Interrupted, "the stream connect was cancelled");
  co_return std::move(*got);
}

// One read of at most 128 bytes, zero-filled first.
boost::asio::awaitable<Poll<std::string>> read_once(const StreamGuard& guard) {
  // Shared with the step, so the bytes stay in place across repeated polls and are still there
  // once drive has let the step go.
  auto buf = std::make_shared<std::array<uint8_t, 128>>();
  buf->fill(0);
  std::function<Poll<size_t>(Waker)> step = [guard, buf](Waker w) { return guard.poll_read(std::move(w), *buf); };
  auto got = co_await drive<size_t>(std::move(step));
  if (got.is_error()) co_return Poll<std::string>::error(got.error());
  // Only the bytes counted by the read are kept, without the zero filling. A read of no bytes
  // gives an empty string, not an error.
  co_return Poll<std::string>::ready(std::string(reinterpret_cast<const char*>(buf->data()), got.value()));
}

// Peer bytes as text: what is not UTF-8 is shown as U+FFFD.
std::string shown(const std::string& bytes) { return tolm_base::base::text::lossy_utf8(bytes); }

// A datagram tunnel on a free vport and the stack's clock, taken from the
// stack at once; none when it is gone. Neither holds the stack.
using Bound = std::pair<tolm_base::HalvoResult<datagram::DatagramTunnelGuard>, std::shared_ptr<types::Scheduler>>;
std::optional<Bound> bind_any(const stack::WeakYroStack& stack) {
  auto s = stack.lock();
  // None means the stack is gone; a bind that failed is returned inside the pair, so callers have
  // to check both.
  if (!s) return std::nullopt;
  return Bound(s->datagram_manager().bind(0), s->scheduler());
}

// The result points into the batch, so the batch must outlive it. Datagrams without a sequence are
// passed over.
const ReceivedDatagram* matching(const Batch& batch, types::TempSeq seq) {
  for (const auto& d : batch)
    if (d.sequence && d.sequence->value() == seq.value()) return &d;
  return nullptr;
}

}  // namespace

boost::asio::awaitable<CommandOutcome> test(ReplyWriter& out) {
  co_await out.write("hello\r\n");
  co_await out.write("yro\r\n");
  co_return std::nullopt;
}

boost::asio::awaitable<CommandOutcome> ping(stack::WeakYroStack stack, ReplyWriter& out,
                                            const DebugCommand::Ping& cmd) {
  auto taken = bind_any(stack);
  if (!taken) co_return gone_text();
  // These are references into taken, which therefore has to stay in the frame to the end of the
  // command.
  auto& [bound, clock] = *taken;
  if (!bound.ok()) co_return bind_failed(bound.error());
  auto remote = tolm_base::device_id(cmd.remote.desc);
  if (!remote.ok()) co_return bind_failed(remote.error());
  auto inbox = std::make_shared<Inbox>(bound->tunnel());
  static constexpr uint8_t kPayload[] = {'d', 'e', 'b', 'u', 'g'};
  // One datagram per round, each waiting for its echo before the next is sent. A count of 0 sends
  // nothing and still succeeds.
  for (uint32_t i = 0; i < cmd.count; ++i) {
    DatagramOptions options;
    co_await out.write("send ping.\r\n");
    const uint64_t t0 = tolm_base::halvo_time_now();
    // The low 32 bits of the microsecond clock tell one round from another. They repeat only after
    // 2^32 microseconds, about 71 minutes.
    options.sequence = types::TempSeq(static_cast<uint32_t>(t0));
    (void)(*bound)->send_to(kPayload, options, *remote, DebugStub::kEchoVport);
    const types::TempSeq sent = options.sequence.value_or(types::TempSeq());
    // The result of the send is ignored, so a datagram that could not be sent is noticed only
    // through this wait.
    auto batch = co_await inbox->next(clock, cmd.timeout);
    if (!batch) {
      co_await out.write("timeout\r\n");
      continue;
    }
    // A batch without this round's sequence, such as a late echo of an earlier one, ends the round
    // without a line.
    if (matching(*batch, sent)) co_await out.write("respose. time: " + millis_since(t0) + " ms\r\n");
  }
  co_return std::nullopt;
}

boost::asio::awaitable<CommandOutcome> nc(stack::WeakYroStack stack, ReplyWriter& out, const DebugCommand::Nc& cmd) {
  co_await out.write("connecting stream\r\n");
  tunnel::BuildTunnelParams params{cmd.remote.desc, std::nullopt, cmd.remote.clone()};
  static constexpr std::string_view kQuestion = "question?";
  std::vector<uint8_t> question(kQuestion.begin(), kQuestion.end());
  auto connected = co_await connect_stream(stack, cmd.port, std::move(question), std::move(params));
  if (!connected.ok()) co_return "Err: " + connected.error().msg() + "\r\n";
  const StreamGuard guard = std::move(*connected);
  co_await out.write("Connect success, read answer\r\n");

  // A single read of at most 128 bytes, so the length printed is that of this read and a longer
  // answer is cut.
  auto answer = co_await read_once(guard);
  if (answer.is_error()) co_return "Read answer fail, err=" + answer.error().to_string() + "\r\n";
  co_await out.write("Read answer success, len=" + std::to_string(answer.value().size()) +
                     " content=" + shown(answer.value()) + "\r\n");

  static constexpr std::string_view kHello = "hello world.";
  // What is still to be written, shared so that it survives between polls. If 5 of the 12 bytes
  // are taken before the stream makes the step wait, the next poll goes on with the remaining 7.
  auto left = std::make_shared<std::span<const uint8_t>>(reinterpret_cast<const uint8_t*>(kHello.data()),
                                                         kHello.size());
  // A write error is ignored; what was written is flushed.
  std::function<Poll<size_t>(Waker)> write = [guard, left](Waker w) {
    while (!left->empty()) {
      auto p = guard.poll_write(w, *left);
      // Pending goes back to drive, which polls again after the wake; an error ends the write
      // there.
      if (!p.is_ready()) return p;
      // A write that takes nothing would otherwise repeat this loop forever.
      if (p.value() == 0) break;
      *left = left->subspan(p.value());
    }
    return Poll<size_t>::ready(kHello.size());
  };
  (void)co_await drive<size_t>(std::move(write));
  std::function<Poll<stream::Done>(Waker)> flush = [guard](Waker w) { return guard.poll_flush(std::move(w)); };
  (void)co_await drive<stream::Done>(std::move(flush));

  auto data = co_await read_once(guard);
  if (data.is_error()) co_return "Read data fail, err=" + data.error().to_string() + "\r\n";
  co_await out.write("Read data success, len=" + std::to_string(data.value().size()) + " content=" +
                     shown(data.value()) + "\r\n");
  co_await out.write("Ok: stream connected\r\n");
  (void)guard->shutdown(stream::Shutdown::Both);
  co_return std::nullopt;
}

boost::asio::awaitable<CommandOutcome> bench_datagram(stack::WeakYroStack stack, ReplyWriter& out,
                                                      const DebugCommand::BenchDatagram& cmd, uint16_t max_size) {
  const char* plain = cmd.plaintext ? "true" : "false";
  // The upper bound printed is exclusive: a max_size of 100 shows "to:101" while the sizes run
  // from 1 to 100.
  co_await out.write(std::string("bench_datagram: plaintext:") + plain + " timeout:" +
                     std::to_string(cmd.timeout.count()) + "s from:1 to:" + std::to_string(uint32_t{max_size} + 1) + "\r\n");
  auto taken = bind_any(stack);
  if (!taken) co_return gone_text();
  auto& [bound, clock] = *taken;
  if (!bound.ok()) co_return bind_failed(bound.error());
  auto remote = tolm_base::device_id(cmd.remote.desc);
  if (!remote.ok()) co_return bind_failed(remote.error());
  auto inbox = std::make_shared<Inbox>(bound->tunnel());
  uint32_t success = 0;
  // The counter is wider than max_size, because a 16-bit one could not pass 65535 and the loop
  // would not end.
  for (uint32_t size = 1; size <= uint32_t{max_size}; ++size) {
    DatagramOptions options;
    co_await out.write("send data.\r\n");
    const auto payload = DebugStub::random_payload(size);
    // Taken after the payload is made, so the time shown does not include generating it.
    const uint64_t t0 = tolm_base::halvo_time_now();
    options.sequence = types::TempSeq(static_cast<uint32_t>(t0));
    // The optional fields vary with the size: odd sizes carry none of these three, 2 and 6 a
    // create time, 4 also a send time, and 8 all three.
    if (size % 2 == 0) options.create_time = t0 + 10;
    if (size % 4 == 0) options.send_time = t0 + 20;
    if (size % 8 == 0) options.author_id = *remote;
    options.plaintext = cmd.plaintext;
    (void)(*bound)->send_to(payload, options, *remote, DebugStub::kEchoVport);
    const types::TempSeq sent = options.sequence.value_or(types::TempSeq());
    auto batch = co_await inbox->next(clock, cmd.timeout);
    if (!batch) {
      co_await out.write("timeout\r\n");
      continue;
    }
    const ReceivedDatagram* echo = matching(*batch, sent);
    // Nothing is printed for an unmatched batch, but the size still counts as tried in the later
    // totals.
    if (!echo) continue;
    // Equal bytes are what equal digests stand for.
    if (echo->data == payload) ++success;
    // Sizes start at 1 with one datagram each, so size is also the number tried so far. If one of
    // the first ten was lost, size 10 shows "success 9/10, fail 1".
    co_await out.write(std::string("respose: plaintext: ") + plain + " time: " + millis_since(t0) + " ms, success " +
                       std::to_string(success) + "/" + std::to_string(size) + ", fail " +
                       std::to_string(size - success) + "\r\n");
  }
  co_return std::nullopt;
}

}  // namespace tolm_yro::debug::commands
