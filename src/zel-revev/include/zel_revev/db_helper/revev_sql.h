#pragma once
// The asynchronous SQL layer: a pool of MariaDB connections of our own and the
// connection handed out by it. Every blocking client call runs on the blocking
// pool and is awaited, so no executor thread waits on the database.
//
//   HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(options, 300));
//   HALVO_CO_TRY(auto conn, co_await pool.get_conn());
//   HALVO_CO_TRY(auto row, co_await conn.query_one(Statement("select ...", {id})));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel_revev/db_helper/sql.h"

namespace zel_revev::db_helper {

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
  bool test_before_acquire = true;
};

class RevevSqlConnection;

// A shared pool; copies share it. Waiters are served in request order.
class RevevSqlPool {
 public:
  RevevSqlPool() = default;

  // Opens the pool and makes one connection at once to check the server.
  static Task<RevevSqlPool> open(MysqlConnectOptions options, uint32_t max_connections);
  static Task<RevevSqlPool> open(MysqlConnectOptions options, PoolSettings settings);

  Task<RevevSqlConnection> get_conn() const;

  // "mysql://user@host:port/db", never with the password.
  const std::string& url() const;
  const std::optional<std::string>& database() const;

  struct Info {
    uint32_t open = 0;  // connections that exist (idle or handed out)
    uint32_t idle = 0;  // waiting in the pool
  };
  Info info() const;

 private:
  explicit RevevSqlPool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

// One connection, from a pool or on its own. Runs one statement at a time.
// Dropping it with a transaction still open hands it to a background task
// that rolls back and only then gives it back to the pool (or closes it when
// the rollback fails), so no connection returns with an open transaction.
class RevevSqlConnection {
 public:
  RevevSqlConnection();
  RevevSqlConnection(RevevSqlConnection&&) noexcept;
  RevevSqlConnection& operator=(RevevSqlConnection&&) noexcept;
  ~RevevSqlConnection();

  // A single connection outside any pool (database creation at start-up).
  static Task<RevevSqlConnection> connect(MysqlConnectOptions options);

  Task<ExecResult> execute_sql(Statement st);
  // First row; no row is NotFound.
  Task<SqlRow> query_one(Statement st);
  Task<std::vector<SqlRow>> query_all(Statement st);
  Task<bool> has_column(std::string table, std::string column);

  Task<void> begin_transaction();
  Task<void> commit_transaction();
  Task<void> rollback_transaction();

  bool in_transaction() const { return trans_; }
  bool pooled() const { return pool_ != nullptr; }
  const std::optional<std::string>& database() const { return database_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class RevevSqlPool;
  RevevSqlConnection(std::unique_ptr<detail::RawConn> conn, std::shared_ptr<detail::PoolCore> pool,
                     std::optional<std::string> database);
  int site(int pooled, int single, int trans) const;
  void release();

  std::unique_ptr<detail::RawConn> conn_;
  std::shared_ptr<detail::PoolCore> pool_;
  bool trans_ = false;
  std::optional<std::string> database_;
};

}  // namespace zel_revev::db_helper
