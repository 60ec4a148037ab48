#pragma once
// What object resolution asks of the meta chain: an object by id, a name,
// and the failure handler's refresh of one object. The meta-chain client
// answers through it; tests put fakes behind it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/name.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/any_named_object.h"

namespace tolm_mini::resolver {

using tolm_base::AnyNamedObject;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;

// An object as the chain holds it: its bytes and the object decoded from
// them (the client has checked that its id is the one asked for).
struct MetaObject {
  std::vector<uint8_t> object_raw;
  std::shared_ptr<const AnyNamedObject> object;
};

class MetaAccess {
 public:
  virtual ~MetaAccess() = default;
  // None when the chain has no such object; a found one is also kept in
  // the noc by the client.
  virtual boost::asio::awaitable<HalvoResult<std::optional<MetaObject>>> get_object(const ObjectId& id) = 0;
  // None when the chain has no such name.
  virtual boost::asio::awaitable<HalvoResult<std::optional<tolm_base::base::name::NameInfo>>> get_name(
      const std::string& name) = 0;
  // Reads the object again from the chain into the noc: true when the noc
  // copy changed (the failure handler's flush, at most once an hour per
  // object).
  virtual boost::asio::awaitable<HalvoResult<bool>> flush_object(const ObjectId& id) = 0;
};

}  // namespace tolm_mini::resolver
