#include "zel_revev/http_cache/http_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "chunk_cache/local_chunk_cache.h"
#include "chunk_cache/single_disk_chunk_cache.h"
#include "mysql_store/store_test_util.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "tolm_test/eventually.h"
#include "tolm_test/temp_dir.h"

namespace zel_revev::http_cache {
namespace {

namespace fs = std::filesystem;
using db_helper::Statement;
using db_helper::sql_stmt;
using mysql_store::test::make_id;
using mysql_store::test::open_store;
using mysql_store::test::run_coro;
using tolm_base::HalvoErrorCode;
using Bytes = std::vector<uint8_t>;

struct Served {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// A daemon's HTTP front over a real store and chunk cache, on a loopback
// port from the kernel, served by a thread of its own.
class HttpCacheTest : public ::testing::Test {
 protected:
  template <class F>
  auto run_on_server(F f) {
    auto fut = boost::asio::co_spawn(ioc_, std::move(f), boost::asio::use_future);
    ioc_.run();
    ioc_.restart();
    return fut.get();
  }

  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    db_ = std::make_unique<tolm_test::TestDatabase>(params);
    ASSERT_EQ(db_->error(), "");
    dir_ = temp_.path();
    auto cache = chunk_cache::LocalChunkCache::create_sync("default", {{dir_, uint64_t{4} << 30}});
    ASSERT_TRUE(cache.ok());
    auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
    manager->set_cache(*cache);
    local_ = std::make_shared<local_store::RevevLocalStore>(manager);
    auto store = run_coro([&]() { return open_store(*db_, false, make_id(1)); });
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    store_ = *store;

    // Three chunks of different lengths, then a state that lists them.
    std::mt19937 rng(11);
    for (size_t len : {3000u, 70000u, 1u}) {
      Bytes b(len);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      auto id = tolm_chunk_lib::chunk_id_calculate(b);
      ASSERT_TRUE(run_coro([&]() { return local_->put_chunk(id, b); }).ok());
      chunks_.push_back(id);
      data_.push_back(std::move(b));
    }
    add_state("/a/b.bin", tolm_rivo_client::RivoDataSourceChangedState{chunks_, {}, {}, {}, {}}, 0x21);
    add_state("/initial.bin", tolm_rivo_client::RivoContractState::Initial{}, 0x22);

    auto cache_front = std::make_shared<HttpCache>(store_, local_);
    auto server = run_on_server([cache_front]() {
      return HttpCache::bind(cache_front, "127.0.0.1", 0, tolm_asio::HttpServerOptions{});
    });
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    server_ = *server;
    boost::asio::co_spawn(ioc_, [s = server_]() -> boost::asio::awaitable<void> { (void)co_await s->run(); },
                          boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  template <class V>
  void add_state(const std::string& path, V value, uint8_t contract_fill) {
    tolm_rivo_client::RivoContractStateObject o;
    o.desc.desc_content.contract = make_id(contract_fill);
    o.desc.desc_content.state.value = std::move(value);
    auto made_id = o.id();
    auto made_bytes = o.to_vec();
    ASSERT_TRUE(made_id.ok() && made_bytes.ok());
    auto r = run_coro([&, id = *made_id, bytes = *made_bytes]() -> db_helper::Task<void> {
      HALVO_CO_TRY(auto c, co_await store_->open_connection());
      HALVO_CO_CHECK(co_await c.save_state_bytes(id, bytes));
      HALVO_CO_TRY(auto raw, co_await store_->main_pool().get_conn());
      Statement st = sql_stmt("insert into path_ref (path, state_id) values (?, ?)", path, id.to_string());
      HALVO_CO_CHECK(co_await raw.execute_sql(std::move(st)));
      co_return tolm_base::halvo_ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Runs one statement on the store's main pool, as an outside writer would.
  void outside(Statement st) {
    auto r = run_coro([&]() -> db_helper::Task<void> {
      HALVO_CO_TRY(auto raw, co_await store_->main_pool().get_conn());
      HALVO_CO_CHECK(co_await raw.execute_sql(std::move(st)));
      co_return tolm_base::halvo_ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  tolm_base::HalvoResult<Served> get(const std::string& target, std::string method = "GET", uint16_t port = 0) {
    tolm_asio::HttpRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(port ? port : server_->port()) + target;
    auto r = run_coro([&]() { return tolm_asio::http_send(req, tolm_asio::HttpClientOptions{}); });
    if (!r.ok()) return r.error();
    Served s{r->status, r->body, ""};
    for (auto& [k, v] : r->headers) {
      if (k == "Content-Type") s.content_type = v;
    }
    return s;
  }

  std::string bytes_of(std::initializer_list<size_t> which) {
    std::string out;
    for (size_t i : which) out.append(data_[i].begin(), data_[i].end());
    return out;
  }

  fs::path chunk_file(const ChunkId& id) {
    return chunk_cache::local_chunk_cache::SingleDiskChunkCache(dir_ / "default").chunk_file_path(id);
  }

  std::unique_ptr<tolm_test::TestDatabase> db_;
  tolm_test::TestTempDir temp_;
  fs::path dir_;
  std::shared_ptr<local_store::LocalStore> local_;
  std::shared_ptr<mysql_store::MysqlStore> store_;
  std::vector<ChunkId> chunks_;
  std::vector<Bytes> data_;
  boost::asio::io_context ioc_;
  std::shared_ptr<tolm_asio::HttpServer> server_;
  std::thread thread_;
};

TEST_F(HttpCacheTest, SliceAndFileRoutesAnswerTheirTable) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/slice/0/1/a/b.bin", 200, bytes_of({0})},           // one chunk
      {"/slice/1/2/a/b.bin", 200, bytes_of({1})},           // one in the middle
      {"/slice/0/3/a/b.bin", 200, bytes_of({0, 1, 2})},     // across chunks
      {"/slice/2/3/a/b.bin", 200, bytes_of({2})},           // the last chunk, one byte
      {"/slice/abc/2/a/b.bin", 200, bytes_of({0, 1})},      // start that is no number: 0
      {"/slice/0/2/a/b.bin?x=/slice", 200, bytes_of({0, 1})},  // the query plays no part
      {"/slice/0/4/a/b.bin", 400, "params err"},            // end past the chunks
      {"/slice/3/3/a/b.bin", 400, "params err"},            // empty range
      {"/slice/5/2/a/b.bin", 400, "params err"},            // start > end
      {"/slice/0/abc/a/b.bin", 400, "params err"},          // end that is no number: 0
      {"/slice/0/1/missing.bin", 404, "not found"},         // a path no row names
      {"/slice/0/1/initial.bin", 400, "params err"},        // a state without a data source
      {"/a/b.bin", 200, bytes_of({0, 1, 2})},               // the whole file
      {"/missing.bin", 404, "not found"},                    // a path no row names
      {"/initial.bin", 200, ""},                              // a row, no data source: empty
      {"/slice/0/1", 404, "not found"},                      // too few parts: a file path
      {"/slice/0/a/b.bin", 400, "params err"},               // end "a" is 0; file /b.bin
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().to_string();
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_TRUE(r->body == c.body) << c.target << ": " << r->body.size() << " bytes, want " << c.body.size();
    if (c.status == 200) {
      EXPECT_EQ(r->content_type, "application/octet-stream") << c.target;
    }
  }
  auto post = get("/a/b.bin", "POST");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 405u);
}

TEST_F(HttpCacheTest, APathMovedToAnotherStateServesThatState) {
  auto before = get("/a/b.bin");
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->body == bytes_of({0, 1, 2}));
  // path_ref changes from outside the daemon: the next request follows it.
  auto moved = run_coro([&]() -> db_helper::Task<void> {
    HALVO_CO_TRY(auto raw, co_await store_->main_pool().get_conn());
    Statement st = sql_stmt(
        "update path_ref set state_id = (select s from (select state_id s from path_ref where path = ?) t) "
        "where path = ?",
        std::string("/initial.bin"), std::string("/a/b.bin"));
    HALVO_CO_CHECK(co_await raw.execute_sql(std::move(st)));
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  auto after = get("/a/b.bin");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 200u);
  EXPECT_EQ(after->body, "");
  auto slice = get("/slice/0/1/a/b.bin");
  ASSERT_TRUE(slice.ok());
  EXPECT_EQ(slice->status, 400u);
}

TEST_F(HttpCacheTest, ParamsAreCheckedBeforeTheDatabase) {
  // With the store's database gone, a bad range is still a 400 and a good
  // one a 500.
  auto drop = run_coro([&]() -> db_helper::Task<void> {
    HALVO_CO_TRY(auto raw, co_await store_->main_pool().get_conn());
    HALVO_CO_CHECK(co_await raw.execute_sql(Statement("drop table path_ref")));
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(drop.ok()) << drop.error().to_string();
  auto bad = get("/slice/5/2/a/b.bin");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(bad->body, "params err");
  auto broken = get("/slice/0/1/a/b.bin");
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(broken->status, 500u);
}

// A 200 promises every byte of its Content-Length: a chunk of the range that
// is cut short, or not stored at all (a contract still syncing), wherever it
// lies in the range, is a 500 before any byte; the chunks before it and
// ranges without it are still served.
TEST_F(HttpCacheTest, AChunkNotHeldWholeIsA500BeforeAnyByte) {
  fs::resize_file(chunk_file(chunks_[1]), 1000);
  fs::remove(chunk_file(chunks_[2]));
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/slice/1/2/a/b.bin", 500, ""},  // the cut-short chunk alone
      {"/slice/0/2/a/b.bin", 500, ""},  // after a whole one
      {"/slice/0/3/a/b.bin", 500, ""},  // and a missing one last
      {"/slice/2/3/a/b.bin", 500, ""},  // the missing one alone
      {"/a/b.bin", 500, ""},            // the whole file
      {"/slice/0/1/a/b.bin", 200, bytes_of({0})},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().to_string();
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status == 200) EXPECT_TRUE(r->body == c.body) << c.target;
  }

  // The raw answer: a 500 head and its short text, not a 200 head and the
  // first chunk's bytes.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  std::string req = "GET /slice/0/3/a/b.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  boost::asio::read(sock, boost::asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got.rfind("HTTP/1.1 500 ", 0), 0u) << got.substr(0, 40);
  EXPECT_EQ(got.find(std::string(data_[0].begin(), data_[0].begin() + 64)), std::string::npos);
}

// More chunks than the answer keeps open from the check: the later ones are
// opened again as the body reaches them, and one of them missing is still a
// 500 before any byte.
TEST_F(HttpCacheTest, ALongRangeIsCheckedWholeAndServedWhole) {
  std::vector<ChunkId> many;
  std::string whole;
  std::mt19937 rng(5);
  for (size_t i = 0; i < 40; ++i) {
    Bytes b(100 + i * 37);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    auto id = tolm_chunk_lib::chunk_id_calculate(b);
    ASSERT_TRUE(run_coro([&]() { return local_->put_chunk(id, b); }).ok());
    many.push_back(id);
    whole.append(b.begin(), b.end());
  }
  add_state("/many.bin", tolm_rivo_client::RivoDataSourceChangedState{many, {}, {}, {}, {}}, 0x24);
  auto r = get("/many.bin");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(r->body == whole) << r->body.size() << " bytes, want " << whole.size();

  fs::remove(chunk_file(many[37]));
  for (const std::string target : {"/many.bin", "/slice/20/38/many.bin", "/slice/37/38/many.bin"}) {
    auto cut = get(target);
    ASSERT_TRUE(cut.ok()) << target << ": " << cut.error().to_string();
    EXPECT_EQ(cut->status, 500u) << target;
  }
  auto before = get("/slice/0/37/many.bin");
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_EQ(before->status, 200u);
}

// The real store, but one chunk opens short from its second open on: a
// file cut short between the check before the status and its turn in the
// body.
class ShrinkingStore final : public local_store::LocalStore {
 public:
  ShrinkingStore(std::shared_ptr<LocalStore> inner, ChunkId shrinks) : inner_(std::move(inner)), shrinks_(shrinks) {}
  local_store::Task<void> put_chunk(ChunkId id, std::span<const uint8_t> data) override {
    co_return co_await inner_->put_chunk(id, data);
  }
  local_store::Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(ChunkId id) override {
    co_return co_await inner_->get_chunk(id);
  }
  local_store::Task<std::vector<uint8_t>> read_chunk_range(ChunkId id, uint64_t start, uint64_t end) override {
    co_return co_await inner_->read_chunk_range(id, start, end);
  }
  local_store::Task<std::unique_ptr<tolm_chunk_lib::ChunkRead>> get_chunk_reader(ChunkId id) override {
    co_return co_await inner_->get_chunk_reader(id);
  }
  local_store::Task<chunk_cache::ChunkSource> open_chunk_source(ChunkId id) override {
    if (id == shrinks_ && opens_.fetch_add(1) > 0) {
      co_return chunk_cache::ChunkSource::from_chunk(std::make_unique<tolm_chunk_lib::MemChunk>(Bytes(10, 0)));
    }
    co_return co_await inner_->open_chunk_source(id);
  }
  boost::asio::awaitable<bool> exist(ChunkId id) override { co_return co_await inner_->exist(id); }
  local_store::Task<void> remove_chunk(ChunkId id) override { co_return co_await inner_->remove_chunk(id); }

 private:
  std::shared_ptr<LocalStore> inner_;
  ChunkId shrinks_;
  std::atomic<int> opens_{0};
};

// Past the chunks kept open from the check, a chunk is opened again when
// the body reaches it; one that is short by then cuts the connection after
// the chunks before it, so the client sees a broken body, never a short 200.
TEST_F(HttpCacheTest, AChunkCutShortAfterTheCheckCutsTheConnection) {
  std::vector<ChunkId> many;
  std::string before;
  for (size_t i = 0; i < 20; ++i) {
    Bytes b(200 + i, static_cast<uint8_t>(i));
    auto id = tolm_chunk_lib::chunk_id_calculate(b);
    ASSERT_TRUE(run_coro([&]() { return local_->put_chunk(id, b); }).ok());
    many.push_back(id);
    if (i < 18) before.append(b.begin(), b.end());
  }
  add_state("/shrinks.bin", tolm_rivo_client::RivoDataSourceChangedState{many, {}, {}, {}, {}}, 0x25);
  auto front = std::make_shared<HttpCache>(store_, std::make_shared<ShrinkingStore>(local_, many[18]));
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(
      ioc, [front]() { return HttpCache::bind(front, "127.0.0.1", 0, tolm_asio::HttpServerOptions{}); },
      boost::asio::use_future);
  ioc.run();
  ioc.restart();
  auto bound = fut.get();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  auto srv = *bound;
  boost::asio::co_spawn(ioc, [srv]() -> boost::asio::awaitable<void> { (void)co_await srv->run(); },
                        boost::asio::detached);
  std::thread t([&] { ioc.run(); });

  boost::asio::io_context cio;
  boost::asio::ip::tcp::socket sock(cio);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), srv->port()});
  std::string req = "GET /shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  boost::asio::read(sock, boost::asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(20 * 200 + 190)), std::string::npos);
  EXPECT_TRUE(got.substr(head_end + 4) == before) << got.size() - head_end - 4 << " body bytes";
  srv->stop();
  t.join();
}

// A chunk marked damaged is refused while it is marked, wherever it lies in
// the range; once the mark goes it is served again. The mark alone decides:
// nothing is read back or hashed on the serving path.
TEST_F(HttpCacheTest, AChunkMarkedDamagedIsRefusedWhileMarked) {
  local_->damaged().mark({chunks_[1], 65536, make_id(9)});
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case marked[] = {
      {"/slice/1/2/a/b.bin", 500, ""},
      {"/slice/0/3/a/b.bin", 500, ""},
      {"/a/b.bin", 500, ""},
      {"/slice/0/1/a/b.bin", 200, bytes_of({0})},
      {"/slice/2/3/a/b.bin", 200, bytes_of({2})},
  };
  for (const auto& c : marked) {
    auto r = get(c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().to_string();
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status == 200) EXPECT_TRUE(r->body == c.body) << c.target;
  }
  local_->damaged().clear(chunks_[1]);
  auto again = get("/slice/0/3/a/b.bin");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->status, 200u);
  EXPECT_TRUE(again->body == bytes_of({0, 1, 2}));
}

TEST_F(HttpCacheTest, ConnectionsAreCappedAndIdleOnesTimeOut) {
  // A server of its own, with a cap of one and a short idle limit.
  tolm_asio::HttpServerOptions opts;
  opts.max_connections = 1;
  opts.read_timeout = std::chrono::milliseconds(300);
  auto front = std::make_shared<HttpCache>(store_, local_);
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(
      ioc, [front, opts]() { return HttpCache::bind(front, "127.0.0.1", 0, opts); }, boost::asio::use_future);
  ioc.run();
  ioc.restart();
  auto server = fut.get();
  ASSERT_TRUE(server.ok());
  auto srv = *server;
  boost::asio::co_spawn(ioc, [srv]() -> boost::asio::awaitable<void> { (void)co_await srv->run(); },
                        boost::asio::detached);
  std::thread t([&] { ioc.run(); });

  using boost::asio::ip::tcp;
  boost::asio::io_context cio;
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), srv->port());
  tcp::socket idle(cio);
  idle.connect(ep);
  // The idle one holds the only place; wait (bounded) until it is counted.
  (void)tolm_test::eventually([&] { return srv->open_connections() >= 1; }, std::chrono::seconds(1));
  ASSERT_EQ(srv->open_connections(), 1u);
  tcp::socket second(cio);
  second.connect(ep);
  std::string got;
  boost::system::error_code ec;
  boost::asio::read(second, boost::asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(got.empty());

  // The idle one is closed by the read limit without a word.
  got.clear();
  boost::asio::read(idle, boost::asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(got.empty());

  srv->stop();
  t.join();
}

// The daemon's front: a path answers from its path_ref read for the
// lifetime, then is read again; a path without a row is never remembered.
TEST_F(HttpCacheTest, APathRowIsReadAgainOnceItsLifetimeHasPassed) {
  std::atomic<int64_t> now_ms{1000};
  auto options = daemon_cache_options();
  ASSERT_GT(options.path_lifetime.count(), 0);
  const int64_t lifetime = options.path_lifetime.count();
  options.now = [&now_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  auto front = std::make_shared<HttpCache>(store_, local_, options);
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(
      ioc, [front]() { return HttpCache::bind(front, "127.0.0.1", 0, daemon_server_options()); },
      boost::asio::use_future);
  ioc.run();
  ioc.restart();
  auto bound = fut.get();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  auto srv = *bound;
  boost::asio::co_spawn(ioc, [srv]() -> boost::asio::awaitable<void> { (void)co_await srv->run(); },
                        boost::asio::detached);
  std::thread t([&] { ioc.run(); });
  const uint16_t port = srv->port();
  auto body = [&](const std::string& target) {
    auto r = get(target, "GET", port);
    EXPECT_TRUE(r.ok()) << target;
    return r.ok() ? std::to_string(r->status) + " " + r->body : std::string("failed");
  };
  const std::string whole = "200 " + bytes_of({0, 1, 2});

  EXPECT_EQ(body("/a/b.bin"), whole);
  // Moved from outside: within the lifetime of the read the path still
  // answers from it, without the database.
  outside(sql_stmt("update path_ref set state_id = (select s from (select state_id s from path_ref where path = ?) t) "
                   "where path = ?",
                   std::string("/initial.bin"), std::string("/a/b.bin")));
  now_ms += lifetime - 1;
  EXPECT_EQ(body("/a/b.bin"), whole);
  EXPECT_EQ(body("/slice/1/2/a/b.bin"), "200 " + bytes_of({1}));
  // Once it has passed, the next request reads the row again.
  now_ms += 1;
  EXPECT_EQ(body("/a/b.bin"), "200 ");
  EXPECT_EQ(body("/slice/0/1/a/b.bin"), "400 params err");

  // No row: asked again on every request, so a new row counts at once.
  EXPECT_EQ(body("/late.bin"), "404 not found");
  add_state("/late.bin", tolm_rivo_client::RivoDataSourceChangedState{{chunks_[2]}, {}, {}, {}, {}}, 0x23);
  EXPECT_EQ(body("/late.bin"), "200 " + bytes_of({2}));
  // A removed row stops answering once the lifetime has passed.
  outside(sql_stmt("delete from path_ref where path = ?", std::string("/late.bin")));
  EXPECT_EQ(body("/late.bin"), "200 " + bytes_of({2}));
  now_ms += lifetime;
  EXPECT_EQ(body("/late.bin"), "404 not found");

  srv->stop();
  t.join();
}

}  // namespace
}  // namespace zel_revev::http_cache
