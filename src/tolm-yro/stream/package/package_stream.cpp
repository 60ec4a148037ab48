/*
 * Runs one stream over a tunnel: a write queue and a read queue, each under its own mutex, driven
 * by arriving packages, by the caller's polls and by a timer that re-arms itself. Outgoing
 * packages and wakers are collected in local lists under a lock and handled after its release,
 * because a waker may poll the stream again at once and send_packages takes the read lock itself.
 * After start, ticks come fast while something is outstanding and slowly when idle, until both
 * sides have closed or the stream breaks.
 */
#include "tolm_yro/stream/package/package_stream.h"

#include <fmt/format.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/cc/congestion.h"
#include "tolm_yro/protocol/text.h"

namespace tolm_yro::stream::package {

using protocol::SessionData;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

namespace {
constexpr std::string_view kTarget = "tolm_yro::stream::package::package_stream";
}  // namespace

std::shared_ptr<PackageStream> PackageStream::create(std::shared_ptr<PackageStreamHost> host,
                                                     std::shared_ptr<types::Scheduler> scheduler,
                                                     const stack::StreamConfig& config,
                                                     types::IncreaseId local_session_id,
                                                     types::IncreaseId remote_session_id) {
  return std::shared_ptr<PackageStream>(
      new PackageStream(std::move(host), std::move(scheduler), config, local_session_id, remote_session_id));
}

// The initialisers of write_ and read_ use text_ and scheduler_, and text_ uses host_, so the
// class must declare those members first: C++ initialises in declaration order.
PackageStream::PackageStream(std::shared_ptr<PackageStreamHost> host, std::shared_ptr<types::Scheduler> scheduler,
                             const stack::StreamConfig& config, types::IncreaseId local_session_id,
                             types::IncreaseId remote_session_id)
    : host_(std::move(host)),
      scheduler_(std::move(scheduler)),
      config_(config),
      text_(fmt::format("PackageStream{{stream:{}, remote_id:{}}}", host_->text(), remote_session_id.value())),
      local_id_(local_session_id),
      remote_id_(remote_session_id),
      write_(text_, config, scheduler_->now(), types::IncreaseIdGenerator()),
      read_(text_, config) {}

PackageStream::~PackageStream() = default;

// Separate from construction because schedule needs weak_from_this, which works only once a
// shared_ptr owns the stream. A second call does nothing.
void PackageStream::start() {
  {
    std::lock_guard lock(timer_mu_);
    if (started_) return;
    started_ = true;
  }
  schedule(std::chrono::nanoseconds::zero());
}

bool PackageStream::ticking() const {
  std::lock_guard lock(timer_mu_);
  return started_ && !stopped_;
}

void PackageStream::schedule(std::chrono::nanoseconds delay) {
  uint64_t gen;
  {
    std::lock_guard lock(timer_mu_);
    if (stopped_) return;
    // A new number makes every timer queued earlier stale: tick compares its own with generation_
    // and returns if they differ, so no timer has to be cancelled.
    gen = ++generation_;
    slow_ = delay >= kIdleTick;
    due_ = scheduler_->now() + cc::micros_of(delay);
  }
  // The timer holds the stream weakly: whoever holds the stream (its
  // container) keeps it, and a stream let go ends its timer.
  std::weak_ptr<PackageStream> weak = weak_from_this();
  scheduler_->call_after(delay, [weak, gen] {
    if (auto self = weak.lock()) self->tick(gen);
  });
}

// Measures the next turn from when the last was due, not from when it ran, so small delays don't
// add up. With a 1000 us tick, a turn due at 2000 that runs at 2100 waits 900 us.
std::chrono::nanoseconds PackageStream::busy_delay() {
  uint64_t tick = cc::micros_of(config_.timer_6);
  uint64_t now = scheduler_->now();
  uint64_t due;
  {
    std::lock_guard lock(timer_mu_);
    due = due_;
  }
  uint64_t next = cc::sat_add(due, tick);
  // A whole tick or more late: run at once and start the cadence anew from now. Due at 3000 and
  // run at 4500, the delay is zero and the missed turns aren't made up.
  if (now >= next) return std::chrono::nanoseconds::zero();
  return std::chrono::microseconds(std::min(next - now, tick));
}

// Brings a sleeping stream's tick forward to now. With a fast tick already pending it does
// nothing, so frequent calls don't pile up timers.
void PackageStream::kick() {
  {
    std::lock_guard lock(timer_mu_);
    if (!started_ || stopped_ || !slow_) return;
  }
  schedule(std::chrono::nanoseconds::zero());
}

void PackageStream::stop_ticking() {
  std::lock_guard lock(timer_mu_);
  stopped_ = true;
}

// Errors only the read side; the caller must have ended the write side already. Ticking stops
// first, so the host sees ticking() as false in on_break, and it hears the error before the
// waiting readers do.
void PackageStream::break_with(const HalvoError& error, Wakers& wake) {
  stop_ticking();
  host_->on_break(error);
  {
    std::lock_guard lock(read_mu_);
    read_.on_error(wake);
  }
  wake_all(wake);
}

void PackageStream::tick(uint64_t generation) {
  {
    std::lock_guard lock(timer_mu_);
    // A tick of an older schedule (a slow one a kick replaced) does nothing.
    if (stopped_ || generation != generation_) return;
  }
  uint64_t now = scheduler_->now();
  PackageList list;
  Wakers wake;
  if (!host_->tunnel_active()) {
    // The stream's end, which the container logs at error level with its
    // cause; a remote that goes away ends its streams so.
    TOLM_DEBUG(kTarget, "{} break for tunnel dead", text_);
    {
      // break_with doesn't touch the write queue, so its waiters are collected here and woken
      // there along with the readers.
      std::lock_guard lock(write_mu_);
      write_.on_error(wake);
    }
    break_with(HalvoError(HalvoErrorCode::ErrorState, "tunnel dead"), wake);
    return;
  }
  WriteQueue::Tick write_state;
  bool write_idle;
  {
    std::lock_guard lock(write_mu_);
    write_state = write_.on_time_escape(now, list, wake);
    write_idle = write_.idle();
  }
  if (write_state == WriteQueue::Tick::Broke) {
    wake_all(wake);
    break_with(WriteQueue::break_error(), wake);
    return;
  }
  bool read_open;
  bool read_idle;
  std::optional<uint64_t> linger;
  {
    std::lock_guard lock(read_mu_);
    read_open = read_.on_time_escape(now, list, wake);
    read_idle = read_.idle();
    linger = read_.linger_left(now);
  }
  wake_all(wake);
  // One closed direction isn't enough: with the write side done but the read side open, the stream
  // keeps ticking.
  if (write_state == WriteQueue::Tick::Closed && !read_open) {
    stop_ticking();
    host_->on_closed();
    return;
  }
  // A tick that produced packages counts as busy even if both queues call themselves idle. This is
  // worked out before the list goes to the host.
  bool idle = write_idle && read_idle && list.empty();
  send_packages(list);
  std::chrono::nanoseconds next = idle ? std::chrono::nanoseconds(kIdleTick) : busy_delay();
  // Both directions done, the read side's linger left (two read timers
  // after the remote's fin): nothing but a package, which kicks the stream,
  // can happen before it ends, so the stream sleeps until then. Ticking
  // each second, the streams a busy listener had closed in the last two
  // minutes kept its scheduler's thread turning thousands of times a
  // second.
  if (idle && write_state == WriteQueue::Tick::Closed && linger)
    next = std::max(next, std::chrono::nanoseconds(std::chrono::microseconds(*linger + 1)));
  // The linger sleep is never shorter than kIdleTick, so schedule marks it slow and a kick can
  // still cut it short.
  schedule(next);
}

// Must be called without read_mu_ held. Ack fields are filled in here, at the moment of sending,
// with the read side asked once per list: after 100 bytes and a fin have arrived, each ack in the
// list carries position 100 and kFinAck. Packages without kAck get only the session id.
void PackageStream::send_packages(PackageList& list) {
  if (list.empty()) return;
  TOLM_TRACE(kTarget, "{} send {} session data packages", text_, list.size());
  std::optional<std::pair<uint64_t, bool>> ack;
  for (auto& p : list) {
    p.session_id = remote_id_;
    if (!p.is_flags_contain(SessionData::kAck)) continue;
    if (!ack) {
      std::lock_guard lock(read_mu_);
      ack = read_.touch_ack();
      TOLM_TRACE(kTarget, "{} touch ack {} fin {}", text_, ack->first, ack->second);
    }
    p.ack_stream_pos = ack->first;
    if (ack->second) p.flags |= SessionData::kFinAck;
  }
  host_->send_packages(list);
}

HalvoResult<void> PackageStream::on_session_data(const SessionData& package) {
  if (package.syn_info && package.is_flags_contain(SessionData::kAck)) {
    // The peer missed our acknowledgement of its SYN+ACK: an empty package
    // tells it the stream is there.
    host_->send_package(SessionData{});
    return {};
  }
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace)) {
    TOLM_TRACE(kTarget, "{} on session data {}", text_, protocol::display_text(package));
  }
  uint64_t now = scheduler_->now();
  PackageList list;
  Wakers wake;
  bool consumed;
  {
    std::lock_guard lock(write_mu_);
    // The write side sees the package first; the read side gets it only if on_ack didn't consume
    // it.
    consumed = write_.on_ack(package, now, list, wake);
  }
  if (!consumed) {
    std::lock_guard lock(read_mu_);
    read_.on_session_data(package, now, list, wake);
  }
  wake_all(wake);
  send_packages(list);
  // What arrived may have changed either queue, so a sleeping stream, even one in its linger,
  // looks again at once.
  kick();
  return {};
}

QueuePoll<uint64_t> PackageStream::readable(const Waker& waker) {
  std::lock_guard lock(read_mu_);
  return read_.readable(waker);
}

uint64_t PackageStream::buffered() const {
  std::lock_guard lock(read_mu_);
  return read_.recv_queue().buffered();
}

QueuePoll<uint64_t> PackageStream::poll_read(const Waker& waker, std::span<uint8_t> buf) {
  std::optional<uint64_t> since;
  Wakers wake;
  QueuePoll<uint64_t> r;
  bool ack_due;
  {
    std::lock_guard lock(read_mu_);
    r = read_.poll_read(waker, buf, scheduler_->now(), since, wake);
    // An ack left waiting here is sent by a later tick; without the kick below, an idle stream
    // could hold it back until its slow tick.
    ack_due = read_.delayed_ack().has_value();
  }
  wake_all(wake);
  if (ack_due) kick();
  if (since) {
    std::weak_ptr<PackageStream> weak = weak_from_this();
    uint64_t at = *since;
    // This timer is apart from the tick generations, so stopping the ticks doesn't cancel it. It
    // holds the stream weakly and checks closed() before it asks for a waker.
    scheduler_->call_after(config_.timer_4, [weak, at] {
      auto self = weak.lock();
      if (!self) return;
      std::optional<Waker> w;
      {
        std::lock_guard lock(self->read_mu_);
        if (!self->read_.closed()) w = self->read_.on_read_timeout(at);
      }
      // Called after read_mu_ is released, as the woken reader may call poll_read straight away.
      if (w && *w) (*w)();
    });
  }
  return r;
}

QueuePoll<uint64_t> PackageStream::poll_write(const Waker& waker, std::span<const uint8_t> bytes) {
  PackageList list;
  QueuePoll<uint64_t> r;
  {
    std::lock_guard lock(write_mu_);
    r = write_.poll_write(waker, bytes, scheduler_->now(), list);
  }
  send_packages(list);
  // Only accepted bytes give the ticks new work; a pending or failed write leaves the schedule
  // alone.
  if (r.is_ready() && r.value > 0) kick();
  return r;
}

QueuePoll<Unit> PackageStream::poll_flush(const Waker& waker) {
  PackageList list;
  QueuePoll<Unit> r;
  {
    std::lock_guard lock(write_mu_);
    r = write_.poll_flush(waker, scheduler_->now(), list);
  }
  if (list.empty()) return r;
  send_packages(list);
  kick();
  return r;
}

QueuePoll<Unit> PackageStream::poll_close(const Waker& waker) {
  PackageList list;
  Wakers wake;
  QueuePoll<Unit> r;
  {
    std::lock_guard lock(write_mu_);
    r = write_.close_write(waker, scheduler_->now(), list, wake);
  }
  wake_all(wake);
  send_packages(list);
  // Kicks even when no package was queued, so that a sleeping stream's tick soon checks whether
  // both sides are closed.
  kick();
  return r;
}

// Only the write side can be shut down: Read returns at once and Both acts like Write. Nobody
// waits for the result, so no waker is passed. Calling it again doesn't queue a second fin.
void PackageStream::shutdown(StreamShutdown how) {
  if (how == StreamShutdown::Read) return;
  PackageList list;
  Wakers wake;
  {
    std::lock_guard lock(write_mu_);
    (void)write_.close_write(std::nullopt, scheduler_->now(), list, wake);
  }
  wake_all(wake);
  send_packages(list);
  kick();
}

}  // namespace tolm_yro::stream::package
