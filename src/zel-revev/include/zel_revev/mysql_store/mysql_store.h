#pragma once
// The miner's MySQL store: the pools, the eleven tables, and the MySQL store
// connection on which every contract, queue and chunk-reference operation
// runs (the interface it implements and the transaction scope are in
// store_connection.h). Asynchronous (Asio); include it only where the store
// is used.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zel_revev/db_helper/revev_sql.h"
#include "zel_revev/mysql_store/store_connection.h"

namespace zel_revev::mysql_store {

using db_helper::RevevSqlConnection;
using db_helper::RevevSqlPool;

class MysqlStoreConnection;

class MysqlStore {
 public:
  // The eleven table-creating statements, in creation order.
  static const std::vector<std::string>& table_schemas();

  // Creates the tables (and adds the two newer `contract_meta` columns) on
  // one connection of the main pool, then returns the store.
  static Task<std::shared_ptr<MysqlStore>> create(RevevSqlPool main, std::optional<RevevSqlPool> second);

  // The local device id that every store connection writes into `device_id`.
  void set_stack_handle(ObjectId device_id);

  // A connection of each pool. Fails until set_stack_handle has run.
  Task<MysqlStoreConnection> open_connection() const;
  // A transaction scope over a new store connection (not yet begun).
  Task<MetaConnection> create_meta_connection() const;

  // Settings run on a pooled connection of their own, outside any
  // transaction of the caller.
  Task<std::string> get_setting(std::string key, std::string default_value) const;
  Task<void> set_setting(std::string key, std::string value) const;

  // One page of the chunks that chunk_merkle lists (a chunk once per chunk
  // size), in the order of the table's key, after the key `after` (empty:
  // from the first); `last_key` goes into the next call, and an empty page
  // is the end. On a pooled connection of its own; needs no device id.
  struct ChunkPage {
    std::vector<ChunkId> chunks;
    std::string last_key;
  };
  Task<ChunkPage> merkle_chunks_page(std::string after, uint32_t limit) const;

  const RevevSqlPool& main_pool() const { return main_; }
  const std::optional<RevevSqlPool>& second_pool() const { return second_; }

 private:
  MysqlStore(RevevSqlPool main, std::optional<RevevSqlPool> second)
      : main_(std::move(main)), second_(std::move(second)) {}

  RevevSqlPool main_;
  std::optional<RevevSqlPool> second_;
  mutable std::mutex device_mu_;
  std::optional<ObjectId> device_id_;
};

// One piece of work on the MySQL store: a main connection and, when the store
// has a second pool, a second one, each behind an asynchronous lock taken for
// one statement at a time. Transactions cover the main connection only.
// Dropped with a transaction open, it rolls it back in the background.
class MysqlStoreConnection final : public StoreConnection {
 public:
  struct Impl;
  MysqlStoreConnection();
  explicit MysqlStoreConnection(std::unique_ptr<Impl> impl);
  MysqlStoreConnection(MysqlStoreConnection&&) noexcept;
  MysqlStoreConnection& operator=(MysqlStoreConnection&&) noexcept;
  ~MysqlStoreConnection() override;

  const ObjectId& device_id() const;
  bool has_second() const;
  bool in_transaction() const;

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

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
}  // namespace zel_revev::mysql_store
