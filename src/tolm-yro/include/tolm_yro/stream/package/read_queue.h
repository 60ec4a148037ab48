#pragma once
// The receive side of a package stream: payloads placed into a receive
// window, segments that arrive ahead of the stream kept as out-of-order
// blocks, reads served from a ring, acknowledgements sent at once or after
// the nagle time (or riding on outgoing packages), and the close of the
// direction after the peer's fin.
//
// Plain state with synthetic time. Not locked: the stream holds it under
// its mutex, wakes the collected wakers and starts the read timeouts it is
// asked for after letting go.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/stream/package/queue_types.h"

namespace tolm_yro::stream::package {

// A byte ring of bounded capacity: one writer, one reader, both under the
// owner's lock. Its memory grows with what it holds, up to the bound, so a
// stream that moves little keeps little; it is never cleared, as every byte
// read was written first (a stream's first package took a 64 KiB memset
// and its page faults on the receiving thread).
class ByteRing {
 public:
  explicit ByteRing(uint64_t limit) : limit_(limit) {}
  uint64_t size() const { return size_; }
  uint64_t free() const { return limit_ - size_; }
  // Writes what fits; the count written.
  uint64_t write(std::span<const uint8_t> bytes);
  uint64_t read(std::span<uint8_t> out);

 private:
  void grow(uint64_t need);

  uint64_t limit_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t cap_ = 0;
  uint64_t head_ = 0;
  uint64_t size_ = 0;
};

class RecvQueue {
 public:
  // Out-of-order blocks held at most (their bytes always lie inside the
  // window too).
  static constexpr size_t kMaxBlocks = 1024;

  struct HeldBlock {
    std::vector<uint8_t> data;
    uint64_t pos = 0;
    bool fin = false;
    uint64_t end() const { return pos + data.size(); }
  };

  RecvQueue(std::string text, uint64_t capacity);

  // (bytes appended in order, fin reached).
  std::pair<uint64_t, bool> push(const protocol::SessionData& package);
  uint64_t read(std::span<uint8_t> out);
  // The position to acknowledge: the received end, held back to a window
  // beyond the read point while the user lags, so that the peer, which may
  // send a window beyond what we acknowledge, never outruns what we keep.
  uint64_t ack_pos() const { return base_ + std::min(ring_.size(), capacity_); }
  // An acknowledgement of `pos` went out.
  void acked(uint64_t pos) { acked_ = std::max(acked_, pos); }
  uint64_t acked() const { return acked_; }

  uint64_t base() const { return base_; }
  uint64_t buffered() const { return ring_.size(); }
  uint64_t received_end() const { return base_ + ring_.size(); }
  uint64_t capacity() const { return capacity_; }
  // The end of what is taken: a window beyond the last acknowledgement
  // (the peer may be that far ahead of it however slowly the user reads),
  // and so never more than two windows beyond the read point.
  uint64_t window_end() const;
  const std::deque<HeldBlock>& blocks() const { return blocks_; }
  uint64_t held_bytes() const;

 private:
  void hold(HeldBlock block);
  // Drops what the in-order end has passed, then moves the run of blocks
  // that continues it into the ring; true when that run ends the stream.
  bool extend();

  std::string text_;
  uint64_t capacity_;
  uint64_t base_ = 0;
  uint64_t acked_ = 0;
  ByteRing ring_;
  std::deque<HeldBlock> blocks_;
};

class ReadQueue {
 public:
  struct Open {};
  struct RemoteClosed {
    uint64_t fin_time = 0;
  };
  struct Closed {
    uint64_t final_pos = 0;
    bool broken = false;  // else the end of the stream
  };

  ReadQueue(std::string text, const stack::StreamConfig& config);

  // A read into `buf`. Pending keeps the waker; `start_timeout` then holds
  // the since time for which the stream starts a read timeout.
  QueuePoll<uint64_t> poll_read(const Waker& waker, std::span<uint8_t> buf, uint64_t now,
                                std::optional<uint64_t>& start_timeout, Wakers& wake);
  QueuePoll<uint64_t> readable(const Waker& waker);
  void on_session_data(const protocol::SessionData& package, uint64_t now, PackageList& list, Wakers& wake);
  // (acknowledgement position, remote finished); clears the delayed ack.
  std::pair<uint64_t, bool> touch_ack();
  // False once closed.
  bool on_time_escape(uint64_t now, PackageList& list, Wakers& wake);
  void on_error(Wakers& wake);
  std::optional<Waker> on_read_timeout(uint64_t since);

  bool closed() const { return std::holds_alternative<Closed>(state_); }
  bool remote_closed() const { return std::holds_alternative<RemoteClosed>(state_); }
  // Nothing buffered, held or waiting for an ack (the stream may tick slowly).
  bool idle() const;
  // After the remote's fin with everything read: the microseconds until the
  // linger ends and the direction closes (0 once it may); nothing else.
  std::optional<uint64_t> linger_left(uint64_t now) const;
  const RecvQueue& recv_queue() const { return recv_; }
  std::optional<uint64_t> delayed_ack() const { return delayed_ack_; }

 private:
  struct ReadWaiter {
    Waker waker;
    uint64_t wanted = 0;
    uint64_t since = 0;
  };
  void close_after_linger(uint64_t now, Wakers& wake);
  uint64_t drain_level() const;

  std::string text_;
  stack::StreamConfig config_;
  std::variant<Open, RemoteClosed, Closed> state_;
  std::optional<ReadWaiter> read_waiter_;
  std::optional<Waker> readable_waiter_;
  RecvQueue recv_;
  std::optional<uint64_t> delayed_ack_;
  bool read_timed_out_ = false;
};

}  // namespace tolm_yro::stream::package
