/*
 * Finds the devices that answer for an object by walking its chain of owners. The walk looks up
 * the start object, then at each turn ends with a device list, a single device or an error, or
 * else fetches the owner and makes it the current object. The ids already seen and a depth bound
 * keep an owner graph from holding the walk forever. The requestor at the end runs that walk and
 * returns the devices as plain object ids.
 */
#include "tolm_mini/stack/util_requestor.h"

#include <set>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_mini::stack {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectTypeCode;
namespace asio = boost::asio;

namespace {

// The warning and the error carry the same text. The log line has to come first, since the return
// moves the text away.
HalvoError not_found(std::string msg) {
  TOLM_WARN(kOodResolverTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
}

bool is_device(const ObjectId& id) { return id.obj_type_code() == ObjectTypeCode::Device; }
bool has_ood_list(const ObjectId& id) {
  const auto c = id.obj_type_code();
  return c == ObjectTypeCode::People || c == ObjectTypeCode::SimpleGroup;
}
// The id must already have passed is_device, because the result of try_from is dereferenced
// unchecked.
std::vector<DeviceId> one_device(const ObjectId& id) { return {*DeviceId::try_from(id)}; }

std::string list_text(const std::vector<DeviceId>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].to_string();
  return out + "]";
}

}  // namespace

// The caller's owner_id counts for the start object only and wins over the owner that object
// names. It is not looked at when the start is a loaded people or group object, whose own list
// answers.
asio::awaitable<HalvoResult<std::vector<DeviceId>>> OodResolver::resolve_ood(ObjectId object_id,
                                                                            std::optional<ObjectId> owner_id) const {
  std::shared_ptr<const tolm_base::AnyNamedObject> object;
  {
    // A failed first search is logged but does not end the walk: the caller's owner, or a start id
    // that is itself a device, can still give the answer.
    auto found = co_await searcher_->search(0, object_id);
    if (found.ok() && *found) {
      TOLM_DEBUG(kOodResolverTarget, "get object from local cache: {}", object_id.to_string());
      object = std::move(*found);
    } else if (found.ok() || found.error().code() == HalvoErrorCode::NotFound) {
      TOLM_ERROR(kOodResolverTarget, "get object from local cache and meta-chain but not found: {}",
                 object_id.to_string());
    } else {
      TOLM_ERROR(kOodResolverTarget, "get object from local cache error: {} {}", object_id.to_string(),
                 found.error().to_string());
    }
  }
  // The texts of a walk that began without the object.
  const bool began_with_object = object != nullptr;
  ObjectId current = object_id;
  std::optional<ObjectId> owner = owner_id;
  // The start is in the set from the beginning, so a chain that leads back to it is caught as
  // well.
  std::set<ObjectId> visited{current};
  for (size_t depth = 0;; ++depth) {
    const std::string id = current.to_string();
    // Without the loaded object there is no list to read, so a people or group id then goes on to
    // the owner steps like any other.
    if (object && has_ood_list(current)) {
      auto list = object->ood_list();
      if (!list.ok()) {
        TOLM_WARN(kOodResolverTarget, "get ood_list from object failed! {} {}", id, list.error().to_string());
        co_return std::move(list).error();
      }
      if (list->empty()) co_return not_found("get ood list from object ood_list empty: " + id);
      TOLM_DEBUG(kOodResolverTarget, "get ood list from object ood_list: {} {}", id, list_text(*list));
      co_return std::move(*list);
    }
    if (!owner && object) owner = object->owner();
    if (!owner) {
      // A device answers for itself only when it has no owner. With one, the walk follows the
      // owner.
      if (is_device(current)) co_return one_device(current);
      if (!object) co_return not_found("object not found or owner not specified: " + id);
      co_return not_found("object owner not found : " + id);
    }
    const std::string owner_text = owner->to_string();
    if (is_device(*owner)) {
      TOLM_INFO(kOodResolverTarget, "owner is device: obj={}, owner={}", id, owner_text);
      co_return one_device(*owner);
    }
    // This comes before the visited test because current is in that set too, and a self-owned
    // object would otherwise be reported as a cycle.
    if (*owner == current) {
      co_return not_found(began_with_object ? fmt::format("object invalid owner: obj={}, owner={}", id, owner_text)
                                            : "object invalid owner: obj=" + id);
    }
    if (visited.contains(*owner)) {
      co_return not_found(fmt::format("object owner cycle: obj={}, owner={}", id, owner_text));
    }
    // With a bound of 16 the walk stops at depth 15, after the first search and 15 owner searches.
    // A device owner was already returned above, so it is accepted even at the last depth.
    if (depth + 1 >= max_depth_) {
      co_return not_found(
          fmt::format("object owner chain past {} links: obj={}, owner={}", max_depth_, id, owner_text));
    }
    TOLM_DEBUG(kOodResolverTarget, "will search for owner: obj={}, owner={}", id, owner_text);
    auto found = co_await searcher_->search(0, *owner);
    // Unlike the first search, a failure here is final. Whatever its code, it becomes NotFound,
    // with the cause kept only in the text.
    if (!found.ok() || !*found) {
      co_return not_found(fmt::format("search object owner failed: {} {}", owner_text,
                                      found.ok() ? std::string("no object") : found.error().to_string()));
    }
    visited.insert(*owner);
    current = *owner;
    object = std::move(*found);
    // Cleared so that the next turn takes the owner from the object just loaded.
    owner.reset();
  }
}

tolm_lib::Task<tolm_lib::UtilGetOODOutputResponse> UtilRequestor::get_ood(tolm_lib::UtilGetOODOutputRequest req) {
  HALVO_CO_TRY(auto list, co_await resolver_.resolve_ood(req.object_id, req.owner_id));
  tolm_lib::UtilGetOODOutputResponse out;
  for (const auto& d : list) out.list.push_back(d.object_id());
  co_return out;
}

}  // namespace tolm_mini::stack
