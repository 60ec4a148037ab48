/*
 * Pins the bytes, errors and log lines of ObjectMutBody. A body is written as flags, optional
 * previous version hash, update time, version, format, content length, content and optional user
 * data; flag bits 01 and 02 announce the hash and the user data, and 04 an extension block after
 * the time that decoding skips. The context stores the content size when a body is measured and
 * supplies it when the body is encoded, so measuring comes first and one context takes one
 * successful measure. Log checks hold a capture while the codec runs.
 */
#include "tolm_base/objects/object_mut_body.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/body_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/contract.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/diff.h"
#include "tolm_base/objects/dir.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/object_map.h"
#include "tolm_base/objects/people.h"
#include "tolm_base/objects/proof_of_service.h"
#include "tolm_base/objects/tx.h"
#include "tolm_base/objects/union_account.h"

namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::HashValue;
using tolm_base::NamedObjectContext;
using tolm_base::ObjectMutBody;
using tolm_base::ObjectTypeNumber;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using namespace tolm_base::objects::body_test;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kTarget = "tolm_base::objects::object";
// Eight different bytes, so a wrong byte order would show. The hex string below is the same number
// with the highest byte first.
constexpr uint64_t kTime = 0x0102030405060708;
const std::string kTimeHex = "0102030405060708";

using UnionBody = ObjectMutBody<tolm_base::UnionAccountBodyContent, ObjectTypeNumber<6>>;
using AppGroupBody = ObjectMutBody<tolm_base::AppGroupBodyContent, ObjectTypeNumber<5>>;
using DeviceBody = ObjectMutBody<tolm_base::DeviceBodyContent, ObjectTypeNumber<1>>;
using ProofBody = ObjectMutBody<tolm_base::ProofOfServiceBodyContent, ObjectTypeNumber<11>>;
using RawBody = ObjectMutBody<BytesContent<0>, ObjectTypeNumber<8>>;
using TypelessBody = ObjectMutBody<tolm_base::TypelessObjectBodyContent, Typeless>;

// The byte is given as its two hex digits: rep("aa", 63) returns 126 characters for 63 bytes.
std::string rep(std::string_view byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += byte;
  return out;
}

// Byte i has the value i, from 00 to 1f, matching the hex string below. Different values reveal a
// shifted or reversed copy, which equal bytes would hide.
HashValue counting_hash() {
  HashValue::Bytes b;
  for (uint8_t i = 0; i < b.size(); ++i) b[i] = i;
  return HashValue(b);
}
const std::string kHashHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Fills the body in member order: previous version, update time, content, user data. Both
// optionals start absent; with() sets them.
template <class Body>
Body body_of(typename Body::ContentType content, uint64_t time = kTime) {
  return Body{std::nullopt, time, std::move(content), std::nullopt};
}

// Works on its own copy and overwrites both optionals, so passing nullopt clears one. Empty Bytes
// are not the same as nullopt: they mean user data that is present with length 0.
template <class Body>
Body with(Body b, std::optional<HashValue> prev, std::optional<Bytes> user) {
  b.prev_version = prev;
  b.user_data = std::move(user);
  return b;
}

// Measures and encodes with one fresh context into a buffer that holds
// `slack` bytes of 0xEE after the measured size.
template <class Body>
Bytes encode(const Body& b, size_t slack = 0) {
  // The same context has to serve both calls, since encoding takes the content size that measuring
  // stored in it.
  NamedObjectContext ctx(Body::kObjType, 0);
  auto n = b.raw_measure_with_context(ctx, std::nullopt);
  EXPECT_TRUE(n) << n.error().to_string();
  // An explicit return, because the ASSERT macros need a function returning void.
  if (!n) return {};
  Bytes out(*n + slack, 0xEE);
  auto rest = b.raw_encode_with_context(out, ctx, std::nullopt);
  EXPECT_TRUE(rest) << rest.error().to_string();
  // The unwritten part must be exactly the slack, and the next check makes sure that it still
  // holds its filler.
  EXPECT_EQ(rest->size(), slack);
  EXPECT_EQ(Bytes(out.end() - static_cast<std::ptrdiff_t>(slack), out.end()), Bytes(slack, 0xEE));
  out.resize(*n);
  return out;
}

tolm_base::DeviceBodyContent named_device(std::string name) {
  tolm_base::DeviceBodyContent c;
  c.name = std::move(name);
  return c;
}

// ---- the wire layout ---------------------------------------------------------------------

struct GoldenCase {
  // The functions below hide the body type, so rows with different contents and object types fit
  // in one vector.
  std::string name;
  std::function<Bytes(size_t slack)> encode;
  std::function<bool(const Bytes&)> decodes_back;
  std::function<HalvoResult<HashValue>()> hash;
  std::string hex;
};

// Each function captures its own copy of the body, so the row stays usable after the arguments are
// gone.
template <class Body>
GoldenCase golden(std::string name, Body body, std::string hex) {
  return GoldenCase{std::move(name), [body](size_t slack) { return encode(body, slack); },
                    [body](const Bytes& bytes) {
                      NamedObjectContext ctx(Body::kObjType, 0);
                      auto d = Body::raw_decode_with_context(bytes, ctx);
                      // Decoding has to use up the input and give back an equal body.
                      return d.ok() && d->second.empty() && d->first == body;
                    },
                    [body] { return body.raw_hash_value(); }, std::move(hex)};
}

TEST(ObjectMutBodyTest, EncodesTheGoldenBodies) {
  const std::string abc = "616263";
  // 35 bytes, a to z and 0 to 8. As a protobuf string it needs a tag byte, 22, and a length byte,
  // 23, so the content is 37 bytes and its length byte is 25.
  const std::string name35 = "6162636465666768696a6b6c6d6e6f707172737475767778797a303132333435363738";
  // Content lengths up to 63 take one byte, 3f; from 64 on they take two, 4040. The proof rows
  // meet that limit one byte earlier, since their content starts with its own length: 62 bytes of
  // data make 63 of content and 63 make 64.
  const std::vector<GoldenCase> cases = {
      golden("empty content", body_of<UnionBody>({}), "00" + kTimeHex + "00 00 00"),
      golden("user data abc", with(body_of<UnionBody>({}), std::nullopt, Bytes{'a', 'b', 'c'}),
             "02" + kTimeHex + "00 00 00" + "0000000000000003" + abc),
      golden("empty user data", with(body_of<UnionBody>({}), std::nullopt, Bytes{}),
             "02" + kTimeHex + "000000" + "0000000000000000"),
      golden("prev version", with(body_of<UnionBody>({}), counting_hash(), std::nullopt),
             "01" + kHashHex + kTimeHex + "000000"),
      golden("prev version and 5 user bytes", with(body_of<UnionBody>({}), counting_hash(), Bytes{1, 2, 3, 4, 5}),
             "03" + kHashHex + kTimeHex + "000000" + "0000000000000005" + "0102030405"),
      golden("device with a 37-byte message", body_of<DeviceBody>(named_device("abcdefghijklmnopqrstuvwxyz012345678")),
             "00" + kTimeHex + "00 01 25" + "22 23" + name35),
      golden("63-byte content", body_of<RawBody>({Bytes(63, 0xAA)}), "00" + kTimeHex + "0000 3f" + rep("aa", 63)),
      golden("64-byte content", body_of<RawBody>({Bytes(64, 0xAA)}), "00" + kTimeHex + "0000 4040" + rep("aa", 64)),
      golden("proof with 5 bytes", body_of<ProofBody>({Bytes{9, 8, 7, 6, 5}}), "00" + kTimeHex + "0000 06 05 0908070605"),
      golden("proof with 62 bytes", body_of<ProofBody>({Bytes(62, 0x11)}),
             "00" + kTimeHex + "0000 3f 3e" + rep("11", 62)),
      golden("proof with 63 bytes", body_of<ProofBody>({Bytes(63, 0x11)}),
             "00" + kTimeHex + "0000 4040 3f" + rep("11", 63)),
      golden("update time 0", body_of<UnionBody>({}, 0), "00 0000000000000000 000000"),
      golden("update time max", body_of<UnionBody>({}, UINT64_MAX), "00 ffffffffffffffff 000000"),
      golden("typeless keeps its bytes", body_of<TypelessBody>({3, 9, {0xDE, 0xAD, 0xBE, 0xEF}}),
             "00" + kTimeHex + "03 09 04 deadbeef"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = hex(c.hex);
    EXPECT_EQ(c.encode(0), want);
    // The rest of a longer buffer comes back untouched.
    EXPECT_EQ(c.encode(4), want);
    EXPECT_TRUE(c.decodes_back(want));
    // The hash is taken over the same bytes that encoding produces, with nothing added or left
    // out.
    auto h = c.hash();
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, tolm_base::hash_data(want));
  }
}

// Only measured: a content of this size is never built.
struct Sized {
  // The size to report, with no data behind it, so sizes near 2^62 can be tried without memory for
  // them.
  size_t n;
  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return n; }
  // Hands the buffer back unwritten; the tests using this type do not go beyond measuring.
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes b, raw::Purpose) const { return b; }
  static HalvoResult<raw::Decoded<Sized>> raw_decode(raw::ConstBytes b) { return raw::Decoded<Sized>{{0}, b}; }
};

TEST(ObjectMutBodyTest, MeasuresTheContentLengthPrefixAtItsBoundaries) {
  using SizedBody = ObjectMutBody<Sized, ObjectTypeNumber<8>>;
  // Pairs of content size and length width. Around each change of width stand the last size of one
  // form and the first of the next: 63 and 64, 16383 and 16384, 1073741823 and 1073741824. The
  // last row is the largest size that has a form.
  const std::vector<std::pair<size_t, size_t>> cases = {
      {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {1073741823, 4}, {1073741824, 8}, {(size_t{1} << 62) - 1, 8},
  };
  for (const auto& [n, width] : cases) {
    SCOPED_TRACE(n);
    NamedObjectContext ctx(8, 0);
    auto size = body_of<SizedBody>({n}).raw_measure_with_context(ctx, std::nullopt);
    ASSERT_TRUE(size);
    // The 11 is flags 1, time 8, version 1 and format 1. A content of 16384 bytes gives 11 + 4 +
    // 16384 = 16399.
    EXPECT_EQ(*size, 11 + width + n);
    // The context keeps the size of the content alone, without the length bytes in front of it.
    EXPECT_EQ(ctx.body_context().body_content_cached_size(), n);
  }

  // 2^62 has no length form; the context stays empty and can measure again.
  ScopedCapture cap;
  NamedObjectContext ctx(8, 0);
  auto big = body_of<SizedBody>({size_t{1} << 62}).raw_measure_with_context(ctx, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_EQ(big.error().msg(),
            "not enough buffer for size larger then 4611686018427387903, value=4611686018427387904");
  // Would abort if the failed call had stored its size, because a context refuses a second one.
  EXPECT_TRUE(body_of<SizedBody>({5}).raw_measure_with_context(ctx, std::nullopt));
}

TEST(ObjectMutBodyTest, AFailedContentMeasureLeavesTheContextEmpty) {
  using Body = ObjectMutBody<Unconvertible, ObjectTypeNumber<1>>;
  ScopedCapture cap;
  // Passed to both measures below. The second one, for another kind of body, succeeds because the
  // first failed before a size was stored.
  NamedObjectContext ctx(1, 0);
  auto r = body_of<Body>({}).raw_measure_with_context(ctx, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "no message for this content");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "ObjectMutBody<B, O>::raw_measure/content error:err: (InvalidFormat, no message for "
                            "this content, None)"));
  EXPECT_TRUE(body_of<UnionBody>({}).raw_measure_with_context(ctx, std::nullopt));

  // The body hash logs once more with the type, and allocates nothing.
  cap->clear();
  auto h = body_of<Body>({}).raw_hash_value();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "ObjectMutBody<B, O>::rraw_measure_with_context error:err: (InvalidFormat, no message "
                            "for this content, None), obj_type:1, obj_type_code:Device"));
}

// Repeating a successful measure with the same context is a programming error and aborts, where a
// bad size gives an error result. The parentheses in the expected text are escaped because it is
// matched as a regular expression.
TEST(ObjectMutBodyDeathTest, OneContextTakesOneMeasure) {
  EXPECT_DEATH(
      {
        NamedObjectContext ctx(6, 0);
        (void)body_of<UnionBody>({}).raw_measure_with_context(ctx, std::nullopt);
        (void)body_of<UnionBody>({}).raw_measure_with_context(ctx, std::nullopt);
      },
      "assertion failed: self.body_content_cached_size.is_none\\(\\)");
}

// ---- encoding into short buffers ------------------------------------------------------------

TEST(ObjectMutBodyTest, ShortBuffersFailAtTheFieldThatDoesNotFit) {
  // 1 + 32 + 8 + 1 + 1 + 1 + 3 + 8 + 2 = 57 bytes.
  const auto body = with(body_of<RawBody>({Bytes{7, 7, 7}}), counting_hash(), Bytes{'h', 'i'});
  struct Case {
    size_t len;
    size_t written;  // bytes before the failing field
    std::string msg;
    std::string log_prefix;
  };
  // Fields start at 0 flags, 1 hash, 33 time, 41 version, 42 format, 43 content length, 44
  // content, 47 user data length and 55 user data. With 46 bytes the content starts at 44 and
  // finds 2 of its 3 bytes; with 50 the length at 47 finds 3 of 8.
  const std::vector<Case> cases = {
      {0, 0, "not enough buffer for u8", "body_flags"},
      {11, 1, "not enough buffer for encode HashValue, except=32, got=10", "prev_version"},
      {40, 33, "not enough buffer for u64", "update_time"},
      {41, 41, "not enough buffer for u8", "version"},
      {42, 42, "not enough buffer for u8", "format"},
      {43, 43, "not enough buffer for u8", "content_usize"},
      {46, 44, "not enough buffer for body content, except=3, got=2", "content"},
      {50, 47, "not enough buffer for u64", "user_data len"},
      {56, 55, "not enough buffer for body user_data, except=2, got=1", "user_data"},
  };
  // The complete encoding, against which the part written before a failure is compared.
  const Bytes full = encode(body);
  ASSERT_EQ(full.size(), 57u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    ScopedCapture cap;
    NamedObjectContext ctx(8, 0);
    // Has to succeed before encoding is tried, because it puts the content size into the context.
    ASSERT_TRUE(body.raw_measure_with_context(ctx, std::nullopt));
    Bytes buf(c.len, 0xEE);
    auto r = body.raw_encode_with_context(buf, ctx, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                              "ObjectMutBody<B, O>::raw_encode/" + c.log_prefix + " error:" + r.error().to_string()));
    // The fields before stay written; nothing of the failing one is.
    const auto split = buf.begin() + static_cast<std::ptrdiff_t>(c.written);
    EXPECT_EQ(Bytes(buf.begin(), split), Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.written)));
    EXPECT_EQ(Bytes(split, buf.end()), Bytes(c.len - c.written, 0xEE));
  }
}

// ---- a content that writes less than it measured ---------------------------------------------

TEST(ObjectMutBodyTest, UnwrittenContentBytesAreZerosNotTheBuffersOldBytes) {
  using Body = ObjectMutBody<ShortWriter, ObjectTypeNumber<8>>;
  // The content reports 12 bytes and writes 10 of ab. The length byte stays 0c, two zeros fill the
  // gap, and the user data length still starts where a decoder expects it.
  const auto body = with(body_of<Body>({12, 10}), std::nullopt, Bytes{0x55});
  ScopedCapture cap;
  const Bytes out = encode(body);  // over a buffer of 0xEE
  EXPECT_EQ(out, hex("02" + kTimeHex + "0000 0c" + rep("ab", 10) + "0000" + "0000000000000001 55"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                            "encode body content by remaining buf is not empty! obj_type=8, body_size=12, remaining=2"));
  // The hash covers the same bytes the object carries.
  EXPECT_EQ(*body.raw_hash_value(), tolm_base::hash_data(out));

  // An empty content given a cached size of 3 still takes its 3 bytes.
  cap->clear();
  NamedObjectContext ctx(6, 0);
  // Stores the size by hand in place of a measure, which sets up a size the content does not fill.
  ctx.body_context_mut().cache_body_content_size(3);
  // 15 bytes are 11 in front, 1 for the length and the 3 claimed by the cached size.
  Bytes buf(15, 0xEE);
  auto rest = body_of<UnionBody>({}).raw_encode_with_context(buf, ctx, std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(buf, hex("00" + kTimeHex + "0000 03 000000"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                            "encode body content by remaining buf is not empty! obj_type=6, body_size=3, remaining=3"));
}

// ---- the hash ------------------------------------------------------------------------------------

TEST(ObjectMutBodyTest, TheHashFollowsEveryEncodedField) {
  const auto base = body_of<UnionBody>({});
  auto later = base;
  later.update_time += 1;
  const auto empty_user = with(base, std::nullopt, Bytes{});
  EXPECT_EQ(*base.raw_hash_value(), *base.raw_hash_value());
  EXPECT_NE(*base.raw_hash_value(), *later.raw_hash_value());
  // Empty user data changes the hash: it sets flag 02 and adds eight zero length bytes, where
  // absent user data adds nothing.
  EXPECT_NE(*base.raw_hash_value(), *empty_user.raw_hash_value());
  // These are the bytes that go into the hash, 12 for an empty body.
  EXPECT_EQ(*base.raw_hash_encode(), hex("00" + kTimeHex + "000000"));
}

// ---- decoding --------------------------------------------------------------------------------------

struct DecodeFailure {
  // One malformed input with the code and the complete message it must give. The message serves
  // for the returned error and for the log line alike.
  std::string name;
  std::string hex;
  HalvoErrorCode code;
  std::string msg;
};

// Takes the body type as parameter, since some failures can be reached with certain contents only.
// Stops at the first input that decodes without an error.
template <class Body>
void expect_decode_failures(const std::vector<DecodeFailure>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap;
    const Bytes in = hex(c.hex);
    NamedObjectContext ctx(Body::kObjType, 0);
    auto r = Body::raw_decode_with_context(in, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.msg);
    // The cause is kept as text in the message and not as an attached error.
    EXPECT_EQ(r.error().origin(), nullptr);
    // Logged once, as returned.
    size_t lines = 0;
    for (const auto& e : cap->entries()) {
      // Lines under other targets are left out of the count, because a content's own codec may log
      // there as well.
      if (e.target == kTarget && e.level == LogLevel::Error) {
        ++lines;
        EXPECT_EQ(e.message, c.msg);
      }
    }
    EXPECT_EQ(lines, 1u);
  }
}

TEST(ObjectMutBodyTest, DecodeFailuresNameTheirField) {
  const std::string t = kTimeHex;
  const std::string p = "ObjectMutBody<B, O>::raw_decode/";
  // Added for the time, extension, content length, content and user data; the messages for flags,
  // hash, version and format end without it.
  const std::string label = ", body=BodyContent";
  // The rows cut the input one field later at a time. A length that can be read but is too large
  // is compared with the bytes left: 3 claimed against 2 present, or 2^62 - 1 against 2. The
  // extension and content rows give OutOfLimit for that, the user data rows InvalidData.
  expect_decode_failures<AppGroupBody>({
      {"empty input", "", HalvoErrorCode::InvalidData,
       p + "body_flags error:err: (OutOfLimit, not enough buffer for u8, None)"},
      {"short prev version", "01" + rep("aa", 10), HalvoErrorCode::InvalidData,
       p + "prev_version error:err: (OutOfLimit, not enough buffer for decode HashValue, except=32, got=10, None)"},
      {"short update time", "00 010203", HalvoErrorCode::InvalidData,
       p + "update_time error:err: (OutOfLimit, not enough buffer for u64, None)" + label},
      {"short ext length", "04" + t + "00", HalvoErrorCode::InvalidData,
       p + "ext error:err: (OutOfLimit, not enough buffer for u16, None)" + label},
      {"ext past the end", "04" + t + "0003 aabb", HalvoErrorCode::OutOfLimit,
       "read unknown body ext content but extend buffer limit, body=BodyContent, len=3, buf=2"},
      {"no version", "00" + t, HalvoErrorCode::InvalidData,
       p + "version error:err: (OutOfLimit, not enough buffer for u8, None)"},
      {"no format", "00" + t + "00", HalvoErrorCode::InvalidData,
       p + "format error:err: (OutOfLimit, not enough buffer for u8, None)"},
      {"no content length", "00" + t + "0000", HalvoErrorCode::InvalidData,
       p + "content_usize error:err: (OutOfLimit, not enough buffer for u8, None)" + label},
      {"cut content length", "00" + t + "0000 40", HalvoErrorCode::InvalidData,
       p + "content_usize error:err: (OutOfLimit, not enough buffer for u16, None)" + label},
      {"content past the end", "00" + t + "0000 03 aabb", HalvoErrorCode::OutOfLimit,
       "invalid body content buffer size: expect=3, buf=2, body=BodyContent"},
      {"huge content length", "00" + t + "0000 bfffffffffffffff aabb", HalvoErrorCode::OutOfLimit,
       "invalid body content buffer size: expect=4611686018427387903, buf=2, body=BodyContent"},
      {"short user data length", "02" + t + "000000 000000", HalvoErrorCode::InvalidData,
       p + "user_data len error:err: (OutOfLimit, not enough buffer for u64, None)" + label},
      {"user data past the end", "02" + t + "000000 0000000000000005 aabbcc", HalvoErrorCode::InvalidData,
       p + "user_data len overflow: body=BodyContent, len=5, left=3"},
      {"huge user data length", "02" + t + "000000 ffffffffffffffff aabbcc", HalvoErrorCode::InvalidData,
       p + "user_data len overflow: body=BodyContent, len=18446744073709551615, left=3"},
  });
  // A read-only counted content needs at least its count.
  expect_decode_failures<ObjectMutBody<CountedListStandIn, ObjectTypeNumber<302>>>({
      {"empty counted content", "00" + t + "0000 00", HalvoErrorCode::InvalidData,
       p + "content error:err: (OutOfLimit, not enough buffer for vec, None)" + label},
  });
}

TEST(ObjectMutBodyTest, AContentThatDoesNotParseIsInvalidData) {
  ScopedCapture cap;
  // Version 00, format 01, length 2, then ff ff. Both bytes have the varint continuation bit set,
  // so protobuf runs out of input in the middle of a tag.
  const Bytes in = hex("00" + kTimeHex + "0001 02 ffff");
  auto r = DeviceBody::raw_decode_with_context(in, NamedObjectContext(1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
  // Start and end are compared separately, leaving the protobuf wording in between open.
  EXPECT_EQ(r.error().msg().rfind("ObjectMutBody<B, O>::raw_decode/content error:err: (InvalidFormat, decode "
                                  "protobuf::Message from stream error! ",
                                  0),
            0u)
      << r.error().msg();
  EXPECT_TRUE(r.error().msg().ends_with(", None), body=BodyContent"));
  // The protobuf helper logs under its own target, besides the line of the body codec.
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::codec::protobuf::protobuf_helper",
                            "decode protobuf::Message from stream error! "));
}

TEST(ObjectMutBodyTest, DecodesWhatTheToleranceRulesAccept) {
  const std::string t = kTimeHex;
  struct Case {
    std::string name;
    std::string hex;
    std::optional<Bytes> user_data;
    // Bytes behind the body, which decoding hands back and does not treat as an error.
    size_t rest;
    std::string warning;  // empty: none
  };
  // The flags f8 set the five high bits and leave 01, 02 and 04 clear, so they decode like 00. In
  // the row with unread content the length is 3 and the content reads nothing; the 3 bytes are
  // skipped by their length, so the rest is the 2 bytes after them.
  const std::vector<Case> cases = {
      {"smallest body", "00" + t + "0000 00", std::nullopt, 0, ""},
      {"unassigned flag bits", "f8" + t + "0000 00", std::nullopt, 0, ""},
      {"any version and format", "00" + t + "ffff 00", std::nullopt, 0, ""},
      {"empty ext block", "04" + t + "0000 0000 00", std::nullopt, 0,
       "read unknown body ext content! len=0, body=BodyContent"},
      {"ext block skipped", "04" + t + "0002 aabb 0000 00", std::nullopt, 0,
       "read unknown body ext content! len=2, body=BodyContent"},
      {"content bytes left unread", "00" + t + "0000 03 aabbcc 1122", std::nullopt, 2,
       "decode body content by remaining buf is not empty! obj_type=5, body_size=3, remaining=3"},
      {"empty user data", "02" + t + "0000 00 0000000000000000", Bytes{}, 0, ""},
      {"user data up to the end", "02" + t + "0000 00 0000000000000002 abcd", Bytes{0xAB, 0xCD}, 0, ""},
      {"signatures after the body", "00" + t + "0000 00 99887766", std::nullopt, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap;
    const Bytes in = hex(c.hex);
    auto r = AppGroupBody::raw_decode_with_context(in, NamedObjectContext(5, 0));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->first.update_time, kTime);
    EXPECT_FALSE(r->first.prev_version);
    EXPECT_EQ(r->first.user_data, c.user_data);
    EXPECT_EQ(r->second.size(), c.rest);
    // The rest must end where the input ends, which shows that it is a view into the input and not
    // a copy.
    EXPECT_EQ(r->second.data() + r->second.size(), in.data() + in.size());
    for (const auto& e : cap->entries()) EXPECT_NE(e.level, LogLevel::Error) << e.message;
    if (c.warning.empty()) {
      // No line of any level may be logged here, not even under another target.
      EXPECT_TRUE(cap->entries().empty());
    } else {
      EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, c.warning));
    }
  }
}

TEST(ObjectMutBodyTest, AnExtBlockIsDroppedOnReencode) {
  ScopedCapture cap;
  // Flags 05 are 01 for the hash and 04 for the extension. The block takes 2 length bytes and 3 of
  // data; then come version 03, format 09, length 02 and the content.
  const Bytes in = hex("05" + kHashHex + kTimeHex + "0003 aabbcc" + "0309 02 beef");
  auto r = TypelessBody::raw_decode_with_context(in, NamedObjectContext(0, 0));
  ASSERT_TRUE(r);
  // This content keeps the version and format it was read with, so they can be written back.
  EXPECT_EQ(r->first.content, (tolm_base::TypelessObjectBodyContent{3, 9, {0xBE, 0xEF}}));
  // Flag 04 is gone and the body is 5 bytes shorter. The hash checked below belongs to this form
  // and not to the bytes that were read.
  const Bytes again = hex("01" + kHashHex + kTimeHex + "0309 02 beef");
  EXPECT_EQ(encode(r->first), again);
  EXPECT_EQ(*r->first.raw_hash_value(), tolm_base::hash_data(again));
}

// ---- the instances by object type -------------------------------------------------------------

template <class Content, uint16_t ObjType>
struct Row {
  using C = Content;
  // Carries the object type as part of the type, so the generic lambda below can take a Row value
  // and get both the content type and a compile-time number from it.
  static constexpr uint16_t kObjType = ObjType;
};

TEST(ObjectMutBodyTest, EachStandardContentWritesItsVersionAndFormat) {
  // obj_type and the format byte of each row; the version is 0 throughout.
  const std::vector<std::pair<uint16_t, uint8_t>> want = {
      {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 0}, {6, 0}, {8, 1}, {9, 1}, {10, 0}, {11, 0}, {12, 1}, {13, 0}, {14, 0}, {15, 1},
  };
  std::vector<std::pair<uint16_t, uint8_t>> got;
  // The template parameter lets one lambda build a different body type per call. A failed ASSERT
  // inside leaves the lambda alone, and the next call still runs.
  auto check = [&]<class R>(R) {
    using Body = ObjectMutBody<typename R::C, ObjectTypeNumber<R::kObjType>>;
    SCOPED_TRACE(R::kObjType);
    const Body body = body_of<Body>({});
    const Bytes bytes = encode(body);
    // Without hash and user data the smallest body is 12 bytes: flags at 0, time at 1 to 8,
    // version at 9, format at 10 and the content length at 11. The fixed offsets below rely on
    // this.
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[9], 0) << "version";
    // Holds while the length fits one byte, so the default content of a row must stay below 64
    // bytes.
    EXPECT_EQ(bytes[11], bytes.size() - 12) << "content length";
    // Collected and compared as a whole at the end, so a row that stops early above is missing
    // from the list and makes that comparison fail too.
    got.emplace_back(R::kObjType, bytes[10]);
    auto back = Body::raw_decode_with_context(bytes, NamedObjectContext(R::kObjType, 0));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->first, body);
  };
  // The calls have to follow the order of the wanted list, and a row added here needs its pair
  // there. The second argument sets the object type for the context as well as for the body.
  check(Row<tolm_base::DeviceBodyContent, 1>{});
  check(Row<tolm_base::PeopleBodyContent, 2>{});
  check(Row<tolm_base::SimpleGroupBodyContent, 3>{});
  check(Row<tolm_base::OrgBodyContent, 4>{});
  check(Row<tolm_base::AppGroupBodyContent, 5>{});
  check(Row<tolm_base::UnionAccountBodyContent, 6>{});
  check(Row<tolm_base::FileBodyContent, 8>{});
  check(Row<tolm_base::DirBodyContent, 9>{});
  check(Row<tolm_base::DiffBodyContent, 10>{});
  check(Row<tolm_base::ProofOfServiceBodyContent, 11>{});
  check(Row<tolm_base::TxBodyContent, 12>{});
  check(Row<tolm_base::ActionBodyContent, 13>{});
  check(Row<tolm_base::ObjectMapBodyContent, 14>{});
  check(Row<tolm_base::ContractBodyContent, 15>{});
  EXPECT_EQ(got, want);
}

}  // namespace
