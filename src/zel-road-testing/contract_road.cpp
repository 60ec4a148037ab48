/*
 * Sets up and drives a whole contract run: an owner's device with data, a miner's daemon, a mock
 * chain and one database per device. make builds folders, databases, contract, chain and
 * configuration in that order, as later steps use earlier results. Device 0 is the owner, device 1
 * the miner, and the rest are strangers. The daemon runs as a coroutine on the road's executor or
 * as a child process, and the HTTP checks reach either through daemon_port. Waits in the
 * coroutines are polls with a bound, so the executor stays free between looks.
 */
#include "zel_road_testing/contract_road.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "local_zel_revev/main/startup.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_sql/sql.h"
#include "tolm_test/eventually.h"
#include "zel_revev/db_helper/db_config.h"

namespace zel_road_testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace owner = local_zel_revev::owner;
namespace owner_folder = tolm_mini::stack::owner_folder;
using namespace std::chrono_literals;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// The miner's chain key (any valid key serves the stand-in).
constexpr const char* kMinerKey = "5KM7PFTEX4wsahdrvssXjmn9twGvW3M1pXUNHRaDTh1q5KRZaNu";

// Shared by the road and the daemon's callbacks, so on_listening and the completion handler can
// still write here after the road has let go. port is 0 until the server listens. mu guards
// result, which is set before ended turns true.
struct ContractRoad::Daemon {
  local_zel_revev::main::StopHandle stop;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> ended{false};
  std::mutex mu;
  HalvoResult<void> result;
};

// index gives a chunk's place in the contract, and a chunk waits while its place is at or past
// allowed. gate_uploads(2) lets places 0 and 1 through; SIZE_MAX at the start holds nothing back.
struct ContractRoad::Gate {
  std::atomic<size_t> allowed{SIZE_MAX};
  std::map<tolm_base::ChunkId, size_t> index;
};

namespace {

// The high-water mark of a running process's own resident set (VmHWM), in
// KiB; 0 when it cannot be read. The rusage of the ended process is no
// measure of it: posix_spawn's child runs in the parent's memory until its
// exec, and the kernel keeps that memory's high-water mark as the child's
// peak, so the spawning process's peak showed as the daemon's.
long own_peak_rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The number starts after the six characters of "VmHWM:"; strtol skips the blanks before it
    // and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

zel_revev::db_helper::DbConfig db_config(const tolm_test::TestDatabase& db) {
  const auto& p = db.params();
  return zel_revev::db_helper::DbConfig{p.host + ":" + std::to_string(p.port), p.user, p.password, db.name()};
}

// The owner's data: bytes of a seeded xorshift, written in 1 MiB blocks.
HalvoResult<void> write_data(const fs::path& file, uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The seed follows from the length, so equal sizes give equal files. The state must not be zero,
  // as the shifts would then give nothing but zeros.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ bytes;
  std::vector<char> block(1 << 20);
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    // The last step of a block copies only what is left: with n = 20 the copies are 8, 8 and 4
    // bytes.
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, std::min<size_t>(8, n - i));
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  // Closed before the check, so a flush that fails counts too. Errors from opening or writing stay
  // in the stream's state until then.
  out.close();
  if (!out) return HalvoError(HalvoErrorCode::UnknownIOError, "write_data: cannot write " + file.string());
  return tolm_base::halvo_ok();
}

// chain fills both server entries. Values go between quotes unescaped, so paths and passwords must
// hold neither quote nor backslash.
std::string conf_text(const fs::path& chunks, const std::string& miner, const std::string& chain,
                      uint64_t interval, const std::string& service_owner, const zel_revev::db_helper::DbConfig& db) {
  return fmt::format(
      "chunk_path_list = [[\"{}\", 1]]\n\n[zel]\nzel_account = \"{}\"\nzel_key = \"{}\"\nzel_server = \"{}\"\n"
      "zel_tracker_server = \"{}\"\nhttp_domain = \"\"\nchallenge_check_interval = {}\nrivo_service_owner = \"{}\"\n\n"
      "[db]\nhost = \"{}\"\nusername = \"{}\"\npassword = \"{}\"\ndb_name = \"{}\"\n",
      chunks.string(), miner, kMinerKey, chain, chain, interval, service_owner, db.host, db.username, db.password,
      db.db_name);
}

// GET `path` of the HTTP server on 127.0.0.1:`port`, on a blocking socket,
// its body compared as it comes in with the bytes of `file`, a block at a
// time: a body of hundreds of MiB is never held, not even once. The body's
// length when it is the file's bytes; InvalidData naming the first byte that
// differs, or the lengths; Failed for another answer than 200; Timeout past
// `until`.
// A blocking socket connected to 127.0.0.1:`port`, with short waits so a
// deadline is looked at between them.
HalvoResult<int> connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HalvoError::from_errno(errno, "connect_loopback: socket");
  // After 200 ms a blocked call returns with EAGAIN, which send_all and receive_some take as the
  // moment to look at the clock, not as a failure. The options are set before connect because on
  // Linux the send timeout bounds that call as well.
  const timeval wait{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return HalvoError::from_errno(err, fmt::format("connect_loopback: connect to port {}", port));
  }
  return fd;
}

// Goes on after a partial send from where it stopped. The deadline is looked at only when a send
// was blocked or interrupted; past it the caller gets that errno, not a Timeout.
HalvoResult<void> send_all(int fd, const std::string& bytes, std::chrono::steady_clock::time_point until) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error; without it SIGPIPE
    // could end the whole process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < until) continue;
    return HalvoError::from_errno(errno, "send_all: send the request");
  }
  return tolm_base::halvo_ok();
}

// The next bytes of the socket into buf; 0 when the server closed.
HalvoResult<size_t> receive_some(int fd, std::vector<char>& buf, std::chrono::steady_clock::time_point until) {
  // The deadline counts only when recv brought nothing, so bytes already waiting are still handed
  // over after it.
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return HalvoError::from_errno(errno, "receive_some: recv");
    if (std::chrono::steady_clock::now() >= until)
      return HalvoError(HalvoErrorCode::Timeout, "receive_some: no whole answer before the deadline");
  }
}

// Works in three stages: gather the head, check the status and the announced length against the
// file's size, then compare the body. A wrong length is thus reported before any byte is compared.
// An answer without content-length, such as a chunked one, is refused.
HalvoResult<uint64_t> get_and_compare(uint16_t port, const std::string& path, const fs::path& file,
                                      std::chrono::steady_clock::time_point until) {
  HALVO_TRY(const int fd, connect_loopback(port));
  // Closes the socket on every return below, early ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  HALVO_CHECK(send_all(fd, request, until));
  std::vector<char> buf(1 << 20);
  auto receive = [&]() { return receive_some(fd, buf, until); };

  std::string head;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    // Looked at only while the head's end has not been found, so a read that brings the head
    // together with much of the body is accepted.
    if (head.size() > 64 * 1024) return HalvoError(HalvoErrorCode::InvalidData, "get_and_compare: a head over 64 KiB");
    HALVO_TRY(size_t n, receive());
    if (n == 0) return HalvoError(HalvoErrorCode::InvalidData, "get_and_compare: closed before the head's end");
    head.append(buf.data(), n);
    // Searched from the start again, as the blank line may be split between two reads.
    head_end = head.find("\r\n\r\n");
  }
  // The last read may have brought body bytes along, which are kept for compare. The head keeps
  // one line break, so its last header ends like the others.
  std::string body_start = head.substr(head_end + 4);
  head.resize(head_end + 2);
  if (head.rfind("HTTP/1.1 200 ", 0) != 0)
    return HalvoError(HalvoErrorCode::Failed, "GET " + path + " answered " + head.substr(0, head.find("\r\n")));
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Header names ignore case, hence the lowered copy. The line break in front keeps a longer name
  // that ends in content-length from matching. The text searched for is 17 characters long, so the
  // value starts at at + 17.
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return HalvoError(HalvoErrorCode::InvalidData, "GET " + path + ": no content-length");
  const uint64_t length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  std::error_code ec;
  const uint64_t expected = fs::file_size(file, ec);
  if (ec) return HalvoError::from_io(ec, "get_and_compare: " + file.string());
  if (length != expected) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("GET {}: a body of {} bytes, the data has {}", path, length, expected));
  }

  std::ifstream in(file, std::ios::binary);
  std::vector<char> want(buf.size());
  uint64_t matched = 0;
  // Moves the file stream and matched on together, so the bytes of one call must follow directly
  // on those of the call before.
  auto compare = [&](const char* bytes, size_t n) -> HalvoResult<void> {
    // matched stays at or below length, so the subtraction cannot wrap. With length 100 and
    // matched 90, a block of 15 is refused since only 10 are left.
    if (n > length - matched) return HalvoError(HalvoErrorCode::InvalidData, "GET " + path + ": bytes past the body");
    in.read(want.data(), static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in.gcount()) != n)
      return HalvoError(HalvoErrorCode::UnknownIOError, "get_and_compare: cannot read " + file.string());
    const auto [mine, theirs] = std::mismatch(bytes, bytes + n, want.data());
    if (mine != bytes + n) {
      return HalvoError(HalvoErrorCode::InvalidData,
                        fmt::format("GET {}: byte {} differs from the data's", path, matched + (mine - bytes)));
    }
    matched += n;
    return tolm_base::halvo_ok();
  };
  // The head's end lies in the last read or reaches into it, so this rest is no longer than one
  // buffer and fits into want.
  HALVO_CHECK(compare(body_start.data(), body_start.size()));
  // Ends at the announced length without waiting for the close. For an empty file the loop is
  // skipped and the result is 0.
  while (matched < length) {
    HALVO_TRY(size_t n, receive());
    if (n == 0) {
      return HalvoError(HalvoErrorCode::InvalidData,
                        fmt::format("GET {}: closed after {} of {} bytes", path, matched, length));
    }
    HALVO_CHECK(compare(buf.data(), n));
  }
  return matched;
}

}  // namespace

// Needs two devices because indexes 0 and 1 are used throughout. An error on the way destroys the
// half-built road, so the destructor has to cope with members that are not set yet.
HalvoResult<std::unique_ptr<ContractRoad>> ContractRoad::make(const fs::path& dir, const tolm_test::TestDbParams& db,
                                                             RoadOptions options) {
  if (options.devices < 2)
    return HalvoError(HalvoErrorCode::InvalidParam, "ContractRoad::make/devices error: the owner's and the miner's");
  std::unique_ptr<ContractRoad> road(new ContractRoad());
  road->options_ = options;
  road->dir_ = dir;

  // The devices: each its folder and its database.
  zel_rivo_testing::StackFolderOptions folder_options;
  // With a super node the usual peer files are left out, because they would carry the endpoints;
  // the loop below writes the plain descriptions instead.
  folder_options.known_peers = !options.sn_desc;
  HALVO_TRY(road->folders_, zel_rivo_testing::make_stack_folders(dir / "devices", options.devices, folder_options));
  for (auto& f : road->folders_) {
    if (!options.sn_desc) continue;
    // Where the peers are comes from the super node: each device knows the
    // others' descriptions only, without endpoints, and their owners (no
    // meta chain says who serves an owner).
    std::error_code ec;
    fs::copy_file(*options.sn_desc, f.root / "etc" / "desc" / "sn.desc", fs::copy_options::overwrite_existing, ec);
    if (ec) return HalvoError::from_io(ec, "copy " + options.sn_desc->string());
    for (const auto& other : road->folders_) {
      if (other.root == f.root) continue;
      HALVO_CHECK(zel_rivo_testing::write_known_peer(f.root, other.device));
      HALVO_CHECK(zel_rivo_testing::write_known_owner(f.root, other.owner));
    }
  }
  for (size_t i = 0; i < options.devices; ++i) {
    auto made = std::make_unique<tolm_test::TestDatabase>(db);
    // TestDatabase tells of a failed creation through error(), so it is asked before the database
    // is kept.
    if (!made->error().empty())
      return HalvoError(HalvoErrorCode::SqliteError, "ContractRoad::make/database error: " + made->error());
    road->dbs_.push_back(std::move(made));
  }

  // The owner's data and the contract over it.
  const fs::path owner_root = road->folders_[0].root;
  // The data must be in place before build_contract, which works over this folder.
  HALVO_CHECK(write_data(owner_folder::data_dir(owner_root) / "contract.bin", options.data_bytes));
  HALVO_TRY(road->contract_, owner::build_contract(owner::OwnerBuildParams{
                                 owner_root, options.order, options.miner_account, options.chunk_size, 3600}));
  {
    std::ofstream out(owner_root / "contract.txt", std::ios::trunc);
    out << owner::summary_text(road->contract_);
    if (!out) return HalvoError(HalvoErrorCode::UnknownIOError, "ContractRoad::make: contract.txt");
  }

  // The chain: the order for the miner, the owner's address, the root the
  // owner committed and the tree the answers are checked against.
  HALVO_TRY(road->chain_, zel_rivo_testing::MockZelChain::start());
  // std::stoull throws on text that does not start with a number, so options.order must be a
  // decimal number, here and in the methods that parse it again.
  const uint64_t order_num = std::stoull(options.order);
  auto order = zel_rivo_testing::tracker_order(options.order, 1);
  order.revev.id = options.miner_account;
  road->chain_->set_order(order);
  road->chain_->set_tolm_account(order.user.id, "{\"addr\":\"" + road->contract_.device.to_string() + "\"}");
  auto row = zel_rivo_testing::challenge_row(order_num, 0);
  row.pre_merkle_root = road->contract_.merkle_root.to_hex_string();
  row.pre_data_block_count = road->contract_.data_block_count;
  road->chain_->set_challenge_row(row);

  // The daemon's configuration: the owner's device is the service's owner.
  road->conf_path_ = dir / "miner-app" / "conf.toml";
  std::error_code ec;
  fs::create_directories(road->conf_path_.parent_path(), ec);
  {
    std::ofstream out(road->conf_path_, std::ios::trunc);
    // The mock is started and given its rows even when chain_url points the daemon elsewhere, so
    // the methods that use chain_ still find it.
    const std::string chain = options.chain_url.empty() ? road->chain_->url() : options.chain_url;
    // Database 1 is the miner's, the same one that miner_conn opens to look at the daemon's
    // tables.
    out << conf_text(dir / "miner-chunks", options.miner_account, chain,
                     options.challenge_check_interval, road->contract_.device.to_string(),
                     db_config(*road->dbs_[1]));
    if (!out) return HalvoError(HalvoErrorCode::UnknownIOError, "ContractRoad::make: conf.toml");
  }
  road->gate_ = std::make_shared<Gate>();
  // emplace keeps the first place of a chunk that occurs twice, so its repeats are let through
  // together with the first.
  for (size_t i = 0; i < road->contract_.chunks.size(); ++i) road->gate_->index.emplace(road->contract_.chunks[i], i);
  road->io_ = std::make_unique<zel_rivo_testing::ThreadedIo>(options.threads);
  return road;
}

ContractRoad::~ContractRoad() {
  // A daemon still running (a test that failed on its way) stops first,
  // while the executor it runs on is there.
  if (daemon_ && !daemon_->ended.load()) {
    daemon_->stop.stop();
    (void)tolm_test::eventually([&] { return daemon_->ended.load(); }, 30s, 50ms);
  }
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGKILL);
    ::waitpid(daemon_pid_, nullptr, 0);
  }
  // What runs on the rig's executor goes while it still runs; then the
  // threads end.
  close_owner();
  // Drops the road's reference only. The daemon's callbacks hold their own, so the state lasts as
  // long as they do.
  daemon_.reset();
  io_.reset();
}

asio::any_io_executor ContractRoad::executor() const { return io_->context().get_executor(); }

HalvoResult<void> ContractRoad::run(std::function<Task<void>()> body, std::chrono::milliseconds bound) {
  return io_->run(std::move(body), bound);
}

// Applied to the owner, the strangers and a daemon run by start_daemon. A daemon process started
// by spawn_daemon gets its settings from the program, not from here.
void ContractRoad::adjust_stack(tolm_mini::stack::SharedTolmStackParam& param) const {
  // Nothing asked of a meta chain; a super node, when there is one, answers
  // at once on loopback.
  param.config.meta_target = tolm_meta_lib::MetaTarget{tolm_meta_lib::MetaTarget::Formal, {}, {}};
  param.online_wait_bound = options_.sn_desc ? 10s : 2s;
  param.udp_sim_loss = options_.udp_sim_loss;
}

// Opens the owner's node on folder 0 and database 0. The hooks use the road, so the node must be
// closed before the road goes, which the destructor sees to.
Task<void> ContractRoad::open_owner() {
  const auto db = db_config(*dbs_[0]);
  HALVO_CO_TRY(auto pool, co_await db.open_pool());
  owner::OwnerNodeParams params;
  params.folder = folders_[0].root;
  params.pool = pool;
  params.adjust_stack = [this](tolm_mini::stack::SharedTolmStackParam& param) {
    adjust_stack(param);
    // Set for the owner and the strangers but not in start_daemon, where the task options stay as
    // adjust_stack leaves them.
    param.task_options.run_check_loop = false;
  };
  // Captures a reference of its own to the gate. A chunk outside the contract passes at once.
  params.before_read = [gate = gate_](const tolm_base::ChunkId& id) -> asio::awaitable<void> {
    auto it = gate->index.find(id);
    if (it == gate->index.end()) co_return;
    const auto until = std::chrono::steady_clock::now() + 60s;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // allowed is read again after each 20 ms pause, so gate_uploads also frees reads that already
    // wait. After 60 s the read goes ahead even with the gate shut, so a gate left closed does not
    // hold it for good.
    while (it->second >= gate->allowed.load() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(20ms);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  // A stack closed just before may still hold the port a moment.
  for (int attempt = 0;; ++attempt) {
    // params is not moved, since the next attempt needs it again.
    auto opened = co_await owner::OwnerNode::open(params);
    if (opened.ok()) {
      owner_ = std::move(*opened);
      co_return tolm_base::halvo_ok();
    }
    // Only a port still in use is worth another try. Attempts run from 0 to 100 with 200 ms
    // between them, so it gives up after about 20 s plus the time the opens take.
    if (opened.error().code() != HalvoErrorCode::AddrInUse || attempt == 100) co_return std::move(opened).error();
    co_await sleep(200ms);
  }
}

// Accepts devices from 2 up, as 0 and 1 are the owner and the miner. The stranger gets data and a
// contract of its own under the same order, and no before_read hook, so gate_uploads does not hold
// it back. The caller keeps the node; the road does not close it.
Task<std::shared_ptr<owner::OwnerNode>> ContractRoad::open_stranger(size_t device) {
  if (device < 2 || device >= folders_.size())
    co_return HalvoError(HalvoErrorCode::InvalidParam, "ContractRoad::open_stranger/device error: no stranger");
  const fs::path root = folders_[device].root;
  // The device number changes the length and with it the seed, so strangers hold different data:
  // device 2 writes 40962 bytes.
  HALVO_CO_CHECK(write_data(owner_folder::data_dir(root) / "contract.bin", 40 * 1024 + device));
  HALVO_CO_TRY(auto built, owner::build_contract(owner::OwnerBuildParams{root, options_.order, options_.miner_account,
                                                                          options_.chunk_size, 3600}));
  std::ofstream(root / "contract.txt", std::ios::trunc) << owner::summary_text(built);
  const auto db = db_config(*dbs_.at(device));
  HALVO_CO_TRY(auto pool, co_await db.open_pool());
  owner::OwnerNodeParams params;
  params.folder = root;
  params.pool = pool;
  // For the miner's own service, so the miner's handler takes it up.
  params.service_owner = contract_.device;
  params.adjust_stack = [this](tolm_mini::stack::SharedTolmStackParam& param) {
    adjust_stack(param);
    param.task_options.run_check_loop = false;
  };
  co_return co_await owner::OwnerNode::open(std::move(params));
}

// The timer's error goes into ec, so a cancelled wait returns early instead of throwing.
asio::awaitable<void> ContractRoad::sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// May be called again once the owner is closed, as the destructor does when a test has closed it
// already.
void ContractRoad::close_owner() {
  if (owner_) owner_->close();
  owner_.reset();
}

// Runs the daemon on the road's own executor and returns once it listens or has ended. After an
// earlier daemon has ended, a fresh Daemon takes its place, so old port and result values do not
// leak into the new run.
Task<void> ContractRoad::start_daemon() {
  if (daemon_ && !daemon_->ended.load())
    co_return HalvoError(HalvoErrorCode::ErrorState, "ContractRoad::start_daemon: the daemon runs already");
  auto daemon = std::make_shared<Daemon>();
  daemon_ = daemon;
  local_zel_revev::main::StartupOptions opts;
  opts.config_path = conf_path_;
  opts.http_address = "127.0.0.1";
  // The kernel picks the port; the real number arrives through on_listening.
  opts.http_port = 0;
  opts.stop = daemon->stop;
  opts.on_listening = [daemon](uint16_t port) { daemon->port.store(port); };
  opts.stack_root = folders_[1].root;
  opts.adjust_stack = [this](tolm_mini::stack::SharedTolmStackParam& param) { adjust_stack(param); };
  opts.loop_stop_wait = 10s;
  auto done = [daemon](std::exception_ptr e, HalvoResult<void> r) {
    // result is written before ended is set, so whoever sees ended true and takes the lock finds
    // the final result.
    std::lock_guard lock(daemon->mu);
    daemon->result = e ? HalvoResult<void>(HalvoError(HalvoErrorCode::Failed, "the start-up threw")) : std::move(r);
    daemon->ended.store(true);
  };
  asio::co_spawn(io_->context(), local_zel_revev::main::run_daemon(std::move(opts)), std::move(done));
  std::function<bool()> listening = [daemon] { return daemon->port.load() != 0 || daemon->ended.load(); };
  std::string what = "the daemon's HTTP server";
  HALVO_CO_CHECK(co_await wait_until(std::move(listening), 60s, std::move(what)));
  // The wait also succeeds when the daemon has ended, so the two cases are told apart here. An end
  // without an error still counts as a failed start.
  if (daemon->ended.load()) {
    std::lock_guard lock(daemon->mu);
    if (!daemon->result.ok()) co_return daemon->result.error();
    co_return HalvoError(HalvoErrorCode::Failed, "the daemon ended during its start-up");
  }
  co_return tolm_base::halvo_ok();
}

// Success when there was no daemon. daemon_ stays set after the stop, so the result can be asked
// for again, and start_daemon sees from ended that it may start a new one.
Task<void> ContractRoad::stop_daemon() {
  if (!daemon_) co_return tolm_base::halvo_ok();
  // A reference of its own keeps the state alive across the wait, whatever becomes of daemon_
  // meanwhile.
  auto daemon = daemon_;
  daemon->stop.stop();
  std::function<bool()> ended = [daemon] { return daemon->ended.load(); };
  std::string what = "the daemon's stop";
  HALVO_CO_CHECK(co_await wait_until(std::move(ended), 30s, std::move(what)));
  std::lock_guard lock(daemon->mu);
  co_return daemon->result;
}

// A child process goes first. 0 means that no daemon runs or that its port is not known yet.
uint16_t ContractRoad::daemon_port() const {
  if (daemon_pid_ > 0) return process_port_;
  return daemon_ && !daemon_->ended.load() ? daemon_->port.load() : 0;
}

// Starts the program with the configuration and the miner's root as arguments and reads its port
// from its log. It returns when that port is known or the child has ended. end_daemon_process or
// the destructor has to reap the child later.
Task<void> ContractRoad::spawn_daemon(const fs::path& program) {
  if (daemon_pid_ > 0 || (daemon_ && !daemon_->ended.load()))
    co_return HalvoError(HalvoErrorCode::ErrorState, "ContractRoad::spawn_daemon: a daemon runs already");
  // Each run has its own log, so the port line of an earlier run is not taken for the new one.
  daemon_log_ = dir_ / fmt::format("daemon-{}.log", ++daemon_runs_);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, daemon_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error follows standard output into the log and shares its offset, so neither
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  // argv points into these strings, so they must live until posix_spawn has returned.
  const std::string prog = program.string(), conf = conf_path_.string(), root = folders_[1].root.string();
  std::vector<char*> argv{const_cast<char*>(prog.c_str()), const_cast<char*>(conf.c_str()),
                          const_cast<char*>(root.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) co_return HalvoError::from_errno(rc, "spawn " + prog);
  daemon_pid_ = pid;
  process_port_ = 0;
  auto serving = [this] {
    // The line "listening <port>" of its own, among the log's lines.
    const std::string text = "\n" + daemon_process_log();
    // The line break put in front lets the line match even as the log's first.
    const size_t at = text.find("\nlistening ");
    // Without the closing line break the child may still be writing, and "listening 80" could be
    // the start of "listening 8050".
    if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos) {
      process_port_ = static_cast<uint16_t>(std::strtoul(text.c_str() + at + 11, nullptr, 10));
      if (process_port_ != 0) return true;
    }
    // A child that has ended is reaped here and also ends the wait; process_port_ is then still 0,
    // which marks the failure below.
    return ::waitpid(daemon_pid_, nullptr, WNOHANG) == daemon_pid_;
  };
  std::function<bool()> serving_fn = std::move(serving);
  std::string what = "the daemon process's HTTP server";
  // After a timeout daemon_pid_ stays set, so the child can still be ended, at the latest by the
  // destructor.
  HALVO_CO_CHECK(co_await wait_until(std::move(serving_fn), 60s, std::move(what)));
  if (process_port_ == 0) {
    // The child is reaped already, so its id is forgotten: the kernel may give it to another
    // process, which must not be signalled or waited for.
    daemon_pid_ = -1;
    co_return HalvoError(HalvoErrorCode::Failed, "the daemon process ended during its start-up; see " +
                                                     daemon_log_.string());
  }
  co_return tolm_base::halvo_ok();
}

// Sends signo, reaps the child and keeps its peak memory and exit status. The process fields are
// cleared even when the wait timed out, so a new daemon can be spawned afterwards.
Task<void> ContractRoad::end_daemon_process(int signo) {
  if (daemon_pid_ <= 0) co_return HalvoError(HalvoErrorCode::ErrorState, "ContractRoad: no daemon process");
  // Read before the signal, since /proc no longer shows the memory figures of a process that has
  // ended.
  const long peak = own_peak_rss_kib(daemon_pid_);
  ::kill(daemon_pid_, signo);
  rusage usage{};
  int status = 0;
  auto ended = [&] { return ::wait4(daemon_pid_, &status, WNOHANG, &usage) == daemon_pid_; };
  std::function<bool()> ended_fn = ended;
  std::string what = "the daemon process's end";
  auto waited = co_await wait_until(std::move(ended_fn), 30s, std::move(what));
  // A child still there after 30 s is killed and reaped with a blocking wait. The timeout is
  // returned all the same.
  if (!waited.ok()) {
    ::kill(daemon_pid_, SIGKILL);
    ::wait4(daemon_pid_, &status, 0, &usage);
  }
  daemon_pid_ = -1;
  process_port_ = 0;
  peak_rss_kib_ = peak;
  // The raw wait status, to be taken apart with WIFEXITED, WTERMSIG and the like.
  exit_status_ = status;
  co_return waited;
}

void ContractRoad::signal_daemon_process(int signo) const {
  if (daemon_pid_ > 0) ::kill(daemon_pid_, signo);
}

// Reads the whole log anew at each call, so a poll sees what was added. A log that cannot be
// opened gives an empty string.
std::string ContractRoad::daemon_process_log() const {
  std::ifstream in(daemon_log_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Needs open_owner first; the challenge goes to device 1, the miner.
Task<void> ContractRoad::post_challenge() {
  if (!owner_) co_return HalvoError(HalvoErrorCode::ErrorState, "ContractRoad::post_challenge: no owner's device");
  const owner::PostLimits limits{60s, 200ms};
  co_return co_await owner_->post_challenge(folders_[1].device_id, limits);
}

// Looks at done every 50 ms and gives up the executor in between, so a daemon in this process can
// go on; done itself should not block. It is asked before the deadline is checked, so a condition
// already met succeeds even with a bound of zero.
Task<void> ContractRoad::wait_until(std::function<bool()> done, std::chrono::milliseconds bound, std::string what) {
  const auto until = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until)
      co_return HalvoError(HalvoErrorCode::Timeout, fmt::format("{} not within {} ms", what, bound.count()));
    timer.expires_after(50ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return tolm_base::halvo_ok();
}

// Keeps the mock chain's order of arrival as addmerkles lists it, less the pushes for other
// orders.
std::vector<zel_rivo_base::zel::AddMerkleData> ContractRoad::merkle_pushes() const {
  std::vector<zel_rivo_base::zel::AddMerkleData> out;
  const uint64_t order_num = std::stoull(options_.order);
  for (auto& m : chain_->addmerkles())
    if (m.order_id == order_num) out.push_back(m);
  return out;
}

std::vector<tolm_base::ObjectId> ContractRoad::proofs() const {
  if (!owner_) return {};
  return owner_->proofs();
}

// Counts one leaf per 1024 bytes of the meta pieces: 2 pieces with a chunk size of 1048576 give
// 2048 leaves.
uint64_t ContractRoad::meta_leaves() const { return contract_.meta_pieces * contract_.chunk_size / 1024; }

// Gives the mock chain the committed tree and its sizes before it opens the row, so whoever sees
// the challenge can already have an answer checked.
void ContractRoad::open_chain_challenge(uint64_t leaf) {
  const uint64_t order_num = std::stoull(options_.order);
  zel_rivo_testing::CommittedData data;
  // Read a leaf at a time as the answer is checked: the tree holds the
  // whole contract once more.
  data.tree_file = owner::tree_path(folders_[0].root);
  std::error_code ec;
  const uint64_t size = fs::file_size(data.tree_file, ec);
  // On an error file_size returns the largest integer, so 0 takes its place.
  data.tree_size = ec ? 0 : size;
  data.chunk_size = contract_.chunk_size;
  data.meta_pieces = contract_.meta_pieces;
  chain_->set_committed_data(order_num, std::move(data));
  // Goes on from the chain's present row, so its count and other fields carry over; a new row is
  // made only when there is none.
  auto row = chain_->challenge_row(order_num).value_or(zel_rivo_testing::challenge_row(order_num, 3));
  row.state = 3;
  row.challenge_times += 1;
  // The last two digits change with the count while the length stays the same: a count of 1 ends
  // in 11, 89 in 99, and 90 in 10 again.
  row.nonce = "00000000000000" + std::to_string(10 + row.challenge_times % 90);
  row.data_id = leaf;
  chain_->set_challenge_row(row);
}

// State 1 alone is not enough: the count must show that a challenge was opened, and a single
// refusal listed by the mock keeps this false. A missing row is false too.
bool ContractRoad::chain_challenge_closed() const {
  auto row = chain_->challenge_row(std::stoull(options_.order));
  return row && row->state == 1 && row->challenge_times > 0 && chain_->refusals().empty();
}

void ContractRoad::gate_uploads(size_t n) { gate_->allowed.store(n); }

// Opens the pool at the first use and keeps it for later calls. When opening fails miner_pool_
// stays empty, so the next call tries again.
Task<tolm_sql::Connection> ContractRoad::miner_conn() {
  if (!miner_pool_) {
    const auto db = db_config(*dbs_[1]);
    HALVO_CO_TRY(auto pool, co_await db.open_pool());
    miner_pool_ = pool;
  }
  co_return co_await miner_pool_->get_conn();
}

// The query asks for no order, so callers must not rely on one. A single id that does not parse
// fails the whole call.
Task<std::vector<tolm_base::ChunkId>> ContractRoad::indexed_chunks() {
  HALVO_CO_TRY(auto conn, co_await miner_conn());
  tolm_sql::Statement select("select chunk_id from chunk_merkle");
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(select)));
  std::vector<tolm_base::ChunkId> out;
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto text, row.get_text("chunk_id"));
    HALVO_CO_TRY(auto id, tolm_base::ChunkId::from_str(text));
    out.push_back(id);
  }
  co_return out;
}

// A table name cannot be a bound parameter, so it is joined into the statement and must be a plain
// identifier.
Task<uint64_t> ContractRoad::count_rows(std::string table) {
  HALVO_CO_TRY(auto conn, co_await miner_conn());
  tolm_sql::Statement count("select count(*) as n from " + table);
  HALVO_CO_TRY(auto row, co_await conn.query_one(std::move(count)));
  HALVO_CO_TRY(auto n, row.get_i64("n"));
  co_return static_cast<uint64_t>(n);
}

// database() keeps the list to the schema the connection is on, and the alias fixes the column
// name that get_text asks for.
Task<std::vector<std::string>> ContractRoad::table_names() {
  HALVO_CO_TRY(auto conn, co_await miner_conn());
  tolm_sql::Statement list(
      "select table_name as name from information_schema.tables where table_schema = database() order by name");
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(list)));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto name, row.get_text("name"));
    out.push_back(std::move(name));
  }
  co_return out;
}

// replace, unlike insert, does not fail on a row with the same key, so check_stored can call this
// each time. The path is the one it then requests.
Task<void> ContractRoad::map_contract_path() {
  HALVO_CO_TRY(auto conn, co_await miner_conn());
  auto map = tolm_sql::sql_stmt("replace into path_ref (path, state_id) values (?, ?)", std::string("/contract.bin"),
                                contract_.state.to_string());
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(map)));
  co_return tolm_base::halvo_ok();
}

// Returns whatever status and body came, where get_and_compare insists on 200 and the file's
// length. The whole answer is held in memory, so it suits small bodies.
Task<ContractRoad::HttpGot> ContractRoad::http_get(std::string target) {
  const uint16_t port = daemon_port();
  if (port == 0) co_return HalvoError(HalvoErrorCode::ErrorState, "ContractRoad::http_get: no daemon serves");
  // On a thread of its own, as check_stored's read.
  auto read = std::async(std::launch::async, [port, target]() -> HalvoResult<HttpGot> {
    const auto until = std::chrono::steady_clock::now() + 30s;
    HALVO_TRY(int fd, connect_loopback(port));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    HALVO_CHECK(send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                                         target, port),
                         until));
    std::string got;
    std::vector<char> buf(64 * 1024);
    // Reads until the server closes, which the Connection: close header asks for; content-length
    // is not used to find the end.
    for (;;) {
      auto n = receive_some(fd, buf, until);
      if (!n.ok() && n.error().code() == HalvoErrorCode::Timeout) return std::move(n).error();
      // A reset ends the answer as a close does: the bytes so far are it.
      if (!n.ok() || *n == 0) break;
      got.append(buf.data(), *n);
    }
    const size_t head_end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
      return HalvoError(HalvoErrorCode::InvalidData, "GET " + target + ": no whole head");
    HttpGot out;
    // The status code starts after the nine characters of "HTTP/1.1 "; strtoul stops at the blank
    // behind it.
    out.status = static_cast<unsigned>(std::strtoul(got.c_str() + 9, nullptr, 10));
    std::string lower = got.substr(0, head_end + 2);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    // Left at its default when the header is absent. It is not checked against the body, so a
    // caller can compare the two.
    if (at != std::string::npos) out.content_length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    out.body = got.substr(head_end + 4);
    return out;
  });
  // A wait of 0 s only looks and does not block. read lives in this coroutine's frame until the
  // wait is over, so the reference holds.
  std::function<bool()> answered = [&read] { return read.wait_for(0s) == std::future_status::ready; };
  // Longer than the thread's own 30 s, so a server that stays silent normally shows as the
  // thread's Timeout. If this wait fails first, the future's destructor still waits for the thread
  // to finish.
  HALVO_CO_CHECK(co_await wait_until(std::move(answered), 40s, "GET " + target));
  co_return read.get();
}

// Maps the path, then has get_and_compare read it through the daemon and match it against the
// owner's own file. The result is the number of bytes matched.
Task<uint64_t> ContractRoad::check_stored() {
  const uint16_t port = daemon_port();
  if (port == 0) co_return HalvoError(HalvoErrorCode::ErrorState, "ContractRoad::check_stored: no daemon serves");
  HALVO_CO_CHECK(co_await map_contract_path());
  // On a thread of its own: the rig's executor stays free for the daemon
  // that answers.
  const fs::path data = owner_folder::data_dir(folders_[0].root) / "contract.bin";
  auto read = std::async(std::launch::async, [port, data] {
    return get_and_compare(port, "/contract.bin", data, std::chrono::steady_clock::now() + 60s);
  });
  std::function<bool()> answered = [&read] { return read.wait_for(0s) == std::future_status::ready; };
  // Again the outer bound is the longer one, 70 s against the reader's 60 s, so the reader's more
  // exact error comes back first.
  HALVO_CO_CHECK(co_await wait_until(std::move(answered), 70s, "GET /contract.bin"));
  co_return read.get();
}

}  // namespace zel_road_testing
