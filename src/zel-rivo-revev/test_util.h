#pragma once
// Helpers of this component's tests and fuzz targets: filled ids, small
// contract, state and challenge objects, and a miner store on the per-test
// database.

#include <array>
#include <memory>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/ecies.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/test_db.h"
#include "zel_rivo_revev/contract_store/contract_store.h"

namespace zel_rivo_revev::test {

using contract_store::RivoChallengeObject;
using contract_store::RivoContract;
using contract_store::RivoContractStateObject;
using tolm_base::ChunkId;
using tolm_base::HashValue;
using tolm_base::ObjectId;

template <class T>
T filled(uint8_t fill, uint8_t second = 0) {
  typename T::Bytes b;
  b.fill(fill);
  b[1] = second;
  return T(b);
}
inline ObjectId id_of(uint8_t fill, uint8_t n = 0) { return filled<ObjectId>(fill, n); }
inline HashValue hash_of(uint8_t fill) { return filled<HashValue>(fill, fill); }
// A chunk id of `len` bytes (the length sits in bytes 1 to 4, little endian).
inline ChunkId chunk_of(uint8_t n, uint32_t len) {
  ChunkId::Bytes b{};
  b[0] = 0x5c;
  b[1] = static_cast<uint8_t>(len);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len >> 16);
  b[4] = static_cast<uint8_t>(len >> 24);
  b[5] = n;
  b[31] = 0x77;
  return ChunkId(b);
}

inline RivoContract make_contract(std::string order_id, std::optional<uint32_t> chunk_size, ObjectId owner,
                                  uint8_t tag = 1) {
  RivoContract c;
  c.desc.desc_content.revev = id_of(0x11, tag);
  c.desc.desc_content.witness = zel::ZELContractData{std::move(order_id), "miner", std::nullopt, chunk_size};
  c.desc.desc_content.start_at = 1;
  c.desc.desc_content.end_at = 2;
  c.desc.owner = owner;
  return c;
}

inline HashValue chunk_list_hash(const std::vector<ChunkId>& list) {
  auto v = tolm_base::codec::raw::to_vec(list);
  return tolm_base::hash_data(*v);
}

inline RivoContractStateObject make_changed_state(ObjectId contract, std::vector<ChunkId> chunks,
                                                  std::optional<HashValue> stored_hash,
                                                  std::optional<ObjectId> prev = std::nullopt) {
  RivoContractStateObject s;
  s.desc.desc_content.contract = contract;
  tolm_rivo_client::RivoDataSourceChangedState changed;
  changed.chunks = std::move(chunks);
  changed.prev_change = prev;
  changed.stored_hash = stored_hash;
  s.desc.desc_content.state.value = std::move(changed);
  return s;
}

inline RivoChallengeObject make_challenge(ObjectId contract, ObjectId state,
                                          std::vector<tolm_rivo_client::RivoChallengeSample> samples, uint8_t tag = 0) {
  RivoChallengeObject c;
  c.desc.desc_content.contract = contract;
  c.desc.desc_content.contract_state = state;
  c.desc.desc_content.samples = std::move(samples);
  // Far ahead of any clock of the tests: the intake refuses expired ones.
  c.desc.expired_time = (uint64_t{1} << 60) + tag;
  return c;
}

// The key of the tests' owner device: the secp256k1 secret 1, whose public
// key is the generator point.
inline tolm_base::crypto::private_key::PrivateKey owner_device_key() {
  std::vector<uint8_t> secret(32, 0);
  secret[31] = 1;
  return tolm_base::crypto::private_key::PrivateKey(*tolm_base::crypto::ecies::SecretKey::from_bytes(secret));
}

// A device of `owner` with the owner device key; `tag` makes another device.
inline tolm_base::Device owner_device(std::optional<ObjectId> owner, uint8_t tag = 0x42) {
  tolm_base::objects::unique_id::UniqueId::Bytes u;
  u.fill(tag);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .build();
  d.desc.public_key = *owner_device_key().public_key();
  d.desc.owner = owner;
  return d;
}

// The challenge signed over its id as an owner device signs it; call it
// after the last change to the desc.
inline RivoChallengeObject signed_challenge(RivoChallengeObject c,
                                            const tolm_base::crypto::private_key::PrivateKey& key = owner_device_key()) {
  auto id = c.id();
  auto s = key.sign(id->as_slice(), tolm_base::crypto::signature::SignatureSource::ref_index(0));
  c.signs.desc_signs_mut() = tolm_base::crypto::signature::ObjectSigns::List{*s};
  return c;
}

using tolm_test::run_coro;

}  // namespace zel_rivo_revev::test
