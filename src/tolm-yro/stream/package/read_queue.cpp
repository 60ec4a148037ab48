/*
 * Turns segments that arrive in any order into one contiguous byte stream for a reader, and
 * decides when the peer is owed an acknowledgement. ReadQueue::on_session_data() hands a package
 * to RecvQueue::push(), which writes what continues the stream into a ByteRing and parks later
 * segments until the gap before them closes; poll_read() drains the ring. A caller that finds too
 * little leaves a waker, which a later event hands back for the caller to run. The state moves
 * from open to RemoteClosed at the fin, then to Closed after a linger or at once on an error.
 * Times come in as arguments.
 */
#include "tolm_yro/stream/package/read_queue.h"

#include <algorithm>
#include <cstring>

#include "tolm_base/log/log.h"
#include "tolm_yro/cc/congestion.h"

namespace tolm_yro::stream::package {

using protocol::SessionData;

namespace {
constexpr std::string_view kTarget = "tolm_yro::stream::package::read_queue";

SessionData ack_only(uint64_t now) {
  SessionData p;
  p.flags = SessionData::kAck;
  p.send_time = now;
  return p;
}
}  // namespace

// ---- ByteRing ----------------------------------------------------------------------

void ByteRing::grow(uint64_t need) {
  // At least doubles, starts at 64 KiB and stops at limit_: from 0 a need of 1292 gives 65536, and
  // from 65536 a need of 70000 gives 131072. need must not exceed limit_, or the new buffer would
  // be too small for the write that follows.
  uint64_t cap = std::min(limit_, std::max<uint64_t>({need, 2 * cap_, 1 << 16}));
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
  // Unwraps the content: first the run from head_ to the physical end, then the part that wrapped
  // to the front, so head_ can restart at 0.
  uint64_t first = std::min(size_, cap_ - head_);
  if (first > 0) std::memcpy(bigger.get(), buf_.get() + head_, first);
  if (size_ > first) std::memcpy(bigger.get() + first, buf_.get(), size_ - first);
  buf_ = std::move(bigger);
  cap_ = cap;
  head_ = 0;
}

uint64_t ByteRing::write(std::span<const uint8_t> bytes) {
  // Takes only what fits and returns that count; a short write is not an error here.
  uint64_t n = std::min<uint64_t>(bytes.size(), free());
  if (size_ + n > cap_) grow(size_ + n);
  uint64_t cap = cap_;
  // Before the first allocation an empty write gets here with cap 0, and the modulo would divide
  // by zero.
  uint64_t tail = cap == 0 ? 0 : (head_ + size_) % cap;
  uint64_t first = std::min(n, cap - tail);
  if (first > 0) std::memcpy(buf_.get() + tail, bytes.data(), first);
  if (n > first) std::memcpy(buf_.get(), bytes.data() + first, n - first);
  size_ += n;
  return n;
}

uint64_t ByteRing::read(std::span<uint8_t> out) {
  uint64_t n = std::min<uint64_t>(out.size(), size_);
  uint64_t cap = cap_;
  uint64_t first = std::min(n, cap - head_);
  if (first > 0) std::memcpy(out.data(), buf_.get() + head_, first);
  if (n > first) std::memcpy(out.data() + first, buf_.get(), n - first);
  size_ -= n;
  // An emptied ring starts over at 0, so the next write lies in one piece.
  head_ = size_ == 0 || cap == 0 ? 0 : (head_ + n) % cap;
  return n;
}

// ---- RecvQueue ---------------------------------------------------------------------

RecvQueue::RecvQueue(std::string text, uint64_t capacity)
    : text_(std::move(text)), capacity_(capacity), ring_(cc::sat_add(capacity, capacity)) {}

// The end of what push() accepts: one capacity beyond the last acknowledged or read position,
// whichever is further, but at most two beyond the read point, which is also the ring's limit.
// With capacity 262144, nothing read and 129200 acknowledged, it is 391344.
uint64_t RecvQueue::window_end() const {
  uint64_t beyond_ack = cc::sat_add(std::max(acked_, base_), capacity_);
  return std::min(beyond_ack, cc::sat_add(base_, cc::sat_add(capacity_, capacity_)));
}

uint64_t RecvQueue::held_bytes() const {
  uint64_t n = 0;
  for (const auto& b : blocks_) n += b.data.size();
  return n;
}

uint64_t RecvQueue::read(std::span<uint8_t> out) {
  uint64_t n = ring_.read(out);
  base_ += n;
  return n;
}

// Returns how many bytes became contiguous, and whether the stream's end was reached. A refused
// segment and a held one both give {0, false}.
std::pair<uint64_t, bool> RecvQueue::push(const SessionData& package) {
  auto payload = package.payload.bytes();
  uint64_t pos = package.stream_pos;
  bool fin = package.is_flags_contain(SessionData::kFin);
  uint64_t recv_end = received_end();
  uint64_t high = window_end();
  // Tested before the sum is formed: a position of UINT64_MAX - 5 with 10 bytes would wrap to a
  // small end and pass the window check.
  if (pos > UINT64_MAX - payload.size()) {
    TOLM_TRACE(kTarget, "{} recv queue ignore session data for upper than high wnd {}", text_, high);
    return {0, false};
  }
  uint64_t end = pos + payload.size();
  if (!fin && payload.empty()) {
    TOLM_TRACE(kTarget, "{} recv queue ignore session data for no payload", text_);
    return {0, false};
  }
  // A fin may end exactly at the received end (an empty fin, or a fin whose
  // bytes came already); data must reach beyond it.
  if (fin ? end < recv_end : end <= recv_end) {
    TOLM_TRACE(kTarget, "{} recv queue ignore session data for lower than low wnd {}", text_, recv_end);
    return {0, false};
  }
  // The fin too: stored whole or not at all (the sender resends it).
  if (end > high) {
    TOLM_TRACE(kTarget, "{} recv queue ignore session data for upper than high wnd {}", text_, high);
    return {0, false};
  }
  // What lies below the received end came already.
  if (pos < recv_end) {
    // With 100 received, a segment [50, 150) loses its first 50 bytes and continues at 100. The
    // checks above ensure end is not below recv_end, so the subspan stays in range.
    payload = payload.subspan(recv_end - pos);
    pos = recv_end;
  }
  if (pos != recv_end) {
    TOLM_TRACE(kTarget, "{} recv queue add session data to recved block", text_);
    // The block gets its own copy of the payload, as it has to outlive this package.
    hold(HeldBlock{{payload.begin(), payload.end()}, pos, fin});
    return {0, false};
  }
  ring_.write(payload);
  bool fin_reached = fin;
  if (fin) {
    // Whatever is held lies beyond the end of the stream.
    blocks_.clear();
  } else {
    fin_reached = extend();
  }
  TOLM_TRACE(kTarget, "{} recv queue append session data to stream buffer to {}", text_, received_end());
  // Counts the held blocks that joined too: 320 bytes pushed at 0 with [300, 350) held give 350.
  return {received_end() - recv_end, fin_reached};
}

// Keeps blocks_ sorted by position and free of overlaps. A block that breaks a rule is dropped
// whole, not trimmed, and has to come again.
void RecvQueue::hold(HeldBlock block) {
  if (blocks_.size() >= kMaxBlocks) return;
  // Ranges are half-open, so blocks that merely touch do not overlap. Equal positions are tested
  // apart because an empty fin covers no bytes, and the range test would miss one at the start of
  // a held block.
  auto overlaps = [&](const HeldBlock& b) {
    return b.pos == block.pos || (b.pos < block.end() && block.pos < b.end());
  };
  // Nothing may follow a fin, whichever of the two came first.
  auto beyond_fin = [&](const HeldBlock& b) {
    return (b.fin && block.pos >= b.end()) || (block.fin && b.pos >= block.end());
  };
  for (const auto& b : blocks_) {
    if (overlaps(b) || beyond_fin(b)) return;
  }
  // As nothing overlaps, the first block starting at or after the new end is the right place to
  // insert before.
  auto at = std::find_if(blocks_.begin(), blocks_.end(), [&](const HeldBlock& b) { return b.pos >= block.end(); });
  blocks_.insert(at, std::move(block));
}

// Moves held blocks into the ring for as long as the front one touches or overlaps the received
// end, which each write pushes further.
bool RecvQueue::extend() {
  bool fin = false;
  bool moved = false;
  while (!blocks_.empty() && blocks_.front().pos <= received_end()) {
    HeldBlock& b = blocks_.front();
    uint64_t recv_end = received_end();
    // Wholly received blocks go, but a fin ending exactly at the received end stays, since it
    // still has to be reported.
    if (b.end() < recv_end || (b.end() == recv_end && !b.fin)) {
      blocks_.pop_front();
      continue;
    }
    auto bytes = std::span<const uint8_t>(b.data).subspan(recv_end - b.pos);
    ring_.write(bytes);
    moved = true;
    // Read before pop_front() destroys the block that b refers to.
    fin = b.fin;
    blocks_.pop_front();
    if (fin) {
      blocks_.clear();
      break;
    }
  }
  if (moved) TOLM_TRACE(kTarget, "{} recv queue extend recved block to stream buffer to {}", text_, received_end());
  return fin;
}

// ---- ReadQueue ---------------------------------------------------------------------

ReadQueue::ReadQueue(std::string text, const stack::StreamConfig& config)
    : text_(std::move(text)), config_(config), recv_(text_, config.recv_buffer) {}

// A read asking for more than is buffered still completes above this level; a 262144-byte buffer
// with factor 0.5 gives 131072.
uint64_t ReadQueue::drain_level() const {
  return static_cast<uint64_t>(static_cast<double>(config_.recv_buffer) * config_.factor);
}

bool ReadQueue::idle() const { return !delayed_ack_ && recv_.blocks().empty() && !read_waiter_; }

void ReadQueue::on_session_data(const SessionData& package, uint64_t now, PackageList& list, Wakers& wake) {
  if (closed()) return;
  bool fin_flag = package.is_flags_contain(SessionData::kFin);
  // Runs before the remote_closed() return and regardless of what push() decides, so a segment or
  // fin sent again is acknowledged again. A running delay is not restarted, or steady traffic
  // could put the ack off forever.
  if ((!package.payload.data.empty() || fin_flag) && !delayed_ack_) {
    TOLM_TRACE(kTarget, "{} no ack on recv data for waiting nagle", text_);
    delayed_ack_ = now;
  }
  if (remote_closed()) return;
  auto [appended, fin] = recv_.push(package);
  if (fin) state_ = RemoteClosed{now};
  // The arriving payload's size decides, not the bytes appended: a short segment that advances the
  // stream is acknowledged at once, a full one waits for on_time_escape(), and a fin never waits.
  bool ack_now = (appended > 0 && (package.payload.data.size() < kSegment || fin)) || (fin && appended == 0);
  // An ack already at the back of the list serves for this package too.
  if (ack_now && !(!list.empty() && list.back().is_flags_contain(SessionData::kAck))) {
    TOLM_TRACE(kTarget, "{} will ack for fin or nagle income", text_);
    list.push_back(ack_only(now));
  }
  if (appended == 0 && !fin) return;
  if (readable_waiter_) {
    wake.push_back(std::move(*readable_waiter_));
    readable_waiter_.reset();
  }
  if (!read_waiter_) return;
  uint64_t buffered = recv_.buffered();
  const char* why = nullptr;
  if (remote_closed()) {
    why = "remote closed";
  } else if (buffered >= read_waiter_->wanted) {
    why = "enough buffer";
  } else if (cc::elapsed(read_waiter_->since, now) > cc::micros_of(config_.timer_4)) {
    // Without this flag the woken read would find too few bytes and wait anew.
    read_timed_out_ = true;
    why = "timeout";
  } else if (buffered > drain_level()) {
    why = "drain";
  }
  if (why == nullptr) return;
  TOLM_DEBUG(kTarget, "{} wake read at {} {} bytes for {}", text_, read_waiter_->since, read_waiter_->wanted, why);
  wake.push_back(std::move(read_waiter_->waker));
  read_waiter_.reset();
}

// Call it when the ack really goes out: it clears the owed ack and records the position, which
// moves window_end() forward.
std::pair<uint64_t, bool> ReadQueue::touch_ack() {
  if (const auto* c = std::get_if<Closed>(&state_)) return {c->final_pos, true};
  delayed_ack_.reset();
  uint64_t pos = recv_.ack_pos();
  recv_.acked(pos);
  return {pos, remote_closed()};
}

std::optional<uint64_t> ReadQueue::linger_left(uint64_t now) const {
  const auto* rc = std::get_if<RemoteClosed>(&state_);
  if (rc == nullptr || recv_.buffered() != 0) return std::nullopt;
  const uint64_t linger = 2 * cc::micros_of(config_.read_timer);
  const uint64_t gone = cc::elapsed(rc->fin_time, now);
  // Avoids unsigned wrap once the linger has passed.
  return gone > linger ? 0 : linger - gone;
}

// While the linger lasts, a resent fin still starts an ack; once Closed, on_session_data() ignores
// it. Unread bytes hold the close back.
void ReadQueue::close_after_linger(uint64_t now, Wakers& wake) {
  const auto* rc = std::get_if<RemoteClosed>(&state_);
  if (rc == nullptr || recv_.buffered() != 0) return;
  if (cc::elapsed(rc->fin_time, now) <= 2 * cc::micros_of(config_.read_timer)) return;
  // This assignment destroys the RemoteClosed that rc points to, so rc must not be used below.
  state_ = Closed{recv_.base(), false};
  // Waiters see the end of the stream rather than hang.
  if (read_waiter_) wake.push_back(std::move(read_waiter_->waker));
  if (readable_waiter_) wake.push_back(std::move(*readable_waiter_));
  read_waiter_.reset();
  readable_waiter_.reset();
}

// Returns false only if the queue was closed before the call; the tick that closes it still
// returns true.
bool ReadQueue::on_time_escape(uint64_t now, PackageList& list, Wakers& wake) {
  if (closed()) return false;
  // The first comparison protects the unsigned subtraction. The delay stays set until touch_ack(),
  // so later ticks ask again.
  if (delayed_ack_ && now > *delayed_ack_ && now - *delayed_ack_ > cc::micros_of(config_.ack_delay)) {
    TOLM_TRACE(kTarget, "{} will ack for nagle timeout", text_);
    list.push_back(ack_only(now));
  }
  close_after_linger(now, wake);
  return true;
}

QueuePoll<uint64_t> ReadQueue::poll_read(const Waker& waker, std::span<uint8_t> buf, uint64_t now,
                                         std::optional<uint64_t>& start_timeout, Wakers& wake) {
  if (const auto* c = std::get_if<Closed>(&state_)) {
    return c->broken ? QueuePoll<uint64_t>::broken_pipe("") : QueuePoll<uint64_t>::ready(0);
  }
  // One read may wait at a time: the first waiter stays and this waker is not stored.
  if (read_waiter_) {
    TOLM_ERROR(kTarget, "{} pending read for former pending read", text_);
    return QueuePoll<uint64_t>::pending();
  }
  uint64_t n = buf.size();
  uint64_t buffered = recv_.buffered();
  if (buffered >= n) {
    TOLM_DEBUG(kTarget, "{} read {} bytes ready for buffer enough", text_, n);
  } else if (buffered > drain_level()) {
    TOLM_DEBUG(kTarget, "{} read {} bytes ready for buffer greater than drain", text_, n);
  } else if (remote_closed()) {
    TOLM_DEBUG(kTarget, "{} read {} bytes ready for remote closed", text_, n);
  } else if (read_timed_out_) {
    TOLM_DEBUG(kTarget, "{} read {} bytes ready for timeout", text_, n);
  } else {
    // The start time also identifies the waiter: on_read_timeout() acts only if its since matches.
    read_waiter_ = ReadWaiter{waker, n, now};
    TOLM_DEBUG(kTarget, "{} pending read at {} for no enough buffer {}", text_, now, buffered);
    start_timeout = now;
    return QueuePoll<uint64_t>::pending();
  }
  // A timeout excuses one short read, so the next has to wait again.
  read_timed_out_ = false;
  uint64_t count = recv_.read(buf);
  TOLM_DEBUG(kTarget, "{} poll read return {} bytes", text_, count);
  // A read that frees an acknowledgement held back for a lagging reader
  // sends it at the next tick: the peer may be waiting for it to send more.
  if (!delayed_ack_ && recv_.ack_pos() > recv_.acked()) delayed_ack_ = now;
  if (count == 0) {
    TOLM_DEBUG(kTarget, "{} close recv queue for remote closed and no pending read", text_);
    close_after_linger(now, wake);
  }
  return QueuePoll<uint64_t>::ready(count);
}

// Reports the buffered count without consuming anything; a ready 0 means the end of the stream. A
// single waker is kept, and a later call replaces it.
QueuePoll<uint64_t> ReadQueue::readable(const Waker& waker) {
  if (const auto* c = std::get_if<Closed>(&state_)) {
    return c->broken ? QueuePoll<uint64_t>::broken_pipe("") : QueuePoll<uint64_t>::ready(0);
  }
  if (recv_.buffered() > 0) return QueuePoll<uint64_t>::ready(recv_.buffered());
  // After the fin with nothing left, the end of the stream is what there is.
  if (remote_closed()) return QueuePoll<uint64_t>::ready(0);
  readable_waiter_ = waker;
  return QueuePoll<uint64_t>::pending();
}

void ReadQueue::on_error(Wakers& wake) {
  if (closed()) return;
  if (read_waiter_) wake.push_back(std::move(read_waiter_->waker));
  if (readable_waiter_) wake.push_back(std::move(*readable_waiter_));
  read_waiter_.reset();
  readable_waiter_.reset();
  // The final position includes bytes received but not read, although reads fail from now on.
  state_ = Closed{recv_.received_end(), true};
}

std::optional<Waker> ReadQueue::on_read_timeout(uint64_t since) {
  TOLM_TRACE(kTarget, "{} checking timeout of read at {}", text_, since);
  const char* why = nullptr;
  if (read_timed_out_) {
    why = " has another timeout";
  } else if (remote_closed()) {
    why = " remote closed";
  } else if (!read_waiter_) {
    why = " waiter has removed";
  } else if (recv_.buffered() == 0) {
    // With nothing to deliver the waiter stays; once timer_4 has passed, the next bytes wake it
    // through on_session_data().
    why = " no data";
  } else if (read_waiter_->since != since) {
    why = " waiter has changed";
  }
  if (why != nullptr) {
    TOLM_TRACE(kTarget, "{} checking timeout of read at {}{}", text_, since, why);
    return std::nullopt;
  }
  TOLM_DEBUG(kTarget, "{} wake read at {} {} bytes for timeout", text_, read_waiter_->since, read_waiter_->wanted);
  read_timed_out_ = true;
  Waker w = std::move(read_waiter_->waker);
  read_waiter_.reset();
  return w;
}

}  // namespace tolm_yro::stream::package
