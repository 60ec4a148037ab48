// Chunk references (revev_chunk_ref) and the deletion list (chunk_del_list).
//
// Two contracts may share a chunk and be synced or removed at the same time.
// Adding is one atomic upsert; removing reads the list under a row lock. So
// no reference is lost and none is listed twice.

#include <algorithm>

#include "mysql_store/store_impl.h"
#include "zel_revev/mysql_store/rows.h"

namespace zel_revev::mysql_store {
namespace {

// A comma goes before each item but the first, so {"a", "b"} gives "a,b" and an empty list gives
// "". Items are not escaped: one that held a comma would read back as two.
std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// The statement text comes from the caller, so the plain read and the locking read share one way
// of parsing the row. No value means there is no row for the chunk; a failed query or an
// unreadable row comes back as an error.
Task<std::optional<std::vector<std::string>>> read_refs(MysqlStoreConnection::Impl& c, const char* sql,
                                                        std::string chunk) {
  Statement st0 = sql_stmt(sql, std::move(chunk));
  HALVO_CO_TRY(auto row, co_await c.maybe_one(Which::Second, std::move(st0)));
  if (!row) co_return std::optional<std::vector<std::string>>();
  HALVO_CO_TRY(auto refs, chunk_refs_from_row(*row));
  co_return std::optional<std::vector<std::string>>(std::move(refs));
}

// The mutex must already be locked when this is built. As a local of a coroutine it lives until
// the coroutine ends, so the lock is held across the awaited statement and let go on error paths
// too.
struct Held {
  AsyncMutex* m;
  ~Held() { m->unlock(); }
};

// Begin, commit or roll back on one connection of the store connection.
enum class TxOp { Begin, Commit, Rollback };
Task<void> tx(MysqlStoreConnection::Impl& c, Which w, TxOp op) {
  AsyncMutex& m = c.mu(w);
  co_await m.lock();
  Held held{&m};
  RevevSqlConnection& conn = c.conn(w);
  if (op == TxOp::Begin) co_return co_await conn.begin_transaction();
  if (op == TxOp::Commit) co_return co_await conn.commit_transaction();
  co_return co_await conn.rollback_transaction();
}

// Takes one contract off one chunk, inside a transaction of the references'
// connection (the caller's, or one of our own).
Task<void> remove_one(MysqlStoreConnection::Impl& c, const std::string& contract, const std::string& chunk) {
  // The row stays locked until the transaction ends, so a second remover waits here and then reads
  // what the first one left. With "a,b" stored, removing a and b at once leaves "b" for whoever
  // comes second, and that one empties the list.
  HALVO_CO_TRY(auto refs,
               co_await read_refs(c, "select contracts from revev_chunk_ref where chunk_id = ? for update", chunk));
  // A chunk with no references is left alone and does not go on the deletion list.
  if (!refs) co_return tolm_base::halvo_ok();
  auto it = std::find(refs->begin(), refs->end(), contract);
  if (it != refs->end()) refs->erase(it);
  // The test is on the list, not on whether the contract was found, so a row whose list was
  // already empty is dropped and listed as well.
  if (refs->empty()) {
    Statement st1 = sql_stmt("delete from revev_chunk_ref where chunk_id = ?", chunk);
    HALVO_CO_CHECK(co_await c.exec(Which::Second, std::move(st1)));
    Statement st2 = sql_stmt("insert into chunk_del_list (chunk_id) values (?)", chunk);
    auto listed = co_await c.exec(Which::Main, std::move(st2));
    // The chunk may still be listed from an earlier removal, so AlreadyExists counts as success.
    // Other errors go back to the caller.
    if (!listed.ok() && listed.error().code() != HalvoErrorCode::AlreadyExists) co_return std::move(listed).error();
    co_return tolm_base::halvo_ok();
  }
  Statement st3 = sql_stmt("update revev_chunk_ref set contracts = ? where chunk_id = ?", join_list(*refs), chunk);
  HALVO_CO_CHECK(co_await c.exec(Which::Second, std::move(st3)));
  co_return tolm_base::halvo_ok();
}

}  // namespace

Task<std::optional<std::vector<std::string>>> MysqlStoreConnection::get_chunk_ref(ChunkId chunk) {
  return read_refs(*impl_, "select contracts from revev_chunk_ref where chunk_id = ?", chunk.to_string());
}

Task<void> MysqlStoreConnection::add_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) {
  std::string contract = contract_id.to_string();
  for (const auto& chunk : chunks) {
    // Here values(contracts) is the new contract. An empty or NULL list becomes "a"; adding b
    // gives "a,b"; adding b again leaves "a,b". The update branch does not touch status, and
    // chunk_del_list is not changed here.
    Statement st4 = sql_stmt(
        "insert into revev_chunk_ref (chunk_id, contracts, status) values (?, ?, ?) "
        "on duplicate key update contracts = case "
        "when contracts is null or contracts = '' then values(contracts) "
        "when find_in_set(values(contracts), contracts) > 0 then contracts "
        "else concat(contracts, ',', values(contracts)) end",
        chunk.to_string(), contract, int64_t{1});
    HALVO_CO_CHECK(co_await impl_->exec(Which::Second, std::move(st4)));
  }
  co_return tolm_base::halvo_ok();
}

Task<void> MysqlStoreConnection::remove_chunk_del(std::vector<ChunkId> chunks) {
  for (const auto& chunk : chunks) {
    Statement st5 = sql_stmt("delete from chunk_del_list where chunk_id = ?", chunk.to_string());
    HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st5)));
  }
  co_return tolm_base::halvo_ok();
}

Task<void> MysqlStoreConnection::remove_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) {
  std::string contract = contract_id.to_string();
  Impl& c = *impl_;
  for (const auto& chunk : chunks) {
    // This is asked anew for each chunk: a transaction opened here covers one chunk and is
    // committed before the next, while one opened by the caller covers the whole list.
    bool own = !c.conn(Which::Second).in_transaction();
    if (own) HALVO_CO_CHECK(co_await tx(c, Which::Second, TxOp::Begin));
    auto r = co_await remove_one(c, contract, chunk.to_string());
    if (own) {
      // The result of the rollback is dropped so that the caller gets the error that caused it.
      if (!r.ok()) {
        (void)co_await tx(c, Which::Second, TxOp::Rollback);
        co_return r;
      }
      HALVO_CO_CHECK(co_await tx(c, Which::Second, TxOp::Commit));
    }
    // Inside the caller's transaction the error is only passed on; rolling back is left to the
    // caller.
    HALVO_CO_CHECK(r);
  }
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_revev::mysql_store
