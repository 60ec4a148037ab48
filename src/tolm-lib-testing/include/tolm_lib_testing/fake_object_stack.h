#pragma once
// Fakes of the object stack's requestors. FakeNonRequestor answers
// get_object from objects a test puts in, per target device, records every
// request, and can fail or hang (until the caller gives up) per object id;
// posts it answers from a queue, or fails (and holds) per target device.
// FakeUtilRequestor answers get_ood from a table.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tolm_lib/requestors.h"

namespace tolm_lib_testing {

using tolm_base::HalvoError;
using tolm_base::ObjectId;
using tolm_lib::Task;

class FakeNonRequestor final : public tolm_lib::NONRequestorInterface {
 public:
  // The bytes answered for `id` when asked of `target` (none: any target).
  void put_object(std::optional<ObjectId> target, ObjectId id, std::vector<uint8_t> raw);
  // get_object of `id` fails with this error.
  void fail_object(ObjectId id, HalvoError error);
  // get_object of `id` never answers; it ends only when its caller gives up.
  void hang_object(ObjectId id);
  // Later requests for `id` are answered again (hung ones stay hung).
  void unhang_object(ObjectId id);
  // The answers to post_object, in order; then answers that echo the posted
  // object.
  void queue_post_answer(tolm_base::HalvoResult<tolm_lib::NONPostObjectOutputResponse> answer);
  // Posts to `target` fail with `error` (a device that is away); with
  // `hold`, each first waits until release_posts, as a post to a device
  // that does not answer does until the requestor's limit.
  void fail_posts_to(ObjectId target, HalvoError error, bool hold = false);
  // Ends the waits of the held posts (from their executor's thread), which
  // then fail; later posts to the target fail at once.
  void release_posts();
  // How many posts are inside the fake right now.
  size_t pending_posts() const;

  Task<tolm_lib::NONGetObjectOutputResponse> get_object(tolm_lib::NONGetObjectOutputRequest req) override;
  Task<tolm_lib::NONPostObjectOutputResponse> post_object(tolm_lib::NONPostObjectOutputRequest req) override;

  std::vector<tolm_lib::NONGetObjectOutputRequest> get_requests() const;
  std::vector<tolm_lib::NONPostObjectOutputRequest> post_requests() const;
  // How many get_object calls are inside the fake right now.
  size_t pending_gets() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::optional<ObjectId>, ObjectId>, std::vector<uint8_t>> objects_;
  std::map<ObjectId, HalvoError> failures_;
  std::vector<ObjectId> hanging_;
  std::vector<tolm_base::HalvoResult<tolm_lib::NONPostObjectOutputResponse>> post_answers_;
  struct PostFailure {
    HalvoError error;
    bool hold = false;
  };
  std::map<ObjectId, PostFailure> post_failures_;
  struct HeldPost;
  std::vector<std::weak_ptr<HeldPost>> held_posts_;
  size_t pending_posts_ = 0;
  std::vector<tolm_lib::NONGetObjectOutputRequest> gets_;
  std::vector<tolm_lib::NONPostObjectOutputRequest> posts_;
  size_t pending_ = 0;
};

class FakeUtilRequestor final : public tolm_lib::UtilRequestorInterface {
 public:
  void set_ood(ObjectId object, std::vector<ObjectId> oods);
  Task<tolm_lib::UtilGetOODOutputResponse> get_ood(tolm_lib::UtilGetOODOutputRequest req) override;
  std::vector<tolm_lib::UtilGetOODOutputRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::map<ObjectId, std::vector<ObjectId>> oods_;
  std::vector<tolm_lib::UtilGetOODOutputRequest> requests_;
};

}  // namespace tolm_lib_testing
