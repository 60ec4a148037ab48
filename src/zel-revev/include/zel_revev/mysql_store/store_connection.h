#pragma once
// What the contract-storage code asks of one connection to the miner store,
// whoever keeps the rows: the contract and queue operations
// (ContractMetaStore), the transactions, chunk references and merkle records
// beside them (StoreConnection), and the transaction scope over such a
// connection (MetaConnection). The MySQL store connection is the product's
// implementation (mysql_store.h); tests of the loops may use another.
//
// The object operations are templates over the byte-level ones, so that every
// implementation stores the same raw-codec bytes and only one place encodes
// and decodes them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "zel_revev/mysql_store/chunk_merkle.h"
#include "zel_revev/mysql_store/ids.h"

namespace zel_revev::mysql_store {

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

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

// The contract records (contract_meta, contracts, states, path_ref) and the
// three work queues, on one store connection.
class ContractMetaStore {
 public:
  virtual ~ContractMetaStore() = default;

  // Work queues.
  virtual Task<std::vector<ObjectId>> get_available_contracts() = 0;
  virtual Task<void> add_available_contract(std::vector<ObjectId> ids) = 0;
  virtual Task<std::vector<ObjectId>> get_sync_contracts() = 0;
  virtual Task<void> add_sync_contract(std::vector<ObjectId> ids) = 0;
  virtual Task<void> remove_sync_contract(std::vector<ObjectId> ids) = 0;
  virtual Task<std::vector<ObjectId>> get_proof_contracts() = 0;
  // True while the local device owes the contract's proof.
  virtual Task<bool> has_proof_contract(ObjectId id) = 0;
  virtual Task<void> add_proof_contract(std::vector<ObjectId> ids) = 0;
  virtual Task<void> remove_proof_contract(std::vector<ObjectId> ids) = 0;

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
  virtual Task<void> remove_contract(std::vector<ObjectId> ids) = 0;
  virtual Task<ContractInfo> get_contract_info(ObjectId contract_id) = 0;
  virtual Task<void> set_contract_info(ObjectId contract_id, ContractInfo info) = 0;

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
  virtual Task<std::optional<ObjectId>> get_state_id_by_path(std::string path) = 0;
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

  virtual Task<std::optional<std::vector<ChunkId>>> get_chunks(ObjectId contract_id) = 0;
  virtual Task<void> set_chunks(ObjectId contract_id, std::vector<ChunkId> chunks) = 0;

  template <class Challenge>
  Task<std::optional<Challenge>> get_challenge(ObjectId contract_id) {
    co_return co_await decode_opt<Challenge>(get_challenge_bytes(contract_id));
  }
  template <class Challenge>
  Task<void> set_challenge(ObjectId contract_id, Challenge challenge) {
    HALVO_CO_TRY(auto bytes, StoredObjectTraits<Challenge>::encode(challenge));
    co_return co_await set_challenge_bytes(contract_id, std::move(bytes));
  }

  // The byte-level forms behind the object operations. A promotion hands the
  // stored syncing state's bytes to `check`, which decodes them and gives the
  // state's id and the bytes to keep as the state; a failure of `check`, or
  // an id other than `state_id` (NotMatch), writes nothing.
  using Bytes = std::vector<uint8_t>;
  using ReEncode = std::function<HalvoResult<std::pair<ObjectId, Bytes>>(tolm_base::codec::raw::ConstBytes)>;
  virtual Task<std::optional<Bytes>> get_contract_bytes(ObjectId contract_id) = 0;
  virtual Task<void> save_contract_bytes(ObjectId contract_id, std::string order_id, Bytes contract) = 0;
  virtual Task<std::optional<Bytes>> get_contract_state_bytes(ObjectId contract_id) = 0;
  virtual Task<std::optional<Bytes>> get_syncing_state_bytes(ObjectId contract_id) = 0;
  virtual Task<void> set_syncing_state_bytes(ObjectId contract_id, Bytes state) = 0;
  virtual Task<void> promote_syncing_state(ObjectId contract_id, ObjectId state_id, ReEncode check) = 0;
  virtual Task<void> save_state_bytes(ObjectId state_id, Bytes state) = 0;
  virtual Task<std::optional<Bytes>> get_state_bytes(ObjectId state_id) = 0;
  virtual Task<std::optional<Bytes>> get_challenge_bytes(ObjectId contract_id) = 0;
  virtual Task<void> set_challenge_bytes(ObjectId contract_id, Bytes challenge) = 0;

 protected:
  ContractMetaStore() = default;
  ContractMetaStore(ContractMetaStore&&) noexcept = default;
  ContractMetaStore& operator=(ContractMetaStore&&) noexcept = default;

 private:
  template <class T>
  static Task<std::optional<T>> decode_opt(Task<std::optional<Bytes>> read) {
    HALVO_CO_TRY(auto bytes, co_await std::move(read));
    if (!bytes) co_return std::optional<T>();
    HALVO_CO_TRY(auto v, StoredObjectTraits<T>::decode(*bytes));
    co_return std::optional<T>(std::move(v));
  }
};

// One piece of work on the miner store: the contract operations, a
// transaction around them, and the chunk references and merkle records.
class StoreConnection : public ContractMetaStore {
 public:
  virtual Task<void> begin_transaction() = 0;
  virtual Task<void> commit_transaction() = 0;
  virtual Task<void> rollback_transaction() = 0;

  // Chunk references and the deletion list.
  virtual Task<std::optional<std::vector<std::string>>> get_chunk_ref(ChunkId chunk) = 0;
  virtual Task<void> add_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) = 0;
  virtual Task<void> remove_chunk_del(std::vector<ChunkId> chunks) = 0;
  virtual Task<void> remove_chunk_ref(ObjectId contract_id, std::vector<ChunkId> chunks) = 0;

  // Merkle records of chunks (chunk_merkle), keyed by chunk and chunk size.
  // A chunk without a record fails the reads with NotFound.
  virtual Task<std::vector<std::pair<ChunkId, HashValue>>> get_merkle_hash(std::vector<ChunkId> chunks,
                                                                           uint32_t chunk_size) = 0;
  virtual Task<ChunkMerkleRecord> get_chunk_merkle(ChunkId chunk, uint32_t chunk_size) = 0;
  // A second record for one chunk and size fails with AlreadyExists.
  virtual Task<void> add_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                      std::vector<uint8_t> merkle_data) = 0;
  // The record written whether one was there or not (a chunk indexed again).
  virtual Task<void> replace_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                          std::vector<uint8_t> merkle_data) = 0;

 protected:
  StoreConnection() = default;
  StoreConnection(StoreConnection&&) noexcept = default;
  StoreConnection& operator=(StoreConnection&&) noexcept = default;
};

// The transaction scope: owns a store connection, begins and commits on it.
// Dropped before commit, the open transaction is rolled back by the
// connection as it goes (the MySQL one by a background task that then gives
// the connection back to its pool: a destructor cannot wait). A commit that
// fails leaves no transaction open on the connection.
class MetaConnection {
 public:
  MetaConnection() = default;
  explicit MetaConnection(std::unique_ptr<StoreConnection> conn) : conn_(std::move(conn)) {}
  MetaConnection(MetaConnection&&) noexcept = default;
  MetaConnection& operator=(MetaConnection&&) noexcept = default;

  Task<void> begin() { return conn_->begin_transaction(); }
  Task<void> commit() {
    committed_ = true;
    return conn_->commit_transaction();
  }
  Task<void> rollback() { return conn_->rollback_transaction(); }
  bool committed() const { return committed_; }

  StoreConnection& conn() { return *conn_; }
  StoreConnection* operator->() { return conn_.get(); }

 private:
  std::unique_ptr<StoreConnection> conn_;
  bool committed_ = false;
};

}  // namespace zel_revev::mysql_store
