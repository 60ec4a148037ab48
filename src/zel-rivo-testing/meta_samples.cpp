/*
 * Builds small named objects for tests: people, simple groups, devices and a directory that lists
 * devices. Each builder fills in fixed times and hands the finished object to sample_of, which
 * keeps it together with its encoded bytes and its id. sample_sn_dir comes last in that path,
 * since it takes finished device samples and needs their ids and bytes.
 */
#include "zel_rivo_testing/meta_samples.h"

#include <string>
#include <unordered_map>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/named_objects.h"

namespace zel_rivo_testing {
namespace {

namespace dir = tolm_base::objects::dir;
using tolm_base::crypto::signature::ObjectSigns;
using tolm_base::crypto::signature::SignatureSource;
using tolm_base::crypto::signature::SignData;

constexpr const char* kGeneratorHex = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

tolm_base::crypto::PublicKey sample_key() {
  return *tolm_base::crypto::PublicKey::from_secp256k1(*tolm_base::base::text::hex_decode(kGeneratorHex));
}

// The bytes and the id are taken here once, so a builder must set its fields before the call; a
// later change to the object would leave both behind.
template <class O>
MetaSample sample_of(O object) {
  MetaSample s;
  s.object.value = tolm_base::StandardObject{std::move(object)};
  s.raw = *s.object.to_vec();
  s.id = *s.object.calculate_id();
  return s;
}

}  // namespace

tolm_base::crypto::signature::Signature sample_sign(uint8_t index, uint64_t time) {
  return tolm_base::crypto::signature::Signature(SignatureSource::ref_index(index), 0, time, SignData());
}

MetaSample sample_people(uint8_t seed, uint64_t update_time,
                         std::vector<tolm_base::crypto::signature::Signature> desc_signs) {
  tolm_base::PeopleBodyContent body;
  body.name = "people-" + std::to_string(seed);
  auto p = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::PeopleType>::create(
               tolm_base::PeopleDescContent{}, std::move(body))
               .update_time(update_time)
               .build();
  // Set before sample_of so that the encoded bytes carry it: seed 3 gives the name people-3 and
  // the time 1003.
  p.desc.create_time = 1000 + seed;
  p.desc.public_key = sample_key();
  if (!desc_signs.empty()) p.signs = ObjectSigns(std::move(desc_signs), std::nullopt);
  return sample_of(std::move(p));
}

MetaSample sample_simple_group(uint8_t seed) {
  auto g = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::SimpleGroupType>::create(
               tolm_base::SimpleGroupDescContent{}, tolm_base::SimpleGroupBodyContent{})
               .update_time(2000)
               .build();
  // The seed's only effect on a group: seeds 1 and 2 give 3001 and 3002.
  g.desc.create_time = 3000 + seed;
  return sample_of(std::move(g));
}

MetaSample sample_device(uint8_t seed) {
  tolm_base::objects::unique_id::UniqueId::Bytes u;
  // Devices share their times and key, so the seed tells them apart through these bytes and the
  // name.
  u.fill(seed);
  tolm_base::DeviceBodyContent body;
  body.name = "sn-" + std::to_string(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, std::move(body))
               .update_time(4000)
               .build();
  d.desc.create_time = 4000;
  d.desc.public_key = sample_key();
  return sample_of(std::move(d));
}

MetaSample sample_sn_dir(const std::vector<MetaSample>& devices) {
  std::unordered_map<std::string, dir::InnerNodeInfo> entries;
  tolm_base::DirBodyContent::ObjList objects;
  for (size_t i = 0; i < devices.size(); ++i) {
    // Two devices give list/0 and list/1. The entry holds just the id, and the body carries the
    // bytes under that same id.
    entries.emplace("list/" + std::to_string(i), dir::InnerNodeInfo{{}, devices[i].id});
    objects.emplace(devices[i].id, devices[i].raw);
  }
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DirType>::create(
               tolm_base::DirDescContent{{}, dir::NDNObjectList{std::nullopt, std::move(entries)}},
               tolm_base::DirBodyContent{std::move(objects)})
               .update_time(5000)
               .build();
  d.desc.create_time = 5000;
  return sample_of(std::move(d));
}

}  // namespace zel_rivo_testing
