#include "tolm_sql/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool_core.h"
#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"

namespace tolm_sql {
namespace {
// Runs one blocking call on the blocking pool.
template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto r = co_await tolm_asio::run_blocking(std::move(f));
  co_return r;
}

// Before every call: the check the pool asked for at hand-out. Looking at
// the socket costs no round trip; a ping runs on the caller's executor like
// the statement after it. Only a connection that did not answer is opened
// anew, which blocks, on the blocking pool.
boost::asio::awaitable<HalvoResult<void>> check_conn(detail::RawConn& c) {
  if (!detail::raw_check_needed(c)) co_return tolm_base::halvo_ok();
  c.check_before_use = false;
  const bool alive = co_await detail::async_ping(c);
  if (alive) co_return tolm_base::halvo_ok();
  detail::RawConn* conn = &c;
  auto reopen = [conn] { return detail::raw_reopen(*conn); };
  co_return co_await blocking(std::move(reopen));
}

// Ends an open transaction on a connection nobody waits for any more, then
// gives the connection back (or closes it when the rollback failed).
void rollback_detached(std::unique_ptr<detail::RawConn> conn, std::shared_ptr<detail::PoolCore> pool,
                       std::string_view log_target) {
  boost::asio::post(tolm_asio::blocking_pool(), [c = std::move(conn), pool = std::move(pool), log_target]() mutable {
    auto r = detail::raw_simple(*c, "ROLLBACK", sql_info(site::kRollback, "rollback trans"));
    if (!r.ok()) {
      TOLM_ERROR(log_target, "rollback err {}", r.error().to_string());
      c->broken = true;
    }
    if (pool) pool->release(std::move(c));
  });
}

// A query that finds the connection lost on the first call of its hand-out
// (a server restart, a connection that went half-open while idle) runs once
// more on a new connection: it changed nothing, so it may be sent again.
// Statements that change data are never sent twice.
boost::asio::awaitable<HalvoResult<std::vector<SqlRow>>> query_once_more(detail::RawConn& c, const Statement& st,
                                                                         size_t limit, const std::string& info,
                                                                         bool trans) {
  HALVO_CO_CHECK(co_await check_conn(c));
  auto r = co_await detail::async_query(c, st, limit, info);
  if (r.ok() || !c.broken || !c.first_call || trans || !c.reopen_options) co_return r;
  detail::RawConn* conn = &c;
  auto reopen = [conn] { return detail::raw_reopen(*conn); };
  auto reopened = co_await blocking(std::move(reopen));
  if (!reopened.ok()) co_return r;
  co_return co_await detail::async_query(c, st, limit, info);
}

}  // namespace

Connection::Connection(std::unique_ptr<detail::RawConn> conn, std::shared_ptr<detail::PoolCore> pool,
                       std::optional<std::string> database, LogTargets targets)
    : conn_(std::move(conn)), pool_(std::move(pool)), database_(std::move(database)), targets_(targets) {
  if (conn_) conn_->log_target = targets_.error;
}

Connection::Connection(Connection&& o) noexcept
    : conn_(std::move(o.conn_)),
      pool_(std::move(o.pool_)),
      trans_(o.trans_),
      database_(std::move(o.database_)),
      targets_(o.targets_) {
  o.trans_ = false;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    pool_ = std::move(o.pool_);
    trans_ = o.trans_;
    database_ = std::move(o.database_);
    targets_ = o.targets_;
    o.trans_ = false;
  }
  return *this;
}

Connection::Connection() = default;
Connection::~Connection() { release(); }

void Connection::release() {
  if (!conn_) return;
  if (trans_) {
    trans_ = false;
    rollback_detached(std::move(conn_), std::move(pool_), targets_.helper);
  } else if (pool_) {
    pool_->release(std::move(conn_));
  } else {
    boost::asio::post(tolm_asio::blocking_pool(), [c = std::move(conn_)] {});
  }
  pool_.reset();
}

int Connection::site(int pooled, int single, int trans) const {
  if (trans_) return trans;
  return pool_ ? pooled : single;
}

Task<Connection> Connection::connect(MysqlConnectOptions options, LogTargets targets) {
  auto t = targets.error;
  auto fn = [&options, t] { return detail::raw_connect(options, site::kConnectOptions, site::kConnect, t); };
  HALVO_CO_TRY(auto raw, co_await blocking(std::move(fn)));
  auto db = options.database;
  co_return Connection(std::move(raw), nullptr, std::move(db), targets);
}

namespace {
HalvoError not_open(std::string_view op) {
  return HalvoError(HalvoErrorCode::NotInit, fmt::format("Connection::{} error: no connection", op));
}
}  // namespace

Task<ExecResult> Connection::execute_sql(Statement st) {
  TOLM_DEBUG(targets_.helper, "sql {}", st.sql);
  if (!conn_) co_return not_open("execute_sql");
  std::string info = sql_info(site(site::kExecPooled, site::kExecSingle, site::kExecTrans), st.sql);
  detail::RawConn* c = conn_.get();
  HALVO_CO_CHECK(co_await check_conn(*c));
  co_return co_await detail::async_execute(*c, st, info);
}

Task<SqlRow> Connection::query_one(Statement st) {
  TOLM_DEBUG(targets_.helper, "sql {}", st.sql);
  if (!conn_) co_return not_open("query_one");
  std::string info = sql_info(site(site::kQueryOnePooled, site::kQueryOneSingle, site::kQueryOneTrans), st.sql);
  detail::RawConn* c = conn_.get();
  HALVO_CO_TRY(auto rows, co_await query_once_more(*c, st, 1, info, trans_));
  if (rows.empty()) co_return map_sql_error(MysqlClientError{MysqlClientError::NoRow, 0, {}, {}}, info, targets_.error);
  co_return std::move(rows.front());
}

Task<std::vector<SqlRow>> Connection::query_all(Statement st) {
  TOLM_DEBUG(targets_.helper, "sql {}", st.sql);
  if (!conn_) co_return not_open("query_all");
  std::string info = sql_info(site(site::kQueryAllPooled, site::kQueryAllSingle, site::kQueryAllTrans), st.sql);
  detail::RawConn* c = conn_.get();
  co_return co_await query_once_more(*c, st, 0, info, trans_);
}

Task<bool> Connection::has_column(std::string table, std::string column) {
  Statement st("select * from information_schema.columns where table_name = ? and TABLE_SCHEMA = ? and column_name = ?",
               {std::move(table), database_.value_or(std::string()), std::move(column)});
  HALVO_CO_TRY(auto rows, co_await query_all(std::move(st)));
  co_return rows.size() == 1;
}

Task<void> Connection::begin_transaction() {
  if (!conn_) co_return not_open("begin_transaction");
  std::string info = sql_info(pool_ ? site::kBeginPooled : site::kBeginSingle, "begin trans");
  bool held = trans_;
  trans_ = false;
  detail::RawConn* c = conn_.get();
  // START TRANSACTION would commit a transaction still held; an abandoned one
  // is rolled back instead.
  HALVO_CO_CHECK(co_await check_conn(*c));
  if (held) {
    auto r = co_await detail::async_simple(*c, "ROLLBACK", info);
    if (!r.ok()) {
      // The server may still hold the old transaction: never reused.
      c->broken = true;
      co_return r;
    }
  }
  HALVO_CO_CHECK(co_await detail::async_simple(*c, "START TRANSACTION", info));
  trans_ = true;
  co_return tolm_base::halvo_ok();
}

Task<void> Connection::commit_transaction() {
  if (!trans_) co_return tolm_base::halvo_ok();
  trans_ = false;
  std::string info = sql_info(site::kCommit, "commit trans");
  detail::RawConn* c = conn_.get();
  // After a failed commit the server may still hold the transaction: roll it
  // back, and when even that fails the connection is closed, not reused.
  HALVO_CO_CHECK(co_await check_conn(*c));
  auto r = co_await detail::async_simple(*c, "COMMIT", info);
  if (!r.ok()) {
    auto back = co_await detail::async_simple(*c, "ROLLBACK", info);
    if (!back.ok()) c->broken = true;
  }
  co_return r;
}

Task<void> Connection::rollback_transaction() {
  if (!trans_) co_return tolm_base::halvo_ok();
  trans_ = false;
  std::string info = sql_info(site::kRollback, "rollback trans");
  detail::RawConn* c = conn_.get();
  HALVO_CO_CHECK(co_await check_conn(*c));
  auto r = co_await detail::async_simple(*c, "ROLLBACK", info);
  if (!r.ok()) c->broken = true;
  co_return r;
}

}  // namespace tolm_sql
