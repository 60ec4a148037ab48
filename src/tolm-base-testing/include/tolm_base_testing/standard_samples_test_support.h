/*
 * Builds sample objects from fixed values. One path goes through make, which wraps a desc content
 * and a body content in an object; the list builder then sets by hand what make leaves alone, such
 * as keys, owners and the nonce. The other path, typeless, takes the type number as an argument
 * and fills the desc with raw bytes.
 */
#pragma once
// One valid object of every standard type, and a core and a DEC application
// object, for the any-object decoder's tests. Times are fixed so the bytes
// are the same on every run.

#include <vector>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/objects/any_named_object.h"

namespace tolm_base::objects::samples {

inline constexpr uint64_t kCreateTime = 13'300'000'000'000'000ull;
// One more than the create time, so the two can be told apart in the encoded bytes.
inline constexpr uint64_t kUpdateTime = 13'300'000'000'000'001ull;

// The id is calculated from the three bytes abc, so the file, dir and diff samples all name the
// same chunk.
inline ChunkId sample_chunk() { return *ChunkId::calculate(std::vector<uint8_t>{'a', 'b', 'c'}); }

inline DeviceId sample_device_id() {
  ObjectId::Bytes b{};
  b.fill(0x01);
  // This has to follow the fill, which would overwrite it with 0x01.
  b[0] = 0x44;
  return *DeviceId::try_from(ObjectId(b));
}

// An object with a create time, a body and no signatures.
template <class Obj, class DC, class BC>
Obj make(DC desc_content, BC body_content) {
  Obj o;
  o.desc = typename Obj::DescType(std::move(desc_content));
  // Set only after desc has been assigned, because that assignment replaces the whole desc.
  o.desc.create_time = kCreateTime;
  o.body = typename Obj::BodyType{std::nullopt, kUpdateTime, std::move(body_content), std::nullopt};
  return o;
}

// Callers get fifteen entries in a fixed order, from the device to the contract.
inline std::vector<StandardObject> one_of_each_standard_type() {
  const auto owner = desc_test::id_of(0x0C);
  std::vector<StandardObject> out;

  auto device = make<Device>(DeviceDescContent{UniqueId(UniqueId::Bytes{1, 2, 3})},
                             DeviceBodyContent{{}, {sample_device_id()}, {}, std::string("dev"), uint8_t{2}});
  device.desc.public_key = desc_test::test_key();
  device.desc.owner = owner;
  out.push_back({device});

  auto people = make<People>(PeopleDescContent{},
                             PeopleBodyContent{OODWorkMode::ActiveStandby, {sample_device_id()}, std::nullopt, {}});
  people.desc.public_key = desc_test::test_key();
  out.push_back({people});

  auto group = make<SimpleGroup>(SimpleGroupDescContent{}, SimpleGroupBodyContent{{owner}, {sample_device_id()}, {}});
  // A group takes an MNPublicKey, here 1 with a list of one key, where the device and the people
  // object take a single key.
  group.desc.public_key = crypto::MNPublicKey{1, {desc_test::test_key()}};
  out.push_back({group});

  out.push_back({make<Org>(OrgDescContent{}, OrgBodyContent{{{owner, 1, 100}}, {{owner, 2}}, 100})});
  out.push_back({make<AppGroup>(AppGroupDescContent{}, AppGroupBodyContent{})});
  out.push_back(
      {make<UnionAccount>(UnionAccountDescContent{owner, desc_test::id_of(0x0D), 1}, UnionAccountBodyContent{})});
  // A chunk goes in as its bare id, without make, as it gets no desc or body here.
  out.push_back({sample_chunk()});

  auto file = make<File>(FileDescContent{3, HashValue()},
                         FileBodyContent{ChunkList{objects::file::ChunkInList{{sample_chunk()}}}});
  file.desc.owner = owner;
  file.desc.author = desc_test::id_of(0x0A);
  // Sets the signatures explicitly to an empty list and no second one.
  file.signs = crypto::ObjectSigns(crypto::ObjectSigns::List{}, std::nullopt);
  out.push_back({file});

  out.push_back({make<Dir>(DirDescContent{objects::dir::Attributes{1}, objects::dir::DirListInfo(sample_chunk())},
                           DirBodyContent{sample_chunk()})});
  out.push_back({make<Diff>(DiffDescContent{FileId(), {sample_chunk()}}, DiffBodyContent{})});
  out.push_back({make<ProofOfService>(ProofOfServiceDescContent{ProofOfServiceType::RIVOMerkleProof, {9}},
                                      ProofOfServiceBodyContent{{7}})});

  // The desc holds AA and the body BB, so a mix-up of the two would show in the bytes.
  TxDescContent tx;
  tx.caller = TxCaller::id(owner);
  tx.body.body = {0xAA};
  out.push_back({make<Tx>(tx, TxBodyContent{{0xBB}})});

  auto action = make<Action>(ActionDescContent{}, ActionBodyContent{});
  // The nonce belongs to the object itself and not to its desc or body, so it is set after make.
  action.nonce = 7;
  out.push_back({action});

  // The map has a single entry, from the key k to the owner id.
  ObjectMapDescContent map;
  map.content = objects::object_map::ObjectMapSimpleContent{
      0, objects::object_map::MapContentT<std::string, ObjectId>{{{"k", owner}}}};
  out.push_back({make<ObjectMap>(std::move(map), ObjectMapBodyContent{})});

  out.push_back({make<Contract>(ContractDescContent{ContractType::Solidity, {1}}, ContractBodyContent{{2}})});
  return out;
}

// A typeless object of obj_type t with an owner, a body and a desc content
// of three bytes.
template <class Obj>
Obj typeless(uint16_t t) {
  Obj o;
  // The type number is a field set at run time, so the same Obj can stand for different types.
  o.desc.obj_type = t;
  o.desc.owner = desc_test::id_of(0x0C);
  o.desc.format = 1;
  o.desc.desc_content_buf = {1, 2, 3};
  o.body = typename Obj::BodyType{std::nullopt, kUpdateTime, TypelessObjectBodyContent{0, 1, {4, 5}}, std::nullopt};
  return o;
}

}  // namespace tolm_base::objects::samples
