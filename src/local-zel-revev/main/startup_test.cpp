#include "local_zel_revev/main/startup.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_lib/requestors.h"
#include "tolm_mini/stack/shared_stack.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "tolm_rivo_client/contracts/service.h"
#include "tolm_test/eventually.h"
#include "tolm_test/io_threads.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "zel_revev/db_helper/db_config.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_testing/mock_zel_chain.h"
#include "zel_rivo_testing/stack_folders.h"
#include "zel_rivo_testing/test_pki.h"

namespace local_zel_revev::main {
namespace {

namespace fs = std::filesystem;
using tolm_base::HalvoErrorCode;

constexpr const char* kKey = "5KM7PFTEX4wsahdrvssXjmn9twGvW3M1pXUNHRaDTh1q5KRZaNu";
std::string owner_text() {
  std::array<uint8_t, 32> b{};
  b.fill(0x33);
  return tolm_base::ObjectId(b).to_string();
}

uint16_t closed_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Conf {
  std::string db_host;
  std::string db_user;
  std::string db_password;
  std::string db_name;
  std::string chunk_dir;
  bool owner = true;
  std::string chain = "http://127.0.0.1:1";
  std::string ca_file{};
  // Further lines of [zel] and [db].
  std::string zel_extra{};
  std::string db_extra{};

  std::string text() const {
    std::string t = "chunk_path_list = [[\"" + chunk_dir + "\", 1]]\n";
    t += "[zel]\nzel_account = \"miner1\"\nzel_key = \"" + std::string(kKey) +
         "\"\nzel_server = \"" + chain + "\"\nzel_tracker_server = \"" + chain + "\"\nhttp_domain = \"\"\n";
    if (owner) t += "rivo_service_owner = \"" + owner_text() + "\"\n";
    if (!ca_file.empty()) t += "ca_file = \"" + ca_file + "\"\n";
    t += zel_extra;
    t += "[db]\nhost = \"" + db_host + "\"\nusername = \"" + db_user + "\"\npassword = \"" + db_password +
         "\"\ndb_name = \"" + db_name + "\"\n";
    t += db_extra;
    return t;
  }
};

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Runs the start-up on a private context until it returns; stops it once
// it listens.
tolm_base::HalvoResult<void> run(StartupOptions opts, bool stop_when_listening) {
  boost::asio::io_context ioc;
  if (stop_when_listening) {
    auto stop = opts.stop;
    opts.on_listening = [stop](uint16_t) mutable { stop.stop(); };
  }
  opts.http_address = "127.0.0.1";
  opts.http_port = 0;
  // A root of the test's own, never the process root.
  if (opts.stack_root.empty()) opts.stack_root = opts.config_path.parent_path();
  auto fut = boost::asio::co_spawn(ioc, run_daemon(std::move(opts)), boost::asio::use_future);
  // The blocking pool and the detached sweep need no more than this thread.
  ioc.run();
  return fut.get();
}

TEST(StartupTest, MissingConfigurationWritesTheTemplateAndNamesTheFile) {
  tolm_test::TestTempDir tmp;
  StartupOptions opts;
  opts.config_path = tmp.path() / "app" / "conf.toml";
  auto r = run(opts, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().msg().find(opts.config_path.string()), std::string::npos) << r.error().msg();
  EXPECT_NE(r.error().msg().find("fill it in"), std::string::npos);
  EXPECT_NE(r.error().msg().find("chunk_path_list"), std::string::npos);
  EXPECT_EQ(fs::file_size(opts.config_path), 212u);
}

TEST(StartupTest, UnreachableDatabaseNamesHostAndPortButNoPassword) {
  // OpenSSL set up on this thread first, as the daemon's entry does: set up
  // first by the MySQL client on a pool thread, its per-thread state of that
  // thread is never freed.
  OPENSSL_init_ssl(0, nullptr);
  tolm_test::TestTempDir tmp;
  Conf c{"127.0.0.1:" + std::to_string(closed_port()), "someone", "pw-Zq81xx", "revev", (tmp.path() / "c").string()};
  StartupOptions opts;
  opts.config_path = tmp.path() / "conf.toml";
  write_file(opts.config_path, c.text());
  auto r = run(opts, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().msg().find(c.db_host), std::string::npos) << r.error().msg();
  EXPECT_EQ(r.error().to_string().find("pw-Zq81xx"), std::string::npos) << r.error().to_string();
}

// Keys of conf.toml that name no setting: one warning each, naming the file
// and the key, and the start goes on (here as far as the database, which is
// not there).
TEST(StartupTest, EachUnknownKeyOfTheConfigurationGetsOneWarningAndTheStartGoesOn) {
  OPENSSL_init_ssl(0, nullptr);
  tolm_test::TestTempDir tmp;
  Conf c{"127.0.0.1:" + std::to_string(closed_port()), "someone", "pw-Zq81xx", "revev", (tmp.path() / "c").string()};
  c.zel_extra = "chalenge_check_interval = 5\n";
  c.db_extra = "pasword = \"pw-Zq81xx\"\n";
  StartupOptions opts;
  opts.config_path = tmp.path() / "conf.toml";
  write_file(opts.config_path, c.text());
  tolm_base::log::ScopedCapture cap;
  auto r = run(opts, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().msg().find("cannot be used to create database"), std::string::npos) << r.error().msg();
  size_t warnings = 0;
  for (const auto& e : cap->entries()) {
    if (e.level != tolm_base::log::LogLevel::Warn || e.message.find("unknown key") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(e.message.find(opts.config_path.string()), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("pw-Zq81xx"), std::string::npos) << e.message;
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Warn, std::string(kTarget),
                            "line 9: unknown key `zel.chalenge_check_interval` is ignored"));
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Warn, std::string(kTarget),
                            "line 15: unknown key `db.pasword` is ignored"));
}

// A server that takes every connection and never answers: a listening
// socket on loopback that nothing reads (the kernel completes the
// connections). Closing it resets them.
class SilentServer {
 public:
  SilentServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() { acceptor_.close(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A database server that takes the connection and never answers: one line
// naming it, never the password, when the connect starts, and one at each
// interval (a minute in the daemon) while it waits; a stop ends the wait.
TEST(StartupTest, ADatabaseThatNeverAnswersIsNamedWhenTheConnectStartsAndWhileItWaits) {
  OPENSSL_init_ssl(0, nullptr);
  tolm_test::TestTempDir tmp;
  SilentServer silent;
  const std::string server = "127.0.0.1:" + std::to_string(silent.port());
  Conf c{server, "someone", "pw-Zq81xx", "revev", (tmp.path() / "c").string()};
  StartupOptions opts;
  opts.config_path = tmp.path() / "conf.toml";
  opts.stack_root = tmp.path();
  opts.database_wait_note = std::chrono::milliseconds(100);
  write_file(opts.config_path, c.text());
  tolm_base::log::ScopedCapture cap;
  auto lines_with = [&](std::string_view text) {
    std::vector<tolm_base::log::CaptureSink::Entry> out;
    for (const auto& e : cap->entries())
      if (e.message.find(text) != std::string::npos) out.push_back(e);
    return out;
  };
  boost::asio::io_context ioc;
  auto stop = opts.stop;
  auto daemon = boost::asio::co_spawn(ioc, run_daemon(std::move(opts)), boost::asio::use_future);
  std::thread runner([&ioc] { ioc.run(); });
  (void)tolm_test::eventually([&] { return lines_with("start-up: still waiting for ").size() >= 3; },
                              std::chrono::seconds(20), std::chrono::milliseconds(20));
  stop.stop();
  const bool ended = daemon.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The connect left behind fails at once, and the context runs out.
  silent.close();
  runner.join();
  ASSERT_TRUE(ended);
  auto r = daemon.get();
  EXPECT_TRUE(r.ok()) << r.error().to_string();

  const std::string named = "the MySQL server of [db] at " + server + " (user someone)";
  auto starts = lines_with("start-up: connecting to ");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].message,
            "start-up: connecting to " + named + " to create database revev (the connect gives up after 300 s)");
  auto waits = lines_with("start-up: still waiting for ");
  ASSERT_GE(waits.size(), 3u);
  for (const auto& w : waits) {
    EXPECT_EQ(w.level, tolm_base::log::LogLevel::Warn);
    EXPECT_EQ(w.message.rfind("start-up: still waiting for " + named + ": ", 0), 0u) << w.message;
    EXPECT_NE(w.message.find(" s of the connect's 300 s"), std::string::npos) << w.message;
  }
  for (const auto& e : cap->entries()) EXPECT_EQ(e.message.find("pw-Zq81xx"), std::string::npos) << e.message;
}

class StartupDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    db_ = std::make_unique<tolm_test::TestDatabase>(params);
    ASSERT_EQ(db_->error(), "");
    conf_ = Conf{params.host + ":" + std::to_string(params.port), params.user, params.password,
                 db_->name(), (tmp_.path() / "chunks").string()};
    auto chain = zel_rivo_testing::MockZelChain::start();
    ASSERT_TRUE(chain.ok()) << chain.error().to_string();
    chain_ = std::move(*chain);
    conf_.chain = chain_->url();
  }
  StartupOptions options() const {
    StartupOptions opts;
    opts.config_path = tmp_.path() / "conf.toml";
    return opts;
  }
  tolm_test::TestTempDir tmp_;
  std::unique_ptr<zel_rivo_testing::MockZelChain> chain_;
  std::unique_ptr<tolm_test::TestDatabase> db_;
  Conf conf_;
};

// A chunk folder missing at a start while the database lists chunks stored
// in it (its disk not mounted): one ERROR line naming it, and the folder is
// made again. No such line on a first start, nor while the folder is there.
TEST_F(StartupDbTest, AMissingChunkFolderWhoseChunksTheDatabaseListsGetsOneErrorLine) {
  const fs::path folder = conf_.chunk_dir;
  StartupOptions opts = options();
  write_file(opts.config_path, conf_.text());
  auto error_lines = [&] {
    tolm_base::log::ScopedCapture cap;
    auto r = run(opts, false);
    // No object stack in the test's root: the start ends there, after the
    // chunk folders were looked at.
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_NE(r.error().msg().find("object stack"), std::string::npos) << r.error().msg();
    std::vector<std::string> lines;
    for (const auto& e : cap->entries())
      if (e.level == tolm_base::log::LogLevel::Error && e.message.find("chunk folder") != std::string::npos)
        lines.push_back(e.message);
    return lines;
  };
  EXPECT_EQ(error_lines(), std::vector<std::string>{}) << "a first start";

  // The database lists one stored chunk.
  auto add_chunk = [&]() -> boost::asio::awaitable<tolm_base::HalvoResult<void>> {
    zel_revev::db_helper::DbConfig db{conf_.db_host, conf_.db_user, conf_.db_password, conf_.db_name};
    HALVO_CO_TRY(auto pool, co_await db.open_pool());
    HALVO_CO_TRY(auto store, co_await zel_revev::mysql_store::MysqlStore::create(pool, std::nullopt));
    store->set_stack_handle(tolm_base::ObjectId::from_str(owner_text()).value());
    HALVO_CO_TRY(auto conn, co_await store->open_connection());
    const std::string data = "a stored chunk";
    HALVO_CO_TRY(auto id, tolm_base::ChunkId::calculate({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
    co_return co_await conn.add_chunk_merkle(id, 4096, tolm_base::HashValue{}, std::vector<uint8_t>(32));
  };
  {
    boost::asio::io_context ioc;
    auto added = boost::asio::co_spawn(ioc, add_chunk, boost::asio::use_future);
    ioc.run();
    auto r = added.get();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  EXPECT_EQ(error_lines(), std::vector<std::string>{}) << "the folder is there";

  fs::remove_all(folder);
  auto lines = error_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("chunk folder " + folder.string() + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" 1 chunks "), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::is_directory(folder / "default"));
}

// No chunk of its own: the peer only posts.
namespace rcc = zel_revev::revev_chunk_cache;
class NoChunks final : public rcc::TransChunkCache {
 public:
  rcc::Task<std::unique_ptr<rcc::Chunk>> get_chunk(rcc::ChunkId) override {
    co_return tolm_base::HalvoError(HalvoErrorCode::NotFound, "NoChunks::get_chunk");
  }
  rcc::Task<void> index_chunk(rcc::ChunkId, const rcc::Chunk&, std::optional<std::vector<uint8_t>>) override {
    co_return tolm_base::HalvoError(HalvoErrorCode::NotSupport, "NoChunks::index_chunk");
  }
  boost::asio::awaitable<bool> has_chunk(rcc::ChunkId) override { co_return false; }
};

// The stacks of a test: no meta-chain service, a short wait for a super
// node (there is none: the peers know each other from known_peers).
void quiet_stack(tolm_mini::stack::SharedTolmStackParam& p) {
  p.config.meta_target = tolm_meta_lib::MetaTarget{tolm_meta_lib::MetaTarget::Formal, {}, {}};
  p.online_wait_bound = std::chrono::milliseconds(300);
}

// Threads for the daemon, the peer's stack and the test's coroutines.
struct Io : tolm_test::IoThreads {
  Io() : IoThreads(3) {}
};

class StartupGatewayTest : public StartupDbTest {
 protected:
  void SetUp() override {
    StartupDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_db_ = std::make_unique<tolm_test::TestDatabase>(db_->params());
    ASSERT_EQ(peer_db_->error(), "");
    auto folders = zel_rivo_testing::make_stack_folders(tmp_.path() / "stacks", 2);
    ASSERT_TRUE(folders.ok()) << folders.error().to_string();
    folders_ = std::move(*folders);
  }

  StartupOptions gateway_options() const {
    StartupOptions opts = options();
    write_file(opts.config_path, conf_.text());
    opts.stack_root = folders_[0].root;
    opts.adjust_stack = quiet_stack;
    opts.http_address = "127.0.0.1";
    opts.http_port = 0;
    return opts;
  }

  // The peer's stack, on its own database and folder.
  boost::asio::awaitable<tolm_base::HalvoResult<std::shared_ptr<tolm_mini::stack::SharedTolmStack>>> open_peer(
      tolm_base::ObjectId dec_id) {
    zel_revev::db_helper::DbConfig db{conf_.db_host, conf_.db_user, conf_.db_password, peer_db_->name()};
    HALVO_CO_TRY(auto pool, co_await db.open_pool());
    auto param = tolm_mini::stack::SharedTolmStackParam::new_param(dec_id, pool, std::make_shared<NoChunks>());
    quiet_stack(param);
    co_return co_await tolm_mini::stack::SharedTolmStack::load(std::move(param), folders_[1].root);
  }

  std::unique_ptr<tolm_test::TestDatabase> peer_db_;
  std::vector<zel_rivo_testing::StackFolder> folders_;
};

// Runs the start-up on the test's threads until it returns (within a
// bound); stops it once it listens.
tolm_base::HalvoResult<void> run_on(Io& io, StartupOptions opts) {
  auto stop = opts.stop;
  opts.on_listening = [stop](uint16_t) mutable { stop.stop(); };
  auto daemon = boost::asio::co_spawn(io.ctx, run_daemon(std::move(opts)), boost::asio::use_future);
  if (daemon.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return tolm_base::HalvoError(HalvoErrorCode::Timeout, "the start-up did not end within 60 s");
  return daemon.get();
}

// What the object stack's folder lacks stops the start-up, and the message
// names the file to mend; the miner publishes nothing.
TEST_F(StartupGatewayTest, EachRefusalOfTheStackFolderNamesItsFile) {
  struct Case {
    std::string name;
    std::function<tolm_base::HalvoResult<void>(const zel_rivo_testing::StackFolder&)> spoil;
    HalvoErrorCode code;
    std::string file;  // under the root
    std::string names;
  };
  const fs::path gateway = fs::path("etc") / "gateway" / "gateway.toml";
  const fs::path desc = fs::path("etc") / "desc";
  auto write_gateway = [gateway](std::string text) {
    return [gateway, text](const zel_rivo_testing::StackFolder& f) -> tolm_base::HalvoResult<void> {
      write_file(f.root / gateway, text);
      return tolm_base::halvo_ok();
    };
  };
  const std::vector<Case> cases = {
      {"no gateway.toml",
       [gateway](const zel_rivo_testing::StackFolder& f) -> tolm_base::HalvoResult<void> {
         fs::remove(f.root / gateway);
         return tolm_base::halvo_ok();
       },
       HalvoErrorCode::NotFound, gateway.string(), "not found"},
      {"no table stack", write_gateway("[other]\n"), HalvoErrorCode::NotFound, gateway.string(), "\"stack\""},
      {"no table stack.yro", write_gateway("[stack]\nx = 1\n"), HalvoErrorCode::NotFound, gateway.string(),
       "\"stack.yro\""},
      {"a device of no desc file",
       [&](const zel_rivo_testing::StackFolder& f) {
         write_file(f.root / gateway, zel_rivo_testing::gateway_toml("nobody", f.udp_port, 0));
         return tolm_base::halvo_ok();
       },
       HalvoErrorCode::NotFound, (desc / "nobody.desc").string(), "desc file not exists"},
      {"a device without its key file",
       [&](const zel_rivo_testing::StackFolder& f) -> tolm_base::HalvoResult<void> {
         fs::remove(f.root / desc / "device.sec");
         return tolm_base::halvo_ok();
       },
       HalvoErrorCode::NotFound, (desc / "device.sec").string(), "not found"},
      {"a key file readable by others",
       [&](const zel_rivo_testing::StackFolder& f) -> tolm_base::HalvoResult<void> {
         fs::permissions(f.root / desc / "device.sec", fs::perms::owner_read | fs::perms::owner_write |
                                                           fs::perms::group_read | fs::perms::others_read);
         return tolm_base::halvo_ok();
       },
       HalvoErrorCode::PermissionDenied, (desc / "device.sec").string(), "readable by others"},
      {"a device without owner",
       [&](const zel_rivo_testing::StackFolder& f) -> tolm_base::HalvoResult<void> {
         tolm_base::Device ownerless = f.device.clone();
         ownerless.desc.owner.reset();
         HALVO_TRY(auto raw, tolm_base::codec::raw::to_vec(ownerless));
         write_file(f.root / desc / "device.desc", std::string(raw.begin(), raw.end()));
         return tolm_base::halvo_ok();
       },
       HalvoErrorCode::InvalidData, (desc / "device.desc").string(), "names no owner"},
  };
  Io io;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto folder = zel_rivo_testing::make_stack_folders(tmp_.path() / ("case" + std::to_string(i)), 1);
    ASSERT_TRUE(folder.ok()) << folder.error().to_string();
    const auto& f = folder->front();
    ASSERT_TRUE(c.spoil(f).ok());
    StartupOptions opts = gateway_options();
    opts.stack_root = f.root;
    auto r = run_on(io, std::move(opts));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    EXPECT_NE(r.error().msg().find((f.root / c.file).string()), std::string::npos) << r.error().msg();
    EXPECT_NE(r.error().msg().find(c.names), std::string::npos) << r.error().msg();
  }
  EXPECT_TRUE(chain_->actions("bind").empty());
}

// The start-up's steps and the object stack's within them, in their order,
// each once, and the stop's. A second start finds every table in place and
// logs the same steps.
TEST_F(StartupGatewayTest, TheStepsOfTheStartUpAndOfTheStackOpenRunInOrder) {
  struct Step {
    std::string target;  // empty: any
    std::string starts;
    std::string has;
  };
  const std::string device = folders_[0].device_id.to_string();
  auto table = [](const std::string& name) { return "will exec: \nCREATE TABLE IF NOT EXISTS " + name + " ("; };
  const std::string ndc = "tolm_mini::yro_store::ndc";
  const std::vector<Step> steps = {
      {"", "start-up: configuration read from", ""},
      {"", "start-up: database " + conf_.db_name + " ready on ", ""},
      {"", "start-up: pools open ([db])", ""},
      {"", "start-up: chunk cache open over 1 directories", ""},
      {"", "start-up: storage-guarantee service ", ""},
      {"", "start-up: miner store ready", ""},
      {ndc, table("file"), ""},
      {ndc, table("file_quick_hash"), ""},
      {ndc, table("file_dirs"), ""},
      {ndc, table("chunk"), ""},
      {ndc, table("chunk_trans"), ""},
      {ndc, table("chunk_ref"), ""},
      {ndc, "init ndc sqlite table success!", ""},
      {"tolm_mini::yro_store::noc", table("noc"), ""},
      {"tolm_mini::yro_store::noc", "init noc sqlite table success!", ""},
      {"tolm_mini::yro_store::tracker_cache", table("tracker"), ""},
      {"tolm_mini::yro_store::tracker_cache", "init tracker sqlite table success!", ""},
      {"tolm_mini::yro::yro", "now will wait for sn online " + device + "......", ""},
      // No super node in the folder: the wait fails at once and the open
      // goes on.
      {"tolm_mini::yro::yro", "yro stack wait sn online failed! " + device + ", during=", "ms, "},
      {"", "shared object stack open: device " + device, ""},
      {"", "start-up: object stack open (device " + device, ""},
      {"", "start-up: local device " + folders_[0].device_id.object_id().to_string(), ""},
      {"", "start-up: chain client for miner1 at ", ""},
      {"", "start-up: chain challenge check every 1800 s", ""},
      {"", "start-up: address " + folders_[0].owner_id.to_string() + " published", ""},
      {"", "start-up: miner loops running (chunk sync, proof upload, order check)", ""},
      {"", "start-up: challenge handler OnChallenge registered for service ", ""},
      {"", "Server listening on 127.0.0.1:", ""},
      {"", "stopped: HTTP server closed", ""},
      {"", "stopped: the miner's loops ended", ""},
  };
  auto matches = [](const Step& s, const tolm_base::log::CaptureSink::Entry& e) {
    if (!s.target.empty() && e.target != s.target) return false;
    if (e.message.rfind(s.starts, 0) != 0) return false;
    return e.message.find(s.has) != std::string::npos;
  };
  std::vector<std::string> want;
  for (const auto& s : steps) want.push_back(s.starts);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    tolm_base::log::ScopedCapture cap;
    Io io;
    auto r = run_on(io, gateway_options());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::vector<std::string> seen;
    for (const auto& e : cap->entries()) {
      for (const auto& s : steps)
        if (matches(s, e)) seen.push_back(s.starts);
      // No line shows the database password or the chain key.
      EXPECT_EQ(e.message.find(conf_.db_password), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
    }
    EXPECT_EQ(seen, want);
  }
  // The address published at each start: the device's owner, with the
  // service and no HTTP domain.
  auto binds = chain_->actions("bind");
  ASSERT_EQ(binds.size(), 2u);
  const auto* bind = std::get_if<zel_rivo_base::zel::BindData>(&binds[0].data);
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->revev, "miner1");
  EXPECT_NE(bind->info.find("\"addr\":\"" + folders_[0].owner_id.to_string()), std::string::npos) << bind->info;
  EXPECT_NE(bind->info.find("\"mid\":\""), std::string::npos) << bind->info;
  EXPECT_EQ(bind->info.find("\"http\""), std::string::npos) << bind->info;
}

// A private chain over https, its CA named only by conf.toml's ca_file: the
// start-up publishes the miner's address on it and serves.
TEST_F(StartupGatewayTest, AChainOverHttpsIsReachedWithTheCaOfCaFile) {
  auto pki = zel_rivo_testing::make_test_pki({}, {"127.0.0.1"});
  ASSERT_TRUE(pki.ok()) << pki.error().to_string();
  auto chain = zel_rivo_testing::MockZelChain::start(zel_rivo_testing::MockTls{pki->server_cert_pem, pki->server_key_pem});
  ASSERT_TRUE(chain.ok()) << chain.error().to_string();
  chain_ = std::move(*chain);
  conf_.chain = chain_->url();
  ASSERT_EQ(conf_.chain.rfind("https://", 0), 0u) << conf_.chain;
  conf_.ca_file = (tmp_.path() / "chain-ca.pem").string();
  write_file(conf_.ca_file, pki->ca_cert_pem);
  Io io;
  auto r = run_on(io, gateway_options());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(chain_->actions("bind").size(), 1u);
}

// A challenge of no contract the peer holds: the miner takes it up and
// fails to fetch the contract from the peer.
tolm_base::HalvoResult<std::pair<tolm_base::ObjectId, std::vector<uint8_t>>> stray_challenge() {
  tolm_rivo_client::RivoChallengeObject c;
  std::array<uint8_t, 32> b{};
  b.fill(0x5a);
  c.desc.desc_content.contract = tolm_base::ObjectId(b);
  b.fill(0x5b);
  c.desc.desc_content.contract_state = tolm_base::ObjectId(b);
  c.desc.expired_time = uint64_t{1} << 60;
  HALVO_TRY(auto id, c.id());
  HALVO_TRY(auto raw, c.to_vec());
  return std::make_pair(id, std::move(raw));
}

TEST_F(StartupGatewayTest, TheDaemonOpensTheObjectNetworkStackAndTakesChallengesOverIt) {
  const auto service_id = tolm_rivo_client::RivoService(tolm_base::ObjectId::from_str(owner_text()).value()).dec_id();
  auto challenge = stray_challenge();
  ASSERT_TRUE(challenge.ok()) << challenge.error().to_string();
  tolm_base::log::ScopedCapture cap;
  Io io;
  StartupOptions opts = gateway_options();
  auto stop = opts.stop;
  std::promise<tolm_base::HalvoResult<void>> posted;
  auto post = [&]() -> boost::asio::awaitable<tolm_base::HalvoResult<void>> {
    HALVO_CO_TRY(auto peer, co_await open_peer(service_id));
    tolm_lib::NONPostObjectOutputRequest req;
    req.common.target = folders_[0].device_id.object_id();
    req.common.dec_id = service_id;
    req.common.level = tolm_lib::NONAPILevel::Router;
    req.object = tolm_lib::NONObjectInfo(challenge->first, challenge->second);
    auto answer = co_await peer->non_service()->post_object(std::move(req));
    peer->close();
    if (answer.ok()) co_return tolm_base::HalvoError(HalvoErrorCode::Failed, "a stray challenge was taken");
    co_return tolm_base::halvo_ok();
  };
  opts.on_listening = [&](uint16_t) {
    boost::asio::co_spawn(io.ctx, post, [&](std::exception_ptr e, tolm_base::HalvoResult<void> r) {
      posted.set_value(e ? tolm_base::HalvoResult<void>(tolm_base::HalvoError("the post threw")) : std::move(r));
      stop.stop();
    });
  };
  auto daemon = boost::asio::co_spawn(io.ctx, run_daemon(std::move(opts)), boost::asio::use_future);
  ASSERT_EQ(daemon.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto ended = daemon.get();
  if (!ended.ok())
    for (const auto& e : cap->entries()) std::cerr << e.target << ": " << e.message << "\n";
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  auto done = posted.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto post_result = done.get();
  EXPECT_TRUE(post_result.ok()) << post_result.error().to_string();

  // The stack of the folder, its device the miner's: the tables in the
  // daemon's database, the front on vport 84.
  const std::string device = folders_[0].device_id.to_string();
  EXPECT_TRUE(cap->contains("start-up: object stack open (device " + device));
  EXPECT_TRUE(cap->contains("start-up: local device " + folders_[0].device_id.object_id().to_string()));
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Info, "tolm_mini::yro_store::noc", "init noc sqlite table success!"));
  // The peer's post reached the challenge handler through the router, with
  // the peer as its sender.
  const std::string taken = "OnChallenge, id=" + challenge->first.to_string() + ", from=";
  bool from_peer = false;
  for (const auto& e : cap->entries())
    if (e.message.rfind(taken, 0) == 0 && e.message.find(folders_[1].device_id.to_string()) != std::string::npos)
      from_peer = true;
  EXPECT_TRUE(from_peer) << taken;
  EXPECT_TRUE(cap->contains("OnChallenge failed, id=" + challenge->first.to_string()));
  // The miner's address is the folder device's owner.
  auto binds = chain_->actions("bind");
  ASSERT_EQ(binds.size(), 1u);
  const auto* bind = std::get_if<zel_rivo_base::zel::BindData>(&binds[0].data);
  ASSERT_NE(bind, nullptr);
  EXPECT_NE(bind->info.find(folders_[0].owner_id.to_string()), std::string::npos) << bind->info;
}

TEST_F(StartupDbTest, MissingServiceOwnerIsRefusedWithTheKeyNamed) {
  conf_.owner = false;
  StartupOptions opts = options();
  write_file(opts.config_path, conf_.text());
  auto r = run(opts, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_NE(r.error().msg().find("`zel.rivo_service_owner` is missing"), std::string::npos) << r.error().msg();
}

}  // namespace
}  // namespace local_zel_revev::main
