#pragma once
// One storage contract's whole road on this machine, for end-to-end tests
// and the road benchmark. Every device of the run is a folder of its own
// (etc/gateway/gateway.toml, etc/desc/device.desc and .sec, etc/known_peers)
// on a database of its own: device 0 is the data owner's, device 1 the
// miner's, any further one a stranger's. The owner's folder holds the data
// and the contract built over it; the chain stand-in knows the order, the
// owner's address and the root the owner committed. The owner's device and
// the daemon run in this process on the rig's threads, over real sockets on
// loopback; no meta-chain service is asked.
//
//   auto road = ContractRoad::make(dir.path(), db_params, RoadOptions{});
//   auto r = (*road)->run([&]() -> Task<void> {
//     HALVO_CO_CHECK(co_await road->open_owner());
//     HALVO_CO_CHECK(co_await road->start_daemon());
//     HALVO_CO_CHECK(co_await road->post_challenge());
//     HALVO_CO_CHECK(co_await road->wait_until([&] { return road->proof_taken(); }, 60s, "the proof"));
//     co_return co_await road->stop_daemon();
//   });

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "local_zel_revev/owner/owner_node.h"
#include "tolm_base/base/result.h"
#include "tolm_sql/pool.h"
#include "tolm_test/test_db.h"
#include "zel_rivo_testing/mock_zel_chain.h"
#include "zel_rivo_testing/stack_folders.h"
#include "zel_rivo_testing/threaded_io.h"

namespace zel_road_testing {

using tolm_base::HalvoResult;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

struct RoadOptions {
  uint64_t data_bytes = 3 * 64 * 1024;
  uint32_t chunk_size = 64 * 1024;
  // The owner's, the miner's, then strangers.
  size_t devices = 2;
  // Each device finds the others through this super node's device file
  // (etc/desc/sn.desc) instead of etc/known_peers, which then holds only the
  // others' descriptions without endpoints.
  std::optional<std::filesystem::path> sn_desc;
  std::string order = "1";
  std::string miner_account = "miner1";
  // The share of UDP sends every device's transport drops, in 256ths.
  uint8_t udp_sim_loss = 0;
  // Seconds between the daemon's reads of the chain's challenges.
  uint64_t challenge_check_interval = 1;
  // Threads the rig runs everything on.
  unsigned threads = 4;
  // The chain and tracker address the daemon is given; empty: the stand-in's.
  std::string chain_url;
};

class ContractRoad {
 public:
  struct Daemon;

  [[nodiscard]] static HalvoResult<std::unique_ptr<ContractRoad>> make(const std::filesystem::path& dir,
                                                                      const tolm_test::TestDbParams& db,
                                                                      RoadOptions options);
  ~ContractRoad();
  ContractRoad(const ContractRoad&) = delete;
  ContractRoad& operator=(const ContractRoad&) = delete;

  // Runs `body` on the rig's threads; its result, or Timeout once `bound`
  // has passed without one.
  HalvoResult<void> run(std::function<Task<void>()> body, std::chrono::milliseconds bound);

  // The owner's device, opened in folder 0 (again after close_owner, on the
  // same port and database).
  Task<void> open_owner();
  void close_owner();
  // The daemon, over folder 1; returns once its HTTP server listens.
  Task<void> start_daemon();
  // Asks the daemon to stop and waits (bounded) until its start-up returned.
  Task<void> stop_daemon();

  // The daemon as a process of its own (zel-road-daemon at `program`) over
  // the same folder, configuration and database; returns once it serves.
  // Its standard output and error go to daemon-<n>.log in the rig's folder.
  Task<void> spawn_daemon(const std::filesystem::path& program);
  // Sends `signo` to that process and waits (bounded) until it ended.
  Task<void> end_daemon_process(int signo);
  // Sends `signo` to that process and leaves it be.
  void signal_daemon_process(int signo) const;
  // The wait status of the process that ended last (-1 before one ended).
  int daemon_exit_status() const { return exit_status_; }
  // The ended process's peak resident set until it was sent the signal, in
  // KiB (0 before one ended, or when it could not be read).
  long daemon_peak_rss_kib() const { return peak_rss_kib_; }
  // The text the daemon process wrote so far.
  std::string daemon_process_log() const;

  // The owner's challenge to the miner's device.
  Task<void> post_challenge();
  // A device of the set other than the owner's and the miner's, serving a
  // contract of its own data (the same order and miner) from its folder.
  Task<std::shared_ptr<local_zel_revev::owner::OwnerNode>> open_stranger(size_t device);
  // Waits `d` on the rig's executor.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // Polls `done` every 50 ms; Timeout naming `what` once `bound` passed.
  Task<void> wait_until(std::function<bool()> done, std::chrono::milliseconds bound, std::string what);

  // The chain's addmerkle actions of the order.
  std::vector<zel_rivo_base::zel::AddMerkleData> merkle_pushes() const;
  // The proofs the owner's device took.
  std::vector<tolm_base::ObjectId> proofs() const;
  // Opens a chain challenge of the order on leaf `leaf` of the contract tree
  // (meta pieces first), checked against the owner's tree;
  // chain_challenge_closed() once the miner's right answer closed it.
  void open_chain_challenge(uint64_t leaf);
  bool chain_challenge_closed() const;
  uint64_t meta_leaves() const;

  // Once the operator mapped "/contract.bin" to the contract's state, the
  // whole stored contract as the daemon's HTTP server answers it, compared
  // as it comes in with the owner's data stream (its one data file), a block
  // at a time: the body's length when it is the owner's bytes, InvalidData
  // naming the first byte (or the length) that differs.
  Task<uint64_t> check_stored();
  // The operator's mapping of "/contract.bin" to the contract's state in
  // path_ref (check_stored makes it too).
  Task<void> map_contract_path();
  // A GET of `target` from the daemon's HTTP server: the status, the
  // Content-Length the head promised and the body bytes that came before
  // the server closed the connection.
  struct HttpGot {
    unsigned status = 0;
    uint64_t content_length = 0;
    std::string body;
  };
  Task<HttpGot> http_get(std::string target);
  // Rows of `table` in the miner's database.
  Task<uint64_t> count_rows(std::string table);
  // The tables of the miner's database, sorted.
  Task<std::vector<std::string>> table_names();
  // The chunks the daemon indexed so far (their chunk_merkle rows).
  Task<std::vector<tolm_base::ChunkId>> indexed_chunks();
  // The owner's device reads for a peer only the first `n` chunks of the
  // contract (in contract order); later reads wait (at most 60 s) until the
  // gate is opened wider. Unset: every read goes at once.
  void gate_uploads(size_t n);

  // The daemon's conf.toml.
  const std::filesystem::path& daemon_conf() const { return conf_path_; }
  // The HTTP port of the daemon that runs (in this process or its own).
  uint16_t daemon_port() const;

  const local_zel_revev::owner::OwnerContract& contract() const { return contract_; }
  const std::vector<zel_rivo_testing::StackFolder>& folders() const { return folders_; }
  const std::shared_ptr<local_zel_revev::owner::OwnerNode>& owner() const { return owner_; }
  zel_rivo_testing::MockZelChain& chain() { return *chain_; }
  boost::asio::any_io_executor executor() const;
  const tolm_test::TestDatabase& database(size_t device) const { return *dbs_.at(device); }
  // The stack parameters of device `device` as this rig opens them.
  void adjust_stack(tolm_mini::stack::SharedTolmStackParam& param) const;

 private:
  ContractRoad() = default;
  // A connection to the miner's database, on a pool of the rig's own.
  Task<tolm_sql::Connection> miner_conn();

  RoadOptions options_;
  std::filesystem::path dir_;
  std::vector<zel_rivo_testing::StackFolder> folders_;
  std::vector<std::unique_ptr<tolm_test::TestDatabase>> dbs_;
  std::unique_ptr<zel_rivo_testing::MockZelChain> chain_;
  local_zel_revev::owner::OwnerContract contract_;
  std::filesystem::path conf_path_;
  std::shared_ptr<local_zel_revev::owner::OwnerNode> owner_;
  std::shared_ptr<Daemon> daemon_;
  int daemon_pid_ = -1;
  int daemon_runs_ = 0;
  std::filesystem::path daemon_log_;
  uint16_t process_port_ = 0;
  long peak_rss_kib_ = 0;
  int exit_status_ = -1;
  struct Gate;
  std::shared_ptr<Gate> gate_;
  std::optional<tolm_sql::PoolHandle> miner_pool_;
  std::unique_ptr<zel_rivo_testing::ThreadedIo> io_;
};

}  // namespace zel_road_testing
