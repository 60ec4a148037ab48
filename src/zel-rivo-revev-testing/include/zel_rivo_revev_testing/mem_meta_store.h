#pragma once
// The miner store in memory, for tests of the contract loops that are not
// about SQL: the tables the store connection reads and writes, held by a
// MetaStore whose connections all share them.
//
// Every operation suspends once before it runs, as a statement sent to the
// server does. Rows answer as the MySQL store's do: the same errors for a missing row
// (NotFound) and a duplicate key (AlreadyExists), a contract's row as
// save_contract leaves it, the queues listed in key order. There is one
// pool: every table is inside a connection's transaction. A transaction
// keeps an undo list of the rows it wrote; rollback, a begin over an open
// transaction and dropping the connection uncommitted put those rows back at
// once. Other connections see uncommitted rows (no isolation) and there are
// no row locks: tests that depend on either belong on MariaDB.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zel_revev/mysql_store/store_connection.h"
#include "zel_rivo_revev/meta_store/meta_store.h"

namespace zel_rivo_revev_testing {

using tolm_base::ChunkId;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using zel_revev::mysql_store::ChunkMerkleRecord;
using zel_revev::mysql_store::ContractInfo;
using zel_revev::mysql_store::MetaConnection;
using zel_revev::mysql_store::StoreConnection;
using zel_revev::mysql_store::Task;
using HashValue = tolm_base::crypto::hash::HashValue;
using Bytes = std::vector<uint8_t>;

// The rows of the miner's tables, keyed as their primary keys are (ids as
// their base58 text).
struct MemTables {
  struct ContractRow {
    Bytes contract;
    std::string zel_order;
    std::optional<Bytes> state;
    std::optional<Bytes> syncing_state;
    std::vector<ChunkId> chunks;
    std::optional<Bytes> challenge;
    int64_t down_status = 0;
    int64_t latest_check_time = 0;
    std::vector<HashValue> meta_hash;
    uint64_t stored_size = 0;
    uint64_t sum_size = 0;
  };
  struct MerkleRow {
    ChunkId chunk;
    uint32_t chunk_size = 0;
    ChunkMerkleRecord record;
  };

  std::map<std::string, ContractRow> contract_meta;
  std::map<std::string, Bytes> contracts;
  std::map<std::string, Bytes> states;
  std::map<std::string, ObjectId> path_ref;
  struct QueueRow {
    ObjectId contract;
    ObjectId device;  // the device that queued it
  };

  std::map<std::string, ObjectId> available_contracts;
  std::map<std::string, QueueRow> sync_contracts;
  std::map<std::string, QueueRow> proof_contracts;
  std::map<std::string, std::vector<std::string>> revev_chunk_ref;
  std::map<std::string, ChunkId> chunk_del_list;
  std::map<std::string, MerkleRow> chunk_merkle;  // key: chunk_merkle_key's hex
  std::map<std::string, std::string> settings;
};

// The tables and the lock every connection takes for one operation.
struct MemStoreState {
  std::mutex mu;
  MemTables tables;
  // Operations run on the store's connections (one per statement of the
  // MySQL store's simple operations).
  std::atomic<size_t> operations{0};
};

class MemStoreConnection final : public StoreConnection {
 public:
  MemStoreConnection(std::shared_ptr<MemStoreState> state, ObjectId device_id);
  MemStoreConnection(const MemStoreConnection&) = delete;
  MemStoreConnection& operator=(const MemStoreConnection&) = delete;
  // An open transaction is rolled back.
  ~MemStoreConnection() override;

  bool in_transaction() const { return undo_.has_value(); }

  Task<void> begin_transaction() override;
  Task<void> commit_transaction() override;
  Task<void> rollback_transaction() override;

  Task<std::vector<ObjectId>> get_available_contracts() override;
  Task<void> add_available_contract(std::vector<ObjectId> ids) override;
  Task<std::vector<ObjectId>> get_sync_contracts() override;
  Task<void> add_sync_contract(std::vector<ObjectId> ids) override;
  Task<void> remove_sync_contract(std::vector<ObjectId> ids) override;
  Task<std::vector<ObjectId>> get_proof_contracts() override;
  Task<bool> has_proof_contract(ObjectId id) override;
  Task<void> add_proof_contract(std::vector<ObjectId> ids) override;
  Task<void> remove_proof_contract(std::vector<ObjectId> ids) override;

  Task<void> remove_contract(std::vector<ObjectId> ids) override;
  Task<ContractInfo> get_contract_info(ObjectId contract_id) override;
  Task<void> set_contract_info(ObjectId contract_id, ContractInfo info) override;
  Task<std::optional<ObjectId>> get_state_id_by_path(std::string path) override;
  Task<std::optional<std::vector<ChunkId>>> get_chunks(ObjectId contract_id) override;
  Task<void> set_chunks(ObjectId contract_id, std::vector<ChunkId> chunks) override;

  Task<std::optional<Bytes>> get_contract_bytes(ObjectId contract_id) override;
  Task<void> save_contract_bytes(ObjectId contract_id, std::string order_id, Bytes contract) override;
  Task<std::optional<Bytes>> get_contract_state_bytes(ObjectId contract_id) override;
  Task<std::optional<Bytes>> get_syncing_state_bytes(ObjectId contract_id) override;
  Task<void> set_syncing_state_bytes(ObjectId contract_id, Bytes state) override;
  Task<void> promote_syncing_state(ObjectId contract_id, ObjectId state_id, ReEncode check) override;
  Task<void> save_state_bytes(ObjectId state_id, Bytes state) override;
  Task<std::optional<Bytes>> get_state_bytes(ObjectId state_id) override;
  Task<std::optional<Bytes>> get_challenge_bytes(ObjectId contract_id) override;
  Task<void> set_challenge_bytes(ObjectId contract_id, Bytes challenge) override;

  Task<std::optional<std::vector<std::string>>> get_chunk_ref(ChunkId chunk) override;
  Task<void> add_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) override;
  Task<void> remove_chunk_del(std::vector<ChunkId> chunks) override;
  Task<void> remove_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) override;

  Task<std::vector<std::pair<ChunkId, HashValue>>> get_merkle_hash(std::vector<ChunkId> chunks,
                                                                   uint32_t chunk_size) override;
  Task<ChunkMerkleRecord> get_chunk_merkle(ChunkId chunk, uint32_t chunk_size) override;
  Task<void> add_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                              std::vector<uint8_t> merkle_data) override;
  Task<void> replace_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                  std::vector<uint8_t> merkle_data) override;

 private:
  // Runs one operation on the tables under the state's lock, as one
  // statement would run.
  template <class F>
  auto with_tables(F f);
  // Inside a transaction, the row `key` of `table` as it is now goes on the
  // undo list; call it before changing the row.
  // Changes the contract's row, when there is one, through `f`.
  template <class F>
  void update_row(const ObjectId& contract_id, F f);
  template <class Map>
  void keep(MemTables& t, Map MemTables::*table, const std::string& key);
  // One statement's worth each: the row, or each id's row of a queue.
  template <class Map>
  void erase_row(Map MemTables::*table, const std::string& key);
  using Queue = std::map<std::string, MemTables::QueueRow>;
  void queue_add(Queue MemTables::*queue, const std::vector<ObjectId>& ids);
  void undo_all();

  std::shared_ptr<MemStoreState> state_;
  ObjectId device_id_;
  std::optional<std::vector<std::function<void(MemTables&)>>> undo_;
};

// The MetaStore over tables in memory. Counts what the loops ask of it, and
// can be told to fail the connections it opens.
class MemMetaStore final : public zel_rivo_revev::meta_store::MetaStore {
 public:
  explicit MemMetaStore(ObjectId device_id);

  Task<std::string> get_setting(std::string key, std::string default_value) override;
  Task<void> set_setting(std::string key, std::string value) override;
  Task<MetaConnection> create_meta_connection() override;

  // A connection of the store outside any scope (the tests' own reads and
  // writes).
  std::unique_ptr<MemStoreConnection> open_connection();
  // The next `count` create_meta_connection calls fail with `error`.
  void fail_connections(HalvoError error, size_t count = 1);

  // A look at the rows, under the store's lock.
  template <class F>
  auto inspect(F f) {
    std::lock_guard lock(state_->mu);
    return f(static_cast<const MemTables&>(state_->tables));
  }

  size_t operations() const { return state_->operations.load(); }

  std::atomic<size_t> connections{0};

 private:
  std::shared_ptr<MemStoreState> state_;
  ObjectId device_id_;
  std::mutex fail_mu_;
  std::optional<HalvoError> fail_with_;
  size_t fail_count_ = 0;
};

}  // namespace zel_rivo_revev_testing
