// The task manager over the MariaDB task store: requesters with and without
// keys, restore
// after a restart, unloading of idle tasks on a test clock, the refusals.
#include "tolm_task_manager/task_manager/task_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_task_manager/task_store/sql_task_store.h"

namespace tolm_task_manager::task_manager {
namespace {

using task_store::SqlTaskStore;
using test::device_of;
using test::FakeFactory;
using test::FakeTask;
using test::object_id_of;
using test::run_coro;
using test::bytes;
using test::task_id_of;

struct Clock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'000'000);
  TaskManagerOptions options() const {
    auto t = now;
    TaskManagerOptions o;
    o.now_us = [t] { return t->load(); };
    o.run_check_loop = false;
    return o;
  }
};

class TaskManagerTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    TOLM_REQUIRE_TEST_DB(params);
    tolm_test::TestDatabase db(params);
    ASSERT_TRUE(db.error().empty()) << db.error();
    run_coro([&]() -> boost::asio::awaitable<void> {
      auto pool = co_await test::open_pool(db);
      EXPECT_TRUE(pool.ok());
      if (!pool.ok()) co_return;
      pool_ = *pool;
      auto store = co_await SqlTaskStore::create(*pool);
      EXPECT_TRUE(store.ok());
      if (!store.ok()) co_return;
      store_ = *store;
      co_await body();
    });
  }
  std::shared_ptr<TaskManager> manager(std::shared_ptr<FakeFactory> factory) {
    auto m = std::make_shared<TaskManager>(store_, store_, clock_.options());
    EXPECT_TRUE(m->register_task_factory(std::move(factory)).ok());
    return m;
  }
  Async<int64_t> count(std::string sql) {
    HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
    tolm_sql::Statement st(std::move(sql));
    HALVO_CO_TRY(auto row, co_await conn.query_one(std::move(st)));
    co_return row.get_i64_at(0);
  }
  tolm_sql::PoolHandle pool_;
  std::shared_ptr<SqlTaskStore> store_;
  Clock clock_;
};

const ObjectId kDecA = object_id_of(1);
const ObjectId kDecB = object_id_of(2);
const DeviceId kDev = device_of(1);

TEST_F(TaskManagerTest, ARequesterIsListedOnceAndTheLastRemoveDeletes) {
  run([this]() -> boost::asio::awaitable<void> {
    auto factory = std::make_shared<FakeFactory>();
    auto m = manager(factory);
    auto first = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(5));
    auto second = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(5));
    auto other = co_await m->create_task(kDecB, kDev, FakeTask::kType, bytes(5));
    EXPECT_TRUE(first.ok() && second.ok() && other.ok());
    if (!first.ok() || !second.ok() || !other.ok()) co_return;
    EXPECT_EQ(*first, task_id_of(5));
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(*other, *first);
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 2);
    EXPECT_EQ(co_await m->requester_count(*first), 2u);
    // The task built for a create of a live task got the status store too.
    EXPECT_TRUE(factory->last->store() != nullptr);

    EXPECT_TRUE((co_await m->remove_task(kDecB, kDev, *first)).ok());
    EXPECT_TRUE((co_await m->remove_task(kDecB, kDev, *first)).ok());  // not listed any more: nothing
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);
    EXPECT_TRUE(co_await m->is_live(*first));
    EXPECT_TRUE((co_await m->remove_task(kDecA, kDev, *first)).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 0);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 0);
    EXPECT_FALSE(co_await m->is_live(*first));
  });
}

// One application on one device asking for one task for two reasons (the
// daemon: two contracts with the same chunks), each create repeated as a
// restarted caller repeats it.
TEST_F(TaskManagerTest, EachKeyIsARequesterOfItsOwn) {
  run([this]() -> boost::asio::awaitable<void> {
    const ObjectId one = object_id_of(0x61);
    const ObjectId two = object_id_of(0x62);
    auto m = manager(std::make_shared<FakeFactory>());
    auto a = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(11), one);
    auto a_again = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(11), one);
    auto b = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(11), two);
    EXPECT_TRUE(a.ok() && a_again.ok() && b.ok());
    if (!a.ok()) co_return;
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 2);
    EXPECT_EQ(co_await m->requester_count(*a), 2u);
    // Neither the keyless requester nor another key removes a key's row.
    EXPECT_TRUE((co_await m->remove_task(kDecA, kDev, *a)).ok());
    EXPECT_TRUE((co_await m->remove_task(kDecA, kDev, *a, object_id_of(0x63))).ok());
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 2);
    EXPECT_TRUE((co_await m->remove_task(kDecA, kDev, *a, one)).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 1);

    // A new manager (a restarted daemon) whose repeated create for the key
    // still held finds its row; its one remove then lets the task go.
    auto fresh = manager(std::make_shared<FakeFactory>());
    EXPECT_TRUE((co_await fresh->create_task(kDecA, kDev, FakeTask::kType, bytes(11), two)).ok());
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 1);
    EXPECT_EQ(co_await fresh->requester_count(*a), 1u);
    EXPECT_TRUE((co_await fresh->remove_task(kDecA, kDev, *a, two)).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 0);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 0);
  });
}

// Rows an earlier version wrote: creates of one requester without a key,
// counted one row each (also those a restart left behind).
TEST_F(TaskManagerTest, AKeyedCreateTakesOverTheRowsWithoutAKey) {
  run([this]() -> boost::asio::awaitable<void> {
    const ObjectId key = object_id_of(0x64);
    const DecInfo bare{kDecA, kDev};
    std::vector<DecInfo> counted{bare, bare};
    EXPECT_TRUE((co_await store_->add_task(task_id_of(12), 9, FakeTask::kType, TaskStatus::Running, counted,
                                           bytes(12)))
                    .ok());
    const DecInfo other{kDecB, kDev};
    EXPECT_TRUE((co_await store_->add_dec_task(task_id_of(12), 9, TaskStatus::Running, other)).ok());
    auto m = manager(std::make_shared<FakeFactory>());
    auto id = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(12), key);
    EXPECT_TRUE(id.ok());
    if (!id.ok()) co_return;
    EXPECT_EQ(co_await m->requester_count(*id), 2u);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where length(dec_info) = 65 and dec_id = '" +
                              kDecA.to_string() + "'"),
              0);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 2);
    EXPECT_TRUE((co_await m->remove_task(kDecA, kDev, *id, key)).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);  // the other application's
    EXPECT_TRUE((co_await m->remove_task(kDecB, kDev, *id)).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 0);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 0);
  });
}

// A caller killed before its removes (the daemon mid-download) leaves its
// requester rows; after the restart, its requester with that key is removed
// from all of them at once: a task it held alone goes, one another
// requester holds stays, and the key's task of this run too.
TEST_F(TaskManagerTest, ARequesterLeftByAnEarlierRunIsRemovedFromAllItsTasks) {
  run([this]() -> boost::asio::awaitable<void> {
    const ObjectId key = object_id_of(0x71);
    const ObjectId other_key = object_id_of(0x72);
    {
      auto crashed = manager(std::make_shared<FakeFactory>());
      EXPECT_TRUE((co_await crashed->create_task(kDecA, kDev, FakeTask::kType, bytes(21), key)).ok());
      EXPECT_TRUE((co_await crashed->create_task(kDecA, kDev, FakeTask::kType, bytes(22), key)).ok());
      EXPECT_TRUE((co_await crashed->create_task(kDecB, kDev, FakeTask::kType, bytes(22))).ok());
      EXPECT_TRUE((co_await crashed->create_task(kDecA, kDev, FakeTask::kType, bytes(23), other_key)).ok());
    }
    auto m = manager(std::make_shared<FakeFactory>());
    EXPECT_TRUE((co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(24), key)).ok());
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 5);
    auto removed = co_await m->remove_requester(kDecA, kDev, key);
    EXPECT_TRUE(removed.ok());
    if (removed.ok()) {
      EXPECT_EQ(*removed, 3u);
    }
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 2);
    EXPECT_EQ(*co_await count("select count(*) from tasks where task_id in ('" + task_id_of(22).to_string() + "', '" +
                              task_id_of(23).to_string() + "')"),
              2);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 2);
    EXPECT_FALSE(co_await m->is_live(task_id_of(24)));
    // Nothing left of it: a second call finds nothing.
    auto again = co_await m->remove_requester(kDecA, kDev, key);
    EXPECT_TRUE(again.ok() && *again == 0u);
  });
}

TEST_F(TaskManagerTest, ARestartedManagerRestoresFromTheStore) {
  run([this]() -> boost::asio::awaitable<void> {
    TaskId id;
    {
      auto m = manager(std::make_shared<FakeFactory>());
      auto created = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(6));
      EXPECT_TRUE(created.ok());
      if (!created.ok()) co_return;
      id = *created;
      EXPECT_TRUE((co_await m->create_task(kDecB, kDev, FakeTask::kType, bytes(6))).ok());
      EXPECT_TRUE((co_await m->start_task(id)).ok());
    }
    // A new manager over the same tables: start and detail rebuild the task
    // with the stored status and requesters.
    auto factory = std::make_shared<FakeFactory>();
    auto m = manager(factory);
    auto detail = co_await m->get_task_detail_status(id);
    EXPECT_TRUE(detail.ok());
    if (detail.ok()) {
      EXPECT_EQ(*detail, std::vector<uint8_t>{2});
    }
    EXPECT_EQ(factory->restores, 1);
    EXPECT_EQ(co_await m->requester_count(id), 2u);
    EXPECT_TRUE((co_await m->start_task(id)).ok());
    EXPECT_EQ(factory->last->starts.load(), 1);
    // A repeated create after the restart adds no row.
    EXPECT_TRUE((co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(6))).ok());
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 2);
    EXPECT_TRUE((co_await m->remove_task(kDecA, kDev, id)).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);
    EXPECT_TRUE((co_await m->remove_task(kDecB, kDev, id)).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 0);

    // A create of a stored task that is not live keeps the stored requesters.
    std::vector<DecInfo> stored{DecInfo{kDecB, kDev}};
    EXPECT_TRUE((co_await store_->add_task(task_id_of(8), 9, FakeTask::kType, TaskStatus::Finished, stored, bytes(8))).ok());
    auto joined = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(8));
    EXPECT_TRUE(joined.ok());
    EXPECT_EQ(co_await m->requester_count(task_id_of(8)), 2u);
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);

    // Removal of a task that is not live works on the stored list.
    auto fresh = manager(std::make_shared<FakeFactory>());
    EXPECT_TRUE((co_await fresh->remove_task(kDecB, kDev, task_id_of(8))).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);
    EXPECT_TRUE((co_await fresh->remove_task(kDecA, kDev, task_id_of(8))).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 0);
  });
}

TEST_F(TaskManagerTest, IdleTasksAreUnloadedAfterSixHundredSeconds) {
  run([this]() -> boost::asio::awaitable<void> {
    auto factory = std::make_shared<FakeFactory>();
    auto m = manager(factory);
    auto id = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(7));
    EXPECT_TRUE(id.ok());
    if (!id.ok()) co_return;
    auto task = factory->last;
    task->set_status(TaskStatus::Finished);
    EXPECT_TRUE((co_await m->check_once()).ok());  // inactive from now
    clock_.now->fetch_add(kInactiveUnloadUs);
    EXPECT_TRUE((co_await m->check_once()).ok());  // exactly 600 s: kept
    EXPECT_TRUE(co_await m->is_live(*id));
    task->set_status(TaskStatus::Running);  // a running pass starts the count again
    EXPECT_TRUE((co_await m->check_once()).ok());
    task->set_status(TaskStatus::Stopped);
    clock_.now->fetch_add(kInactiveUnloadUs + 1);
    EXPECT_TRUE((co_await m->check_once()).ok());
    EXPECT_TRUE(co_await m->is_live(*id));
    clock_.now->fetch_add(kInactiveUnloadUs + 1);
    EXPECT_TRUE((co_await m->check_once()).ok());
    EXPECT_FALSE(co_await m->is_live(*id));
    // The store still has it: a detail reading rebuilds it.
    EXPECT_TRUE((co_await m->get_task_detail_status(*id)).ok());
    EXPECT_TRUE(co_await m->is_live(*id));
  });
}

TEST_F(TaskManagerTest, RefusalsAndTasksThatAreNotPersisted) {
  run([this]() -> boost::asio::awaitable<void> {
    auto m = manager(std::make_shared<FakeFactory>(false));
    auto again = m->register_task_factory(std::make_shared<FakeFactory>(false));
    EXPECT_FALSE(again.ok());
    if (!again.ok()) {
      EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);
      EXPECT_EQ(again.error().msg(), "task factory 7 has exist");
    }
    auto unknown = co_await m->create_task(kDecA, kDev, 112, bytes(1));
    EXPECT_FALSE(unknown.ok());
    if (!unknown.ok()) {
      EXPECT_EQ(unknown.error().code(), HalvoErrorCode::NotSupport);
      EXPECT_EQ(unknown.error().msg(), "not support task type 112");
    }
    auto bad = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(1, 2));
    EXPECT_FALSE(bad.ok());
    auto missing = co_await m->start_task(task_id_of(40));
    EXPECT_FALSE(missing.ok());
    if (!missing.ok()) {
      EXPECT_EQ(missing.error().code(), HalvoErrorCode::NotFound);
      EXPECT_EQ(missing.error().msg(), "not find task id " + task_id_of(40).to_string());
    }
    // A stored task whose type has no factory.
    std::vector<DecInfo> none;
    EXPECT_TRUE((co_await store_->add_task(task_id_of(41), 1, 99, TaskStatus::Stopped, none, bytes())).ok());
    auto orphan = co_await m->get_task_detail_status(task_id_of(41));
    EXPECT_FALSE(orphan.ok());
    if (!orphan.ok()) {
      EXPECT_EQ(orphan.error().msg(), "not find task id " + task_id_of(41).to_string());
    }
    // Not persisted: memory only, gone with its last requester.
    auto id = co_await m->create_task(kDecA, kDev, FakeTask::kType, bytes(3));
    EXPECT_TRUE(id.ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 1);
    EXPECT_TRUE((co_await m->remove_task(kDecA, kDev, *id)).ok());
    EXPECT_FALSE(co_await m->is_live(*id));
  });
}

// A task kept in memory whose start holds on until the test opens its gate.
class GatedStartTask final : public Task {
 public:
  GatedStartTask(TaskId id, boost::asio::steady_timer& gate) : id_(id), gate_(gate) {}
  TaskId get_task_id() const override { return id_; }
  TaskType get_task_type() const override { return FakeTask::kType; }
  TaskCategory get_task_category() const override { return 9; }
  bool need_persist() const override { return false; }
  boost::asio::awaitable<TaskStatus> get_task_status() override { co_return TaskStatus::Stopped; }
  boost::asio::awaitable<void> set_task_store(std::shared_ptr<TaskStatusStore>) override { co_return; }
  Async<void> start_task() override {
    boost::system::error_code ec;
    co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return tolm_base::halvo_ok();
  }
  Async<void> pause_task() override { co_return tolm_base::halvo_ok(); }
  Async<void> stop_task() override { co_return tolm_base::halvo_ok(); }
  Async<std::vector<uint8_t>> get_task_detail_status() override { co_return std::vector<uint8_t>{}; }

 private:
  TaskId id_;
  boost::asio::steady_timer& gate_;
};

class GatedStartFactory final : public TaskFactory {
 public:
  explicit GatedStartFactory(boost::asio::steady_timer& gate) : gate_(gate) {}
  TaskType get_task_type() const override { return FakeTask::kType; }
  Async<std::shared_ptr<Task>> create_task(std::vector<uint8_t>) override {
    co_return std::shared_ptr<Task>(std::make_shared<GatedStartTask>(task_id_of(60), gate_));
  }
  Async<std::shared_ptr<Task>> restore_task(TaskStatus, std::vector<uint8_t>, std::vector<uint8_t>) override {
    co_return std::shared_ptr<Task>(std::make_shared<GatedStartTask>(task_id_of(60), gate_));
  }

 private:
  boost::asio::steady_timer& gate_;
};

// Two stacks in one process run a task manager each: one holding a task's
// lock across a long start must not hold up the other's work on the same
// task id.
TEST(TaskManagerLocksTest, TwoManagersDoNotShareTheirTaskLocks) {
  boost::asio::io_context ioc;
  boost::asio::steady_timer gate(ioc, boost::asio::steady_timer::time_point::max());
  Clock clock;
  auto first = std::make_shared<TaskManager>(nullptr, nullptr, clock.options());
  auto second = std::make_shared<TaskManager>(nullptr, nullptr, clock.options());
  ASSERT_TRUE(first->register_task_factory(std::make_shared<GatedStartFactory>(gate)).ok());
  ASSERT_TRUE(second->register_task_factory(std::make_shared<GatedStartFactory>(gate)).ok());
  bool first_started = false;
  bool second_created = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto id = co_await first->create_task(kDecA, kDev, FakeTask::kType, bytes(1));
        EXPECT_TRUE(id.ok());
        if (!id.ok()) co_return;
        first_started = (co_await first->start_task(*id)).ok();
      },
      boost::asio::detached);
  ioc.poll();
  ASSERT_FALSE(first_started);  // the first holds the task's lock at its gate
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        second_created = (co_await second->create_task(kDecA, kDev, FakeTask::kType, bytes(1))).ok();
      },
      boost::asio::detached);
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(second_created);
  gate.cancel();
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(first_started);
}

}  // namespace
}  // namespace tolm_task_manager::task_manager
