#pragma once
// Calls into MariaDB Connector/C. Statements go through its non-blocking
// calls and are awaited on the caller's executor; connecting, pinging and
// closing block and run off the executor (the connection's own thread or the
// blocking pool). One connection serves one call at a time.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tolm_sql/sql.h"

struct st_mysql;

namespace tolm_sql::detail {

// Prepared statements of one connection by their text, the least recently
// used closed first. They live and die with their connection.
struct StmtCache;

// Every connection has a thread of its own for its blocking calls (the ping
// and reconnect of a hand-out check, the rollback of a connection dropped
// inside a transaction); statements hold no thread while they wait. The
// thread lives as long as the connection; it is never ended from itself
// (connections are closed on the blocking pool).
struct RawConn {
  std::unique_ptr<boost::asio::thread_pool> worker = std::make_unique<boost::asio::thread_pool>(1);
  st_mysql* mysql = nullptr;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since = created;
  // Set after a client-side failure: the connection is closed, not reused.
  bool broken = false;
  // Set after any failure: the next hand-out checks the connection first.
  bool suspect = false;
  // Set by the pool at hand-out: the first call on the connection's thread
  // pings it first (and opens it anew when the ping fails), in the same hop
  // as the statement.
  bool check_before_use = false;
  // Set at every hand-out: the first call looks at the socket (no round
  // trip) and pings only when the server closed it or spoke unasked.
  bool peek_before_use = false;
  // The call running now is the first of its hand-out.
  bool first_call = false;
  // What a failed check reopens the connection with (the pool's options,
  // which outlive every connection handed out); null outside a pool.
  const MysqlConnectOptions* reopen_options = nullptr;
  // Where map_sql_error logs for the current holder (pools that share
  // connections log under their own targets).
  std::string_view log_target;
  std::unique_ptr<StmtCache> stmts;

  RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn();
};

// Statements kept prepared per connection.
inline constexpr size_t kStmtCacheSize = 64;

// Connects; the error carries the info text of `site`.
[[nodiscard]] HalvoResult<std::unique_ptr<RawConn>> raw_connect(const MysqlConnectOptions& options, int options_site,
                                                                int connect_site, std::string_view log_target);

// A statement to its end on the caller's executor.
[[nodiscard]] boost::asio::awaitable<HalvoResult<ExecResult>> async_execute(RawConn& conn, const Statement& st,
                                                                           const std::string& info);
// At most `limit` rows (0: all).
[[nodiscard]] boost::asio::awaitable<HalvoResult<std::vector<SqlRow>>> async_query(RawConn& conn,
                                                                                  const Statement& st, size_t limit,
                                                                                  const std::string& info);
// A statement without values, sent as a plain query (transaction control).
[[nodiscard]] boost::asio::awaitable<HalvoResult<void>> async_simple(RawConn& conn, const char* sql,
                                                                    const std::string& info);
// The same, blocking (the rollback of a connection nobody awaits).
[[nodiscard]] HalvoResult<void> raw_simple(RawConn& conn, const char* sql, const std::string& info);
// Liveness check of a connection handed out after a long idle time or an
// error.
bool raw_ping(RawConn& conn);
// The hand-out check's first part, at every call (it marks the first call of
// a hand-out): looks at the socket, no round trip. True when the check must
// go on with raw_run_check.
bool raw_check_needed(RawConn& conn);
// The rest of the check the pool asked for at hand-out, blocking: a ping,
// and a new connection in place of one that does not answer.
[[nodiscard]] HalvoResult<void> raw_run_check(RawConn& conn);
// Opens the connection anew in place (pool connections only).
[[nodiscard]] HalvoResult<void> raw_reopen(RawConn& conn);
// Prepared statements held open by the connection (tests).
size_t raw_cached_statements(const RawConn& conn);

}  // namespace tolm_sql::detail
