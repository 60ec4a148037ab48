#pragma once
// The asynchronous SQL layer: a pool of MariaDB connections of our own and the
// connection handed out by it. Every blocking client call runs off the
// executor and is awaited, so no executor thread waits on the database.
//
// The miner and the object stack share one pool; each holds a handle that
// logs under its own targets (zel_revev::db_helper::RevevSqlPool,
// tolm_mini::yro_store::db_helper::SqlPool).
//
//   HALVO_CO_TRY(auto pool, co_await PoolHandle::open(options, settings, targets));
//   HALVO_CO_TRY(auto conn, co_await pool.get_conn());
//   HALVO_CO_TRY(auto row, co_await conn.query_one(sql_stmt("select ...", id)));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolm_sql/sql.h"

namespace tolm_sql {

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

namespace detail {
struct RawConn;
class PoolCore;
}  // namespace detail

struct PoolSettings {
  uint32_t max_connections = 300;
  std::chrono::seconds acquire_timeout{300};
  std::chrono::seconds idle_timeout{300};
  std::chrono::seconds max_lifetime{1800};
  // Checks a connection before it is used: only one idle for at least
  // ping_after_idle, or whose last call failed.
  bool test_before_acquire = true;
  std::chrono::seconds ping_after_idle{30};
  // With test_before_acquire, the socket of a connection idle for at least
  // this long is looked at first (a system call, no round trip); one the
  // server has closed or spoken on is pinged, and opened anew when the ping
  // fails. One handed back more recently goes straight to its statement:
  // should the server have closed it in between, a query is sent once more
  // on a new connection and any other statement fails as a lost connection.
  std::chrono::milliseconds peek_after_idle{1000};
};

class Connection;

// A shared pool; copies share it. Waiters are served in request order.
class PoolHandle {
 public:
  PoolHandle() = default;

  // Opens the pool and makes one connection at once to check the server.
  static Task<PoolHandle> open(MysqlConnectOptions options, PoolSettings settings, LogTargets targets);

  // The same pool and connections, logging under other targets.
  PoolHandle with_targets(LogTargets targets) const;

  Task<Connection> get_conn() const;

  // "mysql://user@host:port/db", never with the password.
  const std::string& url() const;
  const std::optional<std::string>& database() const;
  const LogTargets& targets() const { return targets_; }
  explicit operator bool() const { return core_ != nullptr; }

  struct Info {
    uint32_t open = 0;  // connections that exist (idle or handed out)
    uint32_t idle = 0;  // waiting in the pool
  };
  Info info() const;

 private:
  PoolHandle(std::shared_ptr<detail::PoolCore> core, LogTargets targets)
      : core_(std::move(core)), targets_(targets) {}
  std::shared_ptr<detail::PoolCore> core_;
  LogTargets targets_;
};

// One connection, from a pool or on its own. Runs one statement at a time.
// Dropping it with a transaction still open hands it to a background task
// that rolls back and only then gives it back to the pool (or closes it when
// the rollback fails), so no connection returns with an open transaction.
class Connection {
 public:
  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A single connection outside any pool (database creation at start-up).
  static Task<Connection> connect(MysqlConnectOptions options, LogTargets targets);

  Task<ExecResult> execute_sql(Statement st);
  // First row; no row is NotFound.
  Task<SqlRow> query_one(Statement st);
  Task<std::vector<SqlRow>> query_all(Statement st);
  Task<bool> has_column(std::string table, std::string column);

  // On a connection that holds a transaction already, that one is rolled
  // back first; when that fails the begin fails and the connection is closed
  // instead of going back to the pool.
  Task<void> begin_transaction();
  Task<void> commit_transaction();
  Task<void> rollback_transaction();

  bool in_transaction() const { return trans_; }
  bool pooled() const { return pool_ != nullptr; }
  const std::optional<std::string>& database() const { return database_; }
  const LogTargets& targets() const { return targets_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class PoolHandle;
  Connection(std::unique_ptr<detail::RawConn> conn, std::shared_ptr<detail::PoolCore> pool,
             std::optional<std::string> database, LogTargets targets);
  int site(int pooled, int single, int trans) const;
  void release();

  std::unique_ptr<detail::RawConn> conn_;
  std::shared_ptr<detail::PoolCore> pool_;
  bool trans_ = false;
  std::optional<std::string> database_;
  LogTargets targets_;
};

}  // namespace tolm_sql
