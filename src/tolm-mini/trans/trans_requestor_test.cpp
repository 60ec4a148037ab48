// The transfer requestor over the download task manager and the MariaDB
// task store, with a transport the test moves: the rows a sync leaves, two
// contracts on one chunk list, a failing source and a restart mid-task, the
// creates and deletes made as the daemon makes them (under the contract).
#include "tolm_mini/trans/download_task_manager.h"

#include <gtest/gtest.h>

#include "tolm_test/db_options.h"
#include "tolm_test/test_db.h"
#include "trans_test_util.h"

namespace tolm_mini::trans {
namespace {

using test::device_of;
using test::FakeTransStack;
using tolm_lib::TransTaskState;
namespace asio = boost::asio;

// Runs the transfer requestor against a real database and a fake transport, checking both the
// answers it gives and the rows it leaves. The fixture's run opens a test database and a pool, and
// open builds a manager and requestor over them. Tests then create tasks, move the fake download,
// ask for the state and delete. A task has one row in tasks and a row for each requester in
// dec_tasks, and most checks come down to those two counts.
tolm_base::ChunkId chunk_of(uint8_t seed) { return *tolm_base::ChunkId::calculate(test::pattern(100, seed)); }

class TransRequestorTest : public ::testing::Test {
 protected:
  // Keeps the closure in its own parameter while the coroutine runs. The inner lambda captures the
  // locals by reference, so run_coro must finish the coroutine before this function returns.
  template <class F>
  void run(F body) {
    TOLM_REQUIRE_TEST_DB(params);
    tolm_test::TestDatabase db(params);
    ASSERT_TRUE(db.error().empty()) << db.error();
    const tolm_sql::MysqlConnectOptions o = tolm_test::db_options(db);
    test::run_coro([&]() -> asio::awaitable<void> {
      tolm_sql::PoolSettings settings;
      settings.max_connections = 4;
      auto pool = co_await tolm_sql::PoolHandle::open(o, settings, {"test::db_helper", "test"});
      // EXPECT with co_return takes the place of ASSERT, whose plain return is not allowed in a
      // coroutine. The test bodies follow the same pattern.
      EXPECT_TRUE(pool.ok());
      if (!pool.ok()) co_return;
      pool_ = *pool;
      co_await body();
    });
  }
  // Each call builds a new manager over the same pool and tables, so a second call with a new
  // stack behaves like a restarted process. The check loop is off, which leaves the test in
  // control of when a task's state is looked at.
  Task<std::shared_ptr<TransRequestor>> open(std::shared_ptr<FakeTransStack> stack) {
    tolm_task_manager::task_manager::TaskManagerOptions options;
    options.run_check_loop = false;
    auto ex = co_await asio::this_coro::executor;
    HALVO_CO_TRY(auto manager, co_await DownloadTaskManager::create(ex, pool_, stack, cache_, options));
    co_return std::make_shared<TransRequestor>(manager, local_, dec_);
  }
  // The table name is joined into the SQL text, so pass only fixed names, as the tests here do.
  Task<int64_t> count(std::string table) {
    HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
    tolm_sql::Statement st("select count(*) from " + table);
    HALVO_CO_TRY(auto row, co_await conn.query_one(std::move(st)));
    co_return row.get_i64_at(0);
  }
  // As the daemon's downloader asks: under the contract's id.
  static tolm_lib::LocalTransCreateTaskOutputRequest create_req(std::vector<tolm_base::ChunkId> chunks,
                                                                std::optional<ObjectId> contract = std::nullopt) {
    tolm_lib::LocalTransCreateTaskOutputRequest req;
    req.chunk_list = std::move(chunks);
    req.device_list = {device_of(7).object_id()};
    req.chunk_params = {0, 0, 0, 100};
    // With auto_start the create also starts the task, which is why the tests count starts without
    // a start call of their own.
    req.auto_start = true;
    req.requester_key = contract;
    return req;
  }
  static Task<TransTaskState> state(TransRequestor& trans, const std::string& id) {
    tolm_lib::TransGetTaskStateOutputRequest q;
    q.task_id = id;
    co_return co_await trans.get_task_state(q);
  }
  // The requester key has to be the one used in the create, since a delete removes that
  // requester's row and not simply the task.
  static Task<void> remove(TransRequestor& trans, const std::string& id,
                           std::optional<ObjectId> contract = std::nullopt) {
    tolm_lib::TransDeleteTaskOutputRequest d;
    d.task_id = id;
    d.requester_key = contract;
    co_return co_await trans.delete_task(d);
  }
  static ObjectId contract_of(uint8_t seed) {
    ObjectId::Bytes b{};
    b.fill(seed);
    return ObjectId(b);
  }

  // Empty until run has opened the pool, so open and count work only from inside a body passed to
  // run.
  tolm_sql::PoolHandle pool_;
  std::shared_ptr<test::CheckingChunkCache> cache_ = std::make_shared<test::CheckingChunkCache>();
  DeviceId local_ = device_of(1);
  // Also serves as an object id that is not a device id in the refusal test.
  ObjectId dec_ = [] {
    ObjectId::Bytes b{};
    b.fill(0x5e);
    return ObjectId(b);
  }();
};

TEST_F(TransRequestorTest, TwoContractsOnOneChunkListShareATaskUntilTheSecondDelete) {
  run([this]() -> asio::awaitable<void> {
    auto stack = std::make_shared<FakeTransStack>();
    auto trans = co_await open(stack);
    EXPECT_TRUE(trans.ok());
    if (!trans.ok()) co_return;
    const std::vector<tolm_base::ChunkId> chunks{chunk_of(1), chunk_of(2), chunk_of(3)};
    const ObjectId c1 = contract_of(0xc1);
    const ObjectId c2 = contract_of(0xc2);
    auto first = co_await (*trans)->create_task(create_req(chunks, c1));
    auto second = co_await (*trans)->create_task(create_req(chunks, c2));
    EXPECT_TRUE(first.ok() && second.ok());
    if (!first.ok() || !second.ok()) co_return;
    // The same chunk list gives the same task id for both contracts, so they share one download.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(stack->starts, 1);  // the second start finds it running
    // The first contract asked again (its sync retried) is no third row.
    auto again = co_await (*trans)->create_task(create_req(chunks, c1));
    EXPECT_TRUE(again.ok() && *again == *first);
    EXPECT_EQ(stack->last_sources, std::vector<DeviceId>{device_of(7)});
    EXPECT_FALSE(stack->last_referer);
    // One shared task, but a row for each contract. The repeated create for c1 added none: three
    // creates leave 1 and 2 rows.
    EXPECT_EQ(*co_await count("tasks"), 1);
    EXPECT_EQ(*co_await count("dec_tasks"), 2);
    auto running = co_await state(**trans, *first);
    EXPECT_TRUE(running.ok() && running->kind == TransTaskState::Kind::Running);

    // The writer it was given stores into the chunk cache and marks Ready.
    const auto bytes = test::pattern(100, 2);
    EXPECT_TRUE((co_await stack->writers[0]->write(chunk_of(2), tolm_yro::ndn::chunk::ChunkContent(bytes))).ok());
    EXPECT_EQ(cache_->params.size(), 1u);
    // The chunk_params of the create request must arrive at the cache unchanged.
    EXPECT_EQ(cache_->params[0], std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 100}));

    stack->download->set(FileDownloadState::finished());
    auto done = co_await state(**trans, *first);
    EXPECT_TRUE(done.ok() && done->kind == TransTaskState::Kind::Finished);
    // c2 still holds the task, so this delete takes away only c1's row. The two deletes after it
    // match no requester, yet they succeed and leave the counts at 1 and 1.
    EXPECT_TRUE((co_await remove(**trans, *first, c1)).ok());
    EXPECT_EQ(*co_await count("tasks"), 1);
    EXPECT_TRUE((co_await remove(**trans, *first, c1)).ok());  // its row is gone already
    EXPECT_TRUE((co_await remove(**trans, *first)).ok());      // no keyless requester
    EXPECT_EQ(*co_await count("tasks"), 1);
    EXPECT_EQ(*co_await count("dec_tasks"), 1);
    auto still = co_await state(**trans, *second);
    EXPECT_TRUE(still.ok() && still->kind == TransTaskState::Kind::Finished);
    // The last requester is gone with this delete, so the task's own row goes too and its id is no
    // longer found.
    EXPECT_TRUE((co_await remove(**trans, *second, c2)).ok());
    EXPECT_EQ(*co_await count("tasks"), 0);
    EXPECT_EQ(*co_await count("dec_tasks"), 0);
    auto gone = co_await state(**trans, *first);
    EXPECT_FALSE(gone.ok());
    if (!gone.ok()) {
      EXPECT_EQ(gone.error().msg(), "not find task id " + *first);
    }
  });
}

TEST_F(TransRequestorTest, AFailingSourceFaultsWithItsCodeAndRefusals) {
  run([this]() -> asio::awaitable<void> {
    auto stack = std::make_shared<FakeTransStack>();
    auto trans = co_await open(stack);
    EXPECT_TRUE(trans.ok());
    if (!trans.ok()) co_return;
    auto req = create_req({chunk_of(4)});
    auto id = co_await (*trans)->create_task(std::move(req));
    EXPECT_TRUE(id.ok());
    if (!id.ok()) co_return;
    // The failure becomes visible through the state query, which must pass on the transport's own
    // code and not a general one.
    stack->download->set(FileDownloadState::failed(HalvoErrorCode::ConnectionReset));
    auto s = co_await state(**trans, *id);
    EXPECT_TRUE(s.ok() && s->kind == TransTaskState::Kind::Faulted && s->fault == HalvoErrorCode::ConnectionReset);
    // Created without a contract, so deleted without one: here the missing key does match.
    EXPECT_TRUE((co_await remove(**trans, *id)).ok());

    auto no_devices = create_req({chunk_of(5)});
    no_devices.device_list.clear();
    auto r = co_await (*trans)->create_task(no_devices);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
    }
    auto not_device = create_req({chunk_of(5)});
    // An id filled with 0x5e does not convert to a device id, so the create is refused.
    not_device.device_list = {dec_};
    EXPECT_FALSE((co_await (*trans)->create_task(not_device)).ok());
    // Covers both halves of the test: the failed task was deleted, and the two refused creates
    // wrote no row.
    EXPECT_EQ(*co_await count("tasks"), 0);
  });
}

// A daemon restarted mid-sync creates the task again for the same contract
// and, once it has finished, deletes it once: no row is left behind.
TEST_F(TransRequestorTest, ARestartedDaemonFinishesTheTaskAndLeavesNoRows) {
  run([this]() -> asio::awaitable<void> {
    const ObjectId contract = contract_of(0xc3);
    std::string id;
    {
      // The inner scope ends the first stack and requestor before the second pair is built. Only
      // the id, the pool and the tables carry over.
      auto stack = std::make_shared<FakeTransStack>();
      auto trans = co_await open(stack);
      EXPECT_TRUE(trans.ok());
      if (!trans.ok()) co_return;
      auto req = create_req({chunk_of(6), chunk_of(7)}, contract);
      auto created = co_await (*trans)->create_task(std::move(req));
      EXPECT_TRUE(created.ok());
      if (!created.ok()) co_return;
      id = *created;
      // The query after this makes the task take up the running download, so the restart happens
      // in the middle of a transfer.
      stack->download->set(FileDownloadState::downloading(10, 50));
      EXPECT_TRUE((co_await state(**trans, id)).ok());
    }
    // A new process over the same tables: the task is read back stopped
    // until the downloader's new create starts it again.
    auto stack = std::make_shared<FakeTransStack>();
    auto trans = co_await open(stack);
    EXPECT_TRUE(trans.ok());
    if (!trans.ok()) co_return;
    auto before = co_await state(**trans, id);
    EXPECT_TRUE(before.ok() && before->kind == TransTaskState::Kind::Stopped);
    auto req = create_req({chunk_of(6), chunk_of(7)}, contract);
    auto again = co_await (*trans)->create_task(std::move(req));
    EXPECT_TRUE(again.ok() && *again == id);
    // This stack is new, so its count of 1 comes from the second create alone. Reading the task
    // back did not start it.
    EXPECT_EQ(stack->starts, 1);
    EXPECT_EQ(*co_await count("dec_tasks"), 1);
    stack->download->set(FileDownloadState::finished());
    auto after = co_await state(**trans, id);
    EXPECT_TRUE(after.ok() && after->kind == TransTaskState::Kind::Finished);
    // Two creates under one contract share a single row, so one delete is enough to empty both
    // tables.
    EXPECT_TRUE((co_await remove(**trans, id, contract)).ok());
    EXPECT_EQ(*co_await count("tasks"), 0);
    EXPECT_EQ(*co_await count("dec_tasks"), 0);
  });
}

}  // namespace
}  // namespace tolm_mini::trans
