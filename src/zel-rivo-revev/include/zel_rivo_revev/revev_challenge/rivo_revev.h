#pragma once
// RivoRevev: the miner's side of the storage-guarantee service. One is made
// at start-up and shared with everything that works on contracts: the
// challenge handler (on_challenge), the chunk sync, proof, order check and
// used-space refresh tasks. Work on one contract runs under the named lock
// "revev_contract_<id>"; every read-modify-write of the used-space figures
// under "stat_locker" (contract lock first when both are held).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tolm_base/base/result.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/local_tolm_client/local_tolm_client.h"
#include "zel_revev/local_tolm_stack_file_downloader/file_downloader.h"
#include "zel_revev/revev/on_challenge.h"
#include "tolm_rivo_client/contracts/service.h"
#include "zel_rivo_revev/contract_store/contract_store.h"
#include "zel_rivo_revev/meta_store/meta_store.h"
#include "zel_rivo_revev/revev_challenge/contract_runs.h"
#include "zel_rivo_revev/revev_challenge/revev_clock.h"
#include "zel_rivo_revev/zel/zel_chain.h"

namespace zel_rivo_revev::revev_challenge {

using contract_store::RivoChallengeObject;
using contract_store::RivoContract;
using contract_store::RivoContractStateObject;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

inline constexpr std::string_view kRevevChallengeTarget = "zel_rivo_revev::revev_challenge";

// Application error codes (DecError sub-codes).
inline constexpr uint16_t kErrorMerkleRootVerifyFailed = 3004;  // "ZEL_RIVO_ERROR_MERKLE_ROOT_VERIFY_FAILED"
inline constexpr uint16_t kErrorIsSyncing = 3005;               // "ZEL_RIVO_ERROR_IS_SYNCING"

// The located form: "<file>:<line> msg:<text>"; the text is logged at error
// level under `target`.
HalvoError located_error(HalvoErrorCode code, std::string_view target, const char* file, int line,
                         std::string_view text);
// The application form: DecError(n), "<file>:<line> app_code_err:<name> msg:<text>";
// "<name> <text>" is logged at error level under `target`.
HalvoError app_error(uint16_t code, std::string_view name, std::string_view target, const char* file, int line,
                     std::string_view text);

// The lock of one contract's records.
std::string contract_lock_name(const ObjectId& contract_id);
inline constexpr std::string_view kStatLocker = "stat_locker";

struct RivoRevevSettings {
  // A peer that does not deliver a contract or state object in this time
  // fails the intake (Timeout), so it cannot hold the contract's lock.
  std::chrono::milliseconds peer_fetch_timeout{std::chrono::seconds(60)};
  // The same for the order check at the tracker and the chain.
  std::chrono::milliseconds order_check_timeout{std::chrono::seconds(60)};
  // A contract whose sync failed waits before its next try, from one sync
  // period doubling up to this.
  std::chrono::seconds sync_retry_max_wait{600};
  // Syncs that run at once; more waiting contracts wait for a free one.
  size_t max_concurrent_syncs = 8;
  // The same two for the proofs: a contract whose proof could not be posted
  // (its owner away) waits before its next post, from one proof period
  // doubling up to this; proofs of other contracts go out meanwhile, at
  // most this many at once.
  std::chrono::seconds proof_retry_max_wait{600};
  size_t max_concurrent_proofs = 8;
};

// What the miner is made of; all handles are shared and never replaced.
struct RivoRevevParts {
  std::shared_ptr<zel_revev::local_tolm_client::LocalTolmClient> tolm_client;
  std::shared_ptr<meta_store::MetaStore> meta_store;
  std::shared_ptr<zel_revev::local_store::LocalStore> local_store;
  std::shared_ptr<zel::ZelChain> chain;
  std::shared_ptr<zel_revev::local_tolm_stack_file_downloader::FileDownloader> downloader;
  std::shared_ptr<RevevClock> clock;  // null: system_revev_clock()
  RivoRevevSettings settings;
  // The storage-guarantee service the proofs go to (its DEC app id); proofs
  // fail without it.
  std::shared_ptr<const tolm_rivo_client::RivoService> service;
};

class RivoRevev final : public zel_revev::revev::ChallengeReceiver, public std::enable_shared_from_this<RivoRevev> {
 public:
  // Builds the miner, runs init_used_stat to its end, and starts
  // refresh_used_stat_loop detached on the calling executor.
  static Task<std::shared_ptr<RivoRevev>> create(RivoRevevParts parts);
  // Only the construction, for tests of single operations: no statistics
  // run, no task started.
  static std::shared_ptr<RivoRevev> create_for_test(RivoRevevParts parts);

  const RivoRevevParts& parts() const { return parts_; }
  zel_revev::local_tolm_client::LocalTolmClient& tolm_client() const { return *parts_.tolm_client; }
  meta_store::MetaStore& meta_store() const { return *parts_.meta_store; }
  zel_revev::local_store::LocalStore& local_store() const { return *parts_.local_store; }
  zel::ZelChain& chain() const { return *parts_.chain; }
  zel_revev::local_tolm_stack_file_downloader::FileDownloader& downloader() const { return *parts_.downloader; }
  RevevClock& clock() const { return *parts_.clock; }
  const RivoRevevSettings& settings() const { return parts_.settings; }

  // The contracts whose sync task runs in this process (memory only).
  // try_add_syncing: false when it is already there, when the cap of
  // concurrent syncs is reached, or while the contract's back-off after a
  // failed sync runs. remove_syncing: a failed sync doubles the back-off
  // (from one sync period up to sync_retry_max_wait); a good one clears it.
  bool try_add_syncing(const ObjectId& contract_id);
  void remove_syncing(const ObjectId& contract_id, bool succeeded = true);
  bool is_syncing(const ObjectId& contract_id) const;

  // --- challenge intake -------------------------------------------------
  Task<void> on_challenge(RivoChallengeObject challenge, ObjectId source) override;
  // True when the contract or the challenged state is new to the miner.
  Task<bool> need_sync_chunk(ObjectId contract_id, ObjectId state_id);
  // The gate every challenge passes before it is stored, in either course:
  // not expired (Expired), and signed over its id by the device that sent
  // it, which must be a device of the contract's owner. The device is
  // fetched from `source` itself, checked against its id; a challenge with
  // no desc signature, or none that verifies with that device's key, is
  // refused (InvalidSignature), as is a sender of another owner
  // (PermissionDenied).
  Task<void> verify_challenge(const RivoChallengeObject& challenge, const RivoContract& contract, ObjectId source);
  // A challenge on held data: stored and queued for a proof. It does not
  // replace a stored challenge that has not expired by one that expires
  // earlier (ErrorState), so a replay cannot cancel a pending proof.
  Task<void> start_challenge(ObjectId contract_id, ObjectId state_id, RivoChallengeObject challenge, ObjectId source);
  // A new contract or state: fetched from `source`, checked, stored as
  // Syncing and queued for chunk sync.
  Task<void> first_challenge(ObjectId contract_id, ObjectId state_id, RivoChallengeObject challenge, ObjectId source);

  // --- used-space statistics --------------------------------------------
  // Recomputes the figures when has_stat is not yet "1"; failures are
  // logged, never returned.
  boost::asio::awaitable<void> init_used_stat();
  // used_space := sum of stored_size, order_count := number of available
  // contracts; only the two writes run under stat_locker.
  Task<void> refresh_used_stat();
  // Under stat_locker: used_space += bytes, order_count += orders.
  Task<void> add_used_stat(uint64_t bytes, uint64_t orders);
  // Under stat_locker: both lowered, stopping at 0.
  Task<void> sub_used_stat(uint64_t bytes, uint64_t orders);
  // A figure as stored: "0" when unreadable or not a u64 in decimal.
  static uint64_t parse_stat(const std::string& text);

  // --- chunk sync, proof upload, order check ----------------------------
  // Brings one contract from Syncing to Storing: download, merkle root and
  // its commit on chain, the store records, then the statistics.
  Task<void> sync_contract_data_proc(ObjectId contract_id);
  // Answers the stored challenge of one contract with a proof object.
  Task<void> resp_contract_proof(ObjectId contract_id);
  // The same step; Ok(false) when the post failed, so the entry stays and
  // the contract's next proof waits out its back-off.
  Task<bool> resp_contract_proof_posted(ObjectId contract_id);
  // One pass of the order check over the available contracts.
  Task<void> check_orders();

  // Asks the miner's tasks to end: each returns at its next wake-up
  // instead of starting another pass (a clean stop of the daemon). A test
  // clock that has used up its sleeps stops them too.
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load() || parts_.clock->stopped(); }

  // --- the miner's tasks; each takes its own handle and runs until stop ---
  static boost::asio::awaitable<void> refresh_used_stat_loop(std::shared_ptr<RivoRevev> self);
  // Every kSyncInterval seconds one pass over the contracts waiting for
  // their data; start_sync_pass runs a pass beside it at once.
  static boost::asio::awaitable<void> sync_chunk_data_loop(std::shared_ptr<RivoRevev> self);
  // A pass of the chunk sync now, on `executor`, when work for it arrived
  // (a challenge queued a contract): the loop's wait is only the longest a
  // queued contract waits. Nothing before the loop has started (a miner
  // built for a test of single operations) or once the miner stops.
  void start_sync_pass(const boost::asio::any_io_executor& executor);
  // Every kProofInterval seconds a pass over the contracts with a pending
  // proof; start_proof_pass asks for one at once, the same way as
  // start_sync_pass, when a proof was queued (a challenge on held data, a
  // completed sync). Passes never run two at once.
  static boost::asio::awaitable<void> proof_chunk_data_loop(std::shared_ptr<RivoRevev> self);
  void start_proof_pass(const boost::asio::any_io_executor& executor);
  static boost::asio::awaitable<void> check_orders_loop(std::shared_ptr<RivoRevev> self);

  // --- damaged chunks ---------------------------------------------------
  // The chunks the local store holds marked damaged are fetched again from
  // the owner of the contract whose answer found them, in one download a
  // contract, from the sync's passes; a contract whose fetch failed waits as
  // a failed sync does before its next try. The chunk store replaces the
  // files and builds their merkle records again, which clears the marks.
  void start_refetches(const boost::asio::any_io_executor& executor);
  Task<void> refetch_chunks(ObjectId contract_id, std::vector<tolm_base::ChunkId> chunks, uint32_t chunk_size);
  // How long one fetch of damaged chunks may take.
  static constexpr std::chrono::seconds kRefetchWindow{300};

  // Period of the used-space refresh.
  static constexpr std::chrono::seconds kRefreshStatPeriod{604800};
  // Periods of the sync and proof loops, and the order check's base wait.
  static constexpr uint64_t kSyncInterval = 5;
  static constexpr uint64_t kProofInterval = 5;
  static constexpr uint64_t kOrderCheckInterval = 1800;

 private:
  explicit RivoRevev(RivoRevevParts parts);

  // The stat figures read under stat_locker (held by the caller).
  Task<uint64_t> read_stat(std::string key);

  Task<std::vector<ObjectId>> list_sync_contracts();
  // One pass of the chunk sync: lists the waiting contracts and starts a
  // task for each that has none running and is not backing off.
  static boost::asio::awaitable<void> sync_pass(std::shared_ptr<RivoRevev> self);
  // Chunks a given-up sync fetched (`fetched` less `kept`, the chunks the
  // contract holds on to) that no contract holds: listed in chunk_del_list.
  Task<void> release_fetched(zel_revev::mysql_store::StoreConnection& c, ObjectId contract_id,
                             const std::vector<tolm_base::ChunkId>& kept,
                             const std::vector<tolm_base::ChunkId>& fetched);
  // The chunks of `chunks` not yet held whole with their merkle record.
  Task<std::vector<tolm_base::ChunkId>> chunks_to_fetch(zel_revev::mysql_store::StoreConnection& c,
                                                        const std::vector<tolm_base::ChunkId>& chunks,
                                                        uint32_t chunk_size);
  static boost::asio::awaitable<void> sync_task(std::shared_ptr<RivoRevev> self, ObjectId contract_id);
  // Runs a proof pass unless one runs; then that one runs another after it.
  static boost::asio::awaitable<void> proof_passes(std::shared_ptr<RivoRevev> self);
  // One pass: a proof task for each contract with a pending proof that has
  // none running and is not backing off.
  static boost::asio::awaitable<void> proof_pass(std::shared_ptr<RivoRevev> self);
  static boost::asio::awaitable<void> proof_task(std::shared_ptr<RivoRevev> self, ObjectId contract_id);
  // Ok(true) when the contract was due and its check went through.
  Task<bool> check_order(zel_revev::mysql_store::StoreConnection& listing, ObjectId contract_id);

  RivoRevevParts parts_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> sync_loop_started_{false};
  std::atomic<bool> proof_loop_started_{false};
  std::mutex proof_pass_mu_;
  bool proof_pass_running_ = false;
  bool proof_pass_again_ = false;
  ContractRuns syncing_;
  ContractRuns proving_;
  // Contracts whose damaged chunks are being fetched again, with the wait
  // after a failed fetch.
  ContractRuns refetching_;
  static boost::asio::awaitable<void> refetch_task(std::shared_ptr<RivoRevev> self, ObjectId contract_id,
                                                   std::vector<tolm_base::ChunkId> chunks, uint32_t chunk_size);
};

}  // namespace zel_rivo_revev::revev_challenge

#define ZEL_RIVO_LOCATED_ERROR(code, target, text) \
  ::zel_rivo_revev::revev_challenge::located_error(code, target, __FILE__, __LINE__, text)
#define ZEL_RIVO_APP_ERROR(code, name, target, text) \
  ::zel_rivo_revev::revev_challenge::app_error(code, name, target, __FILE__, __LINE__, text)
