#include "tolm_yro/sn/device_cache.h"

#include "tolm_base/log/log.h"

namespace tolm_yro::sn {

tolm_base::HalvoResult<void> verify_device_body(const Device& device) {
  if (!device.body) return {};
  HALVO_TRY(auto hash, device.body->raw_hash_value());
  if (const auto& signs = device.signs.body_signs()) {
    for (const auto& s : *signs) {
      const uint8_t* ref = s.sign_source().as_ref_index();
      if (ref != nullptr && *ref == 0 && device.desc.public_key.verify(hash.as_slice(), s)) return {};
    }
  }
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidInput,
                               "Device::body error: no signature of the device's own key verifies");
}

bool DeviceCache::add(const DeviceId& id, const Device& device) {
  auto calc = tolm_base::device_id(device.desc);
  if (!calc.ok() || !(*calc == id)) {
    TOLM_WARN(kDeviceCacheTarget, "add device but unmatch device_id! param_id={}, calc_id={}", id.to_string(),
              calc.ok() ? calc->to_string() : std::string("none"));
    return false;
  }
  std::lock_guard lock(mu_);
  devices_.insert_or_assign(id, device);
  return true;
}

std::optional<Device> DeviceCache::get(const DeviceId& id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void DeviceCache::remove(const DeviceId& id) {
  std::lock_guard lock(mu_);
  devices_.erase(id);
}

void DeviceCache::search(const DeviceId& id, SearchDone done) const {
  auto found = get(id);
  SearchHook hook;
  if (!found) {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (found || !hook) {
    done(std::move(found));
    return;
  }
  hook(id, std::move(done));
}

void DeviceCache::set_search_hook(SearchHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

size_t DeviceCache::len() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

}  // namespace tolm_yro::sn
