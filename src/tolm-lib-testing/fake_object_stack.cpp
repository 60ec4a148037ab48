/*
 * Stands in for object and OOD lookups with answers that tests set beforehand. Each request is
 * recorded under the fake's mutex, and its outcome is chosen from the tables at that moment, so
 * later changes do not alter a get already under way. Waits happen with the mutex released, which
 * lets tests inspect counters or release held posts meanwhile. Posts without a failure for their
 * target use up queued answers and then echo their object.
 */
#include "tolm_lib_testing/fake_object_stack.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolm_lib_testing {

using tolm_base::HalvoErrorCode;

void FakeNonRequestor::put_object(std::optional<ObjectId> target, ObjectId id, std::vector<uint8_t> raw) {
  std::lock_guard lock(mu_);
  // The target is part of the key, so one id can have different bytes per device. Putting the same
  // pair again replaces the bytes.
  objects_[{target, id}] = std::move(raw);
}

void FakeNonRequestor::fail_object(ObjectId id, HalvoError error) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(id, std::move(error));
}

void FakeNonRequestor::hang_object(ObjectId id) {
  std::lock_guard lock(mu_);
  hanging_.push_back(id);
}

void FakeNonRequestor::unhang_object(ObjectId id) {
  std::lock_guard lock(mu_);
  // Removes every entry for the id, so one call undoes repeated hang_object calls.
  hanging_.erase(std::remove(hanging_.begin(), hanging_.end(), id), hanging_.end());
}

void FakeNonRequestor::queue_post_answer(tolm_base::HalvoResult<tolm_lib::NONPostObjectOutputResponse> answer) {
  std::lock_guard lock(mu_);
  post_answers_.push_back(std::move(answer));
}

namespace {
// Lowers a counter when the coroutine frame goes away, whether it returned or was destroyed while
// waiting. It locks the mutex itself, so it must be destroyed with that mutex free, and it refers
// into the fake, which must outlive the call.
struct Pending {
  std::mutex& mu;
  size_t& n;
  ~Pending() {
    std::lock_guard lock(mu);
    --n;
  }
};
}  // namespace

Task<tolm_lib::NONGetObjectOutputResponse> FakeNonRequestor::get_object(tolm_lib::NONGetObjectOutputRequest req) {
  bool hang = false;
  std::optional<HalvoError> failure;
  std::optional<std::vector<uint8_t>> raw;
  {
    std::lock_guard lock(mu_);
    gets_.push_back(req);
    ++pending_;
    // Hanging takes precedence over a set failure, and a failure over stored bytes.
    hang = std::find(hanging_.begin(), hanging_.end(), req.object_id) != hanging_.end();
    if (auto f = failures_.find(req.object_id); f != failures_.end()) failure = f->second;
    auto o = objects_.find({req.common.target, req.object_id});
    // Bytes stored for the exact target win over those stored for any target. With an id stored
    // for A and for none, a request to A gets A's bytes and one to B gets the general ones.
    if (o == objects_.end()) o = objects_.find({std::nullopt, req.object_id});
    if (o != objects_.end()) raw = o->second;
  }
  Pending pending{mu_, pending_};
  if (hang) {
    // A day is "for ever" to a test; the caller's deadline ends it first.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    boost::system::error_code ec;
    // redirect_error puts the end of the wait into ec instead of throwing, so control reaches the
    // Timeout result below.
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return HalvoError(HalvoErrorCode::Timeout, "FakeNonRequestor: hung request ended");
  }
  if (failure) co_return *failure;
  // Tests the optional, not the bytes: an object stored with an empty vector is still found.
  if (!raw) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         "FakeNonRequestor::get_object: no object " + req.object_id.to_string());
  }
  tolm_lib::NONGetObjectOutputResponse resp;
  resp.object.object_id = req.object_id;
  resp.object.object_raw = std::move(*raw);
  co_return resp;
}

// Shared between a waiting post and release_posts. The fake's list keeps only weak pointers, so a
// post that has gone away drops its timer and is skipped on release.
struct FakeNonRequestor::HeldPost {
  explicit HeldPost(const boost::asio::any_io_executor& ex) : timer(ex, std::chrono::hours(24)) {}
  boost::asio::steady_timer timer;
};

void FakeNonRequestor::fail_posts_to(ObjectId target, HalvoError error, bool hold) {
  std::lock_guard lock(mu_);
  post_failures_.insert_or_assign(target, PostFailure{std::move(error), hold});
}

void FakeNonRequestor::release_posts() {
  std::vector<std::shared_ptr<HeldPost>> held;
  {
    std::lock_guard lock(mu_);
    // Clearing hold keeps the errors in place, so these targets go on failing, only without the
    // wait.
    for (auto& [target, failure] : post_failures_) failure.hold = false;
    for (auto& w : held_posts_) {
      if (auto p = w.lock()) held.push_back(std::move(p));
    }
    held_posts_.clear();
  }
  // The strong pointers gathered above keep each timer alive here, after the mutex is released,
  // even if its post ends meanwhile.
  for (auto& p : held) p->timer.cancel();
}

size_t FakeNonRequestor::pending_posts() const {
  std::lock_guard lock(mu_);
  return pending_posts_;
}

Task<tolm_lib::NONPostObjectOutputResponse> FakeNonRequestor::post_object(tolm_lib::NONPostObjectOutputRequest req) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<PostFailure> failure;
  std::shared_ptr<HeldPost> held;
  {
    std::lock_guard lock(mu_);
    posts_.push_back(req);
    // A post that names no target cannot match a failure and goes on to the queued answers.
    if (req.common.target) {
      if (auto f = post_failures_.find(*req.common.target); f != post_failures_.end()) failure = f->second;
    }
    if (failure && failure->hold) {
      held = std::make_shared<HeldPost>(executor);
      held_posts_.push_back(held);
    }
    ++pending_posts_;
  }
  Pending pending{mu_, pending_posts_};
  if (held) {
    // A day is "for ever" to a test; release_posts ends it first.
    boost::system::error_code ec;
    co_await held->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // This is the copy made on entry, so a released post still reports its error. Failed posts leave
  // the answer queue untouched.
  if (failure) co_return failure->error;
  // Declared after pending, so the mutex is free again when pending's destructor locks it.
  std::lock_guard lock(mu_);
  if (post_answers_.empty()) {
    // A service that takes the object answers with it.
    tolm_lib::NONPostObjectOutputResponse echo;
    // Moving is fine here because posts_ holds its own copy of the request.
    echo.object = std::move(req.object);
    co_return echo;
  }
  auto answer = std::move(post_answers_.front());
  post_answers_.erase(post_answers_.begin());
  co_return answer;
}

std::vector<tolm_lib::NONGetObjectOutputRequest> FakeNonRequestor::get_requests() const {
  std::lock_guard lock(mu_);
  return gets_;
}

std::vector<tolm_lib::NONPostObjectOutputRequest> FakeNonRequestor::post_requests() const {
  std::lock_guard lock(mu_);
  return posts_;
}

size_t FakeNonRequestor::pending_gets() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void FakeUtilRequestor::set_ood(ObjectId object, std::vector<ObjectId> oods) {
  std::lock_guard lock(mu_);
  oods_[object] = std::move(oods);
}

Task<tolm_lib::UtilGetOODOutputResponse> FakeUtilRequestor::get_ood(tolm_lib::UtilGetOODOutputRequest req) {
  std::lock_guard lock(mu_);
  requests_.push_back(req);
  auto it = oods_.find(req.object_id);
  // An empty list counts as no entry, so set_ood with no devices makes the lookup fail with
  // NotFound.
  if (it == oods_.end() || it->second.empty()) {
    co_return HalvoError(HalvoErrorCode::NotFound, "FakeUtilRequestor::get_ood: no ood of " + req.object_id.to_string());
  }
  co_return tolm_lib::UtilGetOODOutputResponse{it->second};
}

std::vector<tolm_lib::UtilGetOODOutputRequest> FakeUtilRequestor::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace tolm_lib_testing
