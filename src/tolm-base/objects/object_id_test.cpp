/*
 * Pins down the exact bytes, texts, error messages and log entries of object ids, typed ids and
 * optional field codecs. Most cases set only byte 0 of an otherwise zero id, since that byte alone
 * decides the type code and category. The table tests run each row through the same checks and
 * print the row's data on failure. ScopedCapture objects collect log output, so a test can tell
 * errors that are logged from those that are merely returned.
 */
#include "tolm_base/objects/object_id.h"

#include <unordered_map>

#include <fmt/format.h>  // fmt::format_error

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_object_id.h"
#include "tolm_base/objects/object_impl.h"

namespace {

using tolm_base::Area;
using tolm_base::hash_data;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::HashValue;
using tolm_base::NamedObjectId;
using tolm_base::ObjectId;
using tolm_base::ObjectIdInputs;
using tolm_base::ObjectTypeCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace oid = tolm_base::objects::object_id;
namespace impl = tolm_base::objects::object_impl;
namespace raw = tolm_base::codec::raw;
// Log assertions match on this target as well as on the text, so it has to equal the target the id
// code logs under.
constexpr std::string_view kTarget = "tolm_base::objects::object_id";

// Gives a fixed hash, so bytes 5 to 31 of a computed id can be compared with a known source.
HashValue desc_hash() {
  static const std::string kDesc = "some encoded desc";
  return hash_data({reinterpret_cast<const uint8_t*>(kDesc.data()), kDesc.size()});
}

// Skips compute and plants the type byte directly, which also allows values compute would not
// produce, such as 0x00 or 0x40.
ObjectId id_with_byte0(uint8_t b0) {
  ObjectId::Bytes b{};
  b[0] = b0;
  return ObjectId(b);
}

// Dereferences the result of create unchecked, so the arguments must be ones that Area accepts.
Area area(uint16_t country, uint8_t carrier, uint16_t city, uint8_t inner) {
  return *Area::create(country, carrier, city, inner);
}

// Checks byte 0 for standard, core and DEC app types, then that the rest of the id comes from the
// hash.
TEST(ObjectIdTest, ComputePacksKindIntoByteZero) {
  struct Row {
    const char* what;
    ObjectIdInputs in;
    uint8_t byte0;
  };
  // The fields of in are type, area, owner, single key and m-of-n key. Device ignores its owner
  // and key flags and stays 0x44, while type 400 shows them all: 0x20|8|4|1 = 0x2D, shifted to
  // 0xB4, plus 2 from country 256 makes 0xB6.
  const Row rows[] = {
      {"Device without area", {1, std::nullopt, true, true, false}, 0x44},
      {"File", {8, std::nullopt, true, false, false}, 0x60},
      {"Contract", {15, std::nullopt, false, false, false}, 0x7C},
      {"DEC app 0x8002 with owner", {0x8002, std::nullopt, true, false, false}, 0xC4},
      {"core 32 with owner", {32, std::nullopt, true, false, false}, 0x84},
      {"core with m-of-n key", {300, std::nullopt, false, false, true}, 0x88},
      {"custom type 0", {0, std::nullopt, false, false, false}, 0x80},
      {"core with area, owner, single key", {400, area(256, 0, 0, 0), true, true, false}, 0xB6},
  };
  HashValue h = desc_hash();
  for (const auto& row : rows) {
    ObjectId id = ObjectId::compute(h, row.in);
    EXPECT_EQ(id.as_array()[0], row.byte0) << row.what;
    // Without an area, bytes 1 to 4 must be zero rather than leftover hash bytes.
    if (!row.in.area) {
      for (int i = 1; i < 5; ++i) EXPECT_EQ(id.as_array()[i], 0) << row.what;
    }
    for (int i = 5; i < 32; ++i) EXPECT_EQ(id.as_array()[i], h.as_array()[i]) << row.what;
  }
}

// Country 300, carrier 9 and city 4000 all cross byte borders. Byte 1 is the low seven country
// bits, 0x58, plus the carrier's top bit, giving 0x59. Byte 2 is the carrier's low three bits,
// 0x20, plus city >> 8 = 0x0F, giving 0x2F. The city's low byte is 0xA0.
TEST(ObjectIdTest, ComputePacksTheArea) {
  ObjectId id = ObjectId::compute(desc_hash(), {1, area(300, 9, 4000, 7), false, true, false});
  const auto& b = id.as_array();
  EXPECT_EQ(b[0], 0x44 | 2);
  EXPECT_EQ(b[1], 0x59);
  EXPECT_EQ(b[2], 0x2F);
  EXPECT_EQ(b[3], 0xA0);
  EXPECT_EQ(b[4], 7);
  // The country bits in byte 0 must not disturb the type code, which is read from the bits above
  // them.
  EXPECT_EQ(id.obj_type_code(), ObjectTypeCode::Device);
}

// A failed hash must pass through with its code and message unchanged, while a good one gives the
// same id as the plain overload.
TEST(ObjectIdTest, ComputeOfADescWithoutHashEncodingReturnsItsError) {
  HalvoResult<HashValue> failed = HalvoError(HalvoErrorCode::InvalidFormat, "invalid publicKey!");
  auto r = ObjectId::compute(failed, {1, std::nullopt, false, true, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "invalid publicKey!");
  auto ok = ObjectId::compute(HalvoResult<HashValue>(desc_hash()), {8, std::nullopt, false, false, false});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_array()[0], 0x60);
}

// The category comes from the top two bits and the code from the next four, but a code counts only
// under category 0. So 0x44 is Device, while 0x84 and 0x04, with the same middle bits, are Custom.
// 0x40 is category 0 with code 0, which also reads as Custom.
TEST(ObjectIdTest, TypeCodeAndCategoryFromByteZero) {
  struct Row {
    uint8_t byte0;
    ObjectTypeCode code;
    uint8_t category;
  };
  const Row rows[] = {
      {0x44, ObjectTypeCode::Device, 0}, {0x40, ObjectTypeCode::Custom, 0},
      {0x5C, ObjectTypeCode::Chunk, 0},  {0x7C, ObjectTypeCode::Contract, 0},
      {0x80, ObjectTypeCode::Custom, 1}, {0x84, ObjectTypeCode::Custom, 1},
      {0xC0, ObjectTypeCode::Custom, 2}, {0xC4, ObjectTypeCode::Custom, 2},
      {0x00, ObjectTypeCode::Custom, 3}, {0x04, ObjectTypeCode::Custom, 3},
  };
  for (const auto& row : rows) {
    ObjectId id = id_with_byte0(row.byte0);
    EXPECT_EQ(id.obj_type_code(), row.code) << int(row.byte0);
    EXPECT_EQ(id.object_category(), row.category) << int(row.byte0);
  }
}

// Checks both sides of each range border: 1 to 15 are standard, 17 to 0x7FFF core, and 0x8000
// upwards DEC app. 16 is the value of Custom itself, so it is not a core type.
TEST(ObjectTypeCodeTest, ClassifiesObjTypes) {
  EXPECT_EQ(oid::object_type_code_from_u16(1), ObjectTypeCode::Device);
  EXPECT_EQ(oid::object_type_code_from_u16(15), ObjectTypeCode::Contract);
  for (uint16_t t : {0, 16, 17, 0x8000}) EXPECT_EQ(oid::object_type_code_from_u16(t), ObjectTypeCode::Custom);
  EXPECT_EQ(oid::object_type_code_from_u8(200), ObjectTypeCode::Custom);
  EXPECT_FALSE(oid::is_core_type(16));
  EXPECT_FALSE(oid::is_core_type(0x8000));
  EXPECT_TRUE(oid::is_core_type(17));
  EXPECT_TRUE(oid::is_core_type(0x7FFF));
  EXPECT_TRUE(oid::is_dec_app_type(0x8000));
  EXPECT_TRUE(oid::is_dec_app_type(0xFFFF));
  EXPECT_FALSE(oid::is_dec_app_type(0x7FFF));
  EXPECT_EQ(oid::to_string(ObjectTypeCode::Device), "1");
  EXPECT_EQ(oid::to_string(ObjectTypeCode::Custom), "16");
  EXPECT_EQ(oid::debug_name(ObjectTypeCode::ProofOfService), "ProofOfService");
}

// Texts computed apart from the code under test.
constexpr std::string_view kDevice0B58 = "5aSixgLjmrfYn3BFbK7Mt1gYbfRR1bvehyyPEG6g1hxT";
constexpr std::string_view kDevice0B36 = "1p0hu256qjkhfhhk4z662y4dawu6t9u5s16an6hrn0iw5wxybk";

// Covers output through to_string and fmt, then parsing of both text forms by from_str.
TEST(ObjectIdTest, TextFormsAndDispatch) {
  ObjectId dev = id_with_byte0(0x44);
  EXPECT_EQ(dev.to_string(), kDevice0B58);
  EXPECT_EQ(fmt::format("[{:>46}]", dev), fmt::format("[  {}]", kDevice0B58));
  EXPECT_EQ(ObjectId().to_string(), std::string(32, '1'));
  // The text is 44 characters long, so width 47 centred leaves one space before and two after.
  // Precision cuts the text before padding, whereas a width below 44 cuts nothing.
  const std::pair<const char*, std::string> specs[] = {
      {"[{:<46}]", fmt::format("[{}  ]", kDevice0B58)},
      {"[{:^47}]", fmt::format("[ {}  ]", kDevice0B58)},
      {"[{:*>45}]", fmt::format("[*{}]", kDevice0B58)},
      {"[{:.5}]", "[5aSix]"},
      {"[{:8.3}]", "[5aS     ]"},
      {"[{:10}]", fmt::format("[{}]", kDevice0B58)},
  };
  // The specs come from a table, so fmt::runtime is needed to have them parsed at run time.
  for (const auto& [spec, want] : specs) EXPECT_EQ(fmt::format(fmt::runtime(spec), dev), want) << spec;
  // A type letter that ids do not support has to throw; a literal format string could be refused
  // at compile time instead.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), dev), fmt::format_error);

  struct Row {
    std::string text;
    ObjectId want;
  };
  ObjectId::Bytes two{};
  two[0] = 0x02;
  // Base36 is accepted in upper case too, and a small first byte shortens its text to 49
  // characters, which is why from_str accepts two lengths.
  const Row rows[] = {
      {std::string(kDevice0B58), dev},
      {std::string(kDevice0B36), dev},
      {"1P0HU256QJKHFHHK4Z662Y4DAWU6T9U5S16AN6HRN0IW5WXYBK", dev},
      {"1slp8j7lyghgc5t6hz4ewrnoo9cwmivxnbtykb3zm90y20zy8", ObjectId(two)},  // 49 characters
      {std::string(32, '1'), ObjectId()},
  };
  for (const auto& row : rows) {
    auto r = ObjectId::from_str(row.text);
    ASSERT_TRUE(r) << row.text << " " << r.error().to_string();
    EXPECT_EQ(*r, row.want) << row.text;
  }
}

// Each row fixes the full message and whether it is logged. Only undecodable base58 reaches the
// log; wrong lengths and base36 failures are just returned.
TEST(ObjectIdTest, TextFailures) {
  struct Row {
    std::string text;
    std::string message;
    bool logged;
  };
  std::string b58_50(50, 'z');                 // valid base58, but 50 characters read as base36
  // The added character brings the length to 50, so from_str picks base36 and the '-' then fails
  // to decode.
  std::string b36_bad = std::string(49, 'a') + "-";
  std::string b36_short(49, '0');              // 49 zero bytes
  // "2g" is valid base58 but far too short for 32 bytes. Fifty base36 digits can reach about
  // 2^258, so the row of 'z' characters overflows 32 bytes and fails on length rather than on its
  // alphabet.
  const Row rows[] = {
      {"0OIl", "convert base58 str to object id failed, str=0OIl, InvalidBase58Character('0', 0)", true},
      {"2g", "convert base58 str to object id failed, len unmatch: str=2g", false},
      {"4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofL",
       "convert base58 str to object id failed, len unmatch: str=4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofL",
       false},
      {"2K3n5t4wSaF5mj27Tw9vStXWLWyRjjiH5Cp3CFLpKVCr1c",
       "convert base58 str to object id failed, len unmatch: str=2K3n5t4wSaF5mj27Tw9vStXWLWyRjjiH5Cp3CFLpKVCr1c",
       false},
      {b36_bad, "convert string to base36 error! " + b36_bad + ", Failed to decode the given data", false},
      {b36_short, "convert base36 str to object id failed, len unmatch: str=" + b36_short, false},
      {b58_50, "convert base36 str to object id failed, len unmatch: str=" + b58_50, false},
  };
  for (const auto& row : rows) {
    // A new capture for each row keeps an earlier row's log entry from satisfying this one.
    ScopedCapture cap;
    auto r = ObjectId::from_str(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg(), row.message);
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, row.message), row.logged) << row.text;
  }
}

// Unlike the text parsers, a wrong length here gives InvalidData and is logged. The type bits are
// not checked.
TEST(ObjectIdTest, TryFromChecksTheLength) {
  std::vector<uint8_t> bytes(32, 0x44);
  ASSERT_TRUE(ObjectId::try_from(bytes));
  ScopedCapture cap;
  auto r = ObjectId::try_from(std::vector<uint8_t>(31, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "ObjectId expected bytes of length 32 but it was 31");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, r.error().msg()));
}

// The raw form has no length prefix or tag: encoding fills exactly 32 bytes, and decoding leaves
// whatever follows for the next reader.
TEST(ObjectIdTest, RawCodecIsTheBareBytes) {
  ObjectId id = ObjectId::compute(desc_hash(), {8, std::nullopt, false, false, false});
  std::vector<uint8_t> exact(32);
  auto rest = id.raw_encode(exact, std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(exact, id.to_vec());
  std::vector<uint8_t> small(31);
  auto fail = id.raw_encode(small, std::nullopt);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(fail.error().msg(), "not enough buffer for encode ObjectId, except=32, got=31");
  auto d = raw::decode<ObjectId>(small);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg(), "not enough buffer for decode ObjectId, except=32, got=31");
  // One extra byte must come back as the remainder instead of causing an error.
  exact.push_back(9);
  auto d2 = raw::decode<ObjectId>(exact);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->first, id);
  EXPECT_EQ(d2->second.size(), 1u);
}

// Ties std::hash of an id to the hash of its 32 raw bytes viewed as a string, and checks that an
// equal id built separately finds the same map entry.
TEST(ObjectIdTest, HashesAsItsRawBytes) {
  ObjectId id = id_with_byte0(0x60);
  std::string_view raw_bytes(reinterpret_cast<const char*>(id.as_array().data()), 32);
  EXPECT_EQ(std::hash<ObjectId>()(id), std::hash<std::string_view>()(raw_bytes));
  std::unordered_map<ObjectId, int> m{{id, 1}};
  EXPECT_EQ(m.at(id_with_byte0(0x60)), 1);
}

// Desc content stand-ins: only their obj_type matters to a typed id.
struct DeviceLike {
  static constexpr uint16_t obj_type() { return 1; }
};
struct FileLike {
  static constexpr uint16_t obj_type() { return 8; }
};
// 32 is above the standard range, so this type is classified as Custom.
struct ZoneLike {
  static constexpr uint16_t obj_type() { return 32; }
};
// Bit 15 is set, which moves the id into category 2.
struct DecAppLike {
  static constexpr uint16_t obj_type() { return 0x8001; }
};

// A default typed id has its type bits set and all flags clear: type 32 gives 0x20 << 2 = 0x80,
// and 0x8001 adds the bit-15 flag, giving 0x30 << 2 = 0xC0.
TEST(NamedObjectIdTest, DefaultCarriesTheKindOfT) {
  EXPECT_EQ(NamedObjectId<DeviceLike>().object_id(), id_with_byte0(0x44));
  EXPECT_EQ(NamedObjectId<FileLike>().object_id(), id_with_byte0(0x60));
  EXPECT_EQ(NamedObjectId<ZoneLike>().object_id(), id_with_byte0(0x80));
  EXPECT_EQ(NamedObjectId<DecAppLike>().object_id(), id_with_byte0(0xC0));
}

// The check compares type codes, not exact types. Core and DEC app ids all share the code Custom,
// so a typed id cannot tell them apart.
TEST(NamedObjectIdTest, TryFromChecksTheTypeCode) {
  auto bad = NamedObjectId<DeviceLike>::try_from(id_with_byte0(0x60));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(bad.error().msg(),
            "try convert from object id to named object id failed, mismatch obj_type_code, expect "
            "obj_type_code is: 1, current obj_type_code is:8");
  EXPECT_TRUE(NamedObjectId<DeviceLike>::try_from(id_with_byte0(0x44)));
  // A core typed id takes any id whose code reads Custom.
  for (uint8_t b0 : {0x80, 0x84, 0xC4, 0x40, 0x00}) {
    EXPECT_TRUE(NamedObjectId<ZoneLike>::try_from(id_with_byte0(b0))) << int(b0);
  }
  EXPECT_FALSE(NamedObjectId<ZoneLike>::try_from(id_with_byte0(0x44)));
}

// This route skips the type check, so a Device-typed id can end up holding a File id. Callers who
// need the type verified must use try_from.
TEST(NamedObjectIdTest, TryFromVecChecksOnlyTheLength) {
  ScopedCapture cap;
  auto short_vec = NamedObjectId<DeviceLike>::try_from_vec(std::vector<uint8_t>(31, 0));
  ASSERT_FALSE(short_vec);
  EXPECT_EQ(short_vec.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(short_vec.error().msg(), "try convert from vec<u8> to named object id failed, invalid len 31");
  // The length error is returned without a log entry.
  EXPECT_TRUE(cap->entries().empty());
  auto file_bytes = id_with_byte0(0x60).to_vec();
  auto typed = NamedObjectId<DeviceLike>::try_from_vec(std::move(file_bytes));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->object_id(), id_with_byte0(0x60));
}

// Both routes reject an id of another type with InvalidParam, but they log differently: from_str
// logs its error line for unparsable text and not for a type mismatch, whereas raw_decode logs the
// mismatch.
TEST(NamedObjectIdTest, FromStrAndRawDecodeCheckTheType) {
  constexpr std::string_view kNamedTarget = "tolm_base::objects::named_object_id";
  {
    auto ok = NamedObjectId<DeviceLike>::from_str(kDevice0B58);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fmt::format("{}", *ok), kDevice0B58);
  }
  {
    ScopedCapture cap;
    auto mismatch = NamedObjectId<FileLike>::from_str(kDevice0B58);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code(), HalvoErrorCode::InvalidParam);
    EXPECT_FALSE(cap->contains(LogLevel::Error, kNamedTarget, "NamedObjectId::from_str error:"));
  }
  {
    ScopedCapture cap;
    auto bad = NamedObjectId<FileLike>::from_str("0");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidFormat);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kNamedTarget, "NamedObjectId::from_str error:"));
  }
  {
    ScopedCapture cap;
    auto bytes = id_with_byte0(0x44).to_vec();
    auto d = raw::decode<NamedObjectId<FileLike>>(bytes);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code(), HalvoErrorCode::InvalidParam);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kNamedTarget, "NamedObjectId::raw_decode/try_from error:"));
    auto d2 = raw::decode<NamedObjectId<DeviceLike>>(bytes);
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->first.object_id(), id_with_byte0(0x44));
  }
}

// Both fields share one buffer of 32 + 5 = 37 bytes, with each call continuing from the remainder
// of the one before. Since nothing marks presence, the reader must already know which fields to
// decode and in what order.
TEST(OptionalFieldCodecTest, PresentFieldsHaveNoPresenceByte) {
  std::optional<ObjectId> owner = id_with_byte0(0x44);
  std::optional<Area> a = area(300, 9, 4000, 7);
  EXPECT_EQ(*impl::inner_raw_measure(owner), 32u);
  EXPECT_EQ(*impl::inner_raw_measure(a), 5u);
  std::vector<uint8_t> buf(37);
  auto rest = impl::inner_raw_encode(owner, buf, std::nullopt);
  ASSERT_TRUE(rest);
  ASSERT_TRUE(impl::inner_raw_encode(a, *rest, std::nullopt));
  EXPECT_EQ(buf[0], 0x44);
  // The raw area layout differs from the packing inside an id, where the same area gives 0x59,
  // 0x2F, 0xA0, 0x07 in bytes 1 to 4.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 32, buf.end()), (std::vector<uint8_t>{0x2C, 0x09, 0x8F, 0xA0, 0x07}));

  std::optional<ObjectId> owner_back;
  std::optional<Area> area_back;
  auto r1 = impl::inner_raw_decode(owner_back, buf);
  ASSERT_TRUE(r1);
  auto r2 = impl::inner_raw_decode(area_back, *r1);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->empty());
  EXPECT_EQ(owner_back, owner);
  EXPECT_EQ(area_back, a);
}

// Measuring or encoding an absent field is an ErrorState error rather than zero bytes, and a
// failed decode leaves the output empty.
TEST(OptionalFieldCodecTest, FailuresAreErrors) {
  constexpr std::string_view kImplTarget = "tolm_base::objects::object_impl";
  std::optional<ObjectId> none;
  std::vector<uint8_t> buf(40);
  EXPECT_EQ(impl::inner_raw_measure(none).error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(impl::inner_raw_encode(std::optional<Area>(), buf, std::nullopt).error().code(),
            HalvoErrorCode::ErrorState);
  ScopedCapture cap;
  std::vector<uint8_t> four(4);
  std::optional<Area> a;
  auto r = impl::inner_raw_decode(a, four);
  ASSERT_FALSE(r);
  EXPECT_FALSE(a);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kImplTarget, "Option<Area>::inner_raw_decode/area error:"));
  auto r2 = impl::inner_raw_decode(none, four);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kImplTarget, "Option<ObjectId>::inner_raw_decode/id error:"));
}

}  // namespace
