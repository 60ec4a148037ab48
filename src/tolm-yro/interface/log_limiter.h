#pragma once
// What the interfaces log per datagram or per accepted connection, which an
// outside sender can make as often as it likes.

#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::interface {

using types::LogLimiter;

}  // namespace tolm_yro::interface
