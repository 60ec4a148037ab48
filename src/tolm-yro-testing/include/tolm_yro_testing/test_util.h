#pragma once
// Shared by the transport's tests and the tests above it: hex vectors, devices
// with real keys, and an in-process key store behind the box decoder's lookup.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/hex.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::protocol::test {

using tolm_base_testing::hex;
using tolm_base_testing::cat;

template <class T>
std::vector<uint8_t> bytes_of(const T& v) {
  auto r = tolm_base::codec::raw::to_vec(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// A local identity: a private key, its device and a signer.
struct Identity {
  PrivateKey key;
  Device device;
  DeviceId id;
  std::shared_ptr<tolm_base::crypto::PrivateKeySigner> signer;
};

// seed varies the device's unique id; bits 0 makes a secp256k1 key, else RSA.
Identity make_identity(uint8_t seed, uint32_t bits = 0);

// A device of the given identity whose body names it differently: same id.
Device renamed(const Device& d, const std::string& name);

// The box decoder's lookup over a plain map, with its calls counted.
class MapKeystore final : public BoxKeyLookup {
 public:
  explicit MapKeystore(const Identity& local) : local_(local) {}
  void add(const MixAesKey& key, const DeviceId& remote, uint64_t minute) {
    keys_.push_back({remote, key});
    for (uint64_t m = minute - 15; m <= minute + 15; ++m) by_hash_[key.salted_hash(m)] = keys_.size() - 1;
    by_hash_[key.base_hash()] = keys_.size() - 1;
  }
  std::optional<Found> find_by_mix_hash(const KeyMixHash& hash) override {
    ++finds;
    auto it = by_hash_.find(hash);
    if (it == by_hash_.end()) return std::nullopt;
    return keys_[it->second];
  }
  void confirm_by_mix_hash(const KeyMixHash& hash, const Found&) override { confirmed.push_back(hash); }
  const PrivateKey& private_key() const override { return local_.key; }

  int finds = 0;
  std::vector<KeyMixHash> confirmed;

 private:
  const Identity& local_;
  std::vector<Found> keys_;
  std::map<KeyMixHash, size_t> by_hash_;
};

const Identity& secp_identity();   // seed 1
const Identity& secp_identity2();  // seed 2
const Identity& rsa2048_identity();  // seed 3

// A key pair whose bytes count from `start`.
MixAesKey counting_pair(uint8_t start);

}  // namespace tolm_yro::protocol::test
