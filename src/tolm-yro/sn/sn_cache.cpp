/*
 * Keeps two tables about SNs, each behind its own lock: the known ids and the current list under
 * known_mu_, the endpoint pair per SN under active_mu_. No method takes both locks, so there is no
 * lock order to keep, and readers get copies.
 */
#include "tolm_yro/sn/sn_cache.h"

#include <mutex>

namespace tolm_yro::sn {

void SnCache::add_known_list(const std::vector<DeviceId>& list) {
  std::unique_lock lock(known_mu_);
  known_.insert(list.begin(), list.end());
}

std::vector<DeviceId> SnCache::snapshot() const {
  std::shared_lock lock(known_mu_);
  return std::vector<DeviceId>(known_.begin(), known_.end());
}

bool SnCache::is_known(const DeviceId& sn) const {
  std::shared_lock lock(known_mu_);
  return known_.count(sn) != 0;
}

std::optional<std::vector<DeviceId>> SnCache::get() const {
  std::shared_lock lock(known_mu_);
  return list_;
}

void SnCache::set(std::vector<DeviceId> list) {
  std::unique_lock lock(known_mu_);
  // Copied into known_ before the move below empties the list. Ids of an earlier list stay known;
  // only list_ is replaced.
  known_.insert(list.begin(), list.end());
  list_ = std::move(list);
}

void SnCache::add_active(const DeviceId& sn, types::EndpointPair pair) {
  std::unique_lock lock(active_mu_);
  active_.insert_or_assign(sn, std::move(pair));
}

std::optional<types::EndpointPair> SnCache::get(const DeviceId& sn) const {
  std::shared_lock lock(active_mu_);
  auto it = active_.find(sn);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

void SnCache::remove_active(const DeviceId& sn) {
  std::unique_lock lock(active_mu_);
  active_.erase(sn);
}

}  // namespace tolm_yro::sn
