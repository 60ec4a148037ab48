#pragma once
// A fake of the transfer-task requestor and a fake opened object stack over
// the fakes. FakeTransRequestor hands out task ids "task-1", "task-2" ...,
// answers state queries from a script (the last answer repeats), keeps the
// set of tasks not yet deleted, records every request, and fails any of the
// three requests on demand.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tolm_lib/shared_tolm_stack.h"
#include "tolm_lib_testing/fake_object_stack.h"

namespace tolm_lib_testing {

class FakeTransRequestor final : public tolm_lib::TransRequestorInterface {
 public:
  // The answers of get_task_state, in order; the last one repeats.
  void script_states(std::vector<tolm_base::HalvoResult<tolm_lib::TransTaskState>> answers);
  void fail_create(HalvoError error);
  void fail_delete(HalvoError error);

  Task<std::string> create_task(tolm_lib::LocalTransCreateTaskOutputRequest req) override;
  Task<void> delete_task(tolm_lib::TransDeleteTaskOutputRequest req) override;
  // Deletes the live tasks created under that key.
  Task<size_t> delete_requester_tasks(tolm_lib::TransDeleteRequesterTasksOutputRequest req) override;
  Task<tolm_lib::TransTaskState> get_task_state(tolm_lib::TransGetTaskStateOutputRequest req) override;

  std::vector<tolm_lib::LocalTransCreateTaskOutputRequest> create_requests() const;
  std::vector<tolm_lib::TransGetTaskStateOutputRequest> state_requests() const;
  std::vector<tolm_lib::TransDeleteTaskOutputRequest> delete_requests() const;
  std::vector<tolm_lib::TransDeleteRequesterTasksOutputRequest> requester_delete_requests() const;
  // Tasks created and not deleted.
  std::set<std::string> live_tasks() const;

  static tolm_lib::TransTaskState running(uint64_t n = 0);
  static tolm_lib::TransTaskState finished();
  static tolm_lib::TransTaskState stopped();
  static tolm_lib::TransTaskState faulted(tolm_base::HalvoErrorCode code);

 private:
  mutable std::mutex mu_;
  std::deque<tolm_base::HalvoResult<tolm_lib::TransTaskState>> states_;
  std::optional<tolm_base::HalvoResult<tolm_lib::TransTaskState>> last_;
  std::optional<HalvoError> create_error_;
  std::optional<HalvoError> delete_error_;
  size_t next_ = 1;
  std::set<std::string> live_;
  std::map<std::string, std::optional<tolm_base::ObjectId>> keys_;
  std::vector<tolm_lib::TransDeleteRequesterTasksOutputRequest> requester_deletes_;
  std::vector<tolm_lib::LocalTransCreateTaskOutputRequest> creates_;
  std::vector<tolm_lib::TransGetTaskStateOutputRequest> queries_;
  std::vector<tolm_lib::TransDeleteTaskOutputRequest> deletes_;
};

class FakeTolmStack final : public tolm_lib::SharedTolmStackInterface {
 public:
  FakeTolmStack();

  ObjectId handle_id() const override { return device_id_; }
  const tolm_base::Device& local_device() const override { return device_; }
  std::shared_ptr<tolm_lib::NONRequestorInterface> non_service() const override { return non_; }
  std::shared_ptr<tolm_lib::TransRequestorInterface> trans() const override { return trans_; }
  std::shared_ptr<tolm_lib::UtilRequestorInterface> util() const override { return util_; }
  std::shared_ptr<tolm_lib::RouterHandlers> router_handlers() const override { return handlers_; }

  FakeNonRequestor& fake_non() const { return *non_; }
  FakeTransRequestor& fake_trans() const { return *trans_; }
  FakeUtilRequestor& fake_util() const { return *util_; }

 private:
  tolm_base::Device device_;
  ObjectId device_id_;
  std::shared_ptr<FakeNonRequestor> non_ = std::make_shared<FakeNonRequestor>();
  std::shared_ptr<FakeTransRequestor> trans_ = std::make_shared<FakeTransRequestor>();
  std::shared_ptr<FakeUtilRequestor> util_ = std::make_shared<FakeUtilRequestor>();
  std::shared_ptr<tolm_lib::RouterHandlers> handlers_ = std::make_shared<tolm_lib::RouterHandlers>();
};

}  // namespace tolm_lib_testing
