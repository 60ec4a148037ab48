// A storage contract's whole road over the object network, as a run on one
// machine takes it: the owner's device posts the challenge to the daemon's
// device over yro, the daemon fetches the contract and its state from the
// owner's device, syncs the data by chunk transfer, indexes it, pushes
// addmerkle, posts its proof to the owner's device (the storage-guarantee
// service's in a local run) and answers the chain's challenge, which the
// chain stand-in checks against the owner's tree. Two devices (three for the
// refusals), each its own folder and database, real sockets on loopback, the
// stable channel; every wait bounded.
#include "zel_road_testing/contract_road.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>

#include <iostream>
#include <sstream>
#include <thread>

#include "local_zel_revev/main/root_lock.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/requestors.h"
#include "tolm_test/eventually.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/wake.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"

namespace zel_road_testing {
namespace {

using namespace std::chrono_literals;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::ScopedCapture;

constexpr uint32_t kChunk = 64 * 1024;

namespace fs = std::filesystem;

// A program of the build run for the test, ended (SIGTERM, then SIGKILL)
// when the test ends; its output goes to `log_file`.
class TestProgram {
 public:
  TestProgram(const std::string& program, const std::vector<std::string>& args, fs::path log_file)
      : log_(std::move(log_file)) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~TestProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!tolm_test::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s, 50ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ::testing::AssertionResult wait_for_file(const fs::path& file, std::chrono::milliseconds bound) const {
    std::error_code ec;
    return tolm_test::eventually([&] { return fs::exists(file, ec) && fs::file_size(file, ec) > 0; }, bound, 50ms);
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void signal(int signo) const {
    if (pid_ > 0) ::kill(pid_, signo);
  }
  pid_t pid() const { return pid_; }
  // Its wait status once it ended within `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound) {
    int status = 0;
    if (pid_ <= 0 || !tolm_test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound, 20ms))
      return std::nullopt;
    pid_ = -1;
    return status;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

void dump_on_failure(const HalvoResult<void>& outcome, ScopedCapture& cap) {
  // ROAD_LOG=1 shows the road's log of a passing test too.
  if (outcome.ok() && std::getenv("ROAD_LOG") == nullptr) return;
  for (const auto& e : cap->entries()) std::cerr << e.target << ": " << e.message << "\n";
}

struct RoadCase {
  const char* name;
  uint64_t data_bytes;
  size_t chunks;
  // Of every 256 UDP sends of each device, this many are dropped.
  uint8_t loss = 0;
  uint32_t chunk_size = kChunk;
  // The bound of each wait of the road; the whole road's is 2.5 times it.
  std::chrono::seconds bound{60};
  // The road's log is taken at Info and above only, where the lines the
  // test looks for are: every level of a 256 MiB contract's road is over a
  // million lines, which took most of the run's time and memory.
  bool info_log = false;
};

// A case prints as its name: ctest's name of each case then stays the same
// from build to build (the bytes of the struct hold a pointer).
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class ContractRoadTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(ContractRoadTest, TheContractTravelsItsWholeRoad) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  RoadOptions options;
  options.data_bytes = GetParam().data_bytes;
  options.chunk_size = GetParam().chunk_size;
  options.udp_sim_loss = GetParam().loss;
  auto made = ContractRoad::make(dir.path(), params, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  ASSERT_EQ(road.contract().chunks.size(), GetParam().chunks);

  const std::chrono::milliseconds bound = GetParam().bound;
  ScopedCapture cap;
  if (GetParam().info_log) tolm_base::log::set_max_level(tolm_base::log::LogLevel::Info);
  uint64_t stored = 0;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await road.open_owner());
        HALVO_CO_CHECK(co_await road.start_daemon());
        HALVO_CO_CHECK(co_await road.post_challenge());
        HALVO_CO_CHECK(co_await road.wait_until([&] { return !road.merkle_pushes().empty(); }, bound, "addmerkle"));
        HALVO_CO_CHECK(co_await road.wait_until([&] { return !road.proofs().empty(); }, bound, "the proof"));
        // A chain challenge on the last chunk's first leaf, checked against
        // the owner's tree.
        road.open_chain_challenge(road.meta_leaves() +
                                  (road.contract().chunks.size() - 1) * (road.contract().chunk_size / 1024));
        HALVO_CO_CHECK(co_await road.wait_until([&] { return road.chain_challenge_closed(); }, bound,
                                                "the chain challenge's right answer"));
        HALVO_CO_TRY(stored, co_await road.check_stored());
        co_return co_await road.stop_daemon();
      },
      bound * 5 / 2);
  dump_on_failure(outcome, cap);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();

  // The root the miner pushed is the one the owner committed.
  auto pushes = road.merkle_pushes();
  ASSERT_EQ(pushes.size(), 1U);
  EXPECT_EQ(pushes[0].merkle_root, road.contract().merkle_root);
  EXPECT_EQ(pushes[0].data_block_count, road.contract().data_block_count);
  EXPECT_TRUE(road.chain().refusals().empty());
  // Every byte stored as the owner has it (check_stored compared them).
  EXPECT_EQ(stored, road.contract().data_size);
  // The road went over the object network.
  const std::string challenge = road.contract().challenge.to_string();
  for (const std::string& line :
       {"OnChallenge, id=" + challenge, "get object from non service success: " + road.contract().contract.to_string(),
        "get object from non service success: " + road.contract().state.to_string(),
        std::string("create yro file trans session success"), std::string("post object to non service success")}) {
    EXPECT_TRUE(cap->contains(line)) << line;
  }
  EXPECT_FALSE(cap->contains("OnChallenge failed"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ContractRoadTest,
                         ::testing::Values(RoadCase{"OneChunk", 40 * 1024, 1},
                                           RoadCase{"ThreeChunks", 2 * kChunk + 777, 3},
                                           // 13 of 256: 5 %.
                                           RoadCase{"ThreeChunksAtFivePercentLoss", 2 * kChunk + 777, 3, 13},
                                           // 16 MiB in chunks of 4 MiB, and the same where
                                           // 3 of 256 sends (1.2 %) are lost.
                                           RoadCase{"A16MiBContract", uint64_t{16} << 20, 4, 0, 4u << 20,
                                                    std::chrono::seconds(60), true},
                                           RoadCase{"A16MiBContractAtOnePercentLoss", uint64_t{16} << 20, 4, 3,
                                                    4u << 20, std::chrono::seconds(60), true},
                                           // The benchmark's contract: 64 chunks of 4 MiB, its
                                           // data generated on disk from a seed and compared
                                           // with the stored bytes a block at a time.
                                           RoadCase{"A256MiBContract", uint64_t{256} << 20, 64, 0, 4u << 20,
                                                    std::chrono::seconds(180), true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

using tolm_test::Wake;

// Bytes that are no HTTP request, written on a yro stream to vport 84 of
// `to`; what came back before the stream ended or 5 s passed.
HalvoResult<std::string> raw_garbage_to(const tolm_mini::stack::SharedTolmStack& from, const tolm_base::Device& to) {
  auto done = std::make_shared<std::promise<HalvoResult<tolm_yro::stream::StreamGuard>>>();
  auto connected = done->get_future();
  from.yro_stack()->stream_manager().connect(
      84, {}, tolm_yro::tunnel::BuildTunnelParams{to.desc, std::nullopt, to.clone()},
      [done](HalvoResult<tolm_yro::stream::StreamGuard> r) { done->set_value(std::move(r)); });
  if (connected.wait_for(10s) != std::future_status::ready)
    return HalvoError(HalvoErrorCode::Timeout, "no stream to vport 84 within 10 s");
  HALVO_TRY(auto stream, connected.get());
  const std::string garbage("\x16\x03\x01 no request at all\r\n\r\n\x00\xff", 28);
  const auto until = std::chrono::steady_clock::now() + 5s;
  Wake wake;
  std::span<const uint8_t> left(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size());
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    auto p = stream.poll_write(wake.waker(), left);
    if (p.is_error()) break;
    if (p.is_ready()) {
      left = left.subspan(p.value());
      continue;
    }
    wake.wait(until);
  }
  std::string answer;
  uint8_t byte[1];
  while (std::chrono::steady_clock::now() < until) {
    auto p = stream.poll_read(wake.waker(), byte);
    if (p.is_error() || (p.is_ready() && p.value() == 0)) break;
    if (p.is_ready()) {
      answer.push_back(static_cast<char>(byte[0]));
      if (answer.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    wake.wait(until);
  }
  return answer;
}

// The test super node (the program zel-test-sn) over a folder of its own
// in `dir`, once it wrote its announced description, which `options` then
// names; none when it did not start (its log is dir/sn.log).
std::unique_ptr<TestProgram> start_test_sn(const fs::path& dir, RoadOptions& options) {
  auto sn = zel_rivo_testing::make_stack_folder(dir / "sn", {}, zel_rivo_testing::StackFolderOptions{
                                                                    false, false, "sn", {}, {}, {}});
  if (!sn.ok()) return nullptr;
  const fs::path announced = dir / "sn-announced.desc";
  auto program = std::make_unique<TestProgram>(
      ZEL_TEST_SN,
      std::vector<std::string>{(dir / "sn" / "etc" / "desc").string(), "--name", "sn", "--udp", "127.0.0.1:0",
                               "--announce", announced.string()},
      dir / "sn.log");
  if (!program->wait_for_file(announced, 20s)) return nullptr;
  options.sn_desc = announced;
  return program;
}

// The two devices do not know each other: the test super node (the
// program zel-test-sn) introduces them.
TEST(ContractRoadSnTest, ThePeersAreFoundThroughTheTestSuperNode) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  RoadOptions options;
  auto sn = start_test_sn(dir.path(), options);
  ASSERT_TRUE(sn) << "the test super node did not start; see " << (dir.path() / "sn.log").string();
  options.data_bytes = 2 * kChunk + 5;
  auto made = ContractRoad::make(dir.path() / "road", params, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  // Neither device knows where the other is.
  for (const auto& f : road.folders()) EXPECT_TRUE(f.device.body->content.endpoints.empty());
  ScopedCapture cap;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await road.open_owner());
        HALVO_CO_CHECK(co_await road.start_daemon());
        HALVO_CO_CHECK(co_await road.post_challenge());
        HALVO_CO_CHECK(co_await road.wait_until([&] { return !road.proofs().empty() && !road.merkle_pushes().empty(); },
                                                90s, "addmerkle and the proof"));
        co_return co_await road.stop_daemon();
      },
      150s);
  dump_on_failure(outcome, cap);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(road.merkle_pushes()[0].merkle_root, road.contract().merkle_root);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(cap->contains("yro stack sn online success! " + road.folders()[i].device_id.to_string()))
        << "device " << i;
  }
}

// A device that is not the contract's owner posts a challenge of its own
// making, and bytes that are no object: both refused, nothing stored.
TEST(ContractRoadRefusalTest, AStrangersChallengeAndGarbageAreRefusedWithNothingStored) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  RoadOptions options;
  options.devices = 3;
  auto made = ContractRoad::make(dir.path(), params, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  ScopedCapture cap;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await road.start_daemon());
        HALVO_CO_TRY(auto stranger, co_await road.open_stranger(2));
        const auto miner = road.folders()[1].device_id;
        auto refused = co_await stranger->post_challenge(miner, local_zel_revev::owner::PostLimits{60s, 200ms});
        EXPECT_FALSE(refused.ok()) << "a stranger's challenge was taken";
        // Bytes that are no object, under the challenge's id.
        tolm_lib::NONPostObjectOutputRequest garbage;
        garbage.common.dec_id = stranger->service_dec_id();
        garbage.common.level = tolm_lib::NONAPILevel::Router;
        garbage.common.target = miner.object_id();
        garbage.object = tolm_lib::NONObjectInfo(stranger->contract().challenge, std::vector<uint8_t>(300, 0x5A));
        auto answer = co_await stranger->stack()->non_service()->post_object(std::move(garbage));
        EXPECT_FALSE(answer.ok()) << "garbage was taken";
        // And bytes that are no request at all on the miner's vport 84: no
        // answer but an error's.
        auto raw = raw_garbage_to(*stranger->stack(), road.folders()[1].announced);
        EXPECT_TRUE(raw.ok()) << raw.error().to_string();
        if (raw.ok()) {
          EXPECT_EQ(raw->find("HTTP/1.1 200"), std::string::npos) << *raw;
        }
        // Nothing of either is kept, and no sync is under way.
        co_await road.sleep(1500ms);
        for (const char* table : {"contracts", "states", "contract_meta", "sync_contracts", "chunk_merkle"}) {
          HALVO_CO_TRY(auto rows, co_await road.count_rows(table));
          EXPECT_EQ(rows, 0U) << table;
        }
        stranger->close();
        co_return co_await road.stop_daemon();
      },
      120s);
  dump_on_failure(outcome, cap);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_TRUE(road.merkle_pushes().empty());
}

// The daemon killed while the contract's chunks come in, then started
// again: the contract finishes, no chunk it had indexed is fetched again,
// every stored byte is the owner's, and no transfer task of either run is
// left in the stack's task tables.
TEST(ContractRoadRestartTest, TheDaemonKilledMidSyncFinishesTheContractAfterItsRestart) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  RoadOptions options;
  options.data_bytes = 8 * kChunk;
  auto made = ContractRoad::make(dir.path(), params, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  const size_t held_at = 3;
  road.gate_uploads(held_at);
  ScopedCapture cap;
  std::vector<tolm_base::ChunkId> before;
  std::vector<uint64_t> reads_before;
  uint64_t stored = 0;
  uint64_t killed_with_tasks = 0;
  uint64_t tasks_left = 0;
  uint64_t requesters_left = 0;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await road.open_owner());
        HALVO_CO_CHECK(co_await road.spawn_daemon(ZEL_ROAD_DAEMON));
        HALVO_CO_CHECK(co_await road.post_challenge());
        // The first chunks are in; the rest wait at the owner's device.
        for (int i = 0; i < 600 && before.size() < held_at; ++i) {
          HALVO_CO_TRY(before, co_await road.indexed_chunks());
          co_await road.sleep(100ms);
        }
        EXPECT_EQ(before.size(), held_at);
        HALVO_CO_CHECK(co_await road.end_daemon_process(SIGKILL));
        HALVO_CO_TRY(killed_with_tasks, co_await road.count_rows("tasks"));
        for (const auto& id : before) reads_before.push_back(road.owner()->chunk_reads(id));
        road.gate_uploads(SIZE_MAX);
        HALVO_CO_CHECK(co_await road.spawn_daemon(ZEL_ROAD_DAEMON));
        HALVO_CO_CHECK(co_await road.wait_until([&] { return !road.proofs().empty() && !road.merkle_pushes().empty(); },
                                                90s, "addmerkle and the proof after the restart"));
        HALVO_CO_TRY(stored, co_await road.check_stored());
        HALVO_CO_TRY(tasks_left, co_await road.count_rows("tasks"));
        HALVO_CO_TRY(requesters_left, co_await road.count_rows("dec_tasks"));
        co_return co_await road.end_daemon_process(SIGTERM);
      },
      200s);
  if (!outcome.ok()) std::cerr << road.daemon_process_log();
  dump_on_failure(outcome, cap);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_EQ(road.merkle_pushes().size(), 1U);
  EXPECT_EQ(road.merkle_pushes()[0].merkle_root, road.contract().merkle_root);
  EXPECT_EQ(stored, road.contract().data_size);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(road.owner()->chunk_reads(before[i]), reads_before[i]) << "chunk " << before[i].to_string();
  }
  EXPECT_EQ(killed_with_tasks, 1U);
  EXPECT_EQ(tasks_left, 0U);
  EXPECT_EQ(requesters_left, 0U);
}

// Binds a TCP socket to a loopback port of the kernel's: the port, 0 when
// that failed.
uint16_t bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

// A chain that takes every connection and never answers: a listening
// socket on loopback that nothing reads (the kernel completes the
// connections).
class SilentChain {
 public:
  SilentChain() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {
    if (port_ != 0 && ::listen(fd_, 64) != 0) port_ = 0;
  }
  ~SilentChain() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// A loopback port nothing listens on: the kernel's, let go at once.
uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = bind_loopback(fd);
  if (fd >= 0) ::close(fd);
  return port;
}

size_t regular_files_under(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

// SIGTERM while a start-up step waits for a chain that takes the connection
// and never answers (the miner's address being published): the daemon ends
// as a stop after its start-up ends, with the stop line, status 0 and no
// panic log, long before the chain call's own limit, 30 s here (the
// daemon's is 60 s, tried three times). The same step failing on its own (a
// chain that refuses the connection) still ends through the panic hook.
TEST(ContractRoadStopTest, ASignalDuringAStartUpStepStopsTheDaemonAndAFailureStillPanics) {
  TOLM_REQUIRE_TEST_DB(params);
  SilentChain silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    std::string name;
    std::string chain;
    bool signal;
    int status;  // the exit status
    std::string says;
    size_t panic_logs;
  };
  const std::vector<Case> cases = {
      {"SIGTERM while the chain is silent", silent.url(), true, 0,
       "stopped during the start-up, while publishing the miner's address on the chain", 0},
      {"a chain that refuses", "http://127.0.0.1:" + std::to_string(closed_loopback_port()), false, 255,
       "start-up stopped: the miner's address cannot be published", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolm_test::TestTempDir dir;
    RoadOptions options;
    options.chain_url = c.chain;
    auto made = ContractRoad::make(dir.path(), params, options);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto& road = **made;
    const fs::path root = road.folders()[1].root;
    TestProgram daemon(ZEL_ROAD_DAEMON, {road.daemon_conf().string(), root.string(), "30"},
                       dir.path() / "daemon.log");
    std::optional<int> status;
    auto took = std::chrono::steady_clock::duration::zero();
    if (c.signal) {
      const std::string waiting = "start-up: chain challenge check every";
      (void)tolm_test::eventually([&] { return daemon.log().find(waiting) != std::string::npos; }, 60s, 50ms);
      ASSERT_NE(daemon.log().find(waiting), std::string::npos) << daemon.log();
      // Well into the step, which waits for the chain's answer.
      std::this_thread::sleep_for(2s);
      const auto sent = std::chrono::steady_clock::now();
      daemon.signal(SIGTERM);
      status = daemon.wait(30s);
      took = std::chrono::steady_clock::now() - sent;
    } else {
      status = daemon.wait(90s);
    }
    const std::string log = daemon.log();
    if (std::getenv("ROAD_LOG") != nullptr) std::cerr << log;
    ASSERT_TRUE(status.has_value()) << "the daemon did not end\n" << log;
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << "wait status " << *status << "\n" << log;
    EXPECT_EQ(log.find("stop asked for by signal 15") != std::string::npos, c.signal) << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_EQ(regular_files_under(root / "log" / "panic"), c.panic_logs);
  }
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every entry under each folder, with its size for files ("-" for a folder
// that is not there).
std::vector<std::string> listings(const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) {
    std::error_code ec;
    if (!fs::exists(f, ec)) {
      out.push_back(f.string() + " -");
      continue;
    }
    for (const auto& e : fs::recursive_directory_iterator(f, ec)) {
      out.push_back(e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : " dir"));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of `log` that hold `text`.
std::vector<std::string> lines_holding(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// A second start on the root of a daemon that runs ends with status 2 and
// one line naming the lock and the first daemon's pid, before it touches
// the database or a chunk folder, while conf.toml was edited since the first
// start (a chunk folder added; the database server mended while the first
// start still waits for the broken one). The first daemon runs on.
TEST(ContractRoadLockTest, ASecondStartOnTheRootOfARunningDaemonEndsWithStatus2AndTouchesNothing) {
  TOLM_REQUIRE_TEST_DB(params);
  SilentChain silent_db;
  ASSERT_NE(silent_db.port(), 0);
  struct Case {
    std::string name;
    // The first start's database: a server that never answers.
    bool first_db_silent;
    // What the first daemon has logged once it holds the root.
    std::string first_at;
  };
  const std::vector<Case> cases = {
      {"the first daemon serves", false, "listening "},
      {"the first daemon waits for its database", true, "start-up: connecting to the MySQL server of [db]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolm_test::TestTempDir dir;
    auto made = ContractRoad::make(dir.path(), params, RoadOptions{});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto& road = **made;
    const fs::path root = road.folders()[1].root;
    const fs::path conf = road.daemon_conf();
    const std::string mended = read_text(conf);
    const std::string chunks = (dir.path() / "miner-chunks").string();
    const std::string added = (dir.path() / "miner-chunks-2").string();
    std::string first_conf = mended;
    if (c.first_db_silent) {
      const size_t at = first_conf.find("\nhost = \"") + 1;
      first_conf.replace(at, first_conf.find('\n', at) - at,
                         "host = \"127.0.0.1:" + std::to_string(silent_db.port()) + "\"");
    }
    write_file_text(conf, first_conf);

    TestProgram first(ZEL_ROAD_DAEMON, {conf.string(), root.string()}, dir.path() / "first.log");
    (void)tolm_test::eventually([&] { return first.log().find(c.first_at) != std::string::npos; }, 60s, 50ms);
    ASSERT_NE(first.log().find(c.first_at), std::string::npos) << first.log();

    // The operator edits conf.toml for the next start: a new chunk folder,
    // the database that answers.
    std::string next_conf = mended;
    const std::string list = "[[\"" + chunks + "\", 1]]";
    ASSERT_NE(next_conf.find(list), std::string::npos) << next_conf;
    next_conf.replace(next_conf.find(list), list.size(), "[[\"" + chunks + "\", 1], [\"" + added + "\", 1]]");
    write_file_text(conf, next_conf);
    std::vector<std::string> tables_before, tables_after;
    auto tables = [&](std::vector<std::string>& into) {
      return road.run(
          [&]() -> Task<void> {
            HALVO_CO_TRY(into, co_await road.table_names());
            co_return tolm_base::halvo_ok();
          },
          30s);
    };
    ASSERT_TRUE(tables(tables_before).ok());
    const auto listed_before = listings({chunks, added});

    TestProgram second(ZEL_ROAD_DAEMON, {conf.string(), root.string()}, dir.path() / "second.log");
    const auto status = second.wait(30s);
    const std::string log = second.log();
    if (std::getenv("ROAD_LOG") != nullptr) std::cerr << log;
    ASSERT_TRUE(status.has_value()) << "the second start did not end\n" << log;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << "wait status " << *status << "\n" << log;
    const std::string lock = local_zel_revev::main::RootLock::path_under(root).string();
    const auto named = lines_holding(log, lock);
    ASSERT_EQ(named.size(), 1u) << log;
    EXPECT_NE(named[0].find("locked by pid " + std::to_string(first.pid()) + ";"), std::string::npos) << named[0];
    EXPECT_TRUE(lines_holding(log, "start-up:").empty()) << log;
    EXPECT_EQ(regular_files_under(root / "log" / "panic"), 0u);

    ASSERT_TRUE(tables(tables_after).ok());
    EXPECT_EQ(tables_after, tables_before);
    EXPECT_EQ(listings({chunks, added}), listed_before);
    // The first one runs on.
    EXPECT_FALSE(first.wait(0ms).has_value()) << first.log();
  }
}

// A healthy run of the README's set-up (the stable channel, no super node,
// the devices known to each other through etc/known_peers), on both devices:
// the only error lines are the records the design gives for a device with
// no super node on a channel without a meta-chain service, each at most once
// per step of the back-off that repeats it. The owner's description in
// known_peers (read there as a device) wrote an error line at each start.
TEST(ContractRoadLogTest, AHealthyRoadWritesOnlyTheDesignsErrorLines) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  auto made = ContractRoad::make(dir.path(), params, RoadOptions{});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  ScopedCapture cap;
  const auto began = std::chrono::steady_clock::now();
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await road.open_owner());
        HALVO_CO_CHECK(co_await road.spawn_daemon(ZEL_ROAD_DAEMON));
        HALVO_CO_CHECK(co_await road.post_challenge());
        HALVO_CO_CHECK(co_await road.wait_until([&] { return !road.proofs().empty() && !road.merkle_pushes().empty(); },
                                                60s, "addmerkle and the proof"));
        road.open_chain_challenge(road.meta_leaves());
        HALVO_CO_CHECK(co_await road.wait_until([&] { return road.chain_challenge_closed(); }, 60s,
                                                "the chain challenge's right answer"));
        co_return co_await road.end_daemon_process(SIGTERM);
      },
      150s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string() << "\n" << road.daemon_process_log();

  // The super-node sync fails at once, then again 60 s later, 120 s after
  // that, and so on: the steps the run lasted.
  size_t steps = 0;
  for (auto at = 0s, delay = 60s; at <= took; at += delay, delay *= 2) ++steps;
  // A line a remote can repeat at will passes once a second.
  const size_t seconds = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 1;
  struct Allowed {
    std::string text;
    size_t most;
    bool within = false;  // the text after the line's own object, not at its start
  };
  const std::vector<Allowed> allowed = {
      {"yro stack wait sn online failed! ", 1},  // no super node to be online with
      {"get name from meta chain failed! name=tolm-sn err=", steps},
      {"lookup name still in error state: name=tolm-sn", steps},
      {"get sn from meta failed! name=tolm-sn", steps},
      // A download session ends so when its channel closes, a stream when
      // the other device stops.
      {" cancel by err err: (Interrupted, channel closed", seconds, true},
      {" break with err err: (ErrorState, tunnel dead", seconds, true},
  };
  auto check = [&](const std::string& device, const std::vector<std::string>& errors) {
    std::vector<size_t> seen(allowed.size());
    for (const auto& line : errors) {
      size_t i = 0;
      while (i < allowed.size() &&
             !(allowed[i].within ? line.find(allowed[i].text) != std::string::npos : line.rfind(allowed[i].text, 0) == 0))
        ++i;
      if (i == allowed.size()) {
        ADD_FAILURE() << device << ": " << line;
        continue;
      }
      ++seen[i];
    }
    for (size_t i = 0; i < allowed.size(); ++i)
      EXPECT_LE(seen[i], allowed[i].most) << device << ": " << allowed[i].text;
  };
  // The messages: "[error] [<target>] <message>" in the process's output.
  std::vector<std::string> daemon_errors;
  std::istringstream daemon(road.daemon_process_log());
  for (std::string line; std::getline(daemon, line);) {
    const size_t target_end = line.find("] ", 8);
    if (line.rfind("[error] [", 0) == 0 && target_end != std::string::npos)
      daemon_errors.push_back(line.substr(target_end + 2));
  }
  check("the miner's device", daemon_errors);
  std::vector<std::string> owner_errors;
  for (const auto& e : cap->entries())
    if (e.level == tolm_base::log::LogLevel::Error) owner_errors.push_back(e.message);
  check("the owner's device", owner_errors);
}

// A hang-up (a closed terminal, a log tool's reload) is logged, each time,
// and changes nothing: the daemon serves on and a SIGTERM still stops it
// with status 0. Its default action ended the daemon without a line.
TEST(ContractRoadStopTest, AHangUpIsLoggedAndTheDaemonGoesOn) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  auto made = ContractRoad::make(dir.path(), params, RoadOptions{});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  const std::string line = "SIGHUP ignored: the daemon reads its configuration only when it starts";
  auto count = [&] {
    const std::string log = road.daemon_process_log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await road.spawn_daemon(ZEL_ROAD_DAEMON));
        for (size_t i = 1; i <= 2; ++i) {
          road.signal_daemon_process(SIGHUP);
          std::function<bool()> noted = [&] { return count() == i; };
          HALVO_CO_CHECK(co_await road.wait_until(std::move(noted), 10s, "the hang-up's line"));
        }
        co_await road.sleep(500ms);
        co_return co_await road.end_daemon_process(SIGTERM);
      },
      90s);
  const std::string log = road.daemon_process_log();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string() << "\n" << log;
  const int status = road.daemon_exit_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << log;
  EXPECT_NE(log.find("stop asked for by signal 15"), std::string::npos) << log;
}

// Opens the owner's device and the daemon, posts the challenge and waits
// (bounded) until `chunks` chunks of the contract are indexed.
Task<void> start_until_indexed(ContractRoad& road, size_t chunks) {
  HALVO_CO_CHECK(co_await road.open_owner());
  HALVO_CO_CHECK(co_await road.start_daemon());
  HALVO_CO_CHECK(co_await road.post_challenge());
  std::vector<tolm_base::ChunkId> in;
  for (int i = 0; i < 600 && in.size() < chunks; ++i) {
    HALVO_CO_TRY(in, co_await road.indexed_chunks());
    co_await road.sleep(100ms);
  }
  EXPECT_EQ(in.size(), chunks);
  co_return tolm_base::halvo_ok();
}

// Waits (bounded) until the daemon logged a fault of the contract's sync.
Task<void> wait_sync_fault(ContractRoad& road, ScopedCapture& cap) {
  std::function<bool()> faulted = [&] {
    return cap->contains("sync contract " + road.contract().contract.to_string() + " err");
  };
  std::string what = "the sync's fault";
  co_return co_await road.wait_until(std::move(faulted), 90s, std::move(what));
}

// The owner's device stops while the chunks come in and comes back with no
// new post: the sync faults, tries again and finishes.
void owner_restarted_mid_sync_finishes(const tolm_test::TestDbParams& params, const tolm_test::TestTempDir& dir,
                                       RoadOptions options) {
  options.data_bytes = 6 * kChunk;
  auto made = ContractRoad::make(dir.path() / "road", params, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& road = **made;
  road.gate_uploads(2);
  ScopedCapture cap;
  uint64_t stored = 0;
  auto outcome = road.run(
      [&]() -> Task<void> {
        HALVO_CO_CHECK(co_await start_until_indexed(road, 2));
        // The held reads go first, then the owner's device.
        road.gate_uploads(SIZE_MAX);
        road.close_owner();
        HALVO_CO_CHECK(co_await wait_sync_fault(road, cap));
        HALVO_CO_CHECK(co_await road.open_owner());
        std::function<bool()> done = [&] { return !road.proofs().empty() && !road.merkle_pushes().empty(); };
        std::string what = "addmerkle and the proof";
        HALVO_CO_CHECK(co_await road.wait_until(std::move(done), 90s, std::move(what)));
        HALVO_CO_TRY(stored, co_await road.check_stored());
        co_return co_await road.stop_daemon();
      },
      200s);
  dump_on_failure(outcome, cap);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(road.merkle_pushes()[0].merkle_root, road.contract().merkle_root);
  EXPECT_EQ(stored, road.contract().data_size);
}

// The owner's device goes while the chunks come in and comes back, a new
// stack over the same device with a key store of its own: the sync faults,
// the sync loop tries it again, and it finishes. The description a device
// announces names only its LAN endpoints, so once the daemon has met the
// owner's device it finds it again through a super node when it has one:
// the two find each other through the test super node here.
TEST(ContractRoadRestartTest, TheOwnersDeviceStoppedMidSyncIsSyncedFromAgainOnceBack) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  RoadOptions options;
  auto sn = start_test_sn(dir.path(), options);
  ASSERT_TRUE(sn) << "the test super node did not start; see " << (dir.path() / "sn.log").string();
  owner_restarted_mid_sync_finishes(params, dir, options);
}

// The same without a super node: each device knows the other from its
// known-peer file. The description the owner's device announced when it
// first reached the daemon (its LAN endpoints only) took the file's place in
// the daemon's cache; the daemon still dials the device once it is back,
// with no new post of the owner to bring them together.
TEST(ContractRoadRestartTest, TheOwnersDeviceStoppedMidSyncIsReachedAgainWithoutASuperNode) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestTempDir dir;
  owner_restarted_mid_sync_finishes(params, dir, RoadOptions{});
}

// A MariaDB server of the test's own (scripts/mariadb.sh), which the test
// stops and starts again on the same port; stopped when the test ends.
class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateMariaDb() { (void)stop(); }
  // The first start draws a port; a later one takes the same again.
  bool start() { return run("start", port_ ? std::to_string(port_) : std::string()) && read_env(); }
  bool stop() { return run("stop", ""); }
  const tolm_test::TestDbParams& params() const { return params_; }

 private:
  bool run(const std::string& verb, const std::string& port) {
    const std::string cmd = "bash " + std::string(ZEL_MARIADB_SCRIPT) + " " + verb + " " + dir_.string() + " " +
                            port + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  bool read_env() {
    std::ifstream in(dir_ / "env");
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(line.find("TOLM_TEST_DB_") + 13, eq - line.find("TOLM_TEST_DB_") - 13);
      const std::string value = line.substr(eq + 1);
      if (key == "HOST") params_.host = value;
      if (key == "PORT") port_ = static_cast<uint16_t>(std::stoul(value));
      if (key == "USER") params_.user = value;
      if (key == "PASSWORD") params_.password = value;
    }
    params_.port = port_;
    return port_ != 0 && !params_.user.empty();
  }
  fs::path dir_;
  uint16_t port_ = 0;
  tolm_test::TestDbParams params_;
};

// The database server goes while the contract's chunks come in and comes
// back: the sync faults, the sync loop tries it again, and it finishes.
TEST(ContractRoadRestartTest, TheDatabaseRestartedMidSyncLeavesTheContractToFinish) {
  TOLM_REQUIRE_TEST_DB(shared_server);
  (void)shared_server;
  tolm_test::TestTempDir dir;
  PrivateMariaDb db(dir.path() / "mariadb");
  ASSERT_TRUE(db.start()) << "scripts/mariadb.sh start " << (dir.path() / "mariadb").string();
  uint64_t stored = 0;
  ScopedCapture cap;
  HalvoResult<void> outcome = tolm_base::halvo_ok();
  {
    RoadOptions options;
    options.data_bytes = 6 * kChunk;
    auto made = ContractRoad::make(dir.path() / "road", db.params(), options);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto& road = **made;
    road.gate_uploads(2);
    outcome = road.run(
        [&]() -> Task<void> {
          HALVO_CO_CHECK(co_await start_until_indexed(road, 2));
          EXPECT_TRUE(db.stop());
          // The held chunks come while the server is away.
          road.gate_uploads(SIZE_MAX);
          HALVO_CO_CHECK(co_await wait_sync_fault(road, cap));
          EXPECT_TRUE(db.start());
          std::function<bool()> done = [&] { return !road.proofs().empty() && !road.merkle_pushes().empty(); };
          HALVO_CO_CHECK(co_await road.wait_until(std::move(done), 120s, "addmerkle and the proof"));
          EXPECT_EQ(road.merkle_pushes()[0].merkle_root, road.contract().merkle_root);
          HALVO_CO_TRY(stored, co_await road.check_stored());
          EXPECT_EQ(stored, road.contract().data_size);
          co_return co_await road.stop_daemon();
        },
        300s);
    dump_on_failure(outcome, cap);
  }
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
}

}  // namespace
}  // namespace zel_road_testing
