/*
 * Checks the byte form, decode errors, hash cache and debug texts of the object map description.
 * The expected bytes are written as spaced hex strings, put together from a common head and runs
 * of 32 equal bytes that stand for ids. The layout test encodes a value, compares the bytes and
 * decodes them again, so both directions are held to the same layout. The error tests also capture
 * the log, because decoding names the failing field there while encoding stays silent under that
 * target.
 */
#include "tolm_base/objects/object_map.h"

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"

namespace tolm_base::objects::object_map {
namespace {

using desc_test::hex;
using log::LogLevel;
using log::ScopedCapture;
using Bytes = std::vector<uint8_t>;

// Gives 64 hex digits, 32 times the same byte, which is what id(b) is expected to encode to.
// fill(0xA1) therefore stands in the wanted bytes wherever the value holds id(0xA1).
std::string fill(uint8_t b) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += fmt::format("{:02x}", b);
  return out;
}
ObjectId id(uint8_t b) { return desc_test::id_of(b); }

// class, total, size, depth, content type: the 19 bytes in front of every content.
const std::string kRootHead = "00 0000000000000000 0000000000000000 00 00";

// Sets the depth of the inner node, not the depth field of the description. The content type keeps
// its default, Map, so a test with another kind of content sets it afterwards.
ObjectMapDescContent simple(SimpleContent c, uint8_t node_depth = 0) {
  ObjectMapDescContent d;
  d.content = ObjectMapSimpleContent{node_depth, std::move(c)};
  return d;
}

Bytes encode(const ObjectMapDescContent& c) {
  auto n = c.raw_measure(std::nullopt);
  EXPECT_TRUE(n.ok());
  // The buffer has exactly the measured size, so an empty rest shows that measuring and encoding
  // agree. The 0xEE filler makes a byte that was skipped stand out in the comparison.
  Bytes out(*n, 0xEE);
  auto rest = c.raw_encode(out, std::nullopt);
  EXPECT_TRUE(rest.ok() && rest->empty());
  return out;
}

TEST(ObjectMapDescContentTest, ByteVectors) {
  // The keys go in as b, a, ab and have to come out as a, ab, b. Node depth 2 and description
  // depth 1 differ, so the two could not be swapped unnoticed.
  ObjectMapDescContent map_node = simple(MapContentT<std::string, ObjectId>{
      {{"b", id(0xB1)}, {"a", id(0xA1)}, {"ab", id(0xA2)}}}, 2);
  map_node.map_class = ObjectMapClass::Sub;
  map_node.total = 3;
  map_node.size = 0x0102;
  map_node.depth = 1;

  ObjectMapDescContent hub;
  // The keys are written as two bytes in numeric order: 7 gives 0007 and comes before 300, which
  // gives 012c. As text, 300 would come first.
  hub.content = ObjectMapHubContent{1, {{300, {id(0x2C)}}, {7, {id(0x07)}}}};

  // The entry has the key k and no prev, an altered id and no diff, so its bytes after the key are
  // 00, then 01 with the id, then 00.
  ObjectMapDescContent diff_map = simple(MapContentT<std::string, ObjectMapDiffMapItem>{
      {{"k", ObjectMapDiffMapItem{std::nullopt, id(0x55), std::nullopt}}}});
  diff_map.content_type = ObjectMapSimpleContentType::DiffMap;

  // An absent optional compares less than a present one, so the item without prev is written first
  // although it is listed second.
  ObjectMapDescContent diff_set = simple(SetContentT<ObjectMapDiffSetItem>{
      {ObjectMapDiffSetItem{id(0x01), std::nullopt}, ObjectMapDiffSetItem{std::nullopt, id(0x02)}}});
  diff_set.content_type = ObjectMapSimpleContentType::DiffSet;

  ObjectMapDescContent set = simple(SetContentT<ObjectId>{{id(0x09), id(0x03)}});
  set.content_type = ObjectMapSimpleContentType::Set;

  const struct {
    const char* name;
    // A reference, so the rows refer to the objects built above. The temporary in the first row
    // lives as long as the array, because brace initialization of an aggregate extends its
    // lifetime.
    const ObjectMapDescContent& content;
    Bytes want;
  } cases[] = {
      // 18 fixed bytes, content type, content tag, node depth, map tag, count.
      {"empty_simple_map_23_bytes", simple(MapContentT<std::string, ObjectId>{}), hex(kRootHead + "00 00 00 00")},
      {"map_keys_in_byte_order", map_node,
       hex("01 0000000000000003 0000000000000102 01 00 00 02 00 03" "0001 61" + fill(0xA1) + "0002 6162" +
           fill(0xA2) + "0001 62" + fill(0xB1))},
      {"hub_keys_numeric", hub, hex(kRootHead + "01 01 02 0007" + fill(0x07) + "012c" + fill(0x2C))},
      {"diff_map_only_altered", diff_map,
       hex("00 0000000000000000 0000000000000000 00 01 00 00 01 01 0001 6b 00 01" + fill(0x55) + "00")},
      {"diff_set_absent_first", diff_set,
       hex("00 0000000000000000 0000000000000000 00 03 00 00 03 02 00 01" + fill(0x02) + "01" + fill(0x01) +
           "00")},
      {"set_by_bytes", set,
       hex("00 0000000000000000 0000000000000000 00 02 00 00 02 02" + fill(0x03) + fill(0x09))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.content), c.want) << c.name;
    // The size must be the same with no purpose given and when measuring for the hash.
    for (auto p : {raw::Purpose(), raw::Purpose(raw::RawEncodePurpose::Hash)}) {
      EXPECT_EQ(*c.content.raw_measure(p), c.want.size()) << c.name;
    }
    auto back = ObjectMapDescContent::raw_decode(c.want);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().to_string();
    EXPECT_TRUE(back->first == c.content) << c.name;
    EXPECT_TRUE(back->second.empty()) << c.name;
  }
}

TEST(ObjectMapDescContentTest, DecodeSortsAndKeepsTheLastOfARepeatedKey) {
  // Keys b, a, b: the second b wins and the entries come back sorted.
  const Bytes in = hex(kRootHead + "00 00 00 03" "0001 62" + fill(0x01) + "0001 61" + fill(0x02) + "0001 62" +
                       fill(0x03) + "ff");
  // The count byte says 3, yet the map ends up with 2 entries; encoding it again writes count 2,
  // so these bytes do not survive a round trip unchanged.
  auto d = ObjectMapDescContent::raw_decode(in);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->second.size(), 1u);  // the trailing byte is the caller's
  EXPECT_EQ(encode(d->first), hex(kRootHead + "00 00 00 02" "0001 61" + fill(0x02) + "0001 62" + fill(0x03)));
  // Decoding leaves the cache without an id and also not dirty, so a clean flag alone does not
  // mean that an id is there.
  EXPECT_FALSE(d->first.hash_cache.object_id().has_value());
  EXPECT_FALSE(d->first.hash_cache.dirty());
}

TEST(ObjectMapDescContentTest, ContentTypeAndSimpleTagAreKeptApart) {
  // content type Set, content a Map, as read.
  auto d = ObjectMapDescContent::raw_decode(hex("03 0000000000000000 0000000000000000 00 02 00 00 00 00"));
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->first.map_class, ObjectMapClass::GlobalRoot);
  EXPECT_EQ(d->first.content_type, ObjectMapSimpleContentType::Set);
  const auto& node = std::get<ObjectMapSimpleContent>(d->first.content);
  EXPECT_EQ(node.content.index(), 0u);
}

TEST(ObjectMapDescContentTest, DecodeErrors) {
  // The 18 bytes before the content type. Rows add to it to reach a later field, and substr(2)
  // drops the first two digits so that another class can be put in front.
  const std::string head = "00 0000000000000000 0000000000000000 00";
  const struct {
    const char* name;
    Bytes in;
    HalvoErrorCode code;
    std::string logged;  // the error log line starts with this
  } cases[] = {
      {"empty", {}, HalvoErrorCode::OutOfLimit, "ObjectMapDescContent::raw_decode/class error:"},
      {"class_4", hex("04" + head.substr(2)), HalvoErrorCode::InvalidData, "unknown objectmap class: 4"},
      {"short_total", hex("00 00000000000000"), HalvoErrorCode::OutOfLimit,
       "ObjectMapDescContent::raw_decode/total error:"},
      {"short_size", hex("00 0000000000000000 00"), HalvoErrorCode::OutOfLimit,
       "ObjectMapDescContent::raw_decode/size error:"},
      {"no_depth", hex("00 0000000000000000 0000000000000000"), HalvoErrorCode::OutOfLimit,
       "ObjectMapDescContent::raw_decode/depth error:"},
      {"no_content_type", hex(head), HalvoErrorCode::OutOfLimit,
       "ObjectMapDescContent::raw_decode/content_type error:"},
      {"content_type_4", hex(head + "04 00 00 00 00"), HalvoErrorCode::NotSupport,
       "ObjectMapDescContent::raw_decode/content_type error:"},
      {"content_tag_2", hex(head + "00 02 00"), HalvoErrorCode::NotSupport,
       "ObjectMapDescContent::raw_decode/content error:"},
      {"simple_tag_4", hex(head + "00 00 00 04 00"), HalvoErrorCode::NotSupport,
       "ObjectMapDescContent::raw_decode/content error:"},
      {"entry_cut_short", hex(head + "00 00 00 00 01 0001 61 0000"), HalvoErrorCode::OutOfLimit,
       "ObjectMapDescContent::raw_decode/content error:"},
      // A count that claims far more entries than the bytes hold.
      {"huge_count", hex(head + "00 00 00 02 bfffffff" + fill(1)), HalvoErrorCode::OutOfLimit,
       "ObjectMapDescContent::raw_decode/content error:"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a log line of an earlier row from satisfying the check of a
    // later one.
    ScopedCapture cap;
    auto d = ObjectMapDescContent::raw_decode(c.in);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name << ": " << d.error().to_string();
    EXPECT_TRUE(cap->contains(LogLevel::Error, kObjectMapTarget, c.logged)) << c.name;
  }
  auto four = ObjectMapDescContent::raw_decode(hex("04" + head.substr(2)));
  EXPECT_EQ(four.error().msg(), "unknown objectmap class: 4");
  auto tag = ObjectMapDescContent::raw_decode(hex(head + "00 02 00"));
  // The start and one word of this message are compared, not the whole text; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(tag.error().msg().rfind("file:", 0), 0u);
  EXPECT_NE(tag.error().msg().find(" NotSupport"), std::string::npos);
}

TEST(ObjectMapDescContentTest, EncodeIntoAShortBufferFails) {
  const ObjectMapDescContent c = simple(MapContentT<std::string, ObjectId>{{{"a", id(1)}}});
  // This value takes 58 bytes: 19 up to the content type, 4 for tags, node depth and count, 3 for
  // the key and 32 for the id.
  const size_t n = *c.raw_measure(std::nullopt);
  // The class fails at 0, the total at 5 and the depth at 17, which is where 1 + 8 + 8 bytes end.
  // With 57 bytes the failure lies in the content.
  for (size_t len : {size_t{0}, size_t{5}, size_t{17}, n - 1}) {
    // One byte more than the encoder is given; it has to keep its 0xEE, or the encoder wrote past
    // its buffer.
    Bytes buf(len + 1, 0xEE);
    ScopedCapture cap;
    auto r = c.raw_encode(raw::MutBytes(buf).first(len), std::nullopt);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit) << len;
    EXPECT_EQ(buf[len], 0xEE) << len;
    EXPECT_FALSE(cap->contains(LogLevel::Error, kObjectMapTarget, "")) << len;
  }
}

TEST(ObjectMapDescContentTest, HashCacheIsSharedSafelyAndNotEncoded) {
  ObjectMapDescContent c = simple(MapContentT<std::string, ObjectId>{});
  const Bytes before = encode(c);
  // An id in the cache must not change the encoded bytes, since the id would otherwise depend on
  // whether it had been stored before.
  c.hash_cache.set_object_id(id(0x42));
  EXPECT_EQ(encode(c), before);
  ObjectMapDescContent copy = c;
  EXPECT_EQ(copy.hash_cache.object_id(), id(0x42));
  EXPECT_TRUE(copy == c);
  // Marking the copy dirty drops its id but leaves the original's in place, so the two hold
  // separate state.
  copy.hash_cache.mark_dirty();
  EXPECT_TRUE(copy.hash_cache.dirty());
  EXPECT_FALSE(copy.hash_cache.object_id().has_value());
  EXPECT_EQ(c.hash_cache.object_id(), id(0x42));
  EXPECT_EQ(c.hash_cache.debug_string(),
            fmt::format("ObjectMapContentHashCacheImpl {{ dirty: false, object_id: Some({}) }}", id(0x42)));
}

TEST(ObjectMapBodyContentTest, TakesNoBytes) {
  EXPECT_EQ(*ObjectMapBodyContent{}.raw_measure(std::nullopt), 0u);
  const Bytes in = {1, 2};
  // Both input bytes are left over, so decoding this body consumes nothing.
  EXPECT_EQ(ObjectMapBodyContent::raw_decode(in)->second.size(), 2u);
}

TEST(ObjectMapDescContentTest, DebugTexts) {
  // Has single braces because it is passed as an argument; the format strings below need doubled
  // ones.
  const std::string tail = ", hash_cache: ObjectMapContentHashCacheImpl { dirty: false, object_id: None } }";
  EXPECT_EQ(debug_text(simple(MapContentT<std::string, ObjectId>{{{"a", id(1)}}})),
            fmt::format("ObjectMapDescContent {{ class: Root, total: 0, size: 0, depth: 0, content_type: Map, "
                        "content: Simple(ObjectMapSimpleContent {{ depth: 0, content: Map(MapContentT {{ values: "
                        "{{\"a\": {}}}, dirty: false }}) }}){}",
                        id(1), tail));
  ObjectMapDescContent hub;
  hub.map_class = ObjectMapClass::GlobalRoot;
  hub.content = ObjectMapHubContent{1, {{7, {id(2)}}}};
  // The content type prints as Map although the content is a hub, as the field keeps its default
  // here.
  EXPECT_EQ(debug_text(hub),
            fmt::format("ObjectMapDescContent {{ class: GlobalRoot, total: 0, size: 0, depth: 0, content_type: Map, "
                        "content: Hub(ObjectMapHubContent {{ depth: 1, subs: {{7: ObjectMapHubItem {{ id: {} }}}}, "
                        "dirty: false }}){}",
                        id(2), tail));
  EXPECT_EQ(debug_text(ObjectMapDiffSetItem{std::nullopt, id(3)}),
            fmt::format("ObjectMapDiffSetItem {{ prev: None, altered: Some({}) }}", id(3)));
  EXPECT_EQ(debug_text(ObjectMapBodyContent{}), "ObjectMapBodyContent");
}

}  // namespace
}  // namespace tolm_base::objects::object_map
