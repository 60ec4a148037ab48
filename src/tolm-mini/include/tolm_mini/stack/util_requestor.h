#pragma once
// The object stack's utility requestor: the OOD of an object, the device
// that serves its owner. The walk goes from the object along the owner
// links of objects until it reaches a device, or a People or SimpleGroup
// whose OOD list names the devices; the objects come from the stack's
// object searcher (the noc first, then the meta chain).
//
// Owner links are data from outside: the walk keeps the ids it visited and
// follows at most max_depth links, failing NotFound on a cycle or past the
// bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/device.h"
#include "tolm_lib/requestors.h"

namespace tolm_mini::stack {

using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;

inline constexpr std::string_view kOodResolverTarget = "tolm_mini::resolver::ood_resolver";

// What the walk asks of the stack's object searcher (arguments by value:
// a coroutine keeps no reference): the object of an id,
// or NotFound when neither the noc nor the meta chain has it.
class OodObjectSearcher {
 public:
  virtual ~OodObjectSearcher() = default;
  virtual boost::asio::awaitable<HalvoResult<std::shared_ptr<const tolm_base::AnyNamedObject>>> search(
      uint32_t flags, ObjectId id) = 0;
};

class OodResolver {
 public:
  // Owner links followed at most; a real chain is an object, its owner and
  // perhaps that owner's group.
  static constexpr size_t kMaxDepth = 16;

  OodResolver(std::shared_ptr<OodObjectSearcher> searcher, DeviceId local_device, size_t max_depth = kMaxDepth)
      : searcher_(std::move(searcher)), local_(local_device), max_depth_(max_depth) {}

  const DeviceId& local_device() const { return local_; }

  // Never an empty list: no device is NotFound with the logged text.
  boost::asio::awaitable<HalvoResult<std::vector<DeviceId>>> resolve_ood(ObjectId object_id,
                                                                        std::optional<ObjectId> owner_id) const;

 private:
  std::shared_ptr<OodObjectSearcher> searcher_;
  DeviceId local_;
  size_t max_depth_;
};

class UtilRequestor final : public tolm_lib::UtilRequestorInterface {
 public:
  explicit UtilRequestor(OodResolver resolver) : resolver_(std::move(resolver)) {}
  tolm_lib::Task<tolm_lib::UtilGetOODOutputResponse> get_ood(tolm_lib::UtilGetOODOutputRequest req) override;

 private:
  OodResolver resolver_;
};

}  // namespace tolm_mini::stack
