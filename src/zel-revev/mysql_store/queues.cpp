// The three work queues: available_contracts, sync_contracts, proof_contracts.

#include "mysql_store/store_impl.h"
#include "zel_revev/mysql_store/rows.h"

namespace zel_revev::mysql_store {
namespace {

// Runs the select on the main connection and parses its contract_id column. One id that does not
// parse fails the whole call, so a caller never gets a partial list. No query here has an "order
// by", so the order of the ids is the server's.
Task<std::vector<ObjectId>> list_ids(MysqlStoreConnection::Impl& c, Statement st) {
  HALVO_CO_TRY(auto rows, co_await c.all(Which::Main, std::move(st)));
  std::vector<ObjectId> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto id, object_id_from_row(row, "contract_id"));
    ids.push_back(id);
  }
  co_return ids;
}

// One statement per id, in order; the first failure ends the run.
Task<void> per_id(MysqlStoreConnection::Impl& c, const char* sql, std::vector<ObjectId> ids, bool with_device) {
  for (const auto& id : ids) {
    // with_device must match the statement text: true needs two placeholders, the contract id
    // first and the device id second; false needs just one.
    Statement st = with_device ? sql_stmt(sql, id.to_string(), c.device_id.to_string()) : sql_stmt(sql, id.to_string());
    // Each statement goes through exec by itself, so the connection's lock is free between two
    // ids. Rows written before a failure are not undone here; a caller that wants all or nothing
    // needs its own transaction.
    HALVO_CO_CHECK(co_await c.exec(Which::Main, std::move(st)));
  }
  co_return tolm_base::halvo_ok();
}

}  // namespace

Task<std::vector<ObjectId>> MysqlStoreConnection::get_available_contracts() {
  return list_ids(*impl_, Statement("select contract_id from available_contracts"));
}

// The ids are moved into the coroutine's own parameter, but the Impl goes in by reference, so the
// connection must outlive the returned task.
Task<void> MysqlStoreConnection::add_available_contract(std::vector<ObjectId> ids) {
  return per_id(*impl_, "insert into available_contracts (contract_id) values (?)", std::move(ids), false);
}

Task<std::vector<ObjectId>> MysqlStoreConnection::get_sync_contracts() {
  return list_ids(*impl_,
                  sql_stmt("select contract_id from sync_contracts where device_id = ?", impl_->device_id.to_string()));
}

Task<void> MysqlStoreConnection::add_sync_contract(std::vector<ObjectId> ids) {
  // A contract queued again (by any device) stays queued once; the repeat is
  // not an error, so a caller's transaction does not fail on it.
  return per_id(*impl_,
                "insert into sync_contracts (contract_id, device_id) values (?, ?) "
                "on duplicate key update contract_id = contract_id",
                std::move(ids), true);
}

// The delete matches the contract id alone, whichever device queued the row, while
// get_sync_contracts lists only this device's rows.
Task<void> MysqlStoreConnection::remove_sync_contract(std::vector<ObjectId> ids) {
  return per_id(*impl_, "delete from sync_contracts where contract_id = ?", std::move(ids), false);
}

Task<std::vector<ObjectId>> MysqlStoreConnection::get_proof_contracts() {
  return list_ids(
      *impl_, sql_stmt("select contract_id from proof_contracts where device_id = ?", impl_->device_id.to_string()));
}

Task<bool> MysqlStoreConnection::has_proof_contract(ObjectId id) {
  Statement st = sql_stmt("select contract_id from proof_contracts where contract_id = ? and device_id = ?",
                          id.to_string(), impl_->device_id.to_string());
  // maybe_one turns NotFound into an empty optional, so an absent row gives false while other
  // failures still come back as errors.
  HALVO_CO_TRY(auto row, co_await impl_->maybe_one(Which::Main, std::move(st)));
  co_return row.has_value();
}

// On a repeated key the update assigns contract_id to itself, so the row keeps the device_id it
// already had.
Task<void> MysqlStoreConnection::add_proof_contract(std::vector<ObjectId> ids) {
  return per_id(*impl_,
                "insert into proof_contracts (contract_id, device_id) values (?, ?) "
                "on duplicate key update contract_id = contract_id",
                std::move(ids), true);
}

Task<void> MysqlStoreConnection::remove_proof_contract(std::vector<ObjectId> ids) {
  return per_id(*impl_, "delete from proof_contracts where contract_id = ?", std::move(ids), false);
}

}  // namespace zel_revev::mysql_store
