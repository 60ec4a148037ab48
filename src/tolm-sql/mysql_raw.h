#pragma once
// Calls into MariaDB Connector/C. Statements and the hand-out ping go through
// its non-blocking calls and are awaited on the caller's executor; connecting,
// reopening and closing block and run on the blocking pool. One connection
// serves one call at a time.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_sql/sql.h"

struct st_mysql;

namespace tolm_sql::detail {

// Prepared statements of one connection by their text, the least recently
// used closed first. They live and die with their connection.
struct StmtCache;

// The connection's socket as the executor's reactor knows it: registered
// once per execution context it is used on, not once per wait, and watched
// for the client's read and write time-outs.
struct SocketWaiter;

// Statements hold no thread while they wait, past a quick look at the socket
// of at most a tenth of a millisecond (readable_soon); the few blocking calls
// (a reopen after a failed ping, the rollback of a connection dropped inside
// a transaction, the close) run on the blocking pool.
struct RawConn {
  st_mysql* mysql = nullptr;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since = created;
  // Set after a client-side failure: the connection is closed, not reused.
  bool broken = false;
  // Set after any failure: the next hand-out checks the connection first.
  bool suspect = false;
  // Set by the pool at hand-out: the first call pings it first (and opens
  // it anew when the ping fails), in the same run as the statement.
  bool check_before_use = false;
  // Set at a hand-out after a long enough idle time: the first call looks at
  // the socket (no round trip) and pings only when the server closed it or
  // spoke unasked.
  bool peek_before_use = false;
  // Set at every hand-out of a checked pool: the next call is its first.
  bool handed_out = false;
  // The call running now is the first of its hand-out.
  bool first_call = false;
  // A call is suspended on the socket. Still set when the connection comes
  // back: its caller went away in the middle of a statement, so it is closed,
  // not handed out again.
  bool in_call = false;
  // What a failed check reopens the connection with (the pool's options,
  // which outlive every connection handed out); null outside a pool.
  const MysqlConnectOptions* reopen_options = nullptr;
  // Where map_sql_error logs for the current holder (pools that share
  // connections log under their own targets).
  std::string_view log_target;
  std::unique_ptr<StmtCache> stmts;
  std::unique_ptr<SocketWaiter> waiter;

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
// The hand-out check's first part, at every call (it marks the first call of
// a hand-out): looks at the socket when the pool asked for it, no round trip.
// True when the check must go on with async_ping.
bool raw_check_needed(RawConn& conn);
// The rest of the check the pool asked for at hand-out: a ping on the
// caller's executor. False when the connection did not answer (it is then
// marked broken and must be reopened before use).
[[nodiscard]] boost::asio::awaitable<bool> async_ping(RawConn& conn);
// Opens the connection anew in place (pool connections only).
[[nodiscard]] HalvoResult<void> raw_reopen(RawConn& conn);
// The quick wait before a read wait goes to the reactor: true as soon as
// `fd` is readable, hung up or failed, false once `bound` passed without
// (or at once for no socket). Looks from the calling thread, lets other
// runnable threads have the CPU between looks, and reads nothing.
bool readable_soon(int fd, std::chrono::microseconds bound);
// Prepared statements held open by the connection (tests).
size_t raw_cached_statements(const RawConn& conn);

}  // namespace tolm_sql::detail
