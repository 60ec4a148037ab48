/*
 * Keeps live tasks in a table, each with the requesters that want it, and mirrors persistent ones
 * in the store. Creating joins a live task, restores a stored one or adds a new one; removing
 * drops a requester and deletes the task once none is left. A lock per task id orders create,
 * start and remove, and a second lock guards the table; where both are held, the id's lock is
 * taken first. A background loop unloads tasks that have long been inactive, and a later call
 * restores them from the store.
 */
#include "tolm_task_manager/task_manager/task_manager.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/log/log.h"
#include "tolm_asio/object_locker.h"

namespace tolm_task_manager::task_manager {

namespace asio = boost::asio;
using tolm_asio::LockerGuard;
using tolm_asio::LockerManager;

namespace {

// Gives each manager in the process its own number, so managers that share a locker set do not
// block each other on their separate tables.
std::atomic<uint64_t> g_manager_serial{0};

uint64_t steady_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Carries no manager number: managers sharing a locker set also take turns on the same task id.
std::string task_lock_name(const TaskId& id) { return "task_manager_" + id.to_string(); }

}  // namespace

// Shared by the manager and its loop, so the loop can still lock the mutex and read the flag after
// the manager is gone. The mutex guards both other fields.
struct TaskManager::LoopSignal {
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<asio::steady_timer> timer;
};

TaskManager::TaskManager(std::shared_ptr<TaskStore> store, std::shared_ptr<TaskStatusStore> status_store,
                         TaskManagerOptions options)
    : store_(std::move(store)),
      status_store_(std::move(status_store)),
      options_(std::move(options)),
      serial_(++g_manager_serial),
      signal_(std::make_shared<LoopSignal>()) {
  // Without a clock from the options the steady one is used, and without a locker set the manager
  // gets one of its own.
  if (!options_.now_us) options_.now_us = steady_now_us;
  if (!options_.lockers) options_.lockers = std::make_shared<LockerManager>();
}

TaskManager::~TaskManager() { stop(); }

std::shared_ptr<TaskManager> TaskManager::create(asio::any_io_executor ex, std::shared_ptr<TaskStore> store,
                                                 std::shared_ptr<TaskStatusStore> status_store,
                                                 TaskManagerOptions options) {
  auto manager = std::make_shared<TaskManager>(std::move(store), std::move(status_store), std::move(options));
  if (manager->options_.run_check_loop) {
    asio::co_spawn(ex, run_check_loop(manager, manager->signal_, manager->options_.check_interval), asio::detached);
  }
  return manager;
}

void TaskManager::stop() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(signal_->mu);
    signal_->stopped = true;
    // Either this finds the timer the loop has published, or the loop sees the flag before it
    // publishes one. A second call finds no timer and posts nothing.
    timer = std::move(signal_->timer);
  }
  // A timer is not safe to touch from another thread: its cancel runs where
  // it waits.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::string TaskManager::table_lock_name() const { return fmt::format("task_manager_table#{}", serial_); }

HalvoResult<void> TaskManager::register_task_factory(std::shared_ptr<TaskFactory> factory) {
  const TaskType type = factory->get_task_type();
  std::lock_guard lock(factories_mu_);
  // The new factory takes the place of an earlier one for the same type, and the caller still gets
  // AlreadyExists to tell it so.
  auto [it, fresh] = factories_.insert_or_assign(type, std::move(factory));
  (void)it;
  if (!fresh) return HalvoError(HalvoErrorCode::AlreadyExists, fmt::format("task factory {} has exist", type));
  return tolm_base::halvo_ok();
}

std::shared_ptr<TaskFactory> TaskManager::get_task_factory(TaskType type) const {
  std::lock_guard lock(factories_mu_);
  auto it = factories_.find(type);
  return it == factories_.end() ? nullptr : it->second;
}

// The factory builds the task first, because the id that everything else is looked up by comes
// from the task itself. If that id is already live or stored, the fresh object is dropped and the
// requester joins the existing task.
Async<TaskId> TaskManager::create_task(ObjectId dec_id, DeviceId source, TaskType task_type,
                                       std::vector<uint8_t> params, std::optional<ObjectId> key) {
  TOLM_INFO(kTaskManagerTarget, "create_task dec_id {} task_type {}", dec_id.to_string(), task_type);
  auto factory = get_task_factory(task_type);
  if (!factory) {
    std::string text = fmt::format("not support task type {}", task_type);
    TOLM_ERROR(kTaskManagerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::NotSupport, std::move(text));
  }
  // The parameters are moved into the factory, so the copy to be stored must be taken before.
  const std::vector<uint8_t> encoded = params;
  HALVO_CO_TRY(std::shared_ptr<Task> task, co_await factory->create_task(std::move(params)));
  if (task->need_persist()) co_await task->set_task_store(status_store_);
  const TaskId id = task->get_task_id();
  const DecInfo dec{dec_id, source, key};

  // Held to the end, so no other create, start or remove of this id comes between the lookups and
  // the writes below.
  HALVO_CO_TRY(LockerGuard named, co_await options_.lockers->get_locker(task_lock_name(id)));
  {
    // Released with this block, so the store reads that follow do not hold up work on other tasks.
    HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
    auto it = tasks_.find(id);
    if (it != tasks_.end()) {
      auto live = it->second.task;
      HALVO_CO_CHECK(co_await join(id, it->second, live->get_task_category(), dec));
      co_return live->get_task_id();
    }
    // A task that is not persistent lives in memory alone: it is listed here and the store is
    // never asked.
    if (!task->need_persist()) {
      Entry e{task, std::nullopt, DecInfoList({dec})};
      tasks_.emplace(id, std::move(e));
      co_return id;
    }
  }

  auto stored = co_await store_->get_task(id);
  if (stored.ok()) {
    HALVO_CO_TRY(std::shared_ptr<Task> rebuilt,
                 co_await factory->restore_task(stored->status, std::move(stored->param), std::move(stored->data)));
    co_await rebuilt->set_task_store(status_store_);
    HALVO_CO_TRY(auto decs, co_await store_->get_dec_info(id));
    HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
    // Looked up again because get_task_detail_status does not take the id's lock and may have
    // restored the task while the table was unlocked. The entry already there wins over the
    // rebuilt one.
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      Entry e{rebuilt, std::nullopt, DecInfoList(std::move(decs))};
      it = tasks_.emplace(id, std::move(e)).first;
    }
    HALVO_CO_CHECK(co_await join(id, it->second, stored->category, dec));
    co_return id;
  }
  // Only NotFound means the id is new. After another error the row may exist, so nothing is added.
  if (stored.error().code() != HalvoErrorCode::NotFound) co_return std::move(stored).error();

  std::vector<DecInfo> decs{dec};
  const TaskStatus status = co_await task->get_task_status();
  // The row is written before the task is listed, so a failed write leaves no live task without a
  // row.
  HALVO_CO_CHECK(co_await store_->add_task(id, task->get_task_category(), task->get_task_type(), status, decs,
                                           encoded));
  HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
  // A detail reading may have restored the new row meanwhile; it read the
  // same requester list.
  if (!tasks_.count(id)) {
    Entry e{task, std::nullopt, DecInfoList(std::move(decs))};
    tasks_.emplace(id, std::move(e));
  }
  co_return id;
}

// Adds a requester to an entry. The caller must hold the table lock throughout, since the entry is
// a reference into the table and its list changes across several waits.
Async<void> TaskManager::join(TaskId id, Entry& entry, TaskCategory category, DecInfo dec) {
  // Listed already: a repeated create of the same requester (a caller that
  // restarted and asks again) is no second requester.
  if (entry.decs.contains(dec)) co_return tolm_base::halvo_ok();
  const bool persist = entry.task->need_persist();
  if (dec.key) {
    // The same application and device without a key are this caller's rows
    // from before it named its requests: each of its requests still open
    // asks again with its key after a restart, so those rows stand for
    // nothing more and would keep the task for ever.
    const DecInfo bare{dec.dec_id, dec.source, std::nullopt};
    if (entry.decs.contains(bare)) {
      // The row goes first: if the delete fails, memory still lists the requester, as the store
      // does.
      if (persist) HALVO_CO_CHECK(co_await store_->delete_dec_task(id, bare));
      entry.decs.remove(bare);
    }
  }
  // In the store first, so that memory never lists a requester it lacks.
  if (persist) {
    const TaskStatus status = co_await entry.task->get_task_status();
    HALVO_CO_CHECK(co_await store_->add_dec_task(id, category, status, dec));
  }
  entry.decs.add(dec);
  co_return tolm_base::halvo_ok();
}

// Returns the live task or rebuilds it from its row. The table is unlocked during the store reads,
// so two callers may both rebuild; the first to list its copy wins and both return that one.
Async<std::shared_ptr<Task>> TaskManager::get_or_restore(TaskId id) {
  {
    HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
    auto it = tasks_.find(id);
    if (it != tasks_.end()) co_return it->second.task;
  }
  auto found = co_await store_->get_task(id);
  if (!found.ok()) {
    // The callers' text for an id the store does not hold.
    if (found.error().code() == HalvoErrorCode::NotFound) {
      co_return HalvoError(HalvoErrorCode::NotFound, "not find task id " + id.to_string());
    }
    co_return std::move(found).error();
  }
  StoredTask stored = std::move(*found);
  // A row whose type has no registered factory cannot be rebuilt and is reported as NotFound, like
  // a missing id, but with a log line.
  auto factory = get_task_factory(stored.task_type);
  if (!factory) {
    std::string text = "not find task id " + id.to_string();
    TOLM_ERROR(kTaskManagerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::NotFound, std::move(text));
  }
  HALVO_CO_TRY(auto decs, co_await store_->get_dec_info(id));
  HALVO_CO_TRY(std::shared_ptr<Task> rebuilt,
               co_await factory->restore_task(stored.status, std::move(stored.param), std::move(stored.data)));
  co_await rebuilt->set_task_store(status_store_);
  HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    Entry e{rebuilt, std::nullopt, DecInfoList(std::move(decs))};
    it = tasks_.emplace(id, std::move(e)).first;
  }
  co_return it->second.task;
}

Async<void> TaskManager::start_task(TaskId id) {
  TOLM_INFO(kTaskManagerTarget, "start_task {}", id.to_string());
  // Held until the task's own start returns, so a removal of the same id waits for it.
  HALVO_CO_TRY(LockerGuard named, co_await options_.lockers->get_locker(task_lock_name(id)));
  HALVO_CO_TRY(auto task, co_await get_or_restore(id));
  co_return co_await task->start_task();
}

Async<std::vector<uint8_t>> TaskManager::get_task_detail_status(TaskId id) {
  TOLM_INFO(kTaskManagerTarget, "get_task_detail_status {}", id.to_string());
  HALVO_CO_TRY(auto task, co_await get_or_restore(id));
  co_return co_await task->get_task_detail_status();
}

// Drops one requester and deletes the task when its list is empty. A requester that is not listed
// is no error, so a repeated removal succeeds.
Async<void> TaskManager::remove_task(ObjectId dec_id, DeviceId source, TaskId id, std::optional<ObjectId> key) {
  TOLM_INFO(kTaskManagerTarget, "remove_task dec_id {} task_id {}", dec_id.to_string(), id.to_string());
  const DecInfo dec{dec_id, source, key};
  HALVO_CO_TRY(LockerGuard named, co_await options_.lockers->get_locker(task_lock_name(id)));
  HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    Entry& entry = it->second;
    const bool persist = entry.task->need_persist();
    if (entry.decs.contains(dec)) {
      // Store before memory again: after a failed delete the requester is still listed and the
      // call can be repeated.
      if (persist) HALVO_CO_CHECK(co_await store_->delete_dec_task(id, dec));
      entry.decs.remove(dec);
    }
    if (entry.decs.empty()) {
      if (persist) HALVO_CO_CHECK(co_await store_->delete_task(id));
      tasks_.erase(id);
    }
    co_return tolm_base::halvo_ok();
  }
  // Not live: the same steps run on the stored list, without rebuilding the task. Equal rows
  // collapse in the list, so one removal decides whether it is empty.
  HALVO_CO_TRY(auto stored, co_await store_->get_dec_info(id));
  DecInfoList decs(std::move(stored));
  if (decs.remove(dec)) HALVO_CO_CHECK(co_await store_->delete_dec_task(id, dec));
  if (decs.empty()) HALVO_CO_CHECK(co_await store_->delete_task(id));
  co_return tolm_base::halvo_ok();
}

// Removes this requester from every task that lists it and returns how many were found. Persistent
// tasks come from the store, which also knows the unloaded ones.
Async<size_t> TaskManager::remove_requester(ObjectId dec_id, DeviceId source, ObjectId key) {
  const DecInfo dec{dec_id, source, key};
  HALVO_CO_TRY(std::vector<TaskId> ids, co_await store_->get_requester_tasks(dec));
  {
    // A task that is not persisted lists its requesters in memory alone.
    HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
    for (const auto& [id, entry] : tasks_) {
      if (!entry.task->need_persist() && entry.decs.contains(dec)) ids.push_back(id);
    }
  }
  TOLM_INFO(kTaskManagerTarget, "remove_requester dec_id {} key {}: {} tasks", dec_id.to_string(), key.to_string(),
            ids.size());
  // The table lock must be free by now, because remove_task takes the id's lock and then the
  // table's, and would wait for ever on a guard held here. The first failure ends the loop;
  // earlier removals stand.
  for (const auto& id : ids) HALVO_CO_CHECK(co_await remove_task(dec_id, source, id, key));
  co_return ids.size();
}

// One pass over the live tasks. Unloading touches memory only, so rows and requesters stay in the
// store.
Async<void> TaskManager::check_once() {
  HALVO_CO_TRY(LockerGuard table, co_await options_.lockers->get_locker(table_lock_name()));
  std::vector<TaskId> unload;
  for (auto& [id, entry] : tasks_) {
    const TaskStatus status = co_await entry.task->get_task_status();
    const uint64_t now = options_.now_us();
    // Running and Paused clear the mark, so the inactive time starts afresh when the task next
    // leaves those states. The first pass that finds it inactive only notes the time; a later one
    // unloads it.
    if (status == TaskStatus::Paused || status == TaskStatus::Running) {
      entry.inactive_since.reset();
    } else if (!entry.inactive_since) {
      entry.inactive_since = now;
    } else if (now - *entry.inactive_since > kInactiveUnloadUs) {
      unload.push_back(id);
    }
  }
  // Erased after the loop, because erasing inside it would invalidate the iterator in use.
  for (const auto& id : unload) tasks_.erase(id);
  co_return tolm_base::halvo_ok();
}

// Holds the manager weakly and takes a strong reference for the length of a pass only, so a
// waiting loop does not keep the manager alive.
asio::awaitable<void> TaskManager::run_check_loop(std::weak_ptr<TaskManager> weak, std::shared_ptr<LoopSignal> signal,
                                                  std::chrono::seconds interval) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto r = co_await self->check_once();
      // A failed pass is logged and the loop goes on to the next interval.
      if (!r.ok()) TOLM_WARN(kTaskManagerTarget, "task check pass failed: {}", r.error().to_string());
    }
    auto timer = std::make_shared<asio::steady_timer>(ex, interval);
    {
      std::lock_guard lock(signal->mu);
      // Flag and timer are handled under one lock, so a stop during the pass is seen here before
      // the wait begins.
      if (signal->stopped) co_return;
      signal->timer = timer;
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(signal->mu);
      // A wait that ran out and one that was cancelled both arrive here; the flag, not ec, decides
      // whether to end.
      if (signal->stopped) co_return;
      signal->timer.reset();
    }
  }
}

asio::awaitable<bool> TaskManager::is_live(TaskId id) {
  auto table = co_await options_.lockers->get_locker(table_lock_name());
  co_return tasks_.count(id) > 0;
}

asio::awaitable<size_t> TaskManager::requester_count(TaskId id) {
  auto table = co_await options_.lockers->get_locker(table_lock_name());
  auto it = tasks_.find(id);
  // Counts from memory alone, so a task that is stored but not loaded gives 0.
  co_return it == tasks_.end() ? 0 : it->second.decs.size();
}

}  // namespace tolm_task_manager::task_manager
