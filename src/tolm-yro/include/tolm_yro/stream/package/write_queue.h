#pragma once
// The send side of a package stream: the user's bytes in a bounded queue,
// cut into segments of at most 1292 bytes, sent as the congestion window
// allows, resent while their acknowledgement is overdue, applied against the
// peer's cumulative acknowledgements; round-trip estimates ride on data
// segments; the fin closes the direction once the peer confirms it.
//
// Plain state with synthetic time. Not locked: the stream holds it under
// its mutex, and sends the produced packages and wakes the collected
// wakers after letting go.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tolm_yro/cc/congestion.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/stream/package/queue_types.h"
#include "tolm_yro/types/increase_id.h"

namespace tolm_yro::stream::package {

using Duration = std::chrono::nanoseconds;

struct Block {
  std::vector<uint8_t> data;  // at most one segment; a fin block may be empty
  uint64_t start = 0;
  std::optional<uint64_t> on_air;  // the send time; none while waiting
  bool fin = false;

  uint64_t end() const { return start + data.size(); }
  // Block [start..end) state Wait fin false / state OnAir(t) fin true
  std::string to_string() const;
};

class SendQueue {
 public:
  SendQueue(std::string text, uint64_t capacity);

  // Bytes taken (0 when full). A partial segment waits in the nagle buffer.
  uint64_t append(std::span<const uint8_t> bytes, uint64_t now);
  // Turns the nagle buffer into a block once it is older than `nagle`.
  bool exit_nagle_on_timeout(uint64_t now, Duration nagle);
  // Turns the nagle buffer into a block now; false when there is none.
  bool exit_nagle();
  // Queues the fin as the last block (once).
  void close();
  // (newly acknowledged bytes, fin acknowledged).
  std::pair<uint64_t, bool> confirm(uint64_t ack_pos, bool fin_ack);
  // The number of blocks resent for being on air longer than the rto (the
  // first block alone can be).
  size_t check_wnd(uint64_t now, uint64_t rto_us, uint64_t window, PackageList& list, bool verbose);
  // Resends the first block now, when it is on air.
  bool resend_first(uint64_t now, PackageList& list);
  // The first block is on air, and one behind it as well.
  bool later_on_air() const;
  // The latest send time among the blocks on air that the last confirm took.
  std::optional<uint64_t> last_confirmed_sent() const { return last_confirmed_sent_; }

  uint64_t start() const { return start_; }
  uint64_t end() const { return blocks_.empty() ? start_ : blocks_.back().end(); }
  uint64_t nagle_fill() const { return nagle_ ? nagle_->data.size() : 0; }
  std::optional<uint64_t> nagle_since() const { return nagle_ ? std::optional(nagle_->since) : std::nullopt; }
  uint64_t queued() const { return end() - start_ + nagle_fill(); }
  uint64_t free_space() const;
  uint64_t flight() const { return flight_; }
  bool fin_queued() const { return !blocks_.empty() && blocks_.back().fin; }
  bool has_on_air() const;
  const std::deque<Block>& blocks() const { return blocks_; }

 private:
  struct Nagle {
    std::vector<uint8_t> data;
    uint64_t since = 0;
  };
  void push_block(std::vector<uint8_t> data, bool fin);

  std::string text_;
  uint64_t capacity_;
  uint64_t start_ = 0;
  std::optional<Nagle> nagle_;
  std::deque<Block> blocks_;
  uint64_t flight_ = 0;
  std::optional<uint64_t> last_confirmed_sent_;
};

class WriteQueue {
 public:
  // Outstanding estimates kept at most; older ones are forgotten.
  static constexpr size_t kMaxEstimates = 64;
  // Acks that stop at the first block once its ack is overdue, with later
  // blocks on air, before it is resent ahead of its rto.
  static constexpr uint32_t kStillAcks = 3;

  struct Estimate {
    uint64_t send_time = 0;
    uint64_t end_pos = 0;
    uint32_t package_id = 0;
  };

  enum class Tick : uint8_t { Open, Closed, Broke };

  // `package_ids` numbers the estimate packages (a random start).
  WriteQueue(std::string text, const stack::StreamConfig& config, uint64_t now,
             const types::IncreaseIdGenerator& package_ids);

  bool closed() const { return !open_.has_value(); }

  // Bytes taken; Pending keeps the waker (one write at a time: a second is
  // refused and stays pending).
  QueuePoll<uint64_t> poll_write(const Waker& waker, std::span<const uint8_t> bytes, uint64_t now,
                                 PackageList& list);
  // Ready once every byte written is acknowledged. A partial segment
  // leaves at once (into `list`) rather than at the next tick.
  QueuePoll<Unit> poll_flush(const Waker& waker, uint64_t now, PackageList& list);
  // Queues the fin; Ready once the direction is closed. Without a waker the
  // close is not waited for.
  QueuePoll<Unit> close_write(std::optional<Waker> waker, uint64_t now, PackageList& list, Wakers& wake);
  // True when the package was an answer to an estimate (the read side need
  // not see it).
  bool on_ack(const protocol::SessionData& package, uint64_t now, PackageList& list, Wakers& wake);
  Tick on_time_escape(uint64_t now, PackageList& list, Wakers& wake);
  // The stream ended under it (its tunnel died): closed, every waiter freed.
  void on_error(Wakers& wake);
  // The number of blocks resent for being on air longer than the rto.
  size_t check_wnd(uint64_t now, uint64_t rto_us, PackageList& list, bool verbose);

  // Nothing queued, on air or waiting (the stream may tick slowly).
  bool idle() const;

  // For tests and the stream's own decisions; only while open.
  const SendQueue& send_queue() const { return open_->send_queue; }
  const cc::Congestion& congestion() const { return open_->congestion; }
  cc::Congestion& congestion() { return open_->congestion; }
  const std::deque<Estimate>& estimates() const { return open_->estimates; }
  uint64_t last_ack_time() const { return open_->last_ack_time; }

  static tolm_base::HalvoError break_error();

 private:
  struct Open {
    std::optional<Waker> write_waiter;
    std::vector<Waker> flush_waiters;
    std::optional<Waker> close_waiter;
    SendQueue send_queue;
    std::deque<Estimate> estimates;
    uint64_t last_ack_time;
    cc::Congestion congestion;
    uint32_t still_acks = 0;  // acks in a row that stopped at the first block
    bool first_lost = false;  // the acks show the first block lost
    bool first_resent_early = false;
    std::array<uint64_t, 16> rtt_peaks{};  // the latest round trips sampled, us
    uint64_t rtt_samples = 0;
  };
  void close_now(Wakers& wake);
  void count_still_ack(const protocol::SessionData& package, uint64_t now, PackageList& list);
  // The ack moved on to another first block.
  void on_new_first(uint64_t now, PackageList& list);
  // The first block's ack is overdue on the round trips seen.
  bool first_overdue(uint64_t now) const;
  // Resends the first block once the acks showed it lost and its ack is
  // overdue.
  void resend_lost_first(uint64_t now, PackageList& list);
  void choose_estimate(PackageList& list, size_t from);

  std::string text_;
  stack::StreamConfig config_;
  types::IncreaseIdGenerator package_ids_;
  std::optional<Open> open_;
};

}  // namespace tolm_yro::stream::package
