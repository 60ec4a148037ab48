#pragma once
// The stack's view of its super nodes: the current list (a snapshot the
// builders read), the set of every super node it has been told of, and the
// endpoint pair over which each one last answered, which calls try first.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/types/endpoint_pair.h"

namespace tolm_yro::sn {

using tolm_base::DeviceId;

class SnCache {
 public:
  // The current list, or none before one was set.
  std::optional<std::vector<DeviceId>> get() const;
  void set(std::vector<DeviceId> list);
  // Adds to the known set; none is ever removed.
  void add_known(const DeviceId& sn);
  bool is_known(const DeviceId& sn) const;

  std::optional<types::EndpointPair> active_endpoints(const DeviceId& sn) const;
  void set_active_endpoints(const DeviceId& sn, types::EndpointPair pair);
  void remove_active_endpoints(const DeviceId& sn);

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<DeviceId>> list_;
  std::set<DeviceId> known_;
  std::map<DeviceId, types::EndpointPair> active_;
};

}  // namespace tolm_yro::sn
