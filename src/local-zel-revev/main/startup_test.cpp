#include "local_zel_revev/main/startup.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <thread>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_test/test_db.h"
#include "tolm_util/util/test_temp_dir.h"
#include "zel_rivo_testing/mock_zel_chain.h"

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

  std::string text() const {
    std::string t = "chunk_path_list = [[\"" + chunk_dir + "\", 1]]\n";
    t += "[zel]\nzel_account = \"miner1\"\nzel_key = \"" + std::string(kKey) +
         "\"\nzel_server = \"" + chain + "\"\nzel_tracker_server = \"" + chain + "\"\nhttp_domain = \"\"\n";
    if (owner) t += "rivo_service_owner = \"" + owner_text() + "\"\n";
    t += "[db]\nhost = \"" + db_host + "\"\nusername = \"" + db_user + "\"\npassword = \"" + db_password +
         "\"\ndb_name = \"" + db_name + "\"\n";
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
  opts.local_stack_port = 0;
  if (opts.device_dir.empty()) opts.device_dir = opts.config_path.parent_path() / "desc";
  opts.gateway_path = opts.gateway_path.empty() ? opts.config_path.parent_path() / "no-gateway.toml" : opts.gateway_path;
  auto fut = boost::asio::co_spawn(ioc, run_daemon(std::move(opts)), boost::asio::use_future);
  // The blocking pool and the detached sweep need no more than this thread.
  ioc.run();
  return fut.get();
}

TEST(StartupTest, MissingConfigurationWritesTheTemplateAndNamesTheFile) {
  tolm_util::util::TestTempDir tmp;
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
  tolm_util::util::TestTempDir tmp;
  Conf c{"127.0.0.1:" + std::to_string(closed_port()), "someone", "pw-Zq81xx", "revev", (tmp.path() / "c").string()};
  StartupOptions opts;
  opts.config_path = tmp.path() / "conf.toml";
  write_file(opts.config_path, c.text());
  auto r = run(opts, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().msg().find(c.db_host), std::string::npos) << r.error().msg();
  EXPECT_EQ(r.error().to_string().find("pw-Zq81xx"), std::string::npos) << r.error().to_string();
}

class StartupDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto params = tolm_test::test_db_params();
    if (!params) GTEST_SKIP() << "no test database (scripts/test.sh sets one up)";
    db_ = std::make_unique<tolm_test::TestDatabase>(*params);
    ASSERT_EQ(db_->error(), "");
    conf_ = Conf{params->host + ":" + std::to_string(params->port), params->user, params->password,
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
  tolm_util::util::TestTempDir tmp_;
  std::unique_ptr<zel_rivo_testing::MockZelChain> chain_;
  std::unique_ptr<tolm_test::TestDatabase> db_;
  Conf conf_;
};

TEST_F(StartupDbTest, StepsRunInOrderAndStopCleanly) {
  StartupOptions opts = options();
  write_file(opts.config_path, conf_.text());
  tolm_base::log::ScopedCapture cap;
  auto r = run(opts, true);
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  const std::vector<std::string> steps = {
      "start-up: configuration read from",
      "start-up: database " + conf_.db_name + " ready on " + conf_.db_host,
      "start-up: pools open ([db])",
      "start-up: chunk cache open over 1 directories",
      "start-up: storage-guarantee service",
      "start-up: miner store ready",
      "start-up: object stack open (the local one, front on 127.0.0.1:",
      "start-up: local device ",
      "start-up: chain client for miner1 at " + chain_->url(),
      "start-up: chain challenge check every 1800 s",
      "start-up: address ",
      "start-up: miner loops running (chunk sync, proof upload, order check)",
      "start-up: challenge handler OnChallenge registered for service ",
      "Server listening on 127.0.0.1:",
      "stopped: HTTP server closed",
      "stopped: the miner's loops ended",
  };
  std::vector<std::string> seen;
  std::string device_line;
  for (const auto& e : cap->entries()) {
    for (const auto& s : steps) {
      if (e.message.rfind(s, 0) == 0) seen.push_back(s);
    }
    if (e.message.rfind("start-up: local device ", 0) == 0) device_line = e.message;
  }
  EXPECT_EQ(seen, steps);
  // No line shows the database password or the chain key.
  for (const auto& e : cap->entries()) {
    EXPECT_EQ(e.message.find(conf_.db_password), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
  }
  // The address published is the local device's owner, with the service.
  auto binds = chain_->actions("bind");
  ASSERT_EQ(binds.size(), 1u);
  const auto* bind = std::get_if<zel_rivo_base::zel::BindData>(&binds[0].data);
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->revev, "miner1");
  EXPECT_NE(bind->info.find("\"mid\":\""), std::string::npos) << bind->info;
  EXPECT_EQ(bind->info.find("\"http\""), std::string::npos) << bind->info;

  // A second start finds everything in place and keeps the local device.
  tolm_base::log::ScopedCapture cap2;
  ASSERT_TRUE(run(options(), true).ok());
  EXPECT_TRUE(cap2->contains(device_line)) << device_line;
}

TEST_F(StartupDbTest, GatewayFileAsksForTheNetworkStack) {
  struct Case {
    std::string text;
    HalvoErrorCode code;
    std::string names;
  };
  const std::vector<Case> cases = {
      {"[other]\n", HalvoErrorCode::NotFound, "\"stack\""},
      {"[stack]\nx = 1\n", HalvoErrorCode::NotFound, "\"stack.yro\""},
      {"[stack.yro]\n", HalvoErrorCode::NotSupport, "remove the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StartupOptions opts = options();
    write_file(opts.config_path, conf_.text());
    opts.gateway_path = tmp_.path() / "gateway.toml";
    write_file(opts.gateway_path, c.text);
    auto r = run(opts, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_NE(r.error().msg().find(opts.gateway_path.string()), std::string::npos) << r.error().msg();
    EXPECT_NE(r.error().msg().find(c.names), std::string::npos) << r.error().msg();
  }
  EXPECT_TRUE(chain_->actions("bind").empty());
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
