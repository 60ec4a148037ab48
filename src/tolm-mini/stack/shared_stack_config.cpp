/*
 * Builds the stack's default config from loopback addresses, a vport and the channel's meta
 * target, and bundles a config with its transport parameters into one shared read-only object.
 */
#include "tolm_mini/stack/shared_stack_config.h"

#include <cstdlib>

namespace tolm_mini::stack {

namespace {

tolm_base::SocketAddr loopback(uint16_t port) {
  auto a = tolm_base::SocketAddr::from_str("127.0.0.1:" + std::to_string(port));
  // Fixed texts that always parse.
  if (!a.ok()) std::abort();
  return *a;
}

}  // namespace

SharedTolmStackInterfaces SharedTolmStackConfig::default_interfaces() {
  return {{84}, {loopback(1318)}, loopback(1319)};
}

SharedTolmStackConfig SharedTolmStackConfig::default_config() {
  SharedTolmStackInterfaces i = default_interfaces();
  // Fields not assigned below keep whatever the type's own initialisation gives them.
  SharedTolmStackConfig c;
  c.yro_vports = std::move(i.yro_vports);
  c.local_addrs = std::move(i.local_addrs);
  c.second_local_addr = i.second_local_addr;
  c.meta_target = tolm_meta_lib::MetaTarget::from_channel();
  return c;
}

std::shared_ptr<const SharedTolmStackInfo> SharedTolmStackInfo::new_shared(SharedTolmStackConfig config,
                                                                           yro::YroStackParams yro_params) {
  // Both arguments are moved in, and holders get only const access, so they can share it.
  return std::shared_ptr<const SharedTolmStackInfo>(new SharedTolmStackInfo(std::move(config), std::move(yro_params)));
}

}  // namespace tolm_mini::stack
