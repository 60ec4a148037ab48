#include "tolm_yro/sn/sn_cache.h"

namespace tolm_yro::sn {

std::optional<std::vector<DeviceId>> SnCache::get() const {
  std::lock_guard lock(mu_);
  return list_;
}

void SnCache::set(std::vector<DeviceId> list) {
  std::lock_guard lock(mu_);
  list_ = std::move(list);
}

void SnCache::add_known(const DeviceId& sn) {
  std::lock_guard lock(mu_);
  known_.insert(sn);
}

bool SnCache::is_known(const DeviceId& sn) const {
  std::lock_guard lock(mu_);
  return known_.count(sn) != 0;
}

std::optional<types::EndpointPair> SnCache::active_endpoints(const DeviceId& sn) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(sn);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

void SnCache::set_active_endpoints(const DeviceId& sn, types::EndpointPair pair) {
  std::lock_guard lock(mu_);
  active_.insert_or_assign(sn, std::move(pair));
}

void SnCache::remove_active_endpoints(const DeviceId& sn) {
  std::lock_guard lock(mu_);
  active_.erase(sn);
}

}  // namespace tolm_yro::sn
