#pragma once
// For tolm-lib's tests: ids of a fixed byte, and a device object with its
// encoded bytes.

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_lib_testing/test_device.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"

namespace tolm_lib::test {

inline tolm_base::ObjectId id_of(uint8_t b) {
  tolm_base::ObjectId::Bytes bytes;
  bytes.fill(b);
  return tolm_base::ObjectId(bytes);
}

// Byte 0 of a device id carries the device kind.
inline tolm_base::DeviceId device_id_of(uint8_t b) {
  return *tolm_base::DeviceId::try_from_vec(id_of(b).to_vec());
}

inline tolm_base::Device make_device(uint8_t seed) {
  return make_device(seed, *tolm_base::crypto::PrivateKey::generate_secp256k1());
}

inline tolm_base::DeviceId device_id_of(const tolm_base::Device& d) { return *tolm_base::device_id(d.desc); }

template <class T>
std::vector<uint8_t> encode(const T& v) {
  auto r = tolm_base::codec::raw::to_vec(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<uint8_t>{};
}

}  // namespace tolm_lib::test
