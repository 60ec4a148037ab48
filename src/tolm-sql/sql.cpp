/*
 * Turns raw MySQL results, settings and errors into checked values. The row getters look a column
 * up by name through one shared search, then choose a conversion by the type the value holds; NULL
 * matches no conversion and comes back as InvalidData. The host, loopback and SSL helpers work on
 * text alone and open no connection. Failures are returned as results, and only the mapping of
 * client errors writes to the log.
 */
#include "tolm_sql/sql.h"

#include <fmt/core.h>

#include <charconv>

#include "tolm_base/log/log.h"

namespace tolm_sql {
namespace {

// The whole text must be one number: "12a" stops the parse before the end and is refused, as are
// empty text, a leading space and a leading plus. A number too large for Int gives the same
// InvalidData.
template <class Int>
HalvoResult<Int> parse_int(std::string_view text, std::string_view column) {
  Int v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return HalvoError(HalvoErrorCode::InvalidData, fmt::format("SqlRow::get/{} error: not an integer", column));
  }
  return v;
}

}  // namespace

// The pointer refers into this row's own values, so it must not outlive the row. The first column
// of that name wins.
HalvoResult<const SqlValue*> SqlRow::find(std::string_view column) const {
  if (names_) {
    for (size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
      if ((*names_)[i] == column) return &values_[i];
    }
  }
  return HalvoError(HalvoErrorCode::NotFound, fmt::format("SqlRow::get/{} error: no such column", column));
}

// False both for a NULL and for a column that does not exist; use a getter to tell the two apart.
bool SqlRow::has_value(std::string_view column) const {
  auto v = find(column);
  return v.ok() && !std::holds_alternative<std::monostate>(**v);
}

// Bytes are copied unchanged with no check of their encoding, and integers become decimal text.
HalvoResult<std::string> SqlRow::get_text(std::string_view column) const {
  HALVO_TRY(const SqlValue* v, find(column));
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* b = std::get_if<SqlBytes>(v)) return std::string(b->data.begin(), b->data.end());
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(v)) return std::to_string(*u);
  return HalvoError(HalvoErrorCode::InvalidData, fmt::format("SqlRow::get_text/{} error: NULL", column));
}

HalvoResult<int64_t> SqlRow::get_i64(std::string_view column) const {
  HALVO_TRY(const SqlValue* v, find(column));
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  if (auto* u = std::get_if<uint64_t>(v)) {
    // Checked before the cast: 9223372036854775807 passes, while one more would turn negative.
    if (*u > static_cast<uint64_t>(INT64_MAX)) {
      return HalvoError(HalvoErrorCode::OutOfLimit, fmt::format("SqlRow::get_i64/{} error: out of range", column));
    }
    return static_cast<int64_t>(*u);
  }
  if (auto* s = std::get_if<std::string>(v)) return parse_int<int64_t>(*s, column);
  return HalvoError(HalvoErrorCode::InvalidData, fmt::format("SqlRow::get_i64/{} error: not an integer", column));
}

HalvoResult<uint64_t> SqlRow::get_u64(std::string_view column) const {
  HALVO_TRY(const SqlValue* v, find(column));
  if (auto* u = std::get_if<uint64_t>(v)) return *u;
  if (auto* i = std::get_if<int64_t>(v)) {
    // Without this check -1 would become 18446744073709551615.
    if (*i < 0) {
      return HalvoError(HalvoErrorCode::OutOfLimit, fmt::format("SqlRow::get_u64/{} error: negative", column));
    }
    return static_cast<uint64_t>(*i);
  }
  if (auto* s = std::get_if<std::string>(v)) return parse_int<uint64_t>(*s, column);
  return HalvoError(HalvoErrorCode::InvalidData, fmt::format("SqlRow::get_u64/{} error: not an integer", column));
}

// Counts from zero. The index must lie within both names and values before it is turned into a
// name, and the conversion rules are then those of get_i64.
HalvoResult<int64_t> SqlRow::get_i64_at(size_t index) const {
  if (!names_ || index >= values_.size() || index >= names_->size()) {
    return HalvoError(HalvoErrorCode::InvalidData, fmt::format("SqlRow::get_i64_at/{} error: no such column", index));
  }
  return get_i64((*names_)[index]);
}

// Unlike get_text, integers are refused here rather than formatted.
HalvoResult<std::vector<uint8_t>> SqlRow::get_bytes(std::string_view column) const {
  HALVO_TRY(const SqlValue* v, find(column));
  if (auto* b = std::get_if<SqlBytes>(v)) return b->data;
  if (auto* s = std::get_if<std::string>(v)) return std::vector<uint8_t>(s->begin(), s->end());
  return HalvoError(HalvoErrorCode::InvalidData, fmt::format("SqlRow::get_bytes/{} error: not bytes", column));
}

// An IPv6 host is bracketed so that its colons stay apart from the port's: "::1" becomes
// "[::1]:3306".
std::string MysqlConnectOptions::display_url() const {
  std::string h = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  return fmt::format("mysql://{}@{}:{}/{}", user, h, port, database.value_or(""));
}

// "db" gives port 3306, "db:3307" gives 3307, and "[::1]:3307" gives the name "::1" with 3307.
HalvoResult<std::pair<std::string, uint16_t>> split_host_port(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // After the closing bracket only the end or a colon may follow, so "[::1]x" is refused.
    if (close == std::string_view::npos || (close + 1 < host.size() && host[close + 1] != ':')) {
      return HalvoError(HalvoErrorCode::InvalidParam, "DbConfig::host error: bad bracketed address");
    }
    name = host.substr(1, close - 1);
    if (close + 1 < host.size())
      port = host.substr(close + 2);
    else
      port = {};
    if (close + 1 < host.size() && port.empty()) {
      return HalvoError(HalvoErrorCode::InvalidParam, "DbConfig::host error: empty port");
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // First and last colon differ, as in "::1", so where the port begins would be ambiguous.
    if (host.find(':') != colon) {
      return HalvoError(HalvoErrorCode::InvalidParam, "DbConfig::host error: write an IPv6 address as [addr]:port");
    }
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return HalvoError(HalvoErrorCode::InvalidParam, "DbConfig::host error: empty port");
  }
  uint16_t number = 3306;
  if (!port.empty()) {
    // Wider than the result, so 70000 still parses and is refused by the range check before the
    // narrowing cast.
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return HalvoError(HalvoErrorCode::InvalidParam, "DbConfig::host error: port is not a number from 1 to 65535");
    }
    number = static_cast<uint16_t>(v);
  }
  return std::pair<std::string, uint16_t>(std::string(name), number);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad; a name that merely begins "127." is not one.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  size_t i = 0;
  // The bound includes size() so that a trailing dot yields one more, empty part: "127.0.0." is
  // refused there.
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

HalvoResult<SslMode> parse_ssl_mode(std::string_view text, std::string_view field) {
  if (text == "off") return SslMode::Off;
  if (text == "required") return SslMode::Required;
  return HalvoError(HalvoErrorCode::InvalidParam,
                    fmt::format("DbConfig::{} error: \"{}\" is neither \"off\" nor \"required\"", field, text));
}

std::string_view ssl_mode_text(SslMode mode) { return mode == SslMode::Required ? "required" : "off"; }

std::string sql_info(int site, std::string_view detail) { return fmt::format("[{} {}]", site, detail); }

bool is_duplicate_key(const MysqlClientError& error) {
  // The error numbers below are compared only for errors of kind Server.
  if (error.kind != MysqlClientError::Server) return false;
  // ER_DUP_KEY, ER_DUP_ENTRY, ER_DUP_ENTRY_WITH_KEY_NAME
  return error.errnum == 1022 || error.errnum == 1062 || error.errnum == 1586;
}

HalvoError map_sql_error(MysqlClientError error, std::string_view info, std::string_view log_target) {
  // Returns before the logging, so a missing row leaves no error line; a duplicate key is logged
  // like other failures.
  if (error.kind == MysqlClientError::NoRow) {
    return HalvoError(HalvoErrorCode::NotFound, fmt::format("not found, {}", info));
  }
  auto code = is_duplicate_key(error) ? HalvoErrorCode::AlreadyExists : HalvoErrorCode::SqliteError;
  std::string msg = fmt::format("sql error: {} info:{}", error.text, info);
  TOLM_ERROR(log_target, "{}", msg);
  return HalvoError(code, std::move(msg));
}

}  // namespace tolm_sql
