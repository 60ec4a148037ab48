#pragma once
// Device and key files for the loader tests, under the process's test root.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/people.h"
#include "tolm_test/temp_root.h"

namespace tolm_mini::yro::test {

namespace fs = std::filesystem;

// The root every test of this binary shares (the process caches what it
// read under it).
inline fs::path test_root() {
  auto r = tolm_test::use_temp_root();
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : fs::path();
}

inline fs::path desc_dir() {
  fs::path d = test_root() / "etc" / "desc";
  fs::create_directories(d);
  return d;
}

// A secp256k1 key in the raw key form: code 5 and 32 secret bytes.
inline std::vector<uint8_t> key_bytes(uint8_t seed) {
  std::vector<uint8_t> b(33, 0);
  b[0] = 0x05;
  b[31] = seed;
  b[32] = 0x01;
  return b;
}

inline tolm_base::crypto::PrivateKey key_of(uint8_t seed) {
  auto bytes = key_bytes(seed);
  auto k = tolm_base::crypto::PrivateKey::raw_decode(bytes);
  EXPECT_TRUE(k.ok());
  return k->first;
}

inline tolm_base::Device device_of(uint8_t seed, std::vector<tolm_base::Endpoint> endpoints = {}) {
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  tolm_base::DeviceBodyContent body;
  body.name = "device-" + std::to_string(seed);
  body.endpoints = std::move(endpoints);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, std::move(body))
               .build();
  d.desc.public_key = *key_of(seed).public_key();
  return d;
}

// device_of(seed) with its body signed by its own key, as a known peer's is.
inline tolm_base::Device signed_device_of(uint8_t seed) {
  auto d = device_of(seed);
  auto hash = d.body->raw_hash_value();
  EXPECT_TRUE(hash.ok());
  auto sign = key_of(seed).sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  EXPECT_TRUE(sign.ok());
  d.signs.set_body_sign(std::move(*sign));
  return d;
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes, mode_t mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::streamsize>(bytes.size()));
  ::chmod(p.c_str(), mode);
}

template <class T>
std::vector<uint8_t> encoded(const T& object) {
  auto v = tolm_base::codec::raw::to_vec(object);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::vector<uint8_t>{};
}

// <dir>/<name>.desc of the device of `seed`, and its key file unless told not.
inline void write_device(const fs::path& dir, const std::string& name, uint8_t seed, bool with_key = true,
                         mode_t key_mode = 0600) {
  write_bytes(dir / (name + ".desc"), encoded(device_of(seed)));
  if (with_key) write_bytes(dir / (name + ".sec"), key_bytes(seed), key_mode);
}

}  // namespace tolm_mini::yro::test
