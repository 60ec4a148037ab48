/*
 * Checks the descriptor's byte layout against hand-written hex, in both directions, together with
 * its flags, errors, log lines, hash input and id. The encode helper measures into a fresh context
 * and then writes, so the flags it returns are the ones measuring set. Decoding tests build the
 * context directly from a type and flags, since the descriptor bytes contain neither.
 */
#include "tolm_base/objects/object_typeless.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"

namespace {

using tolm_base::Area;
using tolm_base::HalvoErrorCode;
using tolm_base::NamedObjectContext;
using tolm_base::ObjectId;
using tolm_base::ObjectIdInputs;
using tolm_base::ObjectLink;
using tolm_base::TypelessObjectDesc;
using tolm_base::crypto::MNPublicKey;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_base::objects::desc_test::hex;
using tolm_base::objects::desc_test::id_of;
using tolm_base::objects::desc_test::kKeyHex;
using tolm_base::objects::desc_test::test_key;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;
constexpr std::string_view kTarget = "tolm_base::objects::object_typeless";

// Returns hex text, not bytes: two digits for each of the n repeats, to be joined with other
// pieces and parsed by hex.
std::string fill(uint8_t b, size_t n = 32) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b);
  return out;
}
const std::string kKey = "0a" + std::string(kKeyHex);
// Area { country: 300, carrier: 9, city: 4000, inner: 7 }.
const std::string kArea = "2c098fa007";

// The flags are kept beside the bytes because a decoder needs both.
struct TypelessEncoded {
  uint16_t flags;
  Bytes bytes;
};

// The buffer has exactly the measured size, so an empty rest shows that measuring and writing
// agree to the byte.
TypelessEncoded encode(const TypelessObjectDesc& d) {
  NamedObjectContext ctx(d.obj_type, 0);
  auto n = d.raw_measure_with_context(ctx, std::nullopt);
  EXPECT_TRUE(n) << n.error().to_string();
  Bytes out(*n, 0);
  auto rest = d.raw_encode_with_context(raw::MutBytes(out), ctx, std::nullopt);
  EXPECT_TRUE(rest) << rest.error().to_string();
  EXPECT_TRUE(rest->empty());
  return {ctx.obj_flags(), out};
}

TypelessObjectDesc make(uint16_t obj_type) {
  TypelessObjectDesc d;
  d.obj_type = obj_type;
  return d;
}

// Each case is written and compared with its hex, then that hex is decoded with the expected flags
// instead of the produced ones.
TEST(TypelessObjectDescTest, Layouts) {
  struct Case {
    const char* name;
    TypelessObjectDesc desc;
    uint16_t flags;
    std::string hex;
    // False where decoding cannot restore the input, as when a second key was set but not written.
    bool round_trips = true;
  };
  std::vector<Case> cases;
  cases.push_back({"bare", make(0x8001), 0x0000, "00 00 0000"});
  {
    auto d = make(32);
    d.owner = id_of(0x11);
    d.area = *Area::create(300, 9, 4000, 7);
    d.version = 1;
    d.format = 1;
    d.desc_content_buf = hex("aabbcc");
    // 0x1800 is 0x0800 for the owner plus 0x1000 for the area. The tail reads version 1, format 1,
    // length 3 and the three content bytes.
    cases.push_back({"owner_area_content", d, 0x1800, fill(0x11) + kArea + "01 01 0003 aabbcc"});
  }
  {
    auto d = make(500);
    d.dec_id = id_of(0x22);
    d.ref_objects = std::vector<ObjectLink>{{id_of(0x33), std::nullopt}};
    d.prev = id_of(0x44);
    d.create_timestamp = *tolm_base::HashValue::try_from_slice(hex(fill(0x55)));
    d.create_time = 0x0102030405060708;
    d.expired_time = 9;
    d.author = id_of(0x66);
    // 0x2000 is the author, and 0x07E0 holds six bits, one for each of the other fields set here.
    // In the hex, the 01 before the linked id is the list's count and the 00 after it marks the
    // link's absent second part.
    cases.push_back({"common_fields_author", d, 0x27E0,
                     fill(0x22) + "01" + fill(0x33) + "00" + fill(0x44) + fill(0x55) + "0102030405060708" +
                         "0000000000000009" + fill(0x66) + "00 00 0000"});
  }
  {
    auto d = make(0x8002);
    d.single_public_key = test_key();
    cases.push_back({"single_key", d, 0x4000, "01" + kKey + "00 00 0000"});
  }
  {
    auto d = make(0x8002);
    d.mn_public_key = MNPublicKey{2, {test_key()}};
    // The first 02 is the key type, the second the threshold, and the 01 the number of keys.
    cases.push_back({"mn_key", d, 0x4000, "02 02 01" + kKey + "00 00 0000"});
  }
  {
    auto d = make(0x8002);
    d.single_public_key = test_key();
    d.mn_public_key = MNPublicKey{2, {test_key()}};
    cases.push_back({"both_keys_write_the_single_one", d, 0x4000, "01" + kKey + "00 00 0000", false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = encode(c.desc);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.bytes, hex(c.hex));
    Bytes input = hex(c.hex);
    // One foreign byte at the end shows that the decoder stops after the content: it must come
    // back as the only byte of the rest.
    input.push_back(0x99);
    auto d = TypelessObjectDesc::raw_decode_with_context(input, NamedObjectContext(c.desc.obj_type, c.flags));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->second.size(), 1u);
    if (c.round_trips) {
      EXPECT_EQ(d->first, c.desc);
    }
  }
}

// The input reads as length 2, the skipped ffff, version 0, format 7, length 1 and aa. Flag 0x8000
// announces the extension, and encoding the result again gives flags 0 and the bytes without it.
TEST(TypelessObjectDescTest, ExtIsSkippedAndNotWrittenBack) {
  ScopedCapture cap;
  auto d = TypelessObjectDesc::raw_decode_with_context(hex("0002 ffff 00 07 0001 aa"), NamedObjectContext(0x8001, 0x8000));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE(d->second.empty());
  EXPECT_EQ(d->first.format, 7);
  EXPECT_EQ(d->first.desc_content_buf, hex("aa"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "read unknown ext content! len=2,  obj_type:32769"));
  auto e = encode(d->first);
  EXPECT_EQ(e.flags, 0);
  EXPECT_EQ(e.bytes, hex("00 07 0001 aa"));
}

// Every input is cut short or holds a bad value at one step, and the case names the error code,
// the start of the message and a log line. The 32769 in the texts is the type 0x8001 given to the
// context.
TEST(TypelessObjectDescTest, DecodeRefusals) {
  struct Case {
    const char* name;
    uint16_t flags;
    std::string hex;
    HalvoErrorCode code;
    std::string msg_start;
    std::string line;
  };
  const Case cases[] = {
      {"ext_beyond_input", 0x8000, "0005 ff", HalvoErrorCode::OutOfLimit,
       "read unknown ext content but extend buffer limit, obj_type:32769, len=5, buf=1",
       "read unknown ext content but extend buffer limit"},
      {"ext_length_cut", 0x8000, "00", HalvoErrorCode::OutOfLimit, "not enough buffer for u16",
       "NamedObjectDesc<T>::raw_decode/ext error:err: (OutOfLimit, not enough buffer for u16, None), obj_type:32769"},
      {"key_type_3", 0x4000, "03" + kKey + "00 00 0000", HalvoErrorCode::InvalidData,
       "TypelessObjectDesc::raw_decode_with_context/key_type invalid", "key_type invalid"},
      {"content_len_one_beyond", 0x0000, "00 00 0002 aa", HalvoErrorCode::InvalidData,
       "TypelessObjectDesc::raw_decode_with_context/desc_content_len overflow",
       "TypelessObjectDesc::raw_decode_with_context/desc_content_len overflow"},
      {"owner_cut", 0x0800, fill(0x11, 10), HalvoErrorCode::OutOfLimit, "",
       "TypelessObjectDesc::raw_decode_with_context/owner error:"},
      {"format_missing", 0x0000, "00", HalvoErrorCode::OutOfLimit, "not enough buffer for u8",
       "TypelessObjectDesc::raw_decode/format error:err: (OutOfLimit, not enough buffer for u8, None), obj_type:32769"},
      {"content_len_missing", 0x0000, "00 00 01", HalvoErrorCode::OutOfLimit, "not enough buffer for u16",
       "TypelessObjectDesc::raw_decode_with_context/desc_content_len error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap;
    auto d = TypelessObjectDesc::raw_decode_with_context(hex(c.hex), NamedObjectContext(0x8001, c.flags));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code(), c.code);
    // rfind with position 0 can match only at the start, so this is a prefix test. The empty
    // msg_start of owner_cut accepts any message, which leaves only the code and the log line to
    // check there.
    EXPECT_EQ(d.error().msg().rfind(c.msg_start, 0), 0u) << d.error().msg();
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.line));
  }
}

// The boundary next to content_len_one_beyond: a length equal to what is left is valid.
TEST(TypelessObjectDescTest, ContentFillingTheInputLeavesNoRest) {
  auto d = TypelessObjectDesc::raw_decode_with_context(hex("00 00 0002 aabb"), NamedObjectContext(16, 0));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->second.empty());
  EXPECT_EQ(d->first.obj_type, 16);
}

// Tries both sides of the limit: 65536 bytes are refused while measuring, and 65535 give 65539
// with the four fixed bytes.
TEST(TypelessObjectDescTest, OversizedContentIsRefused) {
  auto d = make(0x8001);
  d.desc_content_buf.assign(65536, 0);
  NamedObjectContext ctx(d.obj_type, 0);
  auto n = d.raw_measure_with_context(ctx, std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), HalvoErrorCode::OutOfLimit);
  d.desc_content_buf.resize(65535);
  NamedObjectContext fresh(d.obj_type, 0);
  EXPECT_EQ(*d.raw_measure_with_context(fresh, std::nullopt), 4u + 65535);
}

// The header is the type and the flags, two bytes each, so type 32 with owner and area begins 00
// 20 18 00. The id is then recomputed from those expected bytes and hand-filled inputs, which
// checks what calculate_id passes on.
TEST(TypelessObjectDescTest, HashEncodingIsContextThenDesc) {
  EXPECT_EQ(*make(0x8001).raw_hash_encode(), hex("8001 0000 00 00 0000"));
  auto d = make(32);
  d.owner = id_of(0x11);
  d.area = *Area::create(300, 9, 4000, 7);
  const Bytes expect = hex("0020 1800" + fill(0x11) + kArea + "00 00 0000");
  EXPECT_EQ(*d.raw_hash_encode(), expect);
  ObjectIdInputs in;
  in.obj_type = 32;
  in.area = d.area;
  in.has_owner = true;
  EXPECT_EQ(*d.calculate_id(), ObjectId::compute(tolm_base::hash_data(expect), in));
}

}  // namespace
