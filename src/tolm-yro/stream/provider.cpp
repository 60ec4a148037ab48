/*
 * Gives stream I/O errors their text and maps them to HalvoError codes, keeping the message in
 * both.
 */
#include "tolm_yro/stream/provider.h"

namespace tolm_yro::stream {

using tolm_base::HalvoErrorCode;

namespace {
std::string_view kind_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, which the switch does not cover.
  return "Other";
}
}  // namespace

std::string IoError::to_string() const { return std::string(kind_name(kind)) + ": " + message; }

HalvoError IoError::to_halvo() const {
  switch (kind) {
    case IoErrorKind::NotConnected: return HalvoError(HalvoErrorCode::NotConnected, message);
    case IoErrorKind::ConnectionAborted: return HalvoError(HalvoErrorCode::ConnectionAborted, message);
    case IoErrorKind::TimedOut: return HalvoError(HalvoErrorCode::Timeout, message);
    // These two have no code of their own here and share the general IoError; only the message
    // tells them apart.
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::Other: break;
  }
  return HalvoError(HalvoErrorCode::IoError, message);
}

}  // namespace tolm_yro::stream
