// Differential checks against the protobuf library: it reads what our codecs
// write as the same message and writes the same bytes back, and we read what
// it writes, unknown fields included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/protobuf/oracle/standard_objects.pb.h"
#include "tolm_base/objects/contract.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/dir.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/people.h"

namespace tolm_base {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte 0 stays as a default-built Id wrote it, and only the bytes after it take the fill value.
// The result of decode is dereferenced unchecked, so a layout that Id cannot read would break the
// test itself.
template <class Id>
Id typed_id(uint8_t fill) {
  Bytes b = Id().object_id().to_vec();
  for (size_t i = 1; i < b.size(); ++i) b[i] = fill;
  return codec::raw::decode<Id>(b)->first;
}
ObjectId plain_id(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}
objects::chunk::ChunkId chunk_id(uint8_t fill) {
  objects::chunk::ChunkId::Bytes b;
  b.fill(fill);
  return objects::chunk::ChunkId(b);
}

// Ours -> library -> bytes equal to ours; library's bytes -> ours -> equal content.
template <class Oracle, class C>
void expect_agree(const C& c, const char* name) {
  auto n = c.raw_measure(std::nullopt);
  ASSERT_TRUE(n.ok()) << name;
  // The buffer is exactly as long as raw_measure said. A size that is too large would leave zero
  // bytes at the end, which the library would not write back.
  Bytes ours(*n);
  ASSERT_TRUE(c.raw_encode(ours, std::nullopt).ok()) << name;
  Oracle m;
  // Success here is not enough: fields the library does not know would also parse, so the decoded
  // content is compared further down.
  ASSERT_TRUE(m.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << name;
  std::string theirs;
  ASSERT_TRUE(m.SerializeToString(&theirs)) << name;
  // Equal bytes also pin the field order and which fields are left out, not just the meaning of
  // the message.
  EXPECT_EQ(Bytes(theirs.begin(), theirs.end()), ours) << name;
  auto back = C::raw_decode(Bytes(theirs.begin(), theirs.end()));
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().to_string();
  EXPECT_TRUE(back->first == c) << name;
}

TEST(ProtobufOracle, BodiesAgree) {
  DeviceBodyContent device;
  device.endpoints = {Endpoint::from_protocol_addr(base::endpoint::Protocol::Udp,
                                                   base::endpoint::SocketAddr::v4({127, 0, 0, 1}, 8050))};
  device.sn_list = {typed_id<DeviceId>(1), typed_id<DeviceId>(2)};
  device.passive_pn_list = {typed_id<DeviceId>(3)};
  // An empty name and a version of 0 are set on purpose. Both sides must write them as present,
  // not drop them as default values, or the comparison with the decoded content fails.
  device.name = "";
  device.yro_version = 0;
  expect_agree<oracle::DeviceBodyProto>(DeviceBodyContent{}, "device_empty");
  expect_agree<oracle::DeviceBodyProto>(device, "device_full");

  PeopleBodyContent people;
  people.ood_list = {typed_id<DeviceId>(4)};
  // The name ends in a two-byte UTF-8 character, so its length in bytes is 3 and not 2.
  people.name = "n\xC3\xA9";
  people.icon = typed_id<FileId>(5);
  people.ood_work_mode = OODWorkMode::Standalone;
  expect_agree<oracle::PeopleBodyProto>(people, "people");

  SimpleGroupBodyContent group;
  group.members = {plain_id(6)};
  group.ood_list = {typed_id<DeviceId>(7)};
  group.ood_work_mode = OODWorkMode::ActiveStandby;
  expect_agree<oracle::SimpleGroupBodyProto>(group, "simple_group");

  OrgBodyContent org;
  // The two members put their numeric fields at zero and at high values, up to the largest
  // uint64_t, so dropped zeros or a narrowed type would show.
  org.members = {{plain_id(8), 0, 0}, {plain_id(9), 255, ~uint64_t{0}}};
  org.directors = {{plain_id(10), 3}};
  // This needs 41 bits, so a field read or written as 32 bits would lose it.
  org.total_equity = 1ULL << 40;
  expect_agree<oracle::OrgBodyProto>(org, "org");

  // The chunk list is tried in each of the three forms below, and also as a default-built body,
  // since each form has its own encoding.
  FileBodyContent in_file;
  in_file.chunk_list.value = objects::file::ChunkInFile{typed_id<FileId>(11)};
  FileBodyContent bundle;
  bundle.chunk_list.value = objects::file::ChunkInBundle{ChunkBundle{{chunk_id(12), chunk_id(13)}, {}}};
  FileBodyContent list;
  list.chunk_list.value = objects::file::ChunkInList{{chunk_id(14)}};
  expect_agree<oracle::FileBodyProto>(FileBodyContent{}, "file_empty");
  expect_agree<oracle::FileBodyProto>(in_file, "file_in_file");
  expect_agree<oracle::FileBodyProto>(bundle, "file_bundle");
  expect_agree<oracle::FileBodyProto>(list, "file_list");

  expect_agree<oracle::DirBodyProto>(DirBodyContent{chunk_id(15)}, "dir_chunk");
  // One entry has no bytes and the other has two, so an empty value inside a list must survive the
  // round trip as well.
  expect_agree<oracle::DirBodyProto>(
      DirBodyContent{DirBodyContent::ObjList{{plain_id(16), Bytes{}}, {plain_id(17), Bytes{1, 2}}}}, "dir_list");

  expect_agree<oracle::DataBodyProto>(ContractBodyContent{}, "contract_empty");
  // A length of 300 is above 127, so as a varint it takes two bytes, AC 02, where shorter data
  // needs one.
  expect_agree<oracle::DataBodyProto>(ContractBodyContent{Bytes(300, 0xA5)}, "contract_data");
}

TEST(ProtobufOracle, WeReadUnknownFieldsTheLibraryKeeps) {
  oracle::DeviceBodyProto m;
  m.set_name("dev");
  // The value does not fit the uint8_t on our side, which keeps only the low eight bits: 300 - 256
  // = 44, as checked at the end.
  m.set_yro_version(300);
  auto* unknown = m.GetReflection()->MutableUnknownFields(&m);
  // The added fields cover the wire types in turn: varint, 32-bit, 64-bit, length-delimited and
  // group. A reader must know how long each one is to step over it, and for the group it must go
  // through the nested field up to the end tag.
  unknown->AddVarint(9, 1);
  unknown->AddFixed32(10, 2);
  unknown->AddFixed64(11, 3);
  unknown->AddLengthDelimited(12, "x");
  unknown->AddGroup(13)->AddVarint(1, 4);
  std::string wire;
  ASSERT_TRUE(m.SerializeToString(&wire));
  auto c = DeviceBodyContent::raw_decode(Bytes(wire.begin(), wire.end()));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->first.name, std::optional<std::string>("dev"));
  EXPECT_EQ(c->first.yro_version, std::optional<uint8_t>(44));
}

TEST(ProtobufOracle, MalformedToBothReaders) {
  // A tag byte is the field number times 8 plus the wire type: 0x22 is field 4 with a length, 0x28
  // is field 5 as a varint, and 0x0C is an end group for field 1. In the last row 0x80 has its
  // continuation bit set, but no byte follows.
  const Bytes cases[] = {
      {0x22, 0x05, 'a'},      // length past the end
      {0x22, 0x01, 0xFF},     // text that is not UTF-8
      {0x0C},                 // end group without a start
      {0x0F},                 // wire type 7
      {0x28, 0x80},           // truncated varint
  };
  for (const auto& in : cases) {
    oracle::DeviceBodyProto m;
    // The library has to refuse the input too, which shows that our reader is no stricter than the
    // format on these rows.
    EXPECT_FALSE(m.ParseFromArray(in.data(), static_cast<int>(in.size()))) << ::testing::PrintToString(in);
    EXPECT_FALSE(DeviceBodyContent::raw_decode(in).ok()) << ::testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace tolm_base
