#pragma once
// What the two queues of a package stream share: the segment size, the
// flag of a data segment, the list of packages an operation produces (sent
// by the stream after it let go of the queue's lock), wakers collected for
// the same moment, and the answer of a non-waiting queue operation.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::stream::package {

// Payload of one SessionData, and the controller's segment size.
inline constexpr uint64_t kSegment = 1292;
// Set on every data segment; no meaning of the codec's own.
inline constexpr uint16_t kDataFlag = 0x0080;

using PackageList = std::vector<protocol::SessionData>;
using Waker = std::function<void()>;
using Wakers = std::vector<Waker>;

inline void wake_all(Wakers& wakers) {
  for (auto& w : wakers) {
    if (w) w();
  }
  wakers.clear();
}

// Ready with a value, pending (the waker was kept, or refused), or a
// broken-pipe I/O error with its text.
template <class T>
struct QueuePoll {
  enum class State : uint8_t { Ready, Pending, BrokenPipe };
  State state = State::Pending;
  T value{};
  std::string message;

  static QueuePoll ready(T v) { return {State::Ready, std::move(v), {}}; }
  static QueuePoll pending() { return {State::Pending, T{}, {}}; }
  static QueuePoll broken_pipe(std::string m) { return {State::BrokenPipe, T{}, std::move(m)}; }
  bool is_ready() const { return state == State::Ready; }
  bool is_pending() const { return state == State::Pending; }
  bool is_error() const { return state == State::BrokenPipe; }
};

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

}  // namespace tolm_yro::stream::package
