#pragma once
// Fixed local identities and an in-process key store for the transport
// fuzz targets.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_box.h"
#include "fuzz_keys.h"

namespace yro_fuzz {

using namespace tolm_yro::protocol;

using fuzz_keys::counting_secp_key;
using fuzz_keys::from_hex;
using fuzz_keys::rsa_key;
using fuzz_keys::secp_key;

// Packages decoded as a box decodes them, after the first command byte was
// made `first_code`: at most 16, up to the first that does not decode.
inline std::vector<DynamicPackage> decode_packages(const uint8_t* data, size_t size, uint8_t first_code) {
  std::vector<DynamicPackage> out;
  if (size == 0) return out;
  std::vector<uint8_t> body(data, data + size);
  body[0] = first_code;
  MergeMap map;
  uint8_t version = 0;
  ConstBytes rest(body);
  while (!rest.empty() && out.size() < 16) {
    auto d = DynamicPackage::decode(rest, map, out.empty() ? Role::First : Role::Merged, version);
    if (!d) break;
    out.push_back(std::move(d->first));
    rest = d->second;
  }
  return out;
}

inline Device device_of(const PrivateKey& key, uint8_t seed) {
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .update_time(1)
               .build();
  d.desc.create_time = 1;
  d.desc.public_key = *key.public_key();
  return d;
}

inline const Device& secp_device() {
  static const Device d = device_of(secp_key(), 1);
  return d;
}

inline MixAesKey fixed_pair() {
  std::array<uint8_t, 48> a{}, b{};
  for (size_t i = 0; i < 48; ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(0x80 + i);
  }
  return MixAesKey{AesKey(a), AesKey(b)};
}

// Knows one key under its base hash; opens key blocks with the given key.
class OneKeyStore final : public BoxKeyLookup {
 public:
  explicit OneKeyStore(const PrivateKey& local) : local_(local) {}
  std::optional<Found> find_by_mix_hash(const KeyMixHash& hash) override {
    if (hash == fixed_pair().base_hash()) return Found{*tolm_base::device_id(secp_device().desc), fixed_pair()};
    return std::nullopt;
  }
  void confirm_by_mix_hash(const KeyMixHash&, const Found&) override {}
  const PrivateKey& private_key() const override { return local_; }

 private:
  const PrivateKey& local_;
};

}  // namespace yro_fuzz
