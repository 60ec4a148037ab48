#pragma once
// The super-node client's memory of super nodes: every id that was ever in
// the stack's SN list (the builders pick the nearest of them when a remote
// names none), the current list, and per super node the (local, remote)
// endpoint pair of the last connection to it that worked, which the next
// call goes through first. Nothing is persisted.

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/types/endpoint_pair.h"

namespace tolm_yro::sn {

using tolm_base::DeviceId;

class SnCache {
 public:
  // Inserts the ids not known yet; none is ever removed.
  void add_known_list(const std::vector<DeviceId>& list);
  // Every known id in ascending order.
  std::vector<DeviceId> snapshot() const;
  bool is_known(const DeviceId& sn) const;
  void add_known(const DeviceId& sn) { add_known_list({sn}); }

  // The current list, or none before one was set.
  std::optional<std::vector<DeviceId>> get() const;
  // Sets the current list; its ids become known.
  void set(std::vector<DeviceId> list);

  // The last working pair per super node, one at most.
  void add_active(const DeviceId& sn, types::EndpointPair pair);
  std::optional<types::EndpointPair> get(const DeviceId& sn) const;
  void remove_active(const DeviceId& sn);

  std::optional<types::EndpointPair> active_endpoints(const DeviceId& sn) const { return get(sn); }
  void set_active_endpoints(const DeviceId& sn, types::EndpointPair pair) { add_active(sn, std::move(pair)); }
  void remove_active_endpoints(const DeviceId& sn) { remove_active(sn); }

 private:
  mutable std::shared_mutex known_mu_;
  std::set<DeviceId> known_;
  std::optional<std::vector<DeviceId>> list_;
  mutable std::shared_mutex active_mu_;
  std::map<DeviceId, types::EndpointPair> active_;
};

}  // namespace tolm_yro::sn
