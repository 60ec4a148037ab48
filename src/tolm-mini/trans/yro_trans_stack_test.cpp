// The daemon's side of a download over the transport's chunk transfer: the
// transfer requestor's task on one host fetches a 3-chunk file from another
// through the real download_file, the chunk manager writer storing each
// chunk (Ready in the receiver's cache); a source that goes away faults the task with its code; a restarted
// manager over the same tables finishes it. The hosts are the transport's
// test hosts joined by its in-memory net, moved by hand.
#include "tolm_mini/trans/yro_trans_stack.h"

#include <gtest/gtest.h>

#include "tolm_yro_testing/ndn_test_host.h"
#include "tolm_mini/trans/download_task_manager.h"
#include "tolm_test/db_options.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "trans_test_util.h"

namespace tolm_mini::trans {
namespace {

using tolm_lib::TransTaskState;
namespace ndn_test = tolm_yro::ndn::test;
namespace asio = boost::asio;

class YroTransStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    db_ = std::make_unique<tolm_test::TestDatabase>(params);
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    const tolm_sql::MysqlConnectOptions o = tolm_test::db_options(*db_);
    tolm_sql::PoolSettings settings;
    settings.max_connections = 4;
    auto pool = ndn_test::run(rig_, tolm_sql::PoolHandle::open(o, settings, {"test::db_helper", "test"}));
    ASSERT_TRUE(pool.ok()) << pool.error().to_string();
    pool_ = *pool;
    for (uint8_t i = 0; i < 3; ++i) {
      auto bytes = test::pattern(20000 + i * 3000, i);
      chunks_.push_back(ndn_test::run(rig_, source_->put_chunk(dir_.path() / ("c" + std::to_string(i)), bytes)));
    }
  }

  std::shared_ptr<TransRequestor> open_requestor() {
    tolm_task_manager::task_manager::TaskManagerOptions options;
    options.run_check_loop = false;
    auto stack = std::make_shared<YroTransStack>(daemon_);
    auto manager = ndn_test::run(rig_, DownloadTaskManager::create(rig_.ioc.get_executor(), pool_, stack, cache_, options));
    EXPECT_TRUE(manager.ok());
    if (!manager.ok()) return nullptr;
    return std::make_shared<TransRequestor>(*manager, daemon_->local_device_id(), dec_);
  }
  std::string create(TransRequestor& trans) {
    tolm_lib::LocalTransCreateTaskOutputRequest req;
    req.chunk_list = chunks_;
    req.device_list = {source_->local_device_id().object_id()};
    req.chunk_params = {0, 0, 0x80, 0};
    req.auto_start = true;
    auto id = ndn_test::run(rig_, trans.create_task(std::move(req)));
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().to_string());
    return id.ok() ? *id : std::string();
  }
  HalvoResult<TransTaskState> state(TransRequestor& trans, const std::string& id) {
    tolm_lib::TransGetTaskStateOutputRequest q;
    q.task_id = id;
    return ndn_test::run(rig_, trans.get_task_state(std::move(q)));
  }
  // Polls as the downloader does, with the rig moving in between.
  HalvoResult<TransTaskState> settle(TransRequestor& trans, const std::string& id) {
    HalvoResult<TransTaskState> s = HalvoError(HalvoErrorCode::Timeout, "no state");
    for (int i = 0; i < 300; ++i) {
      s = state(trans, id);
      if (!s.ok() || s->kind != TransTaskState::Kind::Running) return s;
      for (int k = 0; k < 10; ++k) rig_.step();
    }
    return s;
  }

  std::unique_ptr<tolm_test::TestDatabase> db_;
  tolm_test::TestTempDir dir_;
  ndn_test::TestRig rig_;
  std::shared_ptr<ndn_test::TestHost> source_ = rig_.add(1);
  std::shared_ptr<ndn_test::TestHost> daemon_ = rig_.add(2);
  tolm_sql::PoolHandle pool_;
  std::vector<tolm_base::ChunkId> chunks_;
  std::shared_ptr<test::CheckingChunkCache> cache_ = std::make_shared<test::CheckingChunkCache>();
  ObjectId dec_ = [] {
    ObjectId::Bytes b{};
    b.fill(0x5e);
    return ObjectId(b);
  }();
};

TEST_F(YroTransStackTest, AThreeChunkFileArrivesIndexedAndReady) {
  auto trans = open_requestor();
  ASSERT_TRUE(trans);
  const std::string id = create(*trans);
  ASSERT_FALSE(id.empty());
  auto s = settle(*trans, id);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->kind, TransTaskState::Kind::Finished);
  EXPECT_EQ(cache_->chunks.size(), 3u);
  EXPECT_EQ(cache_->params.size(), 3u);
  for (const auto& c : chunks_) {
    tolm_util::cache::ndc_store::NdcGetChunkRequest get;
    get.chunk_id = c;
    auto got = ndn_test::run(rig_, daemon_->ndc().get_chunk(get));
    EXPECT_TRUE(got.ok() && got->has_value() && (*got)->state == tolm_base::ChunkState::Ready) << c.to_string();
  }
  // The test host's in-memory tracker keeps no chunk manager positions; the
  // writer's tracker row is checked over MySQL in its own test.
  tolm_lib::TransDeleteTaskOutputRequest del;
  del.task_id = id;
  EXPECT_TRUE(ndn_test::run(rig_, trans->delete_task(std::move(del))).ok());
}

TEST_F(YroTransStackTest, ASourceThatGoesAwayFaultsTheTaskWithItsCode) {
  auto trans = open_requestor();
  ASSERT_TRUE(trans);
  // The source leaves the net before it sends anything.
  rig_.net.hosts.erase(source_->local_device_id());
  const std::string id = create(*trans);
  ASSERT_FALSE(id.empty());
  auto s = settle(*trans, id);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->kind, TransTaskState::Kind::Faulted);
  EXPECT_NE(s->fault, HalvoErrorCode(HalvoErrorCode::Ok));
  EXPECT_TRUE(cache_->chunks.empty());
}

TEST_F(YroTransStackTest, ARestartedManagerFinishesTheTask) {
  std::string id;
  {
    auto first = open_requestor();
    ASSERT_TRUE(first);
    rig_.net.hosts.erase(source_->local_device_id());  // nothing arrives before the "restart"
    id = create(*first);
    ASSERT_FALSE(id.empty());
  }
  rig_.net.hosts[source_->local_device_id()] = source_;
  auto trans = open_requestor();
  ASSERT_TRUE(trans);
  auto before = state(*trans, id);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->kind, TransTaskState::Kind::Stopped);
  EXPECT_EQ(create(*trans), id);
  auto s = settle(*trans, id);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->kind, TransTaskState::Kind::Finished);
  EXPECT_EQ(cache_->chunks.size(), 3u);
}

}  // namespace
}  // namespace tolm_mini::trans
