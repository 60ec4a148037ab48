// What a connection does when the server stops answering: a half-open
// connection, a server that is stopped and started again under an open pool,
// and TLS that is required but not offered.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_asio/blocking.h"
#include "tolm_test/temp_dir.h"
#include "zel_revev/db_helper/db_config.h"

namespace zel_revev::db_helper {
namespace {

using test::db_options;
using test::run_coro;

// A loopback TCP relay to the test server. `freeze` stops relaying on every
// connection open at that moment and keeps their sockets open: to the client
// they are half-open, the server never answers again. Connections made later
// are relayed as usual.
class FreezingRelay {
 public:
  FreezingRelay(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay cannot listen";
    }
    local_port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FreezingRelay() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& l : links_) l.thread.join();
    ::close(listen_);
  }

  uint16_t port() const { return local_port_; }
  void freeze() {
    std::lock_guard lock(mu_);
    for (auto& l : links_) l.frozen = true;
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<bool> frozen{false};
    std::thread thread;
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      std::lock_guard lock(mu_);
      Link& l = links_.emplace_back();
      l.client = c;
      l.server = s;
      l.thread = std::thread([this, &l] { relay(l); });
    }
  }

  void relay(Link& l) {
    char buf[16384];
    bool open = true;
    while (!stop_ && open) {
      if (l.frozen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{l.client, POLLIN, 0}, {l.server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open && !l.frozen; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
      }
    }
    ::close(l.client);
    ::close(l.server);
  }

  std::string host_;
  uint16_t port_;
  int listen_ = -1;
  uint16_t local_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Link> links_;
};

// The statement and the ping before hand-out both give up after the read
// time-out; the dead connection is closed, and the pool opens a new one.
TEST(ConnectionLimitsTest, HalfOpenConnectionFailsWithinTheReadTimeout) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  FreezingRelay relay(params.host, params.port);
  auto opts = db_options(db);
  opts.port = relay.port();
  opts.read_timeout = std::chrono::seconds(1);
  opts.write_timeout = std::chrono::seconds(1);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(opts, 2));
    {
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      HALVO_CO_CHECK(co_await c.execute_sql(Statement("select 1")));
      relay.freeze();
      auto stuck = co_await c.execute_sql(Statement("select 1"));
      EXPECT_FALSE(stuck.ok());
      if (!stuck.ok()) {
        EXPECT_EQ(stuck.error().code(), HalvoErrorCode::SqliteError);
        EXPECT_NE(stuck.error().msg().find("info:[257 select 1]"), std::string::npos) << stuck.error().msg();
      }
    }
    // Broken: closed on return, not parked.
    EXPECT_EQ(pool.info().open, 0u);
    {
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      HALVO_CO_CHECK(co_await c.execute_sql(Statement("select 1")));
    }
    EXPECT_EQ(pool.info().idle, 1u);
    relay.freeze();
    // The idle connection fails its ping; the caller gets a fresh one.
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    HALVO_CO_TRY(auto row, co_await c.query_one(Statement("select 7 as n")));
    HALVO_CO_TRY(int64_t n, row.get_i64("n"));
    EXPECT_EQ(n, 7);
    EXPECT_EQ(pool.info().open, 1u);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST(ConnectionLimitsTest, RequiredTlsRefusesAServerWithoutIt) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // The test server offers no TLS: a required one must not fall back.
  auto opts = db_options(db);
  opts.ssl = SslMode::Required;
  auto r = run_coro([&]() -> Task<RevevSqlPool> { co_return co_await RevevSqlPool::open(opts, 1); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::SqliteError);
  EXPECT_NE(r.error().msg().find("info:[129 mysql://"), std::string::npos) << r.error().msg();
  auto single = run_coro([&]() -> Task<RevevSqlConnection> { co_return co_await RevevSqlConnection::connect(opts); });
  EXPECT_FALSE(single.ok());
}

TEST(ConnectionLimitsTest, WarnsOfARemoteServerWithoutTls) {
  struct Case {
    std::string host;
    SslMode ssl;
    bool warns;
  };
  const Case cases[] = {
      {"127.0.0.1:3306", SslMode::Off, false}, {"127.8.9.10", SslMode::Off, false},
      {"localhost", SslMode::Off, false},      {"[::1]:3307", SslMode::Off, false},
      {"10.0.0.5:3306", SslMode::Off, true},   {"db.example", SslMode::Off, true},
      {"127.example", SslMode::Off, true},     {"127.0.0.1.5", SslMode::Off, true},
      {"[fe80::1]", SslMode::Off, true},       {"10.0.0.5:3306", SslMode::Required, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    DbConfig cfg{tc.host, "u", "secret-pw", "revev"};
    cfg.ssl = tc.ssl;
    auto w = cfg.transport_warning();
    ASSERT_EQ(w.has_value(), tc.warns);
    if (!w) continue;
    EXPECT_NE(w->find("TLS is off"), std::string::npos) << *w;
    EXPECT_NE(w->find("ssl = \"required\""), std::string::npos) << *w;
    EXPECT_EQ(w->find("secret-pw"), std::string::npos) << *w;
  }
  EXPECT_EQ(*parse_ssl_mode("required", "ssl"), SslMode::Required);
  EXPECT_EQ(*parse_ssl_mode("off", "ssl"), SslMode::Off);
  EXPECT_EQ(parse_ssl_mode("on", "ssl").error().code(), HalvoErrorCode::InvalidParam);
}

// A private server of this test, which it stops and starts again.
class PrivateServer {
 public:
  explicit PrivateServer(const std::filesystem::path& dir) : dir_(dir) {}
  ~PrivateServer() { (void)script("stop", ""); }

  bool start(uint16_t port = 0) {
    if (!script("start", port ? std::to_string(port) : std::string())) return false;
    std::ifstream env(dir_ / "env");
    std::string line;
    while (std::getline(env, line)) {
      auto take = [&](std::string_view key) -> std::optional<std::string> {
        std::string prefix = fmt::format("export {}=", key);
        if (line.rfind(prefix, 0) != 0) return std::nullopt;
        return line.substr(prefix.size());
      };
      if (auto v = take("TOLM_TEST_DB_PORT")) port_ = static_cast<uint16_t>(std::stoul(*v));
      if (auto v = take("TOLM_TEST_DB_PASSWORD")) password_ = *v;
    }
    return port_ != 0;
  }
  bool stop() { return script("stop", ""); }
  uint16_t port() const { return port_; }

  MysqlConnectOptions options() const {
    MysqlConnectOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.user = "tolm_test";
    o.password = password_;
    return o;
  }

 private:
  bool script(const char* cmd, const std::string& arg) const {
    std::string line = fmt::format("bash '{}/scripts/mariadb.sh' {} '{}' {} >'{}/script.log' 2>&1", TOLM_SOURCE_DIR,
                                   cmd, dir_.string(), arg, dir_.string());
    return std::system(line.c_str()) == 0;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::string password_;
};

bool have_server_binary() { return std::system("command -v mariadbd >/dev/null 2>&1") == 0; }

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Runs f on a thread of its own (the server scripts fork and wait) while the
// caller's executor goes on serving the pool.
template <class F>
Task<bool> off_thread(F f) {
  std::atomic<int> done{0};
  bool result = false;
  std::thread t([&] {
    result = f();
    done = 1;
  });
  for (int i = 0; i < 2400 && !done; ++i) co_await pause(std::chrono::milliseconds(25));
  t.join();
  co_return result;
}

// The statement running while the server stops fails once; after the restart
// the next get_conn works (the dead idle connections are noticed and closed).
TEST(ConnectionLimitsTest, PoolSurvivesAServerRestart) {
  if (!have_server_binary()) {
    if (tolm_test::test_db_required()) FAIL() << "mariadbd not found but TOLM_REQUIRE_DB=1";
    GTEST_SKIP() << "mariadbd not installed";
  }
  // The client library's one-time set-up (OpenSSL's with it) on this thread.
  // Left to a pool thread, its per-thread error state is reported lost at
  // exit in this test, where threads that forked the server scripts ran.
  mysql_library_init(0, nullptr, nullptr);
  tolm_test::TestTempDir tmp;
  PrivateServer server(tmp.path());
  ASSERT_TRUE(server.start()) << "see " << (tmp.path() / "script.log");
  auto r = run_coro([&]() -> Task<void> {
    // A statement the restart does not end still ends within the read time-out.
    auto opts = server.options();
    opts.read_timeout = std::chrono::seconds(60);
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(opts, 4));
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<HalvoResult<ExecResult>> in_flight;
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          auto c = co_await pool.get_conn();
          if (!c.ok()) {
            in_flight = c.error();
            co_return;
          }
          in_flight = co_await c->execute_sql(Statement("select sleep(100)"));
        },
        boost::asio::detached);
    {
      HALVO_CO_TRY(auto watch, co_await pool.get_conn());
      bool running = false;
      for (int i = 0; i < 200 && !running; ++i) {
        Statement st("select count(*) as n from information_schema.processlist where info like 'select sleep(%'");
        HALVO_CO_TRY(auto row, co_await watch.query_one(std::move(st)));
        HALVO_CO_TRY(int64_t n, row.get_i64("n"));
        running = n == 1;
        if (!running) co_await pause(std::chrono::milliseconds(25));
      }
      EXPECT_TRUE(running);
    }
    HALVO_CO_TRY(bool stopped, co_await off_thread([&server] { return server.stop(); }));
    EXPECT_TRUE(stopped);
    for (int i = 0; i < 2600 && !in_flight; ++i) co_await pause(std::chrono::milliseconds(25));
    EXPECT_TRUE(in_flight.has_value());
    if (in_flight) {
      EXPECT_FALSE(in_flight->ok());
      if (!in_flight->ok()) {
        EXPECT_EQ(in_flight->error().code(), HalvoErrorCode::SqliteError);
      }
    }
    const uint16_t port = server.port();
    HALVO_CO_TRY(bool started, co_await off_thread([&server, port] { return server.start(port); }));
    EXPECT_TRUE(started);
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    HALVO_CO_TRY(auto row, co_await c.query_one(Statement("select 5 as n")));
    HALVO_CO_TRY(int64_t n, row.get_i64("n"));
    EXPECT_EQ(n, 5);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace zel_revev::db_helper
