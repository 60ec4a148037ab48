#pragma once
// Plain pieces of the shared SQL layer: statements with bound values, result
// rows, the connection options and the mapping of client errors. No Asio here;
// the asynchronous pool and connection live in pool.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"

namespace tolm_sql {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// A byte string bound to or read from a blob column (a text binds as text).
struct SqlBytes {
  std::vector<uint8_t> data;
};

// One value bound to a "?" placeholder, or read from a column.
using SqlValue = std::variant<std::monostate, int64_t, uint64_t, std::string, SqlBytes>;

// An SQL text with "?" placeholders and its values in placeholder order.
// Values never go into the text: every statement is sent prepared.
struct Statement {
  std::string sql;
  std::vector<SqlValue> params;

  Statement() = default;
  explicit Statement(std::string text, std::vector<SqlValue> values = {})
      : sql(std::move(text)), params(std::move(values)) {}
};

// Statement with its values as arguments.
template <class... Args>
Statement sql_stmt(std::string text, Args&&... args) {
  Statement st(std::move(text));
  st.params.reserve(sizeof...(Args));
  (st.params.emplace_back(std::forward<Args>(args)), ...);
  return st;
}

// One row of a result, read column by column by name.
class SqlRow {
 public:
  SqlRow() = default;
  SqlRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // False for NULL and for a column the row does not have.
  bool has_value(std::string_view column) const;
  [[nodiscard]] HalvoResult<std::string> get_text(std::string_view column) const;
  [[nodiscard]] HalvoResult<int64_t> get_i64(std::string_view column) const;
  [[nodiscard]] HalvoResult<uint64_t> get_u64(std::string_view column) const;
  [[nodiscard]] HalvoResult<std::vector<uint8_t>> get_bytes(std::string_view column) const;
  // By position, for a column without a usable name ("SELECT EXISTS(...)").
  [[nodiscard]] HalvoResult<int64_t> get_i64_at(size_t index) const;

  size_t size() const { return values_.size(); }

 private:
  [[nodiscard]] HalvoResult<const SqlValue*> find(std::string_view column) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

struct ExecResult {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

// TLS to the server. Off keeps a loopback server without certificates
// working; Required refuses a server that does not offer TLS and verifies its
// certificate and host name (against `ssl_ca`, or the system's trust store).
enum class SslMode : uint8_t { Off, Required };

// "off" or "required"; anything else is InvalidParam naming `field`.
[[nodiscard]] HalvoResult<SslMode> parse_ssl_mode(std::string_view text, std::string_view field);
std::string_view ssl_mode_text(SslMode mode);

// Default read and write time-out of every connection.
inline constexpr std::chrono::seconds kDefaultIoTimeout{120};

// Where a connection goes. Every field reaches the client library on its own,
// never through a URL that a password with "@", ":" or "/" could rewrite.
struct MysqlConnectOptions {
  std::string host;
  uint16_t port = 3306;
  std::string user;
  std::string password;
  std::optional<std::string> database;
  std::chrono::seconds connect_timeout{300};
  // Bound every wait for the server once connected: a half-open connection
  // fails the statement (or the ping before hand-out) instead of holding its
  // thread, and the caller's locks, for ever. An expired wait marks the
  // connection broken, so it is closed, not reused.
  std::chrono::seconds read_timeout = kDefaultIoTimeout;
  std::chrono::seconds write_timeout = kDefaultIoTimeout;
  SslMode ssl = SslMode::Off;
  // A CA file for SslMode::Required; empty: the system's trust store.
  std::string ssl_ca{};

  // "mysql://user@host:port/db": for logs and error texts; no password.
  std::string display_url() const;
};

// Splits a configured host "name" or "name:port" ("[v6]:port" for IPv6).
[[nodiscard]] HalvoResult<std::pair<std::string, uint16_t>> split_host_port(std::string_view host);

// "localhost", 127.0.0.0/8 and ::1: traffic that never leaves the machine.
bool is_loopback_host(std::string_view host);

// What the client library reported.
struct MysqlClientError {
  enum Kind : uint8_t { NoRow, Server, Other };
  Kind kind = Other;
  unsigned errnum = 0;
  std::string sqlstate;
  std::string text;
};

// The info text of an error: "[" + site + " " + detail + "]".
std::string sql_info(int site, std::string_view detail);

// Where one user of the layer logs: `helper` takes the statement lines and
// the pool's own notes, `error` the lines of map_sql_error. Both name static
// texts.
struct LogTargets {
  std::string_view helper;
  std::string_view error;
};

// Client error to HalvoError: no row -> NotFound ("not found, " + info),
// unlogged; a duplicate key (server errors 1022, 1062, 1586) -> AlreadyExists;
// everything else SqliteError (also the rest of SQLSTATE 23000: NOT NULL and
// foreign keys, which callers must not drop as "exists already"). Both with
// "sql error: " + text + " info:" + info, logged at error level under
// `log_target`.
HalvoError map_sql_error(MysqlClientError error, std::string_view info, std::string_view log_target);

// True for the server errors of a duplicate key.
bool is_duplicate_key(const MysqlClientError& error);

// Call-site numbers of the info texts.
namespace site {
inline constexpr int kConnectOptions = 228;
inline constexpr int kConnect = 240;
inline constexpr int kPoolOptions = 126;
inline constexpr int kPoolOpen = 129;
inline constexpr int kGetConn = 180;
inline constexpr int kExecPooled = 257, kExecSingle = 260, kExecTrans = 264;
inline constexpr int kQueryOnePooled = 274, kQueryOneSingle = 277, kQueryOneTrans = 281;
inline constexpr int kQueryAllPooled = 291, kQueryAllSingle = 294, kQueryAllTrans = 298;
inline constexpr int kBeginPooled = 306, kBeginSingle = 309;
inline constexpr int kRollback = 320, kCommit = 328;
}  // namespace site

}  // namespace tolm_sql
