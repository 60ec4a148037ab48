#pragma once
// The send queue of a TCP tunnel: bounded, many producers that never wait
// (an offer fails when the queue is full or closed), one consumer (the
// activation's send loop). The consumer registers a wake-up before it
// sleeps; an offer or the close calls it outside the queue's lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "tolm_yro/protocol/dynamic_package.h"

namespace tolm_yro::tunnel {

struct TcpSendPackage {
  protocol::DynamicPackage package;
};
// A buffer whose first 2 bytes are reserved for the frame header.
struct TcpSendRawData {
  std::vector<uint8_t> frame;
};
// Drop this many bytes from the raw-data ring.
struct TcpSendDiscard {
  size_t bytes = 0;
};
using TcpSendCommand = std::variant<TcpSendPackage, TcpSendRawData, TcpSendDiscard>;

class TcpSendQueue {
 public:
  explicit TcpSendQueue(size_t capacity) : capacity_(capacity) {}

  // False (and the command dropped) when full or closed.
  bool offer(TcpSendCommand cmd);
  // No more offers; what is queued can still be taken.
  void close();

  std::optional<TcpSendCommand> try_take();
  bool empty() const;
  size_t len() const;
  // Closed with nothing left to take.
  bool drained() const;

  // `wake` runs once, on the thread of the next offer or close (at once when
  // there is something to take or the queue is closed). Replaces any
  // earlier one.
  void on_ready(std::function<void()> wake);
  // Runs a registered wake-up without queuing anything (the ring has data);
  // with none registered, the next on_ready wakes at once.
  void poke();

 private:
  mutable std::mutex mu_;
  std::deque<TcpSendCommand> items_;
  size_t capacity_;
  bool closed_ = false;
  bool poked_ = false;
  std::function<void()> wake_;
};

}  // namespace tolm_yro::tunnel
