// Contract records: contract_meta, contracts, states and path_ref.

#include <fmt/core.h>

#include "mysql_store/store_impl.h"
#include "zel_revev/mysql_store/rows.h"

namespace zel_revev::mysql_store {
namespace {

using Bytes = MysqlStoreConnection::Bytes;

// A blob column of one row: none for no row and for NULL.
Task<std::optional<Bytes>> read_blob(MysqlStoreConnection::Impl& c, Which w, const char* sql, std::string key,
                                     const char* column) {
  Statement st0 = sql_stmt(sql, std::move(key));
  HALVO_CO_TRY(auto row, co_await c.maybe_one(w, std::move(st0)));
  // A blob that is empty but not NULL passes this test and comes back as a value of zero bytes. A
  // caller to whom empty means none has to check for that itself, as get_syncing_state_bytes does.
  if (!row || !row->has_value(column)) co_return std::optional<Bytes>();
  HALVO_CO_TRY(auto bytes, row->get_bytes(column));
  co_return std::optional<Bytes>(std::move(bytes));
}

// Writes the text kept in meta_hash. Two hashes of 64 hex digits each give 64 + 1 + 64 = 129
// characters; no hashes give "", which overwrites an earlier list when stored.
std::string join_hashes(const std::vector<HashValue>& hashes) {
  std::string out;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i) out += ',';
    out += hashes[i].to_string();
  }
  return out;
}

// get_chunks reads this encoding back through chunks_from_blob, so the two must change together.
HalvoResult<Bytes> encode_chunks(const std::vector<ChunkId>& chunks) { return tolm_base::codec::raw::to_vec(chunks); }

}  // namespace

Task<std::optional<Bytes>> MysqlStoreConnection::get_contract_bytes(ObjectId contract_id) {
  return read_blob(*impl_, Which::Main, "select contract from contract_meta where contract_id = ?",
                   contract_id.to_string(), "contract");
}

Task<void> MysqlStoreConnection::save_contract_bytes(ObjectId contract_id, std::string order_id, Bytes contract) {
  // The encoded empty list is stored in place of NULL, so that get_chunks gives an empty list for
  // a new contract and none only where there is nothing to read.
  HALVO_CO_TRY(auto empty_chunks, encode_chunks(std::vector<ChunkId>()));
  std::string id = contract_id.to_string();
  // A plain insert: a contract that already has its contract_meta row fails here with
  // AlreadyExists, and the second insert is not reached. The contract bytes must stay intact in
  // this statement because the next one moves them away.
  Statement st1 = sql_stmt(
      "insert into contract_meta (contract_id, zel_order, contract, meta_hash, chunks) "
      "values (?, ?, ?, \"\", ?)",
      id, std::move(order_id), SqlBytes{contract}, SqlBytes{std::move(empty_chunks)});
  HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st1)));
  // The copy in `contracts` is never deleted, so a contract saved again after
  // its removal finds its copy there: keep it rather than fail.
  Statement st2 = sql_stmt(
      "insert into contracts (contract_id, contract) values (?, ?) "
      "on duplicate key update contract_id = contract_id",
      id, SqlBytes{std::move(contract)});
  HALVO_CO_CHECK(co_await impl_->exec(Which::Second, std::move(st2)));
  co_return tolm_base::halvo_ok();
}

// Takes each contract out of the available queue and then out of contract_meta. No transaction is
// opened here, so after an error the ids already handled stay removed unless the caller's
// transaction is rolled back.
Task<void> MysqlStoreConnection::remove_contract(std::vector<ObjectId> ids) {
  for (const auto& id : ids) {
    std::string text = id.to_string();
    Statement st3 = sql_stmt("delete from available_contracts where contract_id = ?", text);
    HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st3)));
    Statement st4 = sql_stmt("delete from contract_meta where contract_id = ?", text);
    HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st4)));
  }
  co_return tolm_base::halvo_ok();
}

// Unlike the blob getters, this treats a missing row as an error, NotFound. A contract saved but
// not yet given a status fails as well, since down_status 0 maps to no ContractStatus.
Task<ContractInfo> MysqlStoreConnection::get_contract_info(ObjectId contract_id) {
  Statement st5 = sql_stmt(
      "select down_status, latest_check_time, meta_hash, stored_size, sum_size from contract_meta "
      "where contract_id = ?",
      contract_id.to_string());
  HALVO_CO_TRY(auto row, co_await impl_->one(Which::Main, std::move(st5)));
  co_return contract_info_from_row(row);
}

// All five columns are replaced, so the caller must pass a complete record and not just the
// changed fields. A size that is not set is stored as 0 and reads back as 0, not as none. An id
// with no row changes nothing and gives no error.
Task<void> MysqlStoreConnection::set_contract_info(ObjectId contract_id, ContractInfo info) {
  Statement st6 = sql_stmt(
      "update contract_meta set down_status = ?, latest_check_time = ?, meta_hash = ?, stored_size = ?, sum_size = ? "
      "where contract_id = ?",
      static_cast<int64_t>(info.down_status), info.latest_check_time, join_hashes(info.meta_hash),
      info.stored_size.value_or(0), info.sum_size.value_or(0), contract_id.to_string());
  HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st6)));
  co_return tolm_base::halvo_ok();
}

Task<std::optional<Bytes>> MysqlStoreConnection::get_contract_state_bytes(ObjectId contract_id) {
  return read_blob(*impl_, Which::Main, "select state from contract_meta where contract_id = ?",
                   contract_id.to_string(), "state");
}

Task<std::optional<Bytes>> MysqlStoreConnection::get_syncing_state_bytes(ObjectId contract_id) {
  HALVO_CO_TRY(auto bytes,
               co_await read_blob(*impl_, Which::Main, "select syncing_state from contract_meta where contract_id = ?",
                                  contract_id.to_string(), "syncing_state"));
  // Emptied after promotion: nothing is being synced.
  if (bytes && bytes->empty()) co_return std::optional<Bytes>();
  co_return bytes;
}

// Replaces whatever state was being synced before. Empty bytes stored here would read back as no
// syncing state.
Task<void> MysqlStoreConnection::set_syncing_state_bytes(ObjectId contract_id, Bytes state) {
  Statement st7 = sql_stmt("update contract_meta set syncing_state = ? where contract_id = ?",
                           SqlBytes{std::move(state)}, contract_id.to_string());
  HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st7)));
  co_return tolm_base::halvo_ok();
}

// Reads the syncing state, lets check decode it into an id and bytes, compares the id with the one
// asked for, and only then writes. What becomes the current state is the bytes check returns, not
// the bytes read. A contract with no row is an error.
Task<void> MysqlStoreConnection::promote_syncing_state(ObjectId contract_id, ObjectId state_id, ReEncode check) {
  std::string id = contract_id.to_string();
  Statement st8 = sql_stmt("select syncing_state from contract_meta where contract_id = ?", id);
  HALVO_CO_TRY(auto row, co_await impl_->one(Which::Main, std::move(st8)));
  // NULL and an emptied column both reach check as zero bytes; it is left to check to refuse them.
  Bytes stored;
  if (row.has_value("syncing_state")) {
    HALVO_CO_TRY(auto b, row.get_bytes("syncing_state"));
    stored = std::move(b);
  }
  HALVO_CO_TRY(auto decoded, check(stored));
  // A different state may have been set for syncing since the caller chose state_id. Returning
  // here leaves both columns as they were.
  if (decoded.first != state_id) {
    co_return HalvoError(HalvoErrorCode::NotMatch,
                         fmt::format("MysqlStoreConnection::update_syncing_state_and_state/state_id error: syncing "
                                     "state is {}, not {}",
                                     decoded.first.to_string(), state_id.to_string()));
  }
  // One statement empties syncing_state and fills state, so no reader sees the new state current
  // and still syncing, or neither of the two.
  Statement st9 = sql_stmt("update contract_meta set syncing_state = ?, state = ? where contract_id = ?", SqlBytes{},
                           SqlBytes{std::move(decoded.second)}, id);
  HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st9)));
  co_return tolm_base::halvo_ok();
}

// No row for the path gives none, but a row whose state_id cannot be read as an id gives an error.
Task<std::optional<ObjectId>> MysqlStoreConnection::get_state_id_by_path(std::string path) {
  Statement st10 = sql_stmt("select state_id from path_ref where path = ?", std::move(path));
  HALVO_CO_TRY(auto row, co_await impl_->maybe_one(Which::Main, std::move(st10)));
  if (!row) co_return std::optional<ObjectId>();
  HALVO_CO_TRY(auto id, object_id_from_row(*row, "state_id"));
  co_return std::optional<ObjectId>(id);
}

Task<void> MysqlStoreConnection::save_state_bytes(ObjectId state_id, Bytes state) {
  // A state's id comes from its desc: the same id saved again is the same
  // state, kept once.
  Statement st11 =
      sql_stmt("insert into states (state_id, state) values (?, ?) on duplicate key update state_id = state_id",
               state_id.to_string(), SqlBytes{std::move(state)});
  // Setting state_id to itself changes nothing and only turns a duplicate key into success; the
  // bytes passed the second time are not stored.
  HALVO_CO_CHECK(co_await impl_->exec(Which::Second, std::move(st11)));
  co_return tolm_base::halvo_ok();
}

// Must read from the same connection that save_state_bytes writes to, since the states table is
// reached through Which::Second.
Task<std::optional<Bytes>> MysqlStoreConnection::get_state_bytes(ObjectId state_id) {
  return read_blob(*impl_, Which::Second, "select state from states where state_id = ?", state_id.to_string(), "state");
}

// None means no row or a NULL column; an empty list means a contract that has no chunks. Callers
// have to keep the two apart.
Task<std::optional<std::vector<ChunkId>>> MysqlStoreConnection::get_chunks(ObjectId contract_id) {
  HALVO_CO_TRY(auto bytes,
               co_await read_blob(*impl_, Which::Main, "select chunks from contract_meta where contract_id = ?",
                                  contract_id.to_string(), "chunks"));
  if (!bytes) co_return std::optional<std::vector<ChunkId>>();
  HALVO_CO_TRY(auto chunks, chunks_from_blob(*bytes));
  co_return std::optional<std::vector<ChunkId>>(std::move(chunks));
}

// Replaces the whole list. The references in revev_chunk_ref are not touched; add_chunk_ref and
// remove_chunk_ref change those. An unknown contract matches no row and still succeeds.
Task<void> MysqlStoreConnection::set_chunks(ObjectId contract_id, std::vector<ChunkId> chunks) {
  HALVO_CO_TRY(auto bytes, encode_chunks(chunks));
  Statement st12 = sql_stmt("UPDATE contract_meta SET chunks=? WHERE contract_id=?;", SqlBytes{std::move(bytes)},
                            contract_id.to_string());
  HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st12)));
  co_return tolm_base::halvo_ok();
}

Task<std::optional<Bytes>> MysqlStoreConnection::get_challenge_bytes(ObjectId contract_id) {
  return read_blob(*impl_, Which::Main, "select challenge from contract_meta where contract_id = ?",
                   contract_id.to_string(), "challenge");
}

// There is one challenge per contract, so a new one overwrites the last. Before the first is set
// the column is NULL and get_challenge_bytes gives none.
Task<void> MysqlStoreConnection::set_challenge_bytes(ObjectId contract_id, Bytes challenge) {
  Statement st13 = sql_stmt("UPDATE contract_meta SET challenge=? WHERE contract_id=?;", SqlBytes{std::move(challenge)},
                            contract_id.to_string());
  HALVO_CO_CHECK(co_await impl_->exec(Which::Main, std::move(st13)));
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_revev::mysql_store
