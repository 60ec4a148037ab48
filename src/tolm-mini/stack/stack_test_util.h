#pragma once
// For the request front's tests: a device object whose encoded bytes carry
// its own id, and ids of a fixed byte.

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "zel_rivo_testing/run_task.h"

namespace tolm_mini::stack::test {

using zel_rivo_testing::run_task;

inline tolm_base::ObjectId id_of(uint8_t b) {
  tolm_base::ObjectId::Bytes bytes;
  bytes.fill(b);
  return tolm_base::ObjectId(bytes);
}

struct PostedObject {
  tolm_base::ObjectId id;
  std::vector<uint8_t> raw;
};

// An unsigned device object of a fresh key, made once per seed.
inline PostedObject device_object(uint8_t seed) {
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .update_time(7)
               .build();
  d.desc.public_key = *tolm_base::crypto::PrivateKey::generate_secp256k1()->public_key();
  auto raw = tolm_base::codec::raw::to_vec(d);
  EXPECT_TRUE(raw.ok());
  return PostedObject{*d.desc.calculate_id(), raw.ok() ? *raw : std::vector<uint8_t>{}};
}

// The id of device_object(seed): one its type reads as a device's.
inline tolm_base::DeviceId device_id_of(uint8_t seed) {
  return *tolm_base::DeviceId::try_from_vec(device_object(seed).id.to_vec());
}

}  // namespace tolm_mini::stack::test
