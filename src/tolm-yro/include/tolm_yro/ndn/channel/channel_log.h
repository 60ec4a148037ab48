#pragma once
// The lines of the chunk transfer that a remote can have written as often as
// it sends: per Interest, per piece or control, per channel a stranger's
// datagram makes. Each kind passes one limiter of the stack, shared by its
// channels, their sessions and tunnels, and the chunk manager's handler, so
// a thousand strangers write a line a second of each kind, not a thousand.
// The texts and levels stay; the line that passes says how many were held
// back ("suppressed=").

#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::ndn::channel {

struct ChannelLogLimits {
  // A channel made, its tunnel taken up or dropped, its end.
  types::LogLimiter remote;
  // An Interest taken in or refused.
  types::LogLimiter interest;
  // Upload sessions made, started, joining a channel, ending.
  types::LogLimiter session;
  // Piece controls sent, or heeded by a tunnel.
  types::LogLimiter control;
};

}  // namespace tolm_yro::ndn::channel
