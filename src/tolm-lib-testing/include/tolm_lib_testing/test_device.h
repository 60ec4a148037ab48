#pragma once
// For tolm-lib's tests and benches: a device object of a given key.

#include <array>
#include <cstdint>

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"

namespace tolm_lib::test {

// Its body unsigned.
inline tolm_base::Device make_device(uint8_t seed, const tolm_base::crypto::PrivateKey& key) {
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .update_time(7)
               .build();
  d.desc.public_key = *key.public_key();
  return d;
}

}  // namespace tolm_lib::test
