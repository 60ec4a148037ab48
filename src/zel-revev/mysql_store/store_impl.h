#pragma once
// Inside of a store connection: the two connections, their asynchronous
// locks, and the per-statement helpers every store operation uses.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <optional>

#include "zel_revev/mysql_store/mysql_store.h"

namespace zel_revev::mysql_store {

using db_helper::ExecResult;
using db_helper::sql_stmt;
using db_helper::SqlBytes;
using db_helper::SqlRow;
using db_helper::Statement;

// A FIFO asynchronous lock: a channel of one slot; holding the lock is having
// a value in the slot.
class AsyncMutex {
 public:
  // On the process-wide blocking pool, like the pool's channel: independent
  // of any one io_context.
  AsyncMutex();
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

enum class Which { Main, Second };

struct MysqlStoreConnection::Impl {
  Impl(RevevSqlConnection m, std::optional<RevevSqlConnection> s, ObjectId device);

  RevevSqlConnection main;
  std::optional<RevevSqlConnection> second;
  std::unique_ptr<AsyncMutex> main_mu;
  std::unique_ptr<AsyncMutex> second_mu;
  ObjectId device_id;

  // The second connection when there is one, else the main one.
  Which pick(Which w) const { return w == Which::Second && second ? Which::Second : Which::Main; }
  RevevSqlConnection& conn(Which w) { return pick(w) == Which::Second ? *second : main; }
  AsyncMutex& mu(Which w) { return pick(w) == Which::Second ? *second_mu : *main_mu; }

  // One statement under the lock of its connection.
  Task<ExecResult> exec(Which w, Statement st);
  Task<SqlRow> one(Which w, Statement st);
  Task<std::vector<SqlRow>> all(Which w, Statement st);
  // One row or none (NotFound is none).
  Task<std::optional<SqlRow>> maybe_one(Which w, Statement st);
};

}  // namespace zel_revev::mysql_store
