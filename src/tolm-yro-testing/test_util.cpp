// The test identities and the helpers test_util.h declares.
#include "tolm_yro_testing/test_util.h"

#include "tolm_base/objects/device_content.h"

namespace tolm_yro::protocol::test {

// The seed fills all 16 bytes of the unique id and names the device, but the key is generated
// anew, so two calls with one seed give different keys. With bits 0 the key is secp256k1,
// otherwise RSA of that size.
Identity make_identity(uint8_t seed, uint32_t bits) {
  PrivateKey key = bits == 0 ? *PrivateKey::generate_secp256k1() : *PrivateKey::generate_rsa(bits);
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  tolm_base::DeviceBodyContent body;
  body.name = "device-" + std::to_string(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, std::move(body))
               .build();
  d.desc.public_key = *key.public_key();
  // Computed from the desc, so the public key has to be in place first.
  DeviceId id = *tolm_base::device_id(d.desc);
  auto signer = std::make_shared<tolm_base::crypto::PrivateKeySigner>(
      *tolm_base::crypto::PrivateKeySigner::from_private_key(key));
  return Identity{std::move(key), std::move(d), id, std::move(signer)};
}

Device renamed(const Device& d, const std::string& name) {
  Device c = d.clone();
  if (c.body) c.body->content.name = name;
  return c;
}

const Identity& secp_identity() {
  // Made at first use and then shared by the whole process, so callers clone the device before
  // changing it.
  static const Identity i = make_identity(1);
  return i;
}
const Identity& secp_identity2() {
  static const Identity i = make_identity(2);
  return i;
}
const Identity& rsa2048_identity() {
  static const Identity i = make_identity(3, 2048);
  return i;
}

// Start 0 gives bytes 0 to 47 and 100 to 147; start 200 gives 200 to 247 and, wrapping at 256, 44
// to 91.
MixAesKey counting_pair(uint8_t start) {
  std::array<uint8_t, 48> a{}, b{};
  for (size_t i = 0; i < 48; ++i) {
    a[i] = static_cast<uint8_t>(start + i);
    b[i] = static_cast<uint8_t>(start + 100 + i);
  }
  return MixAesKey{AesKey(a), AesKey(b)};
}

}  // namespace tolm_yro::protocol::test
