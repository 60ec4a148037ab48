/*
 * Simulates transfer tasks in memory and bundles the fakes into a stack with a device identity of
 * its own. Creating a task adds its id to the live set and remembers its requester key; deletion
 * by id or by key removes it from that set, and state queries succeed only for live ids. The
 * methods take one mutex and do not suspend while holding it, so each request is handled as a
 * single step.
 */
#include "tolm_lib_testing/fake_tolm_stack.h"

#include "tolm_base/base/text_codec.h"

namespace tolm_lib_testing {

using tolm_base::HalvoErrorCode;
using tolm_lib::TransTaskState;

void FakeTransRequestor::script_states(std::vector<tolm_base::HalvoResult<TransTaskState>> answers) {
  std::lock_guard lock(mu_);
  // Replaces answers not yet used but keeps last_, so an empty script goes on repeating the
  // previous answer, if there was one.
  states_.assign(answers.begin(), answers.end());
}

void FakeTransRequestor::fail_create(HalvoError error) {
  std::lock_guard lock(mu_);
  create_error_ = std::move(error);
}

void FakeTransRequestor::fail_delete(HalvoError error) {
  std::lock_guard lock(mu_);
  delete_error_ = std::move(error);
}

Task<std::string> FakeTransRequestor::create_task(tolm_lib::LocalTransCreateTaskOutputRequest req) {
  std::lock_guard lock(mu_);
  creates_.push_back(std::move(req));
  // A failed create is still recorded but uses up no number: if the first create fails and the
  // error is then gone, the next task is still "task-1".
  if (create_error_) co_return *create_error_;
  std::string id = "task-" + std::to_string(next_++);
  live_.insert(id);
  // Reads the key from the stored request, since req was moved from above.
  keys_[id] = creates_.back().requester_key;
  co_return id;
}

Task<size_t> FakeTransRequestor::delete_requester_tasks(tolm_lib::TransDeleteRequesterTasksOutputRequest req) {
  std::lock_guard lock(mu_);
  requester_deletes_.push_back(req);
  // Checked before anything is erased, so a failing delete leaves the live set as it was.
  if (delete_error_) co_return *delete_error_;
  size_t n = 0;
  for (auto it = live_.begin(); it != live_.end();) {
    // Entries in keys_ outlive their tasks; walking live_ instead keeps deleted tasks out of the
    // count. With tasks 1 and 3 under key K and task 3 already deleted, deleting by K returns 1.
    if (keys_[*it] == req.requester_key) {
      // erase returns the next iterator; incrementing the erased one would be undefined behaviour.
      it = live_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  co_return n;
}

Task<void> FakeTransRequestor::delete_task(tolm_lib::TransDeleteTaskOutputRequest req) {
  std::lock_guard lock(mu_);
  deletes_.push_back(req);
  if (delete_error_) co_return *delete_error_;
  // A second delete of the same id erases nothing and gives NotFound.
  if (live_.erase(req.task_id) == 0) {
    co_return HalvoError(HalvoErrorCode::NotFound, "not find task id " + req.task_id);
  }
  co_return tolm_base::halvo_ok();
}

Task<TransTaskState> FakeTransRequestor::get_task_state(tolm_lib::TransGetTaskStateOutputRequest req) {
  std::lock_guard lock(mu_);
  queries_.push_back(req);
  // A query for an unknown or deleted task returns here without using up a scripted answer.
  if (!live_.count(req.task_id)) co_return HalvoError(HalvoErrorCode::NotFound, "not find task id " + req.task_id);
  if (!states_.empty()) {
    // The script is shared by all tasks, not kept per task. With running then finished scripted,
    // three queries give running, finished, finished, whichever live tasks they ask about. A
    // scripted error repeats the same way.
    last_ = std::move(states_.front());
    states_.pop_front();
  }
  // Until a script has supplied an answer, a live task reports Running with 0.
  if (!last_) co_return running();
  co_return *last_;
}

std::vector<tolm_lib::LocalTransCreateTaskOutputRequest> FakeTransRequestor::create_requests() const {
  std::lock_guard lock(mu_);
  return creates_;
}
std::vector<tolm_lib::TransGetTaskStateOutputRequest> FakeTransRequestor::state_requests() const {
  std::lock_guard lock(mu_);
  return queries_;
}
std::vector<tolm_lib::TransDeleteTaskOutputRequest> FakeTransRequestor::delete_requests() const {
  std::lock_guard lock(mu_);
  return deletes_;
}
std::vector<tolm_lib::TransDeleteRequesterTasksOutputRequest> FakeTransRequestor::requester_delete_requests() const {
  std::lock_guard lock(mu_);
  return requester_deletes_;
}
std::set<std::string> FakeTransRequestor::live_tasks() const {
  std::lock_guard lock(mu_);
  return live_;
}

TransTaskState FakeTransRequestor::running(uint64_t n) {
  TransTaskState s;
  s.kind = TransTaskState::Kind::Running;
  s.running = n;
  return s;
}
TransTaskState FakeTransRequestor::finished() {
  TransTaskState s;
  s.kind = TransTaskState::Kind::Finished;
  return s;
}
TransTaskState FakeTransRequestor::stopped() {
  TransTaskState s;
  s.kind = TransTaskState::Kind::Stopped;
  return s;
}
TransTaskState FakeTransRequestor::faulted(HalvoErrorCode code) {
  TransTaskState s;
  s.kind = TransTaskState::Kind::Faulted;
  s.fault = code;
  return s;
}

FakeTolmStack::FakeTolmStack() {
  tolm_base::objects::unique_id::UniqueId::Bytes u;
  // Fixed bytes give every instance the same unique id content.
  u.fill(0x42);
  device_ = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
                .build();
  // The secp256k1 generator point: a valid key that signs nothing here.
  auto g = tolm_base::base::text::hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  if (g) {
    auto key = tolm_base::crypto::PublicKey::from_secp256k1(*g);
    // The key must be in the description before calculate_id runs below, so that the id is
    // computed from the description in its final form.
    if (key.ok()) device_.desc.public_key = *key;
  }
  auto id = device_.desc.calculate_id();
  // If the id cannot be calculated, handle_id() returns a default-constructed ObjectId rather than
  // the constructor failing.
  device_id_ = id.ok() ? *id : ObjectId();
}

}  // namespace tolm_lib_testing
