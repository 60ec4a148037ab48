#pragma once
// Outside text in log lines: what the line writers do to a message, and how a
// message quotes a peer's text.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolm_base::log {

// Log lines are one line each whatever a message holds: the line writers
// show every C0 control byte (CR, LF, ESC ...) and DEL as \xNN, so a peer's
// text cannot end a line early or drive a terminal. Messages are built
// unescaped; the writers escape once.
bool has_control_bytes(std::string_view message);
std::string escape_control_bytes(std::string_view message);

// Outside text quoted in a message (a peer's id text, a request body): at
// most kQuoteLimit bytes of it, cut at a character boundary and followed by
// a marker with the whole length, so one large input floods neither the log
// nor an error text. Text within the limit is returned as it is.
inline constexpr size_t kQuoteLimit = 256;
std::string quote_cut(std::string_view text, size_t limit = kQuoteLimit);

}  // namespace tolm_base::log
