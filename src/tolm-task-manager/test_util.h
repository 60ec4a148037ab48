/*
 * Builds repeatable inputs and in-memory tasks for the tests. Equal seeds give equal ids, so a
 * test can rebuild an id instead of passing it along. FakeFactory turns a one-byte parameter into
 * a FakeTask whose id comes from that byte, and keeps the newest one in last so a test can inspect
 * the very object it handed out. FakeTask does no work: its calls only change an in-memory status,
 * and start_task alone passes the change on to an attached store.
 */
#pragma once
// Test helpers of the task component: run a coroutine to its end, a pool on
// the per-test database, ids, and a task type of the tests' own.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tolm_base/objects/file.h"
#include "tolm_sql/pool.h"
#include "tolm_task_manager/task/task.h"
#include "tolm_test/db_options.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/test_db.h"

namespace tolm_task_manager::test {

using namespace tolm_task_manager::task;  // NOLINT

using tolm_test::run_coro;

using tolm_test::db_options;

inline constexpr tolm_sql::LogTargets kTestTargets{"tolm_task_manager::test::db_helper", "tolm_task_manager::test"};

// The coroutine holds db by reference, so the database object has to live until the result has
// been awaited.
inline Async<tolm_sql::PoolHandle> open_pool(const tolm_test::TestDatabase& db) {
  tolm_sql::PoolSettings s;
  s.max_connections = 4;
  co_return co_await tolm_sql::PoolHandle::open(db_options(db), s, kTestTargets);
}

// The cast is needed because braces reject narrowing from int. Values wrap modulo 256, so 300
// becomes 44, and no arguments give an empty vector.
template <class... B>
std::vector<uint8_t> bytes(B... b) {
  return std::vector<uint8_t>{static_cast<uint8_t>(b)...};
}

// Byte i is seed + i modulo 256. The first byte is the seed itself, so different seeds cannot give
// the same id.
inline TaskId task_id_of(uint8_t seed) {
  TaskId::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return TaskId(b);
}

inline ObjectId object_id_of(uint8_t seed) {
  ObjectId::Bytes b{};
  b.fill(seed);
  return ObjectId(b);
}

// Changes only byte 31 of a default DeviceId's id, so that the rest still converts back to a
// DeviceId.
inline DeviceId device_of(uint8_t seed) {
  ObjectId id = DeviceId().object_id();
  id.as_mut_slice()[31] = seed;
  return *DeviceId::try_from(id);
}

// Status and detail kept in memory; the detail record is the status byte.
class FakeTask final : public Task {
 public:
  static constexpr TaskType kType = 7;
  FakeTask(TaskId id, bool persist, TaskStatus status) : id_(id), persist_(persist), status_(status) {}

  TaskId get_task_id() const override { return id_; }
  TaskType get_task_type() const override { return kType; }
  TaskCategory get_task_category() const override { return 9; }
  bool need_persist() const override { return persist_; }
  boost::asio::awaitable<TaskStatus> get_task_status() override { co_return status_.load(); }
  boost::asio::awaitable<void> set_task_store(std::shared_ptr<TaskStatusStore> store) override {
    store_ = std::move(store);
    co_return;
  }
  // The status changes before the store is told, so a failing store update returns its error while
  // the task already reads as Running. Without a store the call just succeeds.
  Async<void> start_task() override {
    ++starts;
    status_ = TaskStatus::Running;
    if (store_) co_return co_await store_->update_task_status(id_, TaskStatus::Running);
    co_return tolm_base::halvo_ok();
  }
  // Pausing and stopping change memory only; the store keeps the status it had.
  Async<void> pause_task() override {
    status_ = TaskStatus::Paused;
    co_return tolm_base::halvo_ok();
  }
  Async<void> stop_task() override {
    status_ = TaskStatus::Stopped;
    co_return tolm_base::halvo_ok();
  }
  Async<std::vector<uint8_t>> get_task_detail_status() override {
    co_return std::vector<uint8_t>{static_cast<uint8_t>(status_.load())};
  }

  // Bypasses the store, so a test can make the task's status differ from the stored one.
  void set_status(TaskStatus s) { status_ = s; }
  const std::shared_ptr<TaskStatusStore>& store() const { return store_; }
  std::atomic<int> starts{0};

 private:
  TaskId id_;
  bool persist_;
  std::atomic<TaskStatus> status_;
  std::shared_ptr<TaskStatusStore> store_;
};

// The parameter bytes are the id's seed; the restored status is the stored
// one, so a test sees what the manager handed over.
class FakeFactory final : public TaskFactory {
 public:
  explicit FakeFactory(bool persist = true) : persist_(persist) {}
  TaskType get_task_type() const override { return FakeTask::kType; }
  // Exactly one byte is accepted. The counter moves only after that check, so refused calls are
  // not counted.
  Async<std::shared_ptr<Task>> create_task(std::vector<uint8_t> params) override {
    if (params.size() != 1) co_return HalvoError(HalvoErrorCode::InvalidParam, "FakeFactory::create_task/params");
    ++creates;
    auto t = std::make_shared<FakeTask>(task_id_of(params[0]), persist_, TaskStatus::Stopped);
    last = t;
    co_return std::shared_ptr<Task>(t);
  }
  // Ignores the stored data and refuses bad parameters with InvalidData, where create_task uses
  // InvalidParam.
  Async<std::shared_ptr<Task>> restore_task(TaskStatus status, std::vector<uint8_t> params,
                                            std::vector<uint8_t>) override {
    if (params.size() != 1) co_return HalvoError(HalvoErrorCode::InvalidData, "FakeFactory::restore_task/params");
    ++restores;
    auto t = std::make_shared<FakeTask>(task_id_of(params[0]), persist_, status);
    last = t;
    co_return std::shared_ptr<Task>(t);
  }
  int creates = 0;
  int restores = 0;
  std::shared_ptr<FakeTask> last;

 private:
  bool persist_;
};

}  // namespace tolm_task_manager::test
