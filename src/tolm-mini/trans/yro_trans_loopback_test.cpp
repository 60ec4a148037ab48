// The daemon's side of a download between two opened transport stacks on
// loopback (kernel ports): the transfer requestor on one fetches a 3-chunk
// file the other holds, through the file task and the stack's own chunk
// transfer, the chunk manager writer indexing each chunk (Ready in the
// receiver's cache); a source
// killed mid-task faults the task with the download's code; a daemon
// restarted mid-task (its stack and manager opened anew over the same
// tables and chunk cache) finishes it. Every wait is bounded.
#include <atomic>
#include <chrono>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_sn.h"
#include "tolm_mini/trans/download_task_manager.h"
#include "tolm_mini/trans/yro_trans_stack.h"
#include "tolm_test/db_options.h"
#include "tolm_test/eventually.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/ndn/utils/local_chunk_writer.h"
#include "tolm_yro/assembly/open.h"
#include "trans_test_util.h"

namespace tolm_mini::trans {
namespace {

using namespace std::chrono_literals;
using protocol_identity = tolm_yro::protocol::test::Identity;
using tolm_lib::TransTaskState;
using tolm_yro::stack::StackGuard;
namespace asio = boost::asio;

// The daemon's chunk cache with a gate: the index call number `park_at`
// (counted from 0) waits until the test opens the gate, then goes through,
// or fails when the gate was opened as a failure (what a daemon that died
// meanwhile never finished).
class GatedCache final : public tolm_chunk_lib::TransChunkCache {
 public:
  tolm_chunk_lib::Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(tolm_chunk_lib::ChunkId id) override {
    return inner.get_chunk(id);
  }
  tolm_chunk_lib::Task<void> index_chunk(tolm_chunk_lib::ChunkId id, const tolm_chunk_lib::Chunk& chunk,
                                         std::optional<std::vector<uint8_t>> chunk_params) override {
    if (calls++ == park_at) {
      parked = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !opened; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (fail_when_opened) co_return HalvoError(HalvoErrorCode::Interrupted, "the daemon went");
    }
    co_return co_await inner.index_chunk(id, chunk, std::move(chunk_params));
  }
  asio::awaitable<bool> has_chunk(tolm_chunk_lib::ChunkId id) override { return inner.has_chunk(id); }

  test::CheckingChunkCache inner;
  int park_at = -1;
  std::atomic<int> calls{0};
  std::atomic<bool> parked{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> fail_when_opened{false};
};

class YroTransLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    db_ = std::make_unique<tolm_test::TestDatabase>(params);
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    const tolm_sql::MysqlConnectOptions o = tolm_test::db_options(*db_);
    tolm_sql::PoolSettings settings;
    settings.max_connections = 4;
    auto pool = io_.run(tolm_sql::PoolHandle::open(o, settings, {"test::db_helper", "test"}));
    ASSERT_TRUE(pool.ok()) << pool.error().to_string();
    pool_ = *pool;
  }
  ~YroTransLoopbackTest() override {
    for (const auto& g : guards_) kill(g);
  }

  // The downloader's session time-out is 2 s here.
  StackGuard open(const protocol_identity& id, std::vector<tolm_base::Device> known = {}) {
    auto params = tolm_yro::stack::StackOpenParams::new_params();
    params.known_devices = std::move(known);
    params.config.ndn.channel.resend_timeout = 2s;
    tolm_base::Device d = id.device.clone();
    tolm_base::Endpoint ep = tolm_yro::testing_sn::sn_udp_ep("127.0.0.1:0");
    ep.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
    d.body->content.endpoints = {ep};
    auto r = io_.run(tolm_yro::stack::YroStackOpen::open(std::move(d), id.key, std::move(params)));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    guards_.push_back(*r);
    return *r;
  }
  static void kill(const StackGuard& g) {
    g.stack()->net_manager()->listener().stop();
    g.ndn()->close();
    g.release_for_test();
  }
  void kill_and_forget(const StackGuard& g) {
    kill(g);
    std::erase_if(guards_, [&](const StackGuard& o) { return o.stack() == g.stack(); });
  }

  // The source holds each chunk as a file of its own.
  void put_chunks(const StackGuard& source, const std::vector<size_t>& lens) {
    auto ndn = source.ndn();
    auto& manager = ndn->chunk_manager();
    for (size_t i = 0; i < lens.size(); ++i) {
      auto bytes = test::pattern(lens[i], static_cast<uint8_t>(i + 1));
      const auto id = *tolm_base::ChunkId::calculate(bytes);
      ASSERT_TRUE(io_.run(manager.track_chunk(id)).ok());
      tolm_yro::ndn::utils::LocalChunkWriter w(dir_.path() / ("c" + std::to_string(i)), std::nullopt, id,
                                               manager.ndc(), manager.tracker());
      auto written = io_.run(w.write(id, tolm_yro::ndn::chunk::ChunkContent(std::move(bytes))));
      ASSERT_TRUE(written.ok()) << written.error().to_string();
      chunks_.push_back(id);
    }
  }

  std::shared_ptr<TransRequestor> open_requestor(const StackGuard& daemon) {
    tolm_task_manager::task_manager::TaskManagerOptions options;
    options.run_check_loop = false;
    auto stack = std::make_shared<YroTransStack>(daemon.ndn());
    auto manager = io_.run(DownloadTaskManager::create(io_.executor(), pool_, stack, cache_, options));
    EXPECT_TRUE(manager.ok());
    if (!manager.ok()) return nullptr;
    return std::make_shared<TransRequestor>(*manager, daemon->local_device_id(), dec_);
  }
  std::string create(TransRequestor& trans, const tolm_base::DeviceId& source) {
    tolm_lib::LocalTransCreateTaskOutputRequest req;
    req.chunk_list = chunks_;
    req.device_list = {source.object_id()};
    req.chunk_params = {0, 0, 0x80, 0};
    req.auto_start = true;
    auto id = io_.run(trans.create_task(std::move(req)));
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().to_string());
    return id.ok() ? *id : std::string();
  }
  HalvoResult<TransTaskState> state(TransRequestor& trans, const std::string& id) {
    tolm_lib::TransGetTaskStateOutputRequest q;
    q.task_id = id;
    return io_.run(trans.get_task_state(std::move(q)));
  }
  // Polls as the downloader does, for at most 20 s.
  HalvoResult<TransTaskState> settle(TransRequestor& trans, const std::string& id) {
    HalvoResult<TransTaskState> s = HalvoError(HalvoErrorCode::Timeout, "no state");
    (void)tolm_test::eventually(
        [&] {
          s = state(trans, id);
          return !s.ok() || s->kind != TransTaskState::Kind::Running;
        },
        20s, 20ms);
    return s;
  }
  bool ready_in(const StackGuard& g, const tolm_base::ChunkId& c) {
    tolm_util::cache::ndc_store::NdcGetChunkRequest get;
    get.chunk_id = c;
    auto got = io_.run(g.ndn()->chunk_manager().ndc().get_chunk(get));
    return got.ok() && got->has_value() && (*got)->state == tolm_base::ChunkState::Ready;
  }

  tolm_yro::test::IoThreads io_{3};
  std::unique_ptr<tolm_test::TestDatabase> db_;
  tolm_test::TestTempDir dir_;
  tolm_sql::PoolHandle pool_;
  std::vector<StackGuard> guards_;
  std::vector<tolm_base::ChunkId> chunks_;
  std::shared_ptr<GatedCache> cache_ = std::make_shared<GatedCache>();
  const protocol_identity& source_id_ = tolm_yro::protocol::test::secp_identity();
  const protocol_identity& daemon_id_ = tolm_yro::protocol::test::secp_identity2();
  ObjectId dec_ = [] {
    ObjectId::Bytes b{};
    b.fill(0x5e);
    return ObjectId(b);
  }();
};

TEST_F(YroTransLoopbackTest, AThreeChunkFileArrivesIndexedAndReady) {
  auto source = open(source_id_);
  auto daemon = open(daemon_id_, {source->local_desc().clone()});
  put_chunks(source, {20000, 23000, 26000});
  auto trans = open_requestor(daemon);
  ASSERT_TRUE(trans);
  const std::string id = create(*trans, source->local_device_id());
  ASSERT_FALSE(id.empty());
  auto s = settle(*trans, id);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->kind, TransTaskState::Kind::Finished);
  EXPECT_EQ(cache_->inner.chunks.size(), 3u);
  // The stack's own in-memory tracker keeps no chunk manager positions; the
  // writer's tracker row is checked over MySQL in its own test.
  for (const auto& c : chunks_) EXPECT_TRUE(ready_in(daemon, c)) << c.to_string();
  tolm_lib::TransDeleteTaskOutputRequest del;
  del.task_id = id;
  EXPECT_TRUE(io_.run(trans->delete_task(std::move(del))).ok());
}

TEST_F(YroTransLoopbackTest, ASourceKilledMidTaskFaultsTheTaskWithItsCode) {
  auto source = open(source_id_);
  auto daemon = open(daemon_id_, {source->local_desc().clone()});
  // The last chunk is large enough to be under way when the source goes:
  // its download starts once the second chunk is delivered, whose write is
  // held meanwhile.
  put_chunks(source, {20000, 23000, 4u << 20});
  cache_->park_at = 1;
  auto trans = open_requestor(daemon);
  ASSERT_TRUE(trans);
  const std::string id = create(*trans, source->local_device_id());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(tolm_test::eventually([&] { return cache_->parked.load(); }, 20s));
  kill_and_forget(source);
  cache_->opened = true;
  auto s = settle(*trans, id);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->kind, TransTaskState::Kind::Faulted);
  // The last chunk's Interests went unanswered past the session time-out.
  EXPECT_EQ(s->fault, HalvoErrorCode(HalvoErrorCode::Timeout));
  EXPECT_EQ(cache_->inner.chunks.size(), 2u);
  EXPECT_FALSE(ready_in(daemon, chunks_[2]));
}

TEST_F(YroTransLoopbackTest, ADaemonRestartedMidTaskFinishesIt) {
  auto source = open(source_id_);
  put_chunks(source, {20000, 23000, 26000});
  std::string id;
  {
    auto daemon = open(daemon_id_, {source->local_desc().clone()});
    // The second chunk's write is under way when the daemon goes.
    cache_->park_at = 1;
    cache_->fail_when_opened = true;
    auto first = open_requestor(daemon);
    ASSERT_TRUE(first);
    id = create(*first, source->local_device_id());
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(tolm_test::eventually([&] { return cache_->parked.load(); }, 20s));
    kill_and_forget(daemon);
    cache_->opened = true;
  }
  ASSERT_EQ(cache_->inner.chunks.size(), 1u);
  // The same device again, on a new port, over the same tables and cache.
  auto daemon = open(daemon_id_, {source->local_desc().clone()});
  auto trans = open_requestor(daemon);
  ASSERT_TRUE(trans);
  auto before = state(*trans, id);
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_EQ(before->kind, TransTaskState::Kind::Stopped);
  EXPECT_EQ(create(*trans, source->local_device_id()), id);
  auto s = settle(*trans, id);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->kind, TransTaskState::Kind::Finished);
  EXPECT_EQ(cache_->inner.chunks.size(), 3u);
  for (const auto& c : chunks_) EXPECT_TRUE(ready_in(daemon, c)) << c.to_string();
}

}  // namespace
}  // namespace tolm_mini::trans
