// The standard body contents through the protobuf bridge, against byte
// vectors written out by hand from the message field tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/standard_objects.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/contract.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/dir.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/people.h"
#include "tolm_base/objects/tx.h"

namespace tolm_base {
namespace {

using Bytes = std::vector<uint8_t>;
using codec::raw::ConstBytes;
using log::LogLevel;

// Spelled out here as a literal, so a change of the helper's log target shows up as a failing
// test.
constexpr std::string_view kHelperTarget = "tolm_base::codec::protobuf::protobuf_helper";
// The prefixes tell which stage refused the input: the first stands for malformed wire data, the
// second for a well-formed message that does not make a valid content.
constexpr std::string_view kParsePrefix = "decode protobuf::Message from stream error! ";
constexpr std::string_view kConvertPrefix = "convert protobuf message to type error! ";

// Joins the parts in order, so id bytes can stand between literal tags and lengths in an expected
// vector.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An id of the given standard type: byte 0 holds the type code in the form
// the typed ids check, the rest is a fill byte.
template <class Id>
Bytes typed_id_bytes(uint8_t fill) {
  // A default id supplies the type code in byte 0. The loop starts at 1 to keep it; overwriting it
  // would give an id of another type.
  Bytes b = Id().object_id().to_vec();
  for (size_t i = 1; i < b.size(); ++i) b[i] = fill;
  return b;
}
template <class Id>
Id pb_typed_id(uint8_t fill) {
  // Decodes the bytes of typed_id_bytes, so for one fill value this id and that byte string match,
  // and a test can use one in the content and the other in the vector.
  return codec::raw::decode<Id>(typed_id_bytes<Id>(fill))->first;
}

// Byte 0 is filled too, so no type code is chosen; fit for fields that take any object id.
ObjectId pb_plain_id(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}
// The 32 bytes that pb_plain_id and pb_chunk_id give for the same fill.
Bytes plain_bytes(uint8_t fill) { return Bytes(32, fill); }

objects::chunk::ChunkId pb_chunk_id(uint8_t fill) {
  objects::chunk::ChunkId::Bytes b;
  b.fill(fill);
  return objects::chunk::ChunkId(b);
}

// Allocates exactly what raw_measure reports. Bytes left over after encoding mean the measure was
// too large, and a measure that is too small makes raw_encode itself fail.
template <class C>
HalvoResult<Bytes> encode(const C& c) {
  HALVO_TRY(size_t n, c.raw_measure(std::nullopt));
  Bytes buf(n);
  HALVO_TRY(auto rest, c.raw_encode(buf, std::nullopt));
  if (!rest.empty()) return HalvoError(HalvoErrorCode::InternalError, "measure and encode disagree");
  return buf;
}

// A body takes its whole input, so leftover bytes count as a failure here.
template <class C>
HalvoResult<C> decode(const Bytes& b) {
  HALVO_TRY(auto d, C::raw_decode(b));
  if (!d.second.empty()) return HalvoError(HalvoErrorCode::InternalError, "rest not empty");
  return std::move(d.first);
}

// Encodes to exactly `want`, and `want` decodes back to the content.
template <class C>
void expect_vector(const C& c, const Bytes& want, const char* name) {
  auto got = encode(c);
  // Must come before *got is read. A fatal assertion returns from this helper only, so the calling
  // test goes on to its next vector.
  ASSERT_TRUE(got.ok()) << name << ": " << got.error().to_string();
  EXPECT_EQ(*got, want) << name;
  // Decodes the handwritten bytes and not the encoder's output, so matching mistakes in both
  // directions can't cancel out.
  auto back = decode<C>(want);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().to_string();
  EXPECT_TRUE(*back == c) << name;
}

// Expects a decode to fail with InvalidFormat, with a message that starts with the stage prefix
// and contains the given text, and with a matching line in the error log.
template <class C>
void expect_decode_error(const Bytes& in, std::string_view prefix, std::string_view text, const char* name) {
  // Has to exist before the decode, or the line logged by the bridge would be missed.
  log::ScopedCapture cap;
  auto r = C::raw_decode(in);
  ASSERT_FALSE(r.ok()) << name;
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << name;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().msg().rfind(prefix, 0), 0U) << name << ": " << r.error().msg();
  // An empty text is found in any string, so cases that pass "" check only the prefix and the
  // code.
  EXPECT_NE(r.error().msg().find(text), std::string::npos) << name << ": " << r.error().msg();
  EXPECT_TRUE(cap->contains(LogLevel::Error, kHelperTarget, prefix)) << name;
}

Endpoint tcp_endpoint() {
  return Endpoint::from_protocol_addr(base::endpoint::Protocol::Tcp, base::endpoint::SocketAddr::v4({127, 0, 0, 1}, 80));
}

TEST(DeviceBody, ByteVectors) {
  const Bytes sn = typed_id_bytes<DeviceId>(0x11);
  // The endpoint's bytes come from its own codec: the vector fixes the tag and length around them
  // and not the endpoint format.
  const Bytes ep = *codec::raw::to_vec(tcp_endpoint());
  DeviceBodyContent named_empty;
  // Set but empty, which is not the same as the unset name of the default content.
  named_empty.name = "";
  DeviceBodyContent version_zero;
  version_zero.yro_version = 0;
  DeviceBodyContent full;
  full.endpoints = {tcp_endpoint()};
  full.sn_list = {pb_typed_id<DeviceId>(0x11)};
  // The same id twice, to show that duplicates are neither merged nor dropped.
  full.passive_pn_list = {pb_typed_id<DeviceId>(0x11), pb_typed_id<DeviceId>(0x11)};
  full.name = "ab";
  full.yro_version = 2;

  expect_vector(DeviceBodyContent{}, {}, "empty");
  expect_vector(named_empty, {0x22, 0x00}, "empty_name_is_written");
  expect_vector(version_zero, {0x28, 0x00}, "version_zero_is_written");
  // A tag is the field number times 8 plus the wire type: 0x22 is field 4 with type 2
  // (length-delimited), 0x28 is field 5 with type 0 (varint). The lengths are single bytes, which
  // holds for payloads under 128 bytes.
  expect_vector(full,
                cat({{0x0A, static_cast<uint8_t>(ep.size())}, ep, {0x12, 0x20}, sn, {0x1A, 0x20}, sn, {0x1A, 0x20}, sn,
                     {0x22, 0x02, 'a', 'b', 0x28, 0x02}}),
                "every_field_in_order");
}

TEST(DeviceBody, ReadingRules) {
  const Bytes dev = typed_id_bytes<DeviceId>(0x11);
  {
    // Only the low 8 bits of the version are kept.
    auto c = decode<DeviceBodyContent>({0x28, 0xAC, 0x02});
    ASSERT_TRUE(c.ok());
    // AC 02 is 0x2C + 2 * 128 = 300, and 300 - 256 = 44.
    EXPECT_EQ(c->yro_version, std::optional<uint8_t>(44));
  }
  {
    // A 33-byte device id keeps its first 32 bytes; re-encoding writes 32.
    auto c = decode<DeviceBodyContent>(cat({{0x12, 0x21}, dev, {0x99}}));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    ASSERT_EQ(c->sn_list.size(), 1U);
    // The input is not reproduced: its length byte was 0x21 (33) and the new one is 0x20 (32).
    EXPECT_EQ(*encode(*c), cat({{0x12, 0x20}, dev}));
  }
  {
    // Later occurrences of a singular field win; unknown fields (also
    // groups) are skipped; the order on the wire is free.
    auto c = decode<DeviceBodyContent>(
        {0x22, 0x01, 'x', 0x48, 0x05, 0x22, 0x01, 'y', 0x4B, 0x08, 0x01, 0x4C, 0x28, 0x01, 0x28, 0x03});
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->name, std::optional<std::string>("y"));
    EXPECT_EQ(c->yro_version, std::optional<uint8_t>(3));
    // The 08 01 sits inside the group 4B ... 4C of unknown field 9. Read as a top-level field, it
    // would be endpoints under the wrong wire type and the decode would fail.
    EXPECT_TRUE(c->endpoints.empty());
  }
}

TEST(DeviceBody, DecodeErrors) {
  // The id and endpoint cases are well-formed protobuf and fail in the conversion. Bad UTF-8 and
  // the name that claims 5 bytes but has 1 already fail in the parse.
  const struct {
    const char* name;
    Bytes in;
    std::string_view prefix;
    const char* text;
  } cases[] = {
      {"sn_is_a_people_id", cat({{0x12, 0x20}, typed_id_bytes<PeopleId>(1)}), kConvertPrefix, ""},
      {"sn_short", cat({{0x12, 0x1F}, Bytes(31, 1)}), kConvertPrefix, ""},
      {"endpoint_short", {0x0A, 0x02, 0x00, 0x00}, kConvertPrefix, ""},
      {"name_not_utf8", {0x22, 0x01, 0xFF}, kParsePrefix, "DeviceBodyProto.name"},
      {"truncated", {0x22, 0x05, 'a'}, kParsePrefix, "past the end"},
  };
  for (const auto& c : cases) expect_decode_error<DeviceBodyContent>(c.in, c.prefix, c.text, c.name);
}

// Bodies are signed and hashed: a known field number under another wire
// type must not decode to the content of the well-typed bytes (a device
// name sent as a varint, a tx data as 08 01). Groups count as a wire type.
TEST(StandardBodies, KnownFieldWithAnotherWireTypeFails) {
  using Check = void (*)(const Bytes&, std::string_view, std::string_view, const char*);
  // Plain function pointers let one table hold cases for different body types.
  const Check device = &expect_decode_error<DeviceBodyContent>;
  const Check people = &expect_decode_error<PeopleBodyContent>;
  const Check group = &expect_decode_error<SimpleGroupBodyContent>;
  const Check org = &expect_decode_error<OrgBodyContent>;
  const Check file = &expect_decode_error<FileBodyContent>;
  const Check dir = &expect_decode_error<DirBodyContent>;
  const Check tx = &expect_decode_error<TxBodyContent>;
  const Check contract = &expect_decode_error<ContractBodyContent>;
  // The low three bits of a tag are its wire type. So 0B and 0C open and close a group for field
  // 1, 2D is field 5 as four fixed bytes, and 19 is field 3 as eight. Rows starting 0A 02 or 12 02
  // put the wrong type inside a nested message, and the error must name that inner message.
  const struct {
    Check check;
    Bytes in;
    const char* field;
  } cases[] = {
      {device, {0x08, 0x01}, "DeviceBodyProto.endpoints"},
      {device, {0x0B, 0x0C}, "DeviceBodyProto.endpoints"},  // a group
      {device, {0x10, 0x01}, "DeviceBodyProto.sn_list"},
      {device, {0x18, 0x01}, "DeviceBodyProto.passive_pn_list"},
      {device, {0x20, 0x01}, "DeviceBodyProto.name"},
      {device, {0x2A, 0x00}, "DeviceBodyProto.yro_version"},
      {device, {0x2D, 0x00, 0x00, 0x00, 0x00}, "DeviceBodyProto.yro_version"},
      {people, {0x08, 0x01}, "PeopleBodyProto.ood_list"},
      {people, {0x10, 0x01}, "PeopleBodyProto.name"},
      {people, {0x19, 0, 0, 0, 0, 0, 0, 0, 0}, "PeopleBodyProto.icon"},
      {people, {0x20, 0x01}, "PeopleBodyProto.ood_work_mode"},
      {group, {0x08, 0x01}, "SimpleGroupBodyProto.members"},
      {group, {0x10, 0x01}, "SimpleGroupBodyProto.ood_list"},
      {group, {0x18, 0x01}, "SimpleGroupBodyProto.ood_work_mode"},
      {org, {0x08, 0x01}, "OrgBodyProto.members"},
      {org, {0x10, 0x01}, "OrgBodyProto.directors"},
      {org, {0x1A, 0x00}, "OrgBodyProto.total_equity"},
      {org, {0x0A, 0x02, 0x08, 0x01}, "OrgMemberProto.id"},
      {org, {0x0A, 0x02, 0x12, 0x00}, "OrgMemberProto.right"},
      {org, {0x0A, 0x02, 0x1A, 0x00}, "OrgMemberProto.shares"},
      {org, {0x12, 0x02, 0x08, 0x01}, "DirectorProto.id"},
      {org, {0x12, 0x02, 0x12, 0x00}, "DirectorProto.right"},
      {file, {0x08, 0x01}, "FileBodyProto.chunk_list"},
      {file, {0x0A, 0x02, 0x0A, 0x00}, "ChunkListProto.type"},
      {file, {0x0A, 0x02, 0x10, 0x01}, "ChunkListProto.chunk_list"},
      {file, {0x0A, 0x02, 0x18, 0x01}, "ChunkListProto.file_id"},
      {file, {0x0A, 0x02, 0x22, 0x00}, "ChunkListProto.hash_method"},
      {dir, {0x0A, 0x00}, "DirBodyProto.type"},
      {dir, {0x10, 0x01}, "DirBodyProto.chunk_id"},
      {dir, {0x18, 0x01}, "DirBodyProto.obj_list"},
      {dir, {0x08, 0x01, 0x1A, 0x02, 0x08, 0x01}, "DirObjItemProto.obj_id"},
      {dir, {0x08, 0x01, 0x1A, 0x02, 0x10, 0x01}, "DirObjItemProto.value"},
      {tx, {0x08, 0x01}, "DataBodyProto.data"},
      {contract, {0x0D, 0x01, 0x00, 0x00, 0x00}, "DataBodyProto.data"},
  };
  // The field name serves twice: as text the error must contain and as the label of the case.
  for (const auto& c : cases) c.check(c.in, kParsePrefix, c.field, c.field);
}

TEST(PeopleBody, VectorsAndErrors) {
  const Bytes ood = typed_id_bytes<DeviceId>(0x22);
  // The icon is a file id, so its type code differs from that of the device ids in ood_list.
  const Bytes icon = typed_id_bytes<FileId>(0x33);
  PeopleBodyContent c;
  c.ood_list = {pb_typed_id<DeviceId>(0x22)};
  c.name = "p";
  c.icon = pb_typed_id<FileId>(0x33);
  c.ood_work_mode = OODWorkMode::ActiveStandby;
  const std::string mode = "active-standby";
  expect_vector(PeopleBodyContent{}, {}, "empty");
  // The mode is written as its text: 0x22 is the tag of field 4 and 14 the length of
  // "active-standby".
  expect_vector(c,
                cat({{0x0A, 0x20}, ood, {0x12, 0x01, 'p', 0x1A, 0x20}, icon, {0x22, 14}, Bytes(mode.begin(), mode.end())}),
                "full");

  // These are valid messages whose values do not fit: the modes are good UTF-8 but not known
  // names, and the ids have the right length but the type of the other field.
  const struct {
    const char* name;
    Bytes in;
    std::string_view prefix;
    const char* text;
  } errors[] = {
      {"mode_capital", cat({{0x22, 10}, Bytes{'S', 't', 'a', 'n', 'd', 'a', 'l', 'o', 'n', 'e'}}), kConvertPrefix,
       "unknown OODWorkMode: Standalone"},
      {"mode_underscore", cat({{0x22, 14}, Bytes{'a', 'c', 't', 'i', 'v', 'e', '_', 's', 't', 'a', 'n', 'd', 'b', 'y'}}),
       kConvertPrefix, "unknown OODWorkMode: active_standby"},
      {"icon_is_a_device_id", cat({{0x1A, 0x20}, ood}), kConvertPrefix, ""},
      {"ood_is_a_file_id", cat({{0x0A, 0x20}, icon}), kConvertPrefix, ""},
  };
  for (const auto& e : errors) expect_decode_error<PeopleBodyContent>(e.in, e.prefix, e.text, e.name);
}

TEST(OODWorkMode, TextForms) {
  EXPECT_EQ(objects::people::to_string(OODWorkMode::Standalone), "standalone");
  EXPECT_EQ(*objects::people::ood_work_mode_from_str("active-standby"), OODWorkMode::ActiveStandby);
  log::ScopedCapture cap;
  // The match is exact, so a capital letter is enough to fail.
  auto bad = objects::people::ood_work_mode_from_str("Standalone");
  ASSERT_FALSE(bad.ok());
  // Called directly, the function gives UnSupport; through the bridge the same failure comes out
  // as InvalidFormat with this text inside it.
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::UnSupport);
  EXPECT_EQ(bad.error().msg(), "unknown OODWorkMode: Standalone");
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::people", "unknown OODWorkMode: Standalone"));
}

TEST(SimpleGroupBody, MembersTakeAnyTypeOoDsMustBeDevices) {
  const Bytes people = typed_id_bytes<PeopleId>(0x44);
  const Bytes dev = typed_id_bytes<DeviceId>(0x55);
  SimpleGroupBodyContent c;
  // One member of a known type and one with an arbitrary first byte; both must pass as members.
  c.members = {ObjectId(*ObjectId::try_from(people)), pb_plain_id(0x66)};
  c.ood_list = {pb_typed_id<DeviceId>(0x55)};
  c.ood_work_mode = OODWorkMode::Standalone;
  expect_vector(c,
                cat({{0x0A, 0x20}, people, {0x0A, 0x20}, plain_bytes(0x66), {0x12, 0x20}, dev,
                     {0x1A, 10, 's', 't', 'a', 'n', 'd', 'a', 'l', 'o', 'n', 'e'}}),
                "full");
  // The same people id that is accepted as a member is refused in ood_list.
  expect_decode_error<SimpleGroupBodyContent>(cat({{0x12, 0x20}, people}), kConvertPrefix, "", "ood_is_people");
  expect_decode_error<SimpleGroupBodyContent>(cat({{0x0A, 0x05}, Bytes(5, 0)}), kConvertPrefix, "", "short_member");
}

TEST(OrgBody, VectorsAndRules) {
  OrgBodyContent zero;
  zero.members = {{pb_plain_id(0x01), 0, 0}};
  // A member with zero right and shares holds only its id; zero equity is left out.
  expect_vector(zero, cat({{0x0A, 0x22, 0x0A, 0x20}, plain_bytes(0x01)}), "zero_fields_left_out");

  OrgBodyContent full;
  full.members = {{pb_plain_id(0x01), 7, 300}};
  full.directors = {{pb_plain_id(0x02), 1}};
  full.total_equity = 1000;
  // The member's length 0x27 is 39: 34 for the id, 2 for right and 3 for shares, as 300 takes two
  // varint bytes (AC 02). The director's 0x24 is 34 + 2. The equity 1000 is 104 + 7 * 128, hence
  // E8 07.
  expect_vector(full,
                cat({{0x0A, 0x27, 0x0A, 0x20}, plain_bytes(0x01), {0x10, 0x07, 0x18, 0xAC, 0x02}, {0x12, 0x24, 0x0A, 0x20},
                     plain_bytes(0x02), {0x10, 0x01}, {0x18, 0xE8, 0x07}}),
                "full");

  auto wide = decode<OrgBodyContent>(cat({{0x0A, 0x25, 0x0A, 0x20}, plain_bytes(0x01), {0x10, 0x80, 0x02}}));
  ASSERT_TRUE(wide.ok());
  // 80 02 is 256, whose low 8 bits are 0: the narrowing is silent and not an error.
  EXPECT_EQ(wide->members.at(0).right, 0);

  // The parse leaves a missing id empty, and the conversion then refuses it.
  expect_decode_error<OrgBodyContent>({0x0A, 0x02, 0x10, 0x01}, kConvertPrefix, "", "member_without_id");
  expect_decode_error<OrgBodyContent>({0x12, 0x00}, kConvertPrefix, "", "director_without_id");
  // The length promises two bytes but one follows, so this fails in the parse, before any
  // conversion.
  expect_decode_error<OrgBodyContent>({0x0A, 0x02, 0x10}, kParsePrefix, "", "member_truncated");
}

TEST(FileBody, ChunkListVectors) {
  const Bytes file = typed_id_bytes<FileId>(0x77);
  FileBodyContent in_file;
  in_file.chunk_list.value = objects::file::ChunkInFile{pb_typed_id<FileId>(0x77)};
  FileBodyContent bundle;
  bundle.chunk_list.value = objects::file::ChunkInBundle{ChunkBundle{{pb_chunk_id(1), pb_chunk_id(2)}, {}}};
  FileBodyContent list;
  list.chunk_list.value = objects::file::ChunkInList{{pb_chunk_id(1), pb_chunk_id(2)}};
  FileBodyContent empty_bundle;
  empty_bundle.chunk_list.value = objects::file::ChunkInBundle{};

  // The default content still writes its chunk list, as an empty message; type 0 is left out of
  // it.
  expect_vector(FileBodyContent{}, {0x0A, 0x00}, "empty_in_list");
  // Inside are 2 bytes of type, 2 of tag and length, and the 32-byte id: 36, or 0x24. The outer
  // tag and length make it 38.
  expect_vector(in_file, cat({{0x0A, 0x24, 0x08, 0x01, 0x1A, 0x20}, file}), "in_file_38_bytes");
  // 2 + 34 * n + 2 bytes inside, ending with hash_method 0.
  expect_vector(bundle, cat({{0x0A, 72, 0x08, 0x02, 0x12, 0x20}, plain_bytes(1), {0x12, 0x20}, plain_bytes(2), {0x20, 0x00}}),
                "bundle_of_two");
  expect_vector(empty_bundle, {0x0A, 0x04, 0x08, 0x02, 0x20, 0x00}, "empty_bundle");
  // Twice 34 is 68: a plain list writes neither its type, which is 0, nor a hash method, unlike
  // the bundle.
  expect_vector(list, cat({{0x0A, 68, 0x12, 0x20}, plain_bytes(1), {0x12, 0x20}, plain_bytes(2)}), "list_of_two");
}

TEST(FileBody, ReadingRules) {
  const Bytes file = typed_id_bytes<FileId>(0x77);
  // Inputs the encoder would not produce but the decoder accepts. In the last row the type is
  // absent and so means a list, which makes the file id irrelevant.
  const struct {
    const char* name;
    Bytes in;
    objects::file::ChunkList want;
  } cases[] = {
      {"zero_bytes", {}, {}},
      {"bundle_without_hash_method", {0x0A, 0x02, 0x08, 0x02}, {objects::file::ChunkInBundle{}}},
      // An unknown type number leaves the type at its earlier value.
      {"unknown_type_kept_out", {0x0A, 0x04, 0x08, 0x02, 0x08, 0x09}, {objects::file::ChunkInBundle{}}},
      // A second chunk list replaces the first whole: no file id survives it.
      {"last_message_replaces", cat({{0x0A, 0x24, 0x08, 0x01, 0x1A, 0x20}, file, {0x0A, 0x00}}), {}},
      {"unused_fields_ignored", cat({{0x0A, 0x22, 0x1A, 0x20}, file}), {}},
  };
  for (const auto& c : cases) {
    auto got = decode<FileBodyContent>(c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_TRUE(got->chunk_list == c.want) << c.name;
  }
  // Unlike the unknown type number 9 above, an unknown hash method is refused, and already in the
  // parse.
  expect_decode_error<FileBodyContent>({0x0A, 0x04, 0x08, 0x02, 0x20, 0x01}, kParsePrefix, "hash_method", "hash_method_1");
  // Type 1 promises a file id; the parse accepts its absence and the conversion does not.
  expect_decode_error<FileBodyContent>({0x0A, 0x02, 0x08, 0x01}, kConvertPrefix, "", "in_file_without_id");
  expect_decode_error<FileBodyContent>(cat({{0x0A, 0x24, 0x08, 0x01, 0x1A, 0x20}, typed_id_bytes<DeviceId>(1)}),
                                       kConvertPrefix, "", "in_file_of_device");
  expect_decode_error<FileBodyContent>({0x0A, 0x03, 0x12, 0x01, 0x00}, kConvertPrefix, "", "short_chunk");
}

TEST(ChunkBundle, LengthHashAndInnerList) {
  // Makes a chunk id that carries a chosen length, which is what the sum below relies on.
  auto with_len = [](uint8_t fill, uint32_t len) {
    return objects::chunk::ChunkId::create(hash_data(Bytes(1, fill)), len);
  };
  ChunkBundle b{{with_len(1, 10), with_len(2, 20)}, {}};
  ChunkBundle swapped{{with_len(2, 20), with_len(1, 10)}, {}};
  // 10 + 20, taken from the ids alone; no chunk data is involved.
  EXPECT_EQ(b.len(), 30U);
  // The expected hash input is the bytes of the ids joined in list order, which is why the swapped
  // bundle must hash differently.
  Bytes all = cat({Bytes(b.list[0].as_array().begin(), b.list[0].as_array().end()),
                   Bytes(b.list[1].as_array().begin(), b.list[1].as_array().end())});
  EXPECT_EQ(b.calc_hash_value(), hash_data(all));
  EXPECT_NE(b.calc_hash_value(), swapped.calc_hash_value());

  // A null pointer means this form has no inner list, while an empty bundle gives a pointer to an
  // empty list. Callers have to tell the two apart.
  EXPECT_EQ(ChunkList{objects::file::ChunkInFile{}}.inner_chunk_list(), nullptr);
  ChunkList empty_bundle{objects::file::ChunkInBundle{}};
  ASSERT_NE(empty_bundle.inner_chunk_list(), nullptr);
  EXPECT_TRUE(empty_bundle.inner_chunk_list()->empty());
}

TEST(DirBody, VectorsAndRules) {
  DirBodyContent chunk{pb_chunk_id(9)};
  // The type is 0 and left out, so what remains is tag, length and 32 bytes: 34.
  expect_vector(chunk, cat({{0x12, 0x20}, plain_bytes(9)}), "chunk_34_bytes");

  DirBodyContent list{DirBodyContent::ObjList{{pb_plain_id(1), Bytes{}}, {pb_plain_id(2), Bytes{'v'}}}};
  // The first entry is 0x22 (34) bytes, its id alone; the second is 0x25 (37), with three more for
  // the value 'v'.
  expect_vector(list,
                cat({{0x08, 0x01, 0x1A, 0x22, 0x0A, 0x20}, plain_bytes(1), {0x1A, 0x25, 0x0A, 0x20}, plain_bytes(2),
                     {0x12, 0x01, 'v'}}),
                "obj_list_empty_value_left_out");

  {
    log::ScopedCapture cap;
    // Two entries share one id: the first has no value and the second has 'w'.
    auto got = decode<DirBodyContent>(cat({{0x08, 0x01, 0x1A, 0x22, 0x0A, 0x20}, plain_bytes(1), {0x1A, 0x25, 0x0A, 0x20},
                                           plain_bytes(1), {0x12, 0x01, 'w'}}));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const auto& m = std::get<DirBodyContent::ObjList>(got->value);
    ASSERT_EQ(m.size(), 1U);
    // The later entry wins over the earlier one.
    EXPECT_EQ(m.begin()->second, Bytes{'w'});
    size_t lines = 0;
    for (const auto& e : cap->entries()) {
      if (e.target == "tolm_base::objects::dir" &&
          e.message == "decode dir obj_list from protobuf got repeated key! " + pb_plain_id(1).to_string()) {
        ++lines;
      }
    }
    // The repeat is reported exactly once, for the one repeated key, and does not fail the decode.
    EXPECT_EQ(lines, 1U);
  }
  // Zero bytes mean type Chunk without a chunk id, so this body has no empty form, unlike the
  // device or contract body.
  expect_decode_error<DirBodyContent>({}, kConvertPrefix, "", "zero_bytes");
  expect_decode_error<DirBodyContent>({0x12, 0x01, 0x00}, kConvertPrefix, "", "short_chunk");
  expect_decode_error<DirBodyContent>({0x08, 0x01, 0x1A, 0x00}, kConvertPrefix, "", "entry_without_id");
}

TEST(DirBodyProto, OptionalFieldsComeLast) {
  codec::protobuf::DirBodyProto m;
  m.type = codec::protobuf::DirBodyProto::ObjList;
  m.chunk_id = Bytes{0xAB};
  m.obj_list = {{Bytes{0x01}, Bytes{}}};
  // A writer without a buffer only counts. The same write then runs again on a buffer of that
  // size, so both passes must produce the same fields.
  codec::protobuf::Writer counter;
  m.write(counter);
  Bytes buf(counter.size());
  codec::protobuf::Writer w(buf);
  m.write(w);
  // The chunk id (tag 12) follows the object list (tag 1A) although its number is lower. The
  // message level allows both fields at once.
  EXPECT_EQ(buf, (Bytes{0x08, 0x01, 0x1A, 0x03, 0x0A, 0x01, 0x01, 0x12, 0x01, 0xAB}));
}

TEST(ContractBody, DataVectors) {
  expect_vector(ContractBodyContent{}, {}, "empty");
  expect_vector(ContractBodyContent{{'a', 'b'}}, {0x0A, 0x02, 'a', 'b'}, "data");
  // 10 01 is an unknown field 2 between two data fields; it is skipped and the last data field
  // wins.
  auto c = decode<ContractBodyContent>({0x0A, 0x01, 'x', 0x10, 0x01, 0x0A, 0x01, 'y'});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->data, Bytes{'y'});
}

// A content whose conversion to its message always fails.
struct Unconvertible {
  int unused = 0;
};

}  // namespace

namespace codec::protobuf {
// A specialization must be declared in a namespace enclosing the primary template, so the test's
// unnamed namespace is closed around it, and it must come before the helper is first used with
// this type.
template <>
struct ProtobufTransform<Unconvertible> {
  using Message = DataBodyProto;
  static HalvoResult<DataBodyProto> transform(const Unconvertible&) {
    return HalvoError(HalvoErrorCode::InvalidData, "no message for this");
  }
  // Fails as well, so the decode direction can be tested after a parse that succeeds.
  static HalvoResult<Unconvertible> transform(DataBodyProto&&) { return HalvoError(HalvoErrorCode::InvalidData, "nope"); }
};
}  // namespace codec::protobuf

namespace {

TEST(ProtobufBridge, BufferSizes) {
  // Three data bytes plus tag and length make the 5 measured below.
  const ContractBodyContent c{{1, 2, 3}};
  ASSERT_EQ(*c.raw_measure(std::nullopt), 5U);
  {
    Bytes buf(5);
    auto rest = c.raw_encode(buf, std::nullopt);
    ASSERT_TRUE(rest.ok());
    EXPECT_TRUE(rest->empty());
  }
  {
    Bytes buf(8, 0xEE);
    auto rest = c.raw_encode(buf, std::nullopt);
    ASSERT_TRUE(rest.ok());
    // What comes back is the unused tail of the buffer: 8 - 5 = 3 bytes.
    EXPECT_EQ(rest->size(), 3U);
    // The 0xEE fill shows that nothing is written past the message.
    EXPECT_EQ(buf, (Bytes{0x0A, 0x03, 1, 2, 3, 0xEE, 0xEE, 0xEE}));
  }
  {
    log::ScopedCapture cap;
    Bytes buf(4);
    auto rest = c.raw_encode(buf, std::nullopt);
    ASSERT_FALSE(rest.ok());
    // One byte too few. This is the one bridge stage that reports OutOfLimit and not
    // InvalidFormat.
    EXPECT_EQ(rest.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(rest.error().msg().rfind("encode protobuf::Message to stream error! ", 0), 0U);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kHelperTarget, "encode protobuf::Message to stream error! "));
  }
}

TEST(ProtobufBridge, ConversionFailuresAreWrapped) {
  using Helper = codec::protobuf::ProtobufCodecHelper<Unconvertible>;
  log::ScopedCapture cap;
  const std::string to_message = "convert protobuf origin to protobuf::Message error! ";
  // Measuring needs the converted message too, so it fails in the same way as encoding.
  auto m = Helper::raw_measure(Unconvertible{});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(m.error().msg(), to_message + HalvoError(HalvoErrorCode::InvalidData, "no message for this").to_string());
  // The inner error lives on as text in the message and is not attached as an origin.
  EXPECT_EQ(m.error().origin(), nullptr);
  Bytes buf(16);
  auto e = Helper::raw_encode(Unconvertible{}, buf);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().msg().rfind(to_message, 0), 0U);
  // Zero bytes parse into an empty DataBodyProto, so the failure comes from the conversion and
  // carries that prefix.
  auto d = Helper::raw_decode(Bytes{});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().msg(), std::string(kConvertPrefix) + HalvoError(HalvoErrorCode::InvalidData, "nope").to_string());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kHelperTarget, to_message));
}

}  // namespace
}  // namespace tolm_base
