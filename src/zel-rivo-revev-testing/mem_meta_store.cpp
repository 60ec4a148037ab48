/*
 * Keeps the contract metadata tables in memory behind the connection interface the MySQL store
 * also offers, so callers can run without a server. A MemMetaStore owns one shared state and hands
 * out connections that all work on it; an operation yields once, then takes the state's lock for
 * its table work. Writes go straight into the shared tables, and a transaction is only a log of
 * undo steps held by the connection: commit drops the log, while rollback, a new begin or
 * destruction replays it. Connection code that changes a row must therefore call keep first, under
 * the same lock.
 */
#include "zel_rivo_revev_testing/mem_meta_store.h"

#include <algorithm>

#include <fmt/core.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zel_rivo_revev_testing {

using tolm_base::HalvoErrorCode;
using zel_revev::mysql_store::chunk_merkle_key;
using zel_revev::mysql_store::contract_status_to_integer;
using zel_revev::mysql_store::contract_status_try_from;

namespace {

HalvoError not_found(std::string_view what, const std::string& key) {
  return HalvoError(HalvoErrorCode::NotFound, fmt::format("not found, {} {}", what, key));
}
HalvoError duplicate(std::string_view table, const std::string& key) {
  return HalvoError(HalvoErrorCode::AlreadyExists, fmt::format("duplicate key {} in {}", key, table));
}

// Every operation suspends once, as a statement sent to the server does, so
// that what the callers run meanwhile interleaves as it does on MariaDB.
boost::asio::awaitable<void> yield_once() {
  // post does not resume the coroutine inline, so it really suspends and other ready work can run.
  // Callers await this before they take the state's lock, and so never hold the lock across a
  // suspension.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace

MemStoreConnection::MemStoreConnection(std::shared_ptr<MemStoreState> state, ObjectId device_id)
    : state_(std::move(state)), device_id_(device_id) {}

MemStoreConnection::~MemStoreConnection() { undo_all(); }

// Runs `f` on the tables under the state's lock and returns its result by value. Each call counts
// as one operation, even when `f` finds no row, so a queue_add of three ids counts three. `f` must
// not call with_tables again, since the lock is already held.
template <class F>
auto MemStoreConnection::with_tables(F f) {
  std::lock_guard lock(state_->mu);
  ++state_->operations;
  return f(state_->tables);
}

// An update of no row is no error, as in SQL.
template <class F>
void MemStoreConnection::update_row(const ObjectId& contract_id, F f) {
  with_tables([&](MemTables& t) {
    const std::string key = contract_id.to_string();
    auto it = t.contract_meta.find(key);
    if (it == t.contract_meta.end()) return;
    // Comes before `f` touches the row and after the early return, so an update of no row leaves
    // no undo step.
    keep(t, &MemTables::contract_meta, key);
    f(it->second);
  });
}

// Records how to put one row back; outside a transaction it does nothing. It takes no lock of its
// own, so it has to run inside with_tables, and before the change. The step holds the whole old
// row, or nothing if the key was absent: undoing an insert erases the key, undoing an update or an
// erase writes the old row again.
template <class Map>
void MemStoreConnection::keep(MemTables& t, Map MemTables::*table, const std::string& key) {
  if (!undo_) return;
  const Map& m = t.*table;
  auto it = m.find(key);
  std::optional<typename Map::mapped_type> old;
  if (it != m.end()) old = it->second;
  // The step owns its key and row and names the table by member pointer, so later changes to the
  // map cannot invalidate it.
  undo_->push_back([table, key, old = std::move(old)](MemTables& back) {
    Map& rows = back.*table;
    if (old) {
      rows.insert_or_assign(key, *old);
    } else {
      rows.erase(key);
    }
  });
}

template <class Map>
void MemStoreConnection::erase_row(Map MemTables::*table, const std::string& key) {
  with_tables([&](MemTables& t) {
    keep(t, table, key);
    (t.*table).erase(key);
  });
}

// A queue holds a contract once, whichever device queued it; a repeat is no
// error.
void MemStoreConnection::queue_add(Queue MemTables::*queue, const std::vector<ObjectId>& ids) {
  // A row already there keeps its first device. If device A queued a contract and device B adds it
  // again, the row still says A, so it shows in A's list and not in B's.
  for (const auto& id : ids) {
    with_tables([&](MemTables& t) {
      const std::string key = id.to_string();
      if ((t.*queue).contains(key)) return;
      keep(t, queue, key);
      (t.*queue).emplace(key, MemTables::QueueRow{id, device_id_});
    });
  }
}

void MemStoreConnection::undo_all() {
  if (!undo_) return;
  // The log leaves the connection before any step runs, so the transaction is over by then and no
  // step can run twice.
  auto undo = std::move(*undo_);
  undo_.reset();
  std::lock_guard lock(state_->mu);
  // Newest first, so a row changed twice ends at its oldest value: if it went from 1 to 2 to 3,
  // the steps hold 1 and 2, and running 2 and then 1 leaves 1. The other order would leave 2.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)(state_->tables);
}

// --- transactions -------------------------------------------------------------

Task<void> MemStoreConnection::begin_transaction() {
  co_await yield_once();
  // As on MySQL: a transaction still open is rolled back, not committed.
  undo_all();
  ++state_->operations;
  // An empty log, as opposed to none, marks the transaction as open; from here on keep records
  // steps.
  undo_.emplace();
  co_return tolm_base::halvo_ok();
}

Task<void> MemStoreConnection::commit_transaction() {
  co_await yield_once();
  // A commit counts as an operation only if it ends an open transaction; without one it succeeds
  // and changes nothing.
  if (undo_) ++state_->operations;
  undo_.reset();
  co_return tolm_base::halvo_ok();
}

Task<void> MemStoreConnection::rollback_transaction() {
  co_await yield_once();
  if (undo_) ++state_->operations;
  undo_all();
  co_return tolm_base::halvo_ok();
}

// --- work queues --------------------------------------------------------------

namespace {

// Only the rows queued by `device`, sorted by the text of their ids and not by when they were
// queued.
std::vector<ObjectId> listed(const std::map<std::string, MemTables::QueueRow>& queue, const ObjectId& device) {
  std::vector<ObjectId> out;
  for (const auto& [text, row] : queue) {
    if (row.device == device) out.push_back(row.contract);
  }
  return out;
}

}  // namespace

Task<std::vector<ObjectId>> MemStoreConnection::get_available_contracts() {
  co_await yield_once();
  // These rows carry no device, so the list is the same for all connections, unlike the two queues
  // below.
  co_return with_tables([](MemTables& t) {
    std::vector<ObjectId> out;
    for (const auto& [text, id] : t.available_contracts) out.push_back(id);
    return out;
  });
}

Task<void> MemStoreConnection::add_available_contract(std::vector<ObjectId> ids) {
  co_await yield_once();
  // Ids go in one by one and the first duplicate ends the call. With {a, b, c} and b already
  // present, a is stored, b gives AlreadyExists and c is not reached; a then stays unless an open
  // transaction is undone.
  for (const auto& id : ids) {
    HALVO_CO_CHECK(with_tables([&](MemTables& t) -> HalvoResult<void> {
      const std::string key = id.to_string();
      if (t.available_contracts.contains(key)) return duplicate("available_contracts", key);
      keep(t, &MemTables::available_contracts, key);
      t.available_contracts.emplace(key, id);
      return tolm_base::halvo_ok();
    }));
  }
  co_return tolm_base::halvo_ok();
}

Task<std::vector<ObjectId>> MemStoreConnection::get_sync_contracts() {
  co_await yield_once();
  co_return with_tables([this](MemTables& t) { return listed(t.sync_contracts, device_id_); });
}

Task<void> MemStoreConnection::add_sync_contract(std::vector<ObjectId> ids) {
  co_await yield_once();
  queue_add(&MemTables::sync_contracts, ids);
  co_return tolm_base::halvo_ok();
}

Task<void> MemStoreConnection::remove_sync_contract(std::vector<ObjectId> ids) {
  co_await yield_once();
  // The key is the contract alone, so the row goes whichever device queued it; an id that is not
  // queued is passed over.
  for (const auto& id : ids) erase_row(&MemTables::sync_contracts, id.to_string());
  co_return tolm_base::halvo_ok();
}

Task<std::vector<ObjectId>> MemStoreConnection::get_proof_contracts() {
  co_await yield_once();
  co_return with_tables([this](MemTables& t) { return listed(t.proof_contracts, device_id_); });
}

Task<bool> MemStoreConnection::has_proof_contract(ObjectId id) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) {
    auto it = t.proof_contracts.find(id.to_string());
    // A contract queued by another device answers false, in step with get_proof_contracts.
    return it != t.proof_contracts.end() && it->second.device == device_id_;
  });
}

Task<void> MemStoreConnection::add_proof_contract(std::vector<ObjectId> ids) {
  co_await yield_once();
  queue_add(&MemTables::proof_contracts, ids);
  co_return tolm_base::halvo_ok();
}

Task<void> MemStoreConnection::remove_proof_contract(std::vector<ObjectId> ids) {
  co_await yield_once();
  for (const auto& id : ids) erase_row(&MemTables::proof_contracts, id.to_string());
  co_return tolm_base::halvo_ok();
}

// --- contract records ---------------------------------------------------------

Task<void> MemStoreConnection::remove_contract(std::vector<ObjectId> ids) {
  co_await yield_once();
  // Takes the listing and the contract's row, with the states, chunks and info in it. The tables
  // `contracts` and `states` are left alone, and queue rows and chunk references have their own
  // calls.
  for (const auto& id : ids) {
    erase_row(&MemTables::available_contracts, id.to_string());
    erase_row(&MemTables::contract_meta, id.to_string());
  }
  co_return tolm_base::halvo_ok();
}

Task<ContractInfo> MemStoreConnection::get_contract_info(ObjectId contract_id) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) -> HalvoResult<ContractInfo> {
    auto it = t.contract_meta.find(contract_id.to_string());
    if (it == t.contract_meta.end()) return not_found("contract_meta", contract_id.to_string());
    const auto& row = it->second;
    ContractInfo info;
    info.meta_hash = row.meta_hash;
    // A row fresh from save_contract_bytes has no valid status yet, so this read fails until
    // set_contract_info has run.
    HALVO_TRY(info.down_status, contract_status_try_from(row.down_status));
    info.latest_check_time = row.latest_check_time;
    info.stored_size = row.stored_size;
    info.sum_size = row.sum_size;
    return info;
  });
}

Task<void> MemStoreConnection::set_contract_info(ObjectId contract_id, ContractInfo info) {
  co_await yield_once();
  update_row(contract_id, [&](MemTables::ContractRow& row) {
    row.down_status = contract_status_to_integer(info.down_status);
    row.latest_check_time = info.latest_check_time;
    row.meta_hash = info.meta_hash;
    // An absent size is stored as 0, so it reads back as 0 and not as absent.
    row.stored_size = info.stored_size.value_or(0);
    row.sum_size = info.sum_size.value_or(0);
  });
  co_return tolm_base::halvo_ok();
}

Task<std::optional<ObjectId>> MemStoreConnection::get_state_id_by_path(std::string path) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) {
    auto it = t.path_ref.find(path);
    return it == t.path_ref.end() ? std::optional<ObjectId>() : std::optional<ObjectId>(it->second);
  });
}

Task<std::optional<std::vector<ChunkId>>> MemStoreConnection::get_chunks(ObjectId contract_id) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) {
    auto it = t.contract_meta.find(contract_id.to_string());
    // No row gives none, while a row whose chunks were never set gives an empty list, so callers
    // can tell the two apart.
    if (it == t.contract_meta.end()) return std::optional<std::vector<ChunkId>>();
    return std::optional<std::vector<ChunkId>>(it->second.chunks);
  });
}

Task<void> MemStoreConnection::set_chunks(ObjectId contract_id, std::vector<ChunkId> chunks) {
  co_await yield_once();
  update_row(contract_id, [&](MemTables::ContractRow& row) { row.chunks = std::move(chunks); });
  co_return tolm_base::halvo_ok();
}

namespace {

// A blob column of the contract's row: none for no row and for NULL.
template <class Member>
std::optional<Bytes> column(MemTables& t, const ObjectId& contract_id, Member member) {
  auto it = t.contract_meta.find(contract_id.to_string());
  if (it == t.contract_meta.end()) return std::nullopt;
  // Copied out while the calling with_tables still holds the lock.
  return it->second.*member;
}

}  // namespace

Task<std::optional<Bytes>> MemStoreConnection::get_contract_bytes(ObjectId contract_id) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) {
    auto it = t.contract_meta.find(contract_id.to_string());
    return it == t.contract_meta.end() ? std::optional<Bytes>() : std::optional<Bytes>(it->second.contract);
  });
}

Task<void> MemStoreConnection::save_contract_bytes(ObjectId contract_id, std::string order_id, Bytes contract) {
  co_await yield_once();
  const std::string key = contract_id.to_string();
  HALVO_CO_CHECK(with_tables([&](MemTables& t) -> HalvoResult<void> {
    if (t.contract_meta.contains(key)) return duplicate("contract_meta", key);
    keep(t, &MemTables::contract_meta, key);
    MemTables::ContractRow row;
    // Copied, since the second table below still needs the bytes and takes them by move.
    row.contract = contract;
    row.zel_order = std::move(order_id);
    t.contract_meta.emplace(key, std::move(row));
    return tolm_base::halvo_ok();
  }));
  // The copy in `contracts` is never deleted; a contract saved again keeps it.
  with_tables([&](MemTables& t) {
    if (t.contracts.contains(key)) return;
    keep(t, &MemTables::contracts, key);
    t.contracts.emplace(key, std::move(contract));
  });
  co_return tolm_base::halvo_ok();
}

Task<std::optional<Bytes>> MemStoreConnection::get_contract_state_bytes(ObjectId contract_id) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) { return column(t, contract_id, &MemTables::ContractRow::state); });
}

Task<std::optional<Bytes>> MemStoreConnection::get_syncing_state_bytes(ObjectId contract_id) {
  co_await yield_once();
  auto bytes =
      with_tables([&](MemTables& t) { return column(t, contract_id, &MemTables::ContractRow::syncing_state); });
  // Emptied after promotion: nothing is being synced.
  if (bytes && bytes->empty()) co_return std::optional<Bytes>();
  co_return bytes;
}

Task<void> MemStoreConnection::set_syncing_state_bytes(ObjectId contract_id, Bytes state) {
  co_await yield_once();
  update_row(contract_id, [&](MemTables::ContractRow& row) { row.syncing_state = std::move(state); });
  co_return tolm_base::halvo_ok();
}

// Works in three steps: copy the stored bytes, let `check` decode them, then write both columns in
// one update. `check` runs with no lock held, and its result supplies both the id to compare and
// the bytes that become the state.
Task<void> MemStoreConnection::promote_syncing_state(ObjectId contract_id, ObjectId state_id, ReEncode check) {
  co_await yield_once();
  const std::string key = contract_id.to_string();
  HALVO_CO_TRY(Bytes stored, with_tables([&](MemTables& t) -> HalvoResult<Bytes> {
                 auto it = t.contract_meta.find(key);
                 if (it == t.contract_meta.end()) return not_found("contract_meta", key);
                 // NULL and empty look alike to `check`, which decides whether empty bytes are an
                 // error.
                 return it->second.syncing_state.value_or(Bytes());
               }));
  HALVO_CO_TRY(auto decoded, check(stored));
  // A mismatch returns before the update, so both columns stay as they were and a later call can
  // still promote the same bytes.
  if (decoded.first != state_id) {
    co_return HalvoError(HalvoErrorCode::NotMatch,
                         fmt::format("MemStoreConnection::update_syncing_state_and_state/state_id error: syncing "
                                     "state is {}, not {}",
                                     decoded.first.to_string(), state_id.to_string()));
  }
  update_row(contract_id, [&](MemTables::ContractRow& row) {
    // Emptied and not set to NULL; get_syncing_state_bytes reports either as none.
    row.syncing_state = Bytes();
    row.state = std::move(decoded.second);
  });
  co_return tolm_base::halvo_ok();
}

Task<void> MemStoreConnection::save_state_bytes(ObjectId state_id, Bytes state) {
  co_await yield_once();
  with_tables([&](MemTables& t) {
    const std::string key = state_id.to_string();
    if (t.states.contains(key)) return;  // the same id is the same state, kept once
    keep(t, &MemTables::states, key);
    t.states.emplace(key, std::move(state));
  });
  co_return tolm_base::halvo_ok();
}

Task<std::optional<Bytes>> MemStoreConnection::get_state_bytes(ObjectId state_id) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) {
    auto it = t.states.find(state_id.to_string());
    return it == t.states.end() ? std::optional<Bytes>() : std::optional<Bytes>(it->second);
  });
}

Task<std::optional<Bytes>> MemStoreConnection::get_challenge_bytes(ObjectId contract_id) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) { return column(t, contract_id, &MemTables::ContractRow::challenge); });
}

Task<void> MemStoreConnection::set_challenge_bytes(ObjectId contract_id, Bytes challenge) {
  co_await yield_once();
  update_row(contract_id, [&](MemTables::ContractRow& row) { row.challenge = std::move(challenge); });
  co_return tolm_base::halvo_ok();
}

// --- chunk references ---------------------------------------------------------

Task<std::optional<std::vector<std::string>>> MemStoreConnection::get_chunk_ref(ChunkId chunk) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) {
    auto it = t.revev_chunk_ref.find(chunk.to_string());
    if (it == t.revev_chunk_ref.end()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(it->second);
  });
}

Task<void> MemStoreConnection::add_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) {
  co_await yield_once();
  const std::string contract = contract_id.to_string();
  for (const auto& chunk : chunks) {
    with_tables([&](MemTables& t) {
      const std::string key = chunk.to_string();
      // Has to come before operator[], which creates the row when the chunk is new. Called later,
      // it would record that empty list as the old row, and undo would leave it behind.
      keep(t, &MemTables::revev_chunk_ref, key);
      auto& refs = t.revev_chunk_ref[key];
      // A contract is listed once per chunk however often it is added, so one remove_chunk_ref is
      // enough to drop it.
      if (std::find(refs.begin(), refs.end(), contract) == refs.end()) refs.push_back(contract);
    });
  }
  co_return tolm_base::halvo_ok();
}

Task<void> MemStoreConnection::remove_chunk_del(std::vector<ChunkId> chunks) {
  co_await yield_once();
  for (const auto& chunk : chunks) {
    erase_row(&MemTables::chunk_del_list, chunk.to_string());
  }
  co_return tolm_base::halvo_ok();
}

Task<void> MemStoreConnection::remove_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) {
  co_await yield_once();
  const std::string contract = contract_id.to_string();
  for (const auto& chunk : chunks) {
    with_tables([&](MemTables& t) {
      const std::string key = chunk.to_string();
      auto it = t.revev_chunk_ref.find(key);
      if (it == t.revev_chunk_ref.end()) return;
      keep(t, &MemTables::revev_chunk_ref, key);
      auto& refs = it->second;
      auto at = std::find(refs.begin(), refs.end(), contract);
      if (at != refs.end()) refs.erase(at);
      // Other contracts still refer to the chunk. With [one, two], removing one stops here with
      // [two] left; removing two then empties the list and goes on to the erase.
      if (!refs.empty()) return;
      // `refs` points into this row and must not be used after the erase. With no empty list left
      // behind, get_chunk_ref answers none for the chunk.
      t.revev_chunk_ref.erase(it);
      // The last reference gone: the chunk goes on the deletion list.
      keep(t, &MemTables::chunk_del_list, key);
      t.chunk_del_list.insert_or_assign(key, chunk);
    });
  }
  co_return tolm_base::halvo_ok();
}

// --- merkle records -----------------------------------------------------------

Task<std::vector<std::pair<ChunkId, HashValue>>> MemStoreConnection::get_merkle_hash(std::vector<ChunkId> chunks,
                                                                                      uint32_t chunk_size) {
  co_await yield_once();
  // Answers in the order asked or fails as a whole: one chunk without a record for this chunk size
  // discards the hashes already found.
  co_return with_tables([&](MemTables& t) -> HalvoResult<std::vector<std::pair<ChunkId, HashValue>>> {
    std::vector<std::pair<ChunkId, HashValue>> out;
    for (const auto& chunk : chunks) {
      auto it = t.chunk_merkle.find(chunk_merkle_key(chunk, chunk_size).to_hex_string());
      if (it == t.chunk_merkle.end()) {
        return HalvoError(HalvoErrorCode::NotFound,
                          fmt::format("MemStoreConnection::get_merkle_hash/chunk error: no merkle record of chunk {} "
                                      "for chunk size {}",
                                      chunk.to_string(), chunk_size));
      }
      out.emplace_back(chunk, it->second.record.merkle_hash);
    }
    return out;
  });
}

Task<ChunkMerkleRecord> MemStoreConnection::get_chunk_merkle(ChunkId chunk, uint32_t chunk_size) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) -> HalvoResult<ChunkMerkleRecord> {
    // The chunk size is part of the key, so a chunk can have one record for 1024 and another for
    // 2048, and a size without its own record is NotFound.
    const std::string key = chunk_merkle_key(chunk, chunk_size).to_hex_string();
    auto it = t.chunk_merkle.find(key);
    if (it == t.chunk_merkle.end()) return not_found("chunk_merkle", key);
    return it->second.record;
  });
}

Task<void> MemStoreConnection::add_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                                std::vector<uint8_t> merkle_data) {
  co_await yield_once();
  co_return with_tables([&](MemTables& t) -> HalvoResult<void> {
    const std::string key = chunk_merkle_key(chunk, chunk_size).to_hex_string();
    if (t.chunk_merkle.contains(key)) return duplicate("chunk_merkle", key);
    keep(t, &MemTables::chunk_merkle, key);
    t.chunk_merkle.emplace(key, MemTables::MerkleRow{chunk, chunk_size, {root, std::move(merkle_data)}});
    return tolm_base::halvo_ok();
  });
}

Task<void> MemStoreConnection::replace_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                                    std::vector<uint8_t> merkle_data) {
  co_await yield_once();
  with_tables([&](MemTables& t) {
    const std::string key = chunk_merkle_key(chunk, chunk_size).to_hex_string();
    // Serves both cases: undo brings back the replaced record, or erases the key if there was
    // none.
    keep(t, &MemTables::chunk_merkle, key);
    t.chunk_merkle.insert_or_assign(key, MemTables::MerkleRow{chunk, chunk_size, {root, std::move(merkle_data)}});
  });
  co_return tolm_base::halvo_ok();
}

// --- the store ------------------------------------------------------------------

MemMetaStore::MemMetaStore(ObjectId device_id) : state_(std::make_shared<MemStoreState>()), device_id_(device_id) {}

// Settings belong to the store and not to a connection: they bypass keep and the operation count,
// so a rollback leaves them as they are.
Task<std::string> MemMetaStore::get_setting(std::string key, std::string default_value) {
  co_await yield_once();
  std::lock_guard lock(state_->mu);
  auto it = state_->tables.settings.find(key);
  co_return it == state_->tables.settings.end() ? default_value : it->second;
}

Task<void> MemMetaStore::set_setting(std::string key, std::string value) {
  co_await yield_once();
  std::lock_guard lock(state_->mu);
  state_->tables.settings.insert_or_assign(std::move(key), std::move(value));
  co_return tolm_base::halvo_ok();
}

Task<MetaConnection> MemMetaStore::create_meta_connection() {
  co_await yield_once();
  // Counted before the failure check, so refused attempts are included.
  ++connections;
  {
    std::lock_guard lock(fail_mu_);
    // Each refusal uses up one count: after fail_connections(e, 2) the next two calls return e and
    // the third opens a connection.
    if (fail_count_ > 0) {
      --fail_count_;
      co_return *fail_with_;
    }
  }
  co_return MetaConnection(open_connection());
}

// Opens directly, without a yield, a planned failure or a count in `connections`.
std::unique_ptr<MemStoreConnection> MemMetaStore::open_connection() {
  return std::make_unique<MemStoreConnection>(state_, device_id_);
}

// Replaces whatever an earlier call left over, error and count under one lock; a count of 0 ends
// the failures.
void MemMetaStore::fail_connections(HalvoError error, size_t count) {
  std::lock_guard lock(fail_mu_);
  fail_with_ = std::move(error);
  fail_count_ = count;
}

}  // namespace zel_rivo_revev_testing
