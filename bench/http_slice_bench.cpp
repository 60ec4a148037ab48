// The /slice route against nginx serving the same bytes from one file, on
// the same machine in the same run: requests per second, bytes per second
// and latency over keep-alive connections from a small load generator of
// our own (plain Asio sockets), at 1 and 64 connections, for a small and a
// large answer. Each figure is printed beside nginx's as a ratio.
//
// Needs the test server of scripts/test.sh (TOLM_TEST_DB_*) and nginx on
// the PATH (scripts/install-deps.sh --test installs it, as scripts/test.sh
// runs it); without the database the benchmark skips, without nginx it
// reports ours alone.
// TOLM_BENCH_WINDOW_MS sets how long each side is driven (default 1000).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "chunk_cache/local_chunk_cache.h"
#include "tolm_base/log/log.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "tolm_test/db_options.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "zel_revev/http_cache/http_cache.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Binding to port 0 makes the kernel pick an unused loopback port. The acceptor closes on return,
// which frees the port again for nginx to bind, as its number has to be written into the config
// before nginx starts.
uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string find_nginx() {
  // The first of these paths that this process may execute wins. With none, the result is empty
  // and fixture() starts no nginx.
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// The daemon's front over a store and a chunk cache holding two files: a
// small one of one 4 KiB chunk and a large one of four 1 MiB chunks.
struct Fixture {
  // Members are destroyed in reverse order, so the database, declared first, outlives the server
  // whose front works on it.
  std::unique_ptr<tolm_test::TestDatabase> db;
  // Removed last, after the server, the cache and nginx let go of it.
  tolm_test::TestTempDir tmp;
  // A reference into tmp of the same object: it has to be declared after tmp, and the fixture
  // stays at one address behind its unique_ptr.
  const fs::path& dir = tmp.path();
  asio::io_context ioc;
  std::vector<std::thread> threads;
  std::shared_ptr<tolm_asio::HttpServer> server;
  // Stays -1 when nginx is not found or cannot be spawned; the benchmark and the destructor both
  // test for a value above 0.
  pid_t nginx = -1;
  uint16_t nginx_port = 0;
  // Not empty means setup stopped early. The server pointer is then still null, so callers have to
  // look here first.
  std::string error;

  // The context is stopped before the join because its thread sits in ioc.run() and would
  // otherwise not return; a std::thread destroyed while still joinable ends the process. SIGQUIT
  // asks nginx for a graceful shutdown, and waitpid reaps the child before the temporary directory
  // it serves from is removed.
  ~Fixture() {
    if (server) server->stop();
    ioc.stop();
    for (auto& t : threads) t.join();
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      int st = 0;
      ::waitpid(nginx, &st, 0);
    }
  }
};

using zel_revev::db_helper::RevevSqlPool;
using zel_revev::mysql_store::MysqlStore;

// Makes one file servable in three steps: its chunks go into the local store, a state object
// listing their ids is saved, and a path_ref row points the path at that state. The arguments are
// taken by value, so the coroutine frame owns them across suspensions.
asio::awaitable<tolm_base::HalvoResult<void>> add_file(std::shared_ptr<MysqlStore> store,
                                                      std::shared_ptr<zel_revev::local_store::LocalStore> local,
                                                      std::string path, std::vector<std::vector<uint8_t>> chunks,
                                                      uint8_t fill) {
  tolm_rivo_client::RivoDataSourceChangedState changed;
  // The ids are pushed in the order of the parts, which is also the order in which write_file
  // joins them for nginx; the two must agree for both sides to hold the same bytes.
  for (auto& c : chunks) {
    auto id = tolm_chunk_lib::chunk_id_calculate(c);
    HALVO_CO_CHECK(co_await local->put_chunk(id, c));
    changed.chunks.push_back(id);
  }
  tolm_rivo_client::RivoContractStateObject o;
  std::array<uint8_t, 32> cid{};
  // The contract id is the fill byte repeated 32 times, so the small file (1) and the large one
  // (2) belong to different contracts.
  cid.fill(fill);
  o.desc.desc_content.contract = tolm_base::ObjectId(cid);
  o.desc.desc_content.state.value = std::move(changed);
  // Taken only after the contract and the chunk list are set. The same id keys the saved state and
  // goes into the path_ref row, which is how the path leads to the chunks.
  HALVO_CO_TRY(auto id, o.id());
  HALVO_CO_TRY(auto bytes, o.to_vec());
  HALVO_CO_TRY(auto conn, co_await store->open_connection());
  HALVO_CO_CHECK(co_await conn.save_state_bytes(id, std::move(bytes)));
  HALVO_CO_TRY(auto raw, co_await store->main_pool().get_conn());
  auto st = zel_revev::db_helper::sql_stmt("insert into path_ref (path, state_id) values (?, ?)", path, id.to_string());
  HALVO_CO_CHECK(co_await raw.execute_sql(std::move(st)));
  co_return tolm_base::halvo_ok();
}

Fixture* fixture() {
  // Built once, on the first call, and shared by every argument combination; a failed setup is
  // kept too and not tried again. It is destroyed at process exit, which is when the server and
  // nginx are stopped.
  static std::unique_ptr<Fixture> f = [] {
    // The chunk cache logs every chunk it opens at info level; what is
    // measured here is the serving path, not the console.
    tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
    auto out = std::make_unique<Fixture>();
    auto params = tolm_test::test_db_params();
    if (!params) {
      out->error = tolm_test::missing_test_db_reason();
      return out;
    }
    out->db = std::make_unique<tolm_test::TestDatabase>(*params);
    if (!out->db->error().empty()) {
      out->error = out->db->error();
      return out;
    }
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{(out->dir / "cache").string(), uint64_t{4} << 30}});
    if (!cache.ok()) {
      out->error = cache.error().to_string();
      return out;
    }
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    std::shared_ptr<zel_revev::local_store::LocalStore> local =
        std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);

    const zel_revev::db_helper::MysqlConnectOptions o = tolm_test::db_options(*out->db);
    // The options come in as a parameter and not as a capture: parameters are copied into the
    // coroutine frame, while captures would live in the lambda object.
    auto store = tolm_test::run_coro([](zel_revev::db_helper::MysqlConnectOptions opts)
                               -> asio::awaitable<tolm_base::HalvoResult<std::shared_ptr<MysqlStore>>> {
      HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(opts, 300));
      std::optional<RevevSqlPool> none;
      HALVO_CO_TRY(auto s, co_await MysqlStore::create(std::move(pool), std::move(none)));
      std::array<uint8_t, 32> dev{};
      dev.fill(7);
      s->set_stack_handle(tolm_base::ObjectId(dev));
      co_return s;
    }(o));
    if (!store.ok()) {
      out->error = store.error().to_string();
      return out;
    }
    // The fixed seed gives the same file contents on every run.
    std::mt19937 rng(3);
    auto random_bytes = [&](size_t n) {
      std::vector<uint8_t> b(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return b;
    };
    std::vector<std::vector<uint8_t>> small{random_bytes(4096)};
    std::vector<std::vector<uint8_t>> large;
    // Four parts of 1 MiB make a body of 4194304 bytes, against 4096 for the small file.
    for (int i = 0; i < 4; ++i) large.push_back(random_bytes(1 << 20));
    // The same bytes as nginx's files.
    fs::create_directories(out->dir / "www");
    auto write_file = [&](const char* name, const std::vector<std::vector<uint8_t>>& parts) {
      // The stream closes when the lambda returns, so each file is complete on disk before nginx
      // is started.
      std::ofstream file(out->dir / "www" / name, std::ios::binary);
      for (auto& p : parts) file.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    };
    write_file("small.bin", small);
    write_file("large.bin", large);
    for (auto [path, parts, fill] : {std::tuple{"/small.bin", small, uint8_t{1}}, std::tuple{"/large.bin", large, uint8_t{2}}}) {
      auto r = tolm_test::run_coro(add_file(*store, local, path, parts, fill));
      if (!r.ok()) {
        out->error = r.error().to_string();
        return out;
      }
    }

    // The front as the daemon runs it: its path lifetime, its server threads.
    auto front = std::make_shared<zel_revev::http_cache::HttpCache>(*store, local,
                                                                    zel_revev::http_cache::daemon_cache_options());
    const auto server_options = zel_revev::http_cache::daemon_server_options();
    // Bound on the fixture's own context, which accepts; the connections run
    // on the server's threads.
    auto fut = asio::co_spawn(
        out->ioc,
        [front, server_options]() {
          return zel_revev::http_cache::HttpCache::bind(front, "127.0.0.1", 0, server_options);
        },
        asio::use_future);
    // Runs on this thread until the bind coroutine is done, so the future is ready at get(). A
    // context that has run out of work counts as stopped, and without restart() the later run() on
    // the fixture's thread would return at once.
    out->ioc.run();
    out->ioc.restart();
    auto bound = fut.get();
    if (!bound.ok()) {
      out->error = bound.error().to_string();
      return out;
    }
    out->server = *bound;
    // Spawned before the thread starts, so that run() finds work and does not return immediately.
    // The lambda holds its own shared_ptr to the server, which keeps it alive while the accept
    // loop runs.
    asio::co_spawn(out->ioc, [s = out->server]() -> asio::awaitable<void> { (void)co_await s->run(); }, asio::detached);
    out->threads.emplace_back([&ioc = out->ioc] { ioc.run(); });

    // nginx with as many workers as our server has threads, sendfile on.
    auto nginx = find_nginx();
    if (!nginx.empty()) {
      out->nginx_port = free_port();
      fs::create_directories(out->dir / "nginx" / "logs");
      std::ofstream conf(out->dir / "nginx" / "nginx.conf");
      // keepalive_requests is raised far above nginx's default because drive() does not reconnect:
      // a connection that nginx closed after its quota would stop adding load for the rest of the
      // window.
      conf << "user root;\nworker_processes " << server_options.threads << ";\npid "
           << (out->dir / "nginx" / "nginx.pid").string()
           << ";\nerror_log " << (out->dir / "nginx" / "logs" / "error.log").string()
           << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n sendfile on;\n tcp_nopush on;\n"
           << " keepalive_requests 1000000;\n client_body_temp_path " << (out->dir / "nginx").string()
           << ";\n proxy_temp_path " << (out->dir / "nginx").string() << ";\n"
           << " server { listen 127.0.0.1:" << out->nginx_port << "; root " << (out->dir / "www").string()
           << "; default_type application/octet-stream; }\n}\n";
      // Flushes the config to disk before the child process reads it.
      conf.close();
      std::string prefix = (out->dir / "nginx").string() + "/";
      std::string conf_path = (out->dir / "nginx" / "nginx.conf").string();
      // With "daemon off;" the spawned process itself remains the nginx master, so the pid from
      // posix_spawn is the one the destructor signals and waits for.
      std::vector<std::string> args{nginx, "-p", prefix, "-c", conf_path, "-g", "daemon off;"};
      // The pointers lead into the strings of args, so args must not change until the spawn; the
      // list has to end in a null pointer.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, nginx.c_str(), nullptr, nullptr, argv.data(), environ) == 0) out->nginx = pid;
      // Wait (bounded) until it listens.
      for (int i = 0; i < 200; ++i) {
        // Each try uses a new socket. With 200 tries and 10 ms of sleep after each failed one, the
        // sleeps add up to 2 s at most.
        asio::io_context c;
        tcp::socket s(c);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), out->nginx_port}, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return out;
  }();
  return f.get();
}

// The sums of one run_load over all its connections. bytes counts bodies without headers, and
// latency_us is sorted by the time run_load returns it.
struct Load {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::vector<double> latency_us;
};

// One keep-alive connection asking the same target again and again until
// the window closes.
asio::awaitable<void> drive(uint16_t port, std::string target, Clock::time_point until, Load& load, std::mutex& mu) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  // A failed connect counts as one failure and ends this connection without a retry.
  if (ec) {
    std::lock_guard l(mu);
    ++load.failures;
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Lives across requests, since one read may bring in more than the answer at hand.
  std::string buf;
  // Not zeroed: the bytes are only read into and dropped.
  constexpr size_t kBody = 256 * 1024;
  std::unique_ptr<char[]> body(new char[kBody]);
  // Results are gathered locally and merged once at the end, so the connections do not contend for
  // the mutex while being timed.
  Load mine;
  // The deadline is looked at only between requests; one already sent is read to its end and
  // counted, so a run can last a little longer than its window.
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Returns the length up to and including the blank line, but buf may already hold the first
    // part of the body behind it.
    size_t head = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view h(buf.data(), head);
    uint64_t len = 0;
    // Two spellings of the header name are tried because the search is case-sensitive; strtoull
    // stops at the carriage return after the digits.
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      auto p = h.find(key);
      if (p != std::string_view::npos) len = std::strtoull(buf.c_str() + p + key.size(), nullptr, 10);
    }
    // The body of such an answer is not read, so the connection could not be used for another
    // request and is given up.
    if (h.substr(0, 12) != "HTTP/1.1 200") {
      ++mine.failures;
      break;
    }
    // Body bytes that came along with the head. With a head of 200 bytes, 1000 bytes in buf and a
    // length of 4096, have is 800, both erases leave buf empty, and 3296 bytes are still to be
    // read from the socket.
    uint64_t have = buf.size() - head;
    buf.erase(0, head);
    uint64_t extra_in_buf = std::min<uint64_t>(have, len);
    buf.erase(0, extra_in_buf);
    uint64_t left = len - extra_in_buf;
    while (left > 0) {
      // Asks for no more than is left, so the read stops exactly at the end of this body. A 4 MiB
      // body takes at least 16 reads of 256 KiB.
      size_t n = co_await s.async_read_some(asio::buffer(body.get(), std::min<uint64_t>(left, kBody)),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      left -= n;
    }
    // The break above leaves only the body loop; this one ends the connection before a partly read
    // answer is counted.
    if (ec) break;
    ++mine.requests;
    mine.bytes += len;
    // Covers the time from before the request is written until the last body byte is in.
    mine.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::lock_guard l(mu);
  load.requests += mine.requests;
  load.bytes += mine.bytes;
  // A server closing the connection (eof) is not counted as a failure, any other socket error is.
  // After a status other than 200, ec is clear, so that case is not counted twice.
  load.failures += mine.failures + (ec && ec != asio::error::eof ? 1 : 0);
  load.latency_us.insert(load.latency_us.end(), mine.latency_us.begin(), mine.latency_us.end());
}

Load run_load(uint16_t port, const std::string& target, int connections, std::chrono::milliseconds window) {
  asio::io_context ioc;
  Load load;
  std::mutex mu;
  auto t0 = Clock::now();
  auto until = t0 + window;
  // The coroutines keep references to load and mu on this stack frame, which is sound because both
  // threads are joined before the return. They are spawned before the threads start, so run() has
  // work and returns once the last connection ends.
  for (int i = 0; i < connections; ++i) asio::co_spawn(ioc, drive(port, target, until, load, mu), asio::detached);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) ts.emplace_back([&] { ioc.run(); });
  for (auto& t : ts) t.join();
  // The time actually taken, not the window: requests that finish after the deadline are counted,
  // so their time has to be in the divisor too.
  load.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(load.latency_us.begin(), load.latency_us.end());
  return load;
}

// Expects v in ascending order. Takes the element at index p times the size, rounded down: of 10
// values, 0.5 gives index 5 and 0.99 gives index 9. The min keeps p = 1 inside the vector.
double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::chrono::milliseconds window() {
  const char* e = std::getenv("TOLM_BENCH_WINDOW_MS");
  // Values under 50 are raised to 50 ms, and so is text that is not a number, which atoi turns
  // into 0.
  return std::chrono::milliseconds(e ? std::max(50, std::atoi(e)) : 1000);
}

void BM_SliceVsNginx(benchmark::State& state) {
  auto* f = fixture();
  if (!f->error.empty()) {
    state.SkipWithError(f->error.c_str());
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  const bool large = state.range(1) != 0;
  // The slice spans all the chunks of its file, four for the large and one for the small, so both
  // sides are asked for equal bodies.
  const std::string slice = large ? "/slice/0/4/large.bin" : "/slice/0/1/small.bin";
  const std::string file = large ? "/large.bin" : "/small.bin";
  Load ours, ref;
  // Each side warms up first (our pool opens its connections, both sides
  // touch their files), so the window measures the steady state.
  const auto warm = std::max(std::chrono::milliseconds(50), window() / 4);
  (void)run_load(f->server->port(), slice, connections, warm);
  if (f->nginx > 0) (void)run_load(f->nginx_port, file, connections, warm);
  for (auto _ : state) {
    // The two sides are driven one after the other, so their loads do not compete for the
    // processor.
    ours = run_load(f->server->port(), slice, connections, window());
    if (f->nginx > 0) ref = run_load(f->nginx_port, file, connections, window());
  }
  auto rate = [](const Load& l) { return l.seconds > 0 ? static_cast<double>(l.requests) / l.seconds : 0; };
  state.counters["req_per_s"] = rate(ours);
  // The lower bound on the seconds keeps the division defined.
  state.counters["MiB_per_s"] = static_cast<double>(ours.bytes) / (1 << 20) / std::max(ours.seconds, 1e-9);
  state.counters["p50_us"] = pct(ours.latency_us, 0.5);
  state.counters["p99_us"] = pct(ours.latency_us, 0.99);
  // Failures of both sides together; a count above 0 does not tell which side they came from.
  state.counters["failures"] = static_cast<double>(ours.failures + ref.failures);
  if (f->nginx > 0) {
    state.counters["nginx_req_per_s"] = rate(ref);
    state.counters["nginx_p50_us"] = pct(ref.latency_us, 0.5);
    // Above 1 means that ours answered more requests per second than nginx. It is 0 when nginx
    // completed none.
    state.counters["ratio_vs_nginx"] = rate(ref) > 0 ? rate(ours) / rate(ref) : 0;
  } else {
    state.SetLabel("nginx not found: no reference");
  }
}
// Four runs: 1 and 64 connections, each with the small and the large file. One iteration is enough
// because run_load already fills a whole window, and real time is reported because the work
// happens on other threads while this one waits in join.
BENCHMARK(BM_SliceVsNginx)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"conns", "large"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
