#pragma once
// ZelChain: the chain side of the miner: the chain client, and the checks
// and commits the contract storage makes there: order verification, the
// answers to the chain's challenges on stored orders (anschallenge first,
// arbitration when the challenge stays open) with their task, and the commit
// of a synced contract's merkle root (addmerkle).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zel_revev/local_tolm_client/local_tolm_client.h"
#include "zel_rivo_base/zel/order_verify.h"
#include "zel_rivo_revev/revev_challenge/revev_clock.h"
#include "zel_rivo_revev/zel/challenge_answer.h"
#include "zel_rivo_revev/zel/zel_contract_data.h"

namespace zel_revev::local_store {
class LocalStore;
}
namespace zel_revev::mysql_store {
class StoreConnection;
}
namespace zel_rivo_base::zel {
struct ZELChallengeInfo;
}
namespace zel_rivo_revev::meta_store {
class MetaStore;
}

namespace zel_rivo_revev::zel {

using tolm_base::ChunkId;
using tolm_base::ObjectId;
using zel_revev::local_tolm_client::LocalTolmClient;
using zel_rivo_base::zel::ZelClient;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

// The application error of a refused merkle root.
inline constexpr uint16_t kMerkleRootVerifyFailed = 3004;

// What the challenge check and the merkle commit work on.
struct ZelChainStores {
  std::shared_ptr<meta_store::MetaStore> meta_store;
  std::shared_ptr<zel_revev::local_store::LocalStore> local_store;
  uint64_t challenge_check_interval = 1800;  // seconds
  std::shared_ptr<revev_challenge::RevevClock> clock;  // null: the system clock
};

// What a challenged leaf is read from: the contract's meta pieces, then its
// chunk slots, each chunk_size bytes. The meta bytes are rebuilt only for a
// leaf among the meta pieces.
struct ContractLeaves {
  std::vector<ChunkId> chunks;
  uint64_t meta_pieces = 0;
  uint32_t chunk_size = 0;
  std::shared_ptr<const std::vector<uint8_t>> meta;
  uint64_t meta_space() const { return meta_pieces * chunk_size; }
};

class ZelChain : public std::enable_shared_from_this<ZelChain> {
 public:
  // Order verification only (no store).
  ZelChain(std::shared_ptr<ZelClient> client, std::shared_ptr<LocalTolmClient> tolm_client);
  ZelChain(std::shared_ptr<ZelClient> client, std::shared_ptr<LocalTolmClient> tolm_client, ZelChainStores stores);

  // Builds the chain object and spawns check_challenge_loop on the executor,
  // detached.
  static std::shared_ptr<ZelChain> start(boost::asio::any_io_executor executor, std::shared_ptr<ZelClient> client,
                                         std::shared_ptr<LocalTolmClient> tolm_client, ZelChainStores stores);

  const std::shared_ptr<ZelClient>& client() const { return client_; }
  const std::shared_ptr<LocalTolmClient>& tolm_client() const { return tolm_client_; }

  // Whether the order behind the contract may be served by this miner for
  // a contract of `needed_space` bytes, challenged from `device_id`; the
  // device is fetched from the local object stack for its owner.
  Task<bool> verify_order(ObjectId device_id, const ZELContractData& contract_data, uint64_t needed_space) const;

  // Passes for ever, `challenge_check_interval` apart, backing off after a
  // failed pass; returns only when a test clock stops.
  static boost::asio::awaitable<void> check_challenge_loop(std::shared_ptr<ZelChain> self);
  // One pass over the available contracts. A contract whose work fails is
  // logged and skipped; the pass fails when it cannot list the contracts, or
  // when every contract it worked on failed (the chain or store is down).
  Task<void> check_challenge();

  // Compares the computed root and block count with the owner's commitment
  // in the order's challenge row and records them with addmerkle.
  // DecError(3004) when the chain refuses them.
  Task<void> add_contract_merkle(ObjectId contract_id, uint64_t data_block_count, tolm_base::HashValue merkle_root);

  // What this process has sent for the open challenge of an order (its
  // order id in decimal).
  enum class Answered { None, Answer, Arbitration };
  Answered answered_for_test(const std::string& order_key) const;

 private:
  // Ok(true) when the contract had work and it succeeded.
  Task<bool> check_contract(zel_revev::mysql_store::StoreConnection& conn, ObjectId contract_id);
  // The leaf space of a contract for a challenge on leaf data_id; refuses
  // a leaf outside the contract tree (InvalidParam), and a meta leaf whose
  // rebuilt meta does not give the stored meta roots (InvalidData).
  Task<ContractLeaves> contract_leaves(zel_revev::mysql_store::StoreConnection& conn, ObjectId contract_id,
                                       const std::vector<tolm_base::HashValue>& meta_hash, uint32_t chunk_size,
                                       uint64_t data_id);
  // The 1024 bytes of leaf data_id, read with pread from the chunk files.
  // A chunk leaf is checked first against its chunk's stored merkle data:
  // one that no longer gives it marks the chunk damaged and fails
  // (InvalidData), so nothing is answered over it.
  Task<std::vector<uint8_t>> leaf_bytes(const ContractLeaves& leaves, uint64_t data_id, const ObjectId& contract_id);
  Task<void> first_answer(zel_revev::mysql_store::StoreConnection& conn, ObjectId contract_id,
                          const std::string& order, const std::vector<tolm_base::HashValue>& meta_hash,
                          uint32_t chunk_size, const zel_rivo_base::zel::ZELChallengeInfo& row);
  Task<void> arbitrate(zel_revev::mysql_store::StoreConnection& conn, ObjectId contract_id,
                       const std::vector<tolm_base::HashValue>& meta_hash, uint32_t chunk_size,
                       const zel_rivo_base::zel::ZELChallengeInfo& row);
  // The first row of the order's challenge table, read again; none when the
  // read fails or finds no row.
  boost::asio::awaitable<std::optional<zel_rivo_base::zel::ZELChallengeInfo>> reread_row(const std::string& order);

  // The memory of answered challenges, by order: which challenge was
  // answered, and whether arbitration was asked for it.
  struct AnswerEntry {
    ChallengeKey key;
    bool arbitrated = false;
  };
  std::optional<AnswerEntry> answer_entry(const std::string& order_key) const;
  void set_answer_entry(const std::string& order_key, AnswerEntry entry);
  void drop_answer_entry(const std::string& order_key);

  std::shared_ptr<ZelClient> client_;
  std::shared_ptr<LocalTolmClient> tolm_client_;
  ZelChainStores stores_;
  // Held only for one lookup, insertion or removal, never across a wait.
  mutable std::mutex answers_mu_;
  std::map<std::string, AnswerEntry> challenge_answers_;
};

}  // namespace zel_rivo_revev::zel
