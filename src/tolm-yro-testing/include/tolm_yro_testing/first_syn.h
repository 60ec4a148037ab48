#pragma once
// The box of a device's first contact with another on a new key, as the
// tunnel container's first SYN carries it: the key's exchange, signed by the
// sender, then the SYN, boxed with the new key. Tests send it on a tunnel of
// their choosing to make the other side learn the sender and its endpoint.

#include "tolm_base/base/result.h"
#include "tolm_yro/history/keystore.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_yro::tunnel::test {

inline tolm_base::HalvoResult<protocol::PackageBox> first_syn_box(const stack::YroStack& from, TunnelContainer& c,
                                                                   const tolm_base::DeviceId& to,
                                                                   const history::FoundKey& key) {
  protocol::SynTunnel syn;
  syn.sequence = c.generate_sequence();
  syn.to_device_id = to;
  syn.from_device_desc = from.local_desc();
  syn.send_time = tolm_base::halvo_time_now();
  auto ex = protocol::Exchange::from_syn_tunnel(syn, key.key_encrypted, key.key.mix_key);
  HALVO_CHECK(ex.sign(*from.keystore().signer()));
  protocol::PackageBox box(to, key.key);
  box.push(std::move(ex)).push(std::move(syn));
  return box;
}

}  // namespace tolm_yro::tunnel::test
