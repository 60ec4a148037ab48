#pragma once
// The stack's cache of remote device descriptions, keyed by device id. The
// tunnels and builders put into it every description a remote proves itself
// with and take endpoints, super nodes and keys from it. Until the device
// finder exists, a search finds only what is cached (or what a search hook,
// set by tests, supplies).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tolm_base/objects/named_objects.h"

namespace tolm_yro::sn {

using tolm_base::DeviceId;
using tolm_base::objects::object_impl::Device;

inline constexpr std::string_view kDeviceCacheTarget = "tolm_yro::sn::device_cache";

// A description a remote hands over counts only when its body, if it has
// one, carries a signature of the desc's own key over the body's hash:
// otherwise anybody could pass off endpoints and super nodes as the
// device's. InvalidInput when none verifies.
[[nodiscard]] tolm_base::HalvoResult<void> verify_device_body(const Device& device);

class DeviceCache {
 public:
  using SearchDone = std::function<void(std::optional<Device>)>;
  // Looks a device up elsewhere; calls `done` once, on any thread.
  using SearchHook = std::function<void(const DeviceId&, SearchDone done)>;

  // Stores the device under `id` when `id` is the one computed from its
  // desc; otherwise logs "add device but unmatch device_id! param_id=,
  // calc_id=" and stores nothing. True when stored.
  bool add(const DeviceId& id, const Device& device);
  std::optional<Device> get(const DeviceId& id) const;
  void remove(const DeviceId& id);
  // The cached device, else the hook's answer, else none; `done` runs once
  // (inline when the cache has the device or there is no hook).
  void search(const DeviceId& id, SearchDone done) const;

  void set_search_hook(SearchHook hook);
  size_t len() const;

 private:
  mutable std::mutex mu_;
  std::map<DeviceId, Device> devices_;
  SearchHook hook_;
};

}  // namespace tolm_yro::sn
