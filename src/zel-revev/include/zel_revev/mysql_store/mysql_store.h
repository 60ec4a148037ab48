#pragma once
// The miner's MySQL store: the pools, the eleven tables, the store connection
// on which every contract, queue and chunk-reference operation runs, and the
// transaction scope. Asynchronous (Asio); include it only where the store is
// used.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zel_revev/db_helper/revev_sql.h"
#include "zel_revev/mysql_store/chunk_merkle.h"
#include "zel_revev/mysql_store/ids.h"

namespace zel_revev::mysql_store {

using db_helper::RevevSqlConnection;
using db_helper::RevevSqlPool;
using db_helper::Task;

// The status of a stored contract, as kept in `down_status`: Syncing while
// the data of its newest state is being fetched, Storing once it is held.
enum class ContractStatus : int64_t { Syncing = 1, Storing = 2 };
// 1 or 2; any other value (the column default 0 among them) is UnSupport
// "<file>:<line> msg:unknown value <n>", logged under the contract store.
[[nodiscard]] HalvoResult<ContractStatus> contract_status_try_from(int64_t value);
inline int64_t contract_status_to_integer(ContractStatus s) { return static_cast<int64_t>(s); }
// "Syncing", "Storing"
std::string_view debug_name(ContractStatus s);

// Bookkeeping of one contract in `contract_meta`.
struct ContractInfo {
  int64_t latest_check_time = 0;  // microseconds since 1601-01-01 UTC
  std::vector<HashValue> meta_hash;
  std::optional<uint64_t> stored_size;
  std::optional<uint64_t> sum_size;
  ContractStatus down_status = ContractStatus::Syncing;
};

// What the store needs of a named object it keeps whole: its id (computed
// from its desc) and its raw-codec bytes. The default uses a member
// `object_id()` and the raw codec; an object type may specialise it.
template <class T>
struct StoredObjectTraits {
  static HalvoResult<ObjectId> id(const T& v) { return v.object_id(); }
  static HalvoResult<std::vector<uint8_t>> encode(const T& v) { return tolm_base::codec::raw::to_vec(v); }
  static HalvoResult<T> decode(tolm_base::codec::raw::ConstBytes b) {
    HALVO_TRY(auto d, tolm_base::codec::raw::decode<T>(b));
    return std::move(d.first);
  }
};
// A contract also names its chain order (`order_id` of its witness).
template <class T>
struct ContractOrderTraits {
  static HalvoResult<std::string> order_id(const T& v) { return v.order_id(); }
};

class MysqlStoreConnection;
class MetaConnection;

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

// One piece of work on the store: a main connection and, when the store has a
// second pool, a second one, each behind an asynchronous lock taken for one
// statement at a time. Transactions cover the main connection only.
class MysqlStoreConnection {
 public:
  struct Impl;
  MysqlStoreConnection();
  explicit MysqlStoreConnection(std::unique_ptr<Impl> impl);
  MysqlStoreConnection(MysqlStoreConnection&&) noexcept;
  MysqlStoreConnection& operator=(MysqlStoreConnection&&) noexcept;
  ~MysqlStoreConnection();

  const ObjectId& device_id() const;
  bool has_second() const;
  bool in_transaction() const;

  Task<void> begin_transaction();
  Task<void> commit_transaction();
  Task<void> rollback_transaction();

  // Work queues.
  Task<std::vector<ObjectId>> get_available_contracts();
  Task<void> add_available_contract(std::vector<ObjectId> ids);
  Task<std::vector<ObjectId>> get_sync_contracts();
  Task<void> add_sync_contract(std::vector<ObjectId> ids);
  Task<void> remove_sync_contract(std::vector<ObjectId> ids);
  Task<std::vector<ObjectId>> get_proof_contracts();
  // True while the local device owes the contract's proof.
  Task<bool> has_proof_contract(ObjectId id);
  Task<void> add_proof_contract(std::vector<ObjectId> ids);
  Task<void> remove_proof_contract(std::vector<ObjectId> ids);

  // Contract records.
  template <class Contract>
  Task<std::optional<Contract>> get_contract(ObjectId contract_id) {
    co_return co_await decode_opt<Contract>(get_contract_bytes(contract_id));
  }
  template <class Contract>
  Task<void> save_contract(Contract contract) {
    HALVO_CO_TRY(auto id, StoredObjectTraits<Contract>::id(contract));
    HALVO_CO_TRY(auto order, ContractOrderTraits<Contract>::order_id(contract));
    HALVO_CO_TRY(auto bytes, StoredObjectTraits<Contract>::encode(contract));
    co_return co_await save_contract_bytes(id, std::move(order), std::move(bytes));
  }
  Task<void> remove_contract(std::vector<ObjectId> ids);
  Task<ContractInfo> get_contract_info(ObjectId contract_id);
  Task<void> set_contract_info(ObjectId contract_id, ContractInfo info);

  template <class State>
  Task<std::optional<State>> get_contract_state(ObjectId contract_id) {
    co_return co_await decode_opt<State>(get_contract_state_bytes(contract_id));
  }
  template <class State>
  Task<std::optional<State>> get_syncing_state(ObjectId contract_id) {
    co_return co_await decode_opt<State>(get_syncing_state_bytes(contract_id));
  }
  template <class State>
  Task<void> set_syncing_state(ObjectId contract_id, State state) {
    HALVO_CO_TRY(auto bytes, StoredObjectTraits<State>::encode(state));
    co_return co_await set_syncing_state_bytes(contract_id, std::move(bytes));
  }
  // Moves the syncing state into `state` (and empties `syncing_state`); the
  // syncing state must be the one named.
  template <class State>
  Task<void> update_syncing_state_and_state(ObjectId contract_id, ObjectId state_id) {
    ReEncode check = [](tolm_base::codec::raw::ConstBytes b) -> HalvoResult<std::pair<ObjectId, std::vector<uint8_t>>> {
      HALVO_TRY(auto st, StoredObjectTraits<State>::decode(b));
      HALVO_TRY(auto id, StoredObjectTraits<State>::id(st));
      HALVO_TRY(auto bytes, StoredObjectTraits<State>::encode(st));
      return std::pair<ObjectId, std::vector<uint8_t>>(id, std::move(bytes));
    };
    co_return co_await promote_syncing_state(contract_id, state_id, std::move(check));
  }
  Task<std::optional<ObjectId>> get_state_id_by_path(std::string path);
  template <class State>
  Task<void> save_state(State state) {
    HALVO_CO_TRY(auto id, StoredObjectTraits<State>::id(state));
    HALVO_CO_TRY(auto bytes, StoredObjectTraits<State>::encode(state));
    co_return co_await save_state_bytes(id, std::move(bytes));
  }
  template <class State>
  Task<std::optional<State>> get_state(ObjectId state_id) {
    co_return co_await decode_opt<State>(get_state_bytes(state_id));
  }

  Task<std::optional<std::vector<ChunkId>>> get_chunks(ObjectId contract_id);
  Task<void> set_chunks(ObjectId contract_id, std::vector<ChunkId> chunks);

  template <class Challenge>
  Task<std::optional<Challenge>> get_challenge(ObjectId contract_id) {
    co_return co_await decode_opt<Challenge>(get_challenge_bytes(contract_id));
  }
  template <class Challenge>
  Task<void> set_challenge(ObjectId contract_id, Challenge challenge) {
    HALVO_CO_TRY(auto bytes, StoredObjectTraits<Challenge>::encode(challenge));
    co_return co_await set_challenge_bytes(contract_id, std::move(bytes));
  }

  // Chunk references and the deletion list.
  Task<std::optional<std::vector<std::string>>> get_chunk_ref(ChunkId chunk);
  Task<void> add_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks);
  Task<void> remove_chunk_del(std::vector<ChunkId> chunks);
  Task<void> remove_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks);

  // Merkle records of chunks (chunk_merkle), keyed by chunk and chunk size.
  // A chunk without a record fails the reads with NotFound.
  Task<std::vector<std::pair<ChunkId, HashValue>>> get_merkle_hash(std::vector<ChunkId> chunks, uint32_t chunk_size);
  Task<ChunkMerkleRecord> get_chunk_merkle(ChunkId chunk, uint32_t chunk_size);
  // A second record for one chunk and size fails with AlreadyExists.
  Task<void> add_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root, std::vector<uint8_t> merkle_data);
  // The record written whether one was there or not (a chunk indexed again).
  Task<void> replace_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                  std::vector<uint8_t> merkle_data);

  // The byte-level forms behind the object operations.
  using Bytes = std::vector<uint8_t>;
  using ReEncode = std::function<HalvoResult<std::pair<ObjectId, Bytes>>(tolm_base::codec::raw::ConstBytes)>;
  Task<std::optional<Bytes>> get_contract_bytes(ObjectId contract_id);
  Task<void> save_contract_bytes(ObjectId contract_id, std::string order_id, Bytes contract);
  Task<std::optional<Bytes>> get_contract_state_bytes(ObjectId contract_id);
  Task<std::optional<Bytes>> get_syncing_state_bytes(ObjectId contract_id);
  Task<void> set_syncing_state_bytes(ObjectId contract_id, Bytes state);
  Task<void> promote_syncing_state(ObjectId contract_id, ObjectId state_id, ReEncode check);
  Task<void> save_state_bytes(ObjectId state_id, Bytes state);
  Task<std::optional<Bytes>> get_state_bytes(ObjectId state_id);
  Task<std::optional<Bytes>> get_challenge_bytes(ObjectId contract_id);
  Task<void> set_challenge_bytes(ObjectId contract_id, Bytes challenge);

  Impl& impl() { return *impl_; }

 private:
  template <class T>
  static Task<std::optional<T>> decode_opt(Task<std::optional<Bytes>> read) {
    HALVO_CO_TRY(auto bytes, co_await std::move(read));
    if (!bytes) co_return std::optional<T>();
    HALVO_CO_TRY(auto v, StoredObjectTraits<T>::decode(*bytes));
    co_return std::optional<T>(std::move(v));
  }

  std::unique_ptr<Impl> impl_;
};

// The transaction scope: owns a store connection, begins and commits on it.
// Dropped before commit, the open transaction is rolled back by a background
// task that then gives the connection back to its pool (a destructor cannot
// wait). A commit that fails leaves no transaction open on the connection.
class MetaConnection {
 public:
  MetaConnection() = default;
  explicit MetaConnection(MysqlStoreConnection conn) : conn_(std::move(conn)) {}
  MetaConnection(MetaConnection&&) noexcept = default;
  MetaConnection& operator=(MetaConnection&&) noexcept = default;

  Task<void> begin() { return conn_.begin_transaction(); }
  Task<void> commit() {
    committed_ = true;
    return conn_.commit_transaction();
  }
  Task<void> rollback() { return conn_.rollback_transaction(); }
  bool committed() const { return committed_; }

  MysqlStoreConnection& conn() { return conn_; }
  MysqlStoreConnection* operator->() { return &conn_; }

 private:
  MysqlStoreConnection conn_;
  bool committed_ = false;
};

}  // namespace zel_revev::mysql_store
