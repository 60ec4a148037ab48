/*
 * Creates and upgrades the MySQL tables, then hands out store connections that carry the local
 * device id. create() builds the store, and set_stack_handle() must run before open_connection()
 * can succeed. A store connection owns one main connection and, when a second pool was given, one
 * from that pool too; statements on each wait for an AsyncMutex, so tasks sharing a store
 * connection take turns. Transactions cover the main connection alone. Settings go past all this
 * and take their own connection from the main pool.
 */
#include <fmt/core.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mysql_store/store_impl.h"
#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"

namespace zel_revev::mysql_store {
namespace {

// Releases an AsyncMutex when the statement is done, also on an early return.
struct StoreHeld {
  AsyncMutex* m;
  // Build this only after lock() has completed: the destructor frees the slot no matter who filled
  // it, so an earlier object could release another task's hold.
  ~StoreHeld() { m->unlock(); }
};
}  // namespace

// The channel's single slot is the lock: full means held, empty means free.
AsyncMutex::AsyncMutex() : ch_(tolm_asio::blocking_pool().get_executor(), 1) {}

// Fills the slot, or suspends the coroutine until unlock() empties it, without blocking a thread.
// The lock is not recursive: a holder that calls lock() again waits for itself.
boost::asio::awaitable<void> AsyncMutex::lock() {
  co_await ch_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
}

// Takes the token out, which lets a waiting sender go on. With an empty channel the call has no
// effect.
void AsyncMutex::unlock() {
  ch_.try_receive([](boost::system::error_code) {});
}

HalvoResult<ContractStatus> contract_status_try_from(int64_t value) {
  if (value == 1) return ContractStatus::Syncing;
  if (value == 2) return ContractStatus::Storing;
  // The status belongs to the contract records, whose log target it uses.
  std::string text = fmt::format("unknown value {}", value);
  TOLM_ERROR("zel_rivo_revev::contract_store", "{}", text);
  return HalvoError(HalvoErrorCode::UnSupport, fmt::format("{}:{} msg:{}", __FILE__, __LINE__, text));
}

std::string_view debug_name(ContractStatus s) { return s == ContractStatus::Syncing ? "Syncing" : "Storing"; }

// Each statement can be run again, but IF NOT EXISTS skips a table that is already there, even one
// with older columns. A column added or changed here therefore also needs a migration step in
// create().
const std::vector<std::string>& MysqlStore::table_schemas() {
  static const std::vector<std::string> k = {
      "CREATE TABLE IF NOT EXISTS contract_meta ("
      "`contract_id` varchar(45) primary key NOT NULL, "
      "`contract` longblob NOT NULL, "
      "`zel_order` varchar(255) not null, "
      "`state` longblob DEFAULT NULL, "
      "`syncing_state` longblob DEFAULT NULL, "
      "`chunks` longblob DEFAULT NULL, "
      "`challenge` longblob DEFAULT NULL, "
      "`down_status` int(11) DEFAULT 0, "
      "`latest_check_time` bigint DEFAULT 0, "
      "`meta_hash` text DEFAULT NULL, "
      "`stored_size` bigint unsigned default 0, "
      "`sum_size` bigint unsigned default 0, "
      "INDEX `check_time_idx` (`latest_check_time`), "
      "INDEX `zel_order_idx` (`zel_order`)"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS available_contracts ("
      "`contract_id` varchar(45) primary key not null, "
      "`challenge` longblob DEFAULT NULL"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS sync_contracts ("
      "`contract_id` varchar(45) primary key not null, "
      "`device_id` varchar(45) not null"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS proof_contracts ("
      "`contract_id` varchar(45) primary key not null, "
      "`device_id` varchar(45) not null"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS path_ref ("
      "`path` varchar(512) primary key not null, "
      "`state_id` varchar(45) not null"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS chunk_del_list ("
      "`chunk_id` varchar(64) primary key NOT NULL"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS contracts ("
      "`contract_id` varchar(45) primary key NOT NULL, "
      "`contract` longblob NOT NULL"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS states ("
      "`state_id` varchar(45) primary key NOT NULL, "
      "`state` longblob NOT NULL"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS revev_chunk_ref ("
      "`chunk_id` varchar(255) primary key NOT NULL, "
      "`contracts` mediumtext DEFAULT NULL, "
      "`status` int(11) DEFAULT 0"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "CREATE TABLE IF NOT EXISTS chunk_merkle ("
      "`hash` varchar(255) primary key NOT NULL, "
      "`chunk_id` varchar(45) not null, "
      "`chunk_size` int(11) DEFAULT 0, "
      "`merkle_hash` varchar(64) DEFAULT NULL, "
      "`merkle_data` longblob NOT NULL"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8;",
      "create table if not exists settings ("
      "key_name varchar(20) not null, "
      "key_value text, "
      "primary key(key_name)"
      ") ENGINE=InnoDB AUTO_INCREMENT=100 DEFAULT CHARSET=utf8",
  };
  return k;
}

namespace {
// A chunk that many contracts share (the all-zero chunk above all) outgrows
// the 64 KiB of a TEXT list after about 1,450 contract ids, and then every
// later reference to it fails. Tables made before the column became
// MEDIUMTEXT are widened once; a table that is already wider, or missing
// from this database, is left alone.
Task<void> widen_chunk_ref_contracts(RevevSqlConnection& conn) {
  Statement st(
      "select DATA_TYPE as t from information_schema.columns where TABLE_SCHEMA = database() and "
      "table_name = 'revev_chunk_ref' and column_name = 'contracts'");
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
  if (rows.size() != 1) co_return tolm_base::halvo_ok();
  HALVO_CO_TRY(std::string type, rows.front().get_text("t"));
  // A later run finds mediumtext and stops here, so the table is not altered again.
  if (type != "text" && type != "tinytext") co_return tolm_base::halvo_ok();
  Statement alter("alter table revev_chunk_ref modify column `contracts` mediumtext DEFAULT NULL");
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(alter)));
  co_return tolm_base::halvo_ok();
}
}  // namespace

// MySQL commits DDL at once, so a failure halfway leaves the earlier steps in place. Each step
// allows for work already done, so create() can be called again. The inner block ends the use of
// the main connection before the second pool is touched and before main is moved into the store.
Task<std::shared_ptr<MysqlStore>> MysqlStore::create(RevevSqlPool main, std::optional<RevevSqlPool> second) {
  {
    HALVO_CO_TRY(auto conn, co_await main.get_conn());
    for (const auto& ddl : table_schemas()) {
      HALVO_CO_CHECK(co_await conn.execute_sql(Statement(ddl)));
    }
    // Databases made by older daemons lack the two size columns.
    for (const char* column : {"stored_size", "sum_size"}) {
      // Adding a column that exists is an error in MySQL, so look first. A table just made by the
      // schema has both columns and skips the alter.
      HALVO_CO_TRY(bool present, co_await conn.has_column("contract_meta", column));
      if (present) continue;
      Statement alter(fmt::format("alter table contract_meta add column `{}` bigint unsigned default 0", column));
      HALVO_CO_CHECK(co_await conn.execute_sql(std::move(alter)));
    }
    HALVO_CO_CHECK(co_await widen_chunk_ref_contracts(conn));
  }
  // The second pool's database keeps its own copy of the table.
  if (second) {
    HALVO_CO_TRY(auto conn, co_await second->get_conn());
    HALVO_CO_CHECK(co_await widen_chunk_ref_contracts(conn));
  }
  co_return std::shared_ptr<MysqlStore>(new MysqlStore(std::move(main), std::move(second)));
}

// Affects connections opened from now on; those already open keep the id they were given.
void MysqlStore::set_stack_handle(ObjectId device_id) {
  std::lock_guard lock(device_mu_);
  device_id_ = device_id;
}

Task<MysqlStoreConnection> MysqlStore::open_connection() const {
  std::optional<ObjectId> device;
  {
    // Copy the id and drop the mutex before the first co_await: a std::mutex held across a
    // suspension could block other threads and be unlocked on the wrong one.
    std::lock_guard lock(device_mu_);
    device = device_id_;
  }
  if (!device) {
    co_return HalvoError(HalvoErrorCode::NotInit,
                         "MysqlStore::open_connection/device_id error: the local device id is not set yet");
  }
  HALVO_CO_TRY(auto main, co_await main_.get_conn());
  std::optional<RevevSqlConnection> second;
  if (second_) {
    HALVO_CO_TRY(auto s, co_await second_->get_conn());
    second.emplace(std::move(s));
  }
  auto impl = std::make_unique<MysqlStoreConnection::Impl>(std::move(main), std::move(second), *device);
  co_return MysqlStoreConnection(std::move(impl));
}

// Starts no transaction; the caller does that with begin(), and until then statements commit one
// by one.
Task<MetaConnection> MysqlStore::create_meta_connection() const {
  HALVO_CO_TRY(auto conn, co_await open_connection());
  co_return MetaConnection(std::make_unique<MysqlStoreConnection>(std::move(conn)));
}

Task<std::string> MysqlStore::get_setting(std::string key, std::string default_value) const {
  HALVO_CO_TRY(auto conn, co_await main_.get_conn());
  Statement st0 = sql_stmt("select key_value from settings where key_name = ?", std::move(key));
  // A missing row arrives as NotFound and becomes the default. Other errors go to the caller, so a
  // failed query is not mistaken for an unset key.
  auto row = co_await conn.query_one(std::move(st0));
  if (!row.ok()) {
    if (row.error().code() == HalvoErrorCode::NotFound) co_return default_value;
    co_return std::move(row).error();
  }
  // A NULL value (never written by us) reads as the default.
  if (!row->has_value("key_value")) co_return default_value;
  co_return row->get_text("key_value");
}

Task<void> MysqlStore::set_setting(std::string key, std::string value) const {
  HALVO_CO_TRY(auto conn, co_await main_.get_conn());
  // The value is bound twice, for the insert and for the update, so it is copied before the first
  // is moved. The primary key on key_name, 20 characters at most, is what triggers the update.
  std::string again = value;
  Statement st1 =
      sql_stmt("insert into settings (key_name, key_value) values (?, ?) ON DUPLICATE KEY UPDATE key_value = ?",
               std::move(key), std::move(value), std::move(again));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st1)));
  co_return tolm_base::halvo_ok();
}

// --- store connection -------------------------------------------------------

MysqlStoreConnection::Impl::Impl(RevevSqlConnection m, std::optional<RevevSqlConnection> s, ObjectId device)
    : main(std::move(m)), second(std::move(s)), main_mu(std::make_unique<AsyncMutex>()), device_id(device) {
  if (second) second_mu = std::make_unique<AsyncMutex>();
}

// exec, one and all share this pattern: wait for the connection's lock, then hold it until the
// result is in. The lock spans one statement, so another task's statement may run between two
// calls, and on the main connection it joins whatever transaction is open.
Task<ExecResult> MysqlStoreConnection::Impl::exec(Which w, Statement st) {
  AsyncMutex& m = mu(w);
  co_await m.lock();
  StoreHeld held{&m};
  co_return co_await conn(w).execute_sql(std::move(st));
}

Task<SqlRow> MysqlStoreConnection::Impl::one(Which w, Statement st) {
  AsyncMutex& m = mu(w);
  co_await m.lock();
  StoreHeld held{&m};
  co_return co_await conn(w).query_one(std::move(st));
}

Task<std::vector<SqlRow>> MysqlStoreConnection::Impl::all(Which w, Statement st) {
  AsyncMutex& m = mu(w);
  co_await m.lock();
  StoreHeld held{&m};
  co_return co_await conn(w).query_all(std::move(st));
}

// Makes a missing row a normal result: NotFound becomes an empty optional and other errors pass
// through. one() takes the lock, so taking it here as well would hang.
Task<std::optional<SqlRow>> MysqlStoreConnection::Impl::maybe_one(Which w, Statement st) {
  auto r = co_await one(w, std::move(st));
  if (r.ok()) co_return std::optional<SqlRow>(std::move(*r));
  if (r.error().code() == HalvoErrorCode::NotFound) co_return std::optional<SqlRow>();
  co_return std::move(r).error();
}

// Defaulted where Impl is complete, through store_impl.h, because destroying a unique_ptr to it
// needs the full type.
MysqlStoreConnection::MysqlStoreConnection() = default;
MysqlStoreConnection::MysqlStoreConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MysqlStoreConnection::MysqlStoreConnection(MysqlStoreConnection&&) noexcept = default;
MysqlStoreConnection& MysqlStoreConnection::operator=(MysqlStoreConnection&&) noexcept = default;
MysqlStoreConnection::~MysqlStoreConnection() = default;

// Needs a live impl_, unlike the two checks below, which answer false on a default-made or
// moved-from object. The reference is valid as long as the Impl lives.
const ObjectId& MysqlStoreConnection::device_id() const { return impl_->device_id; }
bool MysqlStoreConnection::has_second() const { return impl_ && impl_->second.has_value(); }
bool MysqlStoreConnection::in_transaction() const { return impl_ && impl_->main.in_transaction(); }

// Taking the main lock lets a running statement finish first. Statements on the second connection
// stay outside the transaction, and a rollback does not undo them.
Task<void> MysqlStoreConnection::begin_transaction() {
  AsyncMutex& m = impl_->mu(Which::Main);
  co_await m.lock();
  StoreHeld held{&m};
  co_return co_await impl_->main.begin_transaction();
}

Task<void> MysqlStoreConnection::commit_transaction() {
  AsyncMutex& m = impl_->mu(Which::Main);
  co_await m.lock();
  StoreHeld held{&m};
  co_return co_await impl_->main.commit_transaction();
}

Task<void> MysqlStoreConnection::rollback_transaction() {
  AsyncMutex& m = impl_->mu(Which::Main);
  co_await m.lock();
  StoreHeld held{&m};
  co_return co_await impl_->main.rollback_transaction();
}

}  // namespace zel_revev::mysql_store
