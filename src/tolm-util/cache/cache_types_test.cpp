/*
 * Checks how tracker and chunk values turn into stored numbers and texts and back. Two kinds of
 * bad input are kept apart: an unknown number is logged and falls back to Unknown, while malformed
 * text is returned as an InvalidFormat error. Where log entries matter, a ScopedCapture is created
 * before the calls so that it sees them. The parts build on each other: a position with code 3
 * carries a range text, and a long position text is shortened by hash_long_key.
 */
#include <gtest/gtest.h>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_util/cache/named_data_cache.h"
#include "tolm_util/cache/tracker_cache.h"

namespace tolm_util::cache {
namespace {

using named_data_cache::ChunkObjectRelation;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tracker_cache::PostionFileRange;
using tracker_cache::TrackerDirection;
using tracker_cache::TrackerPostion;

constexpr std::string_view kTrackerTarget = "tolm_util::cache::tracker_cache";

TEST(CacheEnumTest, StoredNumbersReadBackAndUnknownOnesAreLogged) {
  tolm_base::log::ScopedCapture cap;
  // 0 is the number of Unknown itself, so it reads back without a log entry. The 3 further down
  // gives the same value but is logged as an error.
  EXPECT_EQ(named_data_cache::chunk_object_relation_from_u8(0), ChunkObjectRelation::Unknown);
  EXPECT_EQ(named_data_cache::chunk_object_relation_from_u8(1), ChunkObjectRelation::FileBody);
  EXPECT_EQ(named_data_cache::chunk_object_relation_from_u8(2), ChunkObjectRelation::DirMeta);
  EXPECT_EQ(named_data_cache::as_u8(ChunkObjectRelation::DirMeta), 2);
  EXPECT_EQ(tracker_cache::tracker_direction_from_u8(1), TrackerDirection::From);
  EXPECT_EQ(tracker_cache::tracker_direction_from_u8(2), TrackerDirection::To);
  EXPECT_EQ(tracker_cache::tracker_direction_from_u8(3), TrackerDirection::Store);
  EXPECT_EQ(tracker_cache::as_u8(TrackerDirection::Store), 3);
  // Has to stand before the unknown codes: with nothing logged up to here, the final count of 2
  // belongs to the codes 3 and 255 alone.
  EXPECT_TRUE(cap->entries().empty());

  EXPECT_EQ(named_data_cache::chunk_object_relation_from_u8(3), ChunkObjectRelation::Unknown);
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_util::cache::named_data_cache",
                            "unknown ChunkObjectRelation code: 3 unknown variant `3` for enum "
                            "tolm_util::cache::named_data_cache::ChunkObjectRelation"));
  EXPECT_EQ(tracker_cache::tracker_direction_from_u8(255), TrackerDirection::Unknown);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTrackerTarget,
                            "unknown TrackerDirection code: 255 unknown variant `255` for enum "
                            "tolm_util::cache::tracker_cache::TrackerDirection"));
  EXPECT_EQ(cap->entries().size(), 2u);
}

TEST(PostionFileRangeTest, ParsesRangeTexts) {
  // The expected range lists the path first, while the text puts it last. Only the first two
  // colons separate, so "0:1024:/data/a:b" keeps the colon in its path, and a missing path reads
  // as empty. The numbers cover the full uint64_t range, and a begin above the end is accepted.
  // The begin is parsed before a missing end is noticed: "abc" fails as a bad number, "123" as a
  // bad range.
  struct Case {
    const char* text;
    bool ok;
    PostionFileRange range;
    const char* error;
  } cases[] = {
      {"0:1024:/data/a:b", true, {"/data/a:b", 0, 1024}, ""},
      {"10:20", true, {"", 10, 20}, ""},
      {"10:20:", true, {"", 10, 20}, ""},
      {"18446744073709551615:0:/f", true, {"/f", UINT64_MAX, 0}, ""},
      {"x:20:/f", false, {}, "invalid range_begin string: x, invalid digit found in string"},
      {"10:-1:/f", false, {}, "invalid range_end string: -1, invalid digit found in string"},
      {"18446744073709551616:0:/f", false, {},
       "invalid range_begin string: 18446744073709551616, number too large to fit in target type"},
      {":5:/f", false, {}, "invalid range_begin string: , cannot parse integer from empty string"},
      {"123", false, {}, "invalid range string: 123"},
      {"abc", false, {}, "invalid range_begin string: abc, invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tolm_base::log::ScopedCapture cap;
    auto r = PostionFileRange::from_str(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.range);
    } else {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
      // rfind at position 0 tests for a prefix, so the message may go on after the expected text.
      EXPECT_EQ(r.error().msg().rfind(c.error, 0), 0u) << r.error().msg();
      EXPECT_EQ(r.error().origin(), nullptr);
      EXPECT_TRUE(cap->contains(LogLevel::Error, kTrackerTarget, c.error));
    }
  }
}

// The id is computed from a hash of a fixed text, so each type gives the same id on every run.
// bytes only views seed, which must stay alive until the hash is taken.
tolm_base::objects::object_id::ObjectId id_of_type(uint16_t obj_type) {
  std::string seed = "tracker-" + std::to_string(obj_type);
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  tolm_base::objects::object_id::ObjectIdInputs in;
  in.obj_type = obj_type;
  return tolm_base::objects::object_id::ObjectId::compute(tolm_base::hash_data(bytes), in);
}

TEST(TrackerPostionTest, RoundTripsThroughCodeAndText) {
  auto device = id_of_type(1);
  struct Case {
    TrackerPostion pos;
    uint8_t code;
    std::string text;
  };
  // Each case holds for both directions: to_pos must give the code and text, and from_pos must
  // rebuild an equal position from them. ChunkManager has no content, so its text is just its
  // name.
  std::vector<Case> cases = {
      {TrackerPostion(TrackerPostion::Unknown{"free text"}), 0, "free text"},
      {TrackerPostion(TrackerPostion::Device{device}), 1, device.to_string()},
      {TrackerPostion(TrackerPostion::File{"/data/f"}), 2, "/data/f"},
      {TrackerPostion(TrackerPostion::FileRange{{"/data/a:b", 0, 1024}}), 3, "0:1024:/data/a:b"},
      {TrackerPostion(TrackerPostion::ChunkManager{}), 4, "ChunkManager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos.debug_string());
    EXPECT_EQ(c.pos.to_pos(), std::make_pair(c.code, c.text));
    auto back = TrackerPostion::from_pos(c.code, c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.pos);
  }
}

TEST(TrackerPostionTest, OddCodesAndTexts) {
  tolm_base::log::ScopedCapture cap;
  // Code 4 says everything there is to know, so the text is ignored.
  auto chunk_manager = TrackerPostion::from_pos(4, "anything");
  ASSERT_TRUE(chunk_manager.ok());
  EXPECT_EQ(*chunk_manager, TrackerPostion(TrackerPostion::ChunkManager{}));

  // An unknown code is no error to the caller: the text is kept in an Unknown position. As Unknown
  // is written with code 0, the 9 would not survive being stored again.
  auto unknown = TrackerPostion::from_pos(9, "abc");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, TrackerPostion(TrackerPostion::Unknown{"abc"}));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTrackerTarget, "unknown TrackerPostion code: 9"));

  // One text is a well-formed id of type 2, the other is no id at all. A device position refuses
  // both with the same prefix, and the reason follows after the comma.
  auto people = id_of_type(2).to_string();
  for (const std::string& text : {people, std::string("not-an-id")}) {
    auto r = TrackerPostion::from_pos(1, text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg().rfind("invalid device_id string: " + text + ", ", 0), 0u) << r.error().msg();
  }
  // The error of the range parser comes through unchanged, so the whole message is compared and
  // not just a prefix.
  auto range = TrackerPostion::from_pos(3, "x:1:/f");
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().msg(), "invalid range_begin string: x, invalid digit found in string");
}

TEST(TrackerPostionTest, DebugForms) {
  EXPECT_EQ(TrackerPostion(TrackerPostion::FileRange{{"/p", 1, 2}}).debug_string(),
            "FileRange(PostionFileRange { path: \"/p\", range_begin: 1, range_end: 2 })");
  // Quotes inside the text are escaped, so a"b is shown as a\"b between its outer quotes.
  EXPECT_EQ(TrackerPostion(TrackerPostion::Unknown{"a\"b"}).debug_string(), "Unknown(\"a\\\"b\")");
  EXPECT_EQ(TrackerPostion(TrackerPostion::ChunkManager{}).debug_string(), "ChunkManager");
  EXPECT_EQ(named_data_cache::debug_name(ChunkObjectRelation::FileBody), "FileBody");
  EXPECT_EQ(tracker_cache::debug_name(TrackerDirection::Store), "Store");
}

// The limit is 64 characters inclusive: 64 stay as they are, 65 are replaced by the hex form of
// their SHA-256. That form is 64 characters long itself, so hashing a key a second time leaves it
// unchanged.
TEST(HashLongKeyTest, ShortTextsStayLongOnesAreHashed) {
  EXPECT_EQ(tracker_cache::hash_long_key(""), "");
  std::string exact(64, 'a');
  EXPECT_EQ(tracker_cache::hash_long_key(exact), exact);
  // SHA-256 of 65 times "a".
  EXPECT_EQ(tracker_cache::hash_long_key(std::string(65, 'a')),
            "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0");
  // The text is "0:1:" plus 100 path characters, 104 in all, and so over the limit.
  auto [code, text] = TrackerPostion(TrackerPostion::FileRange{{std::string(100, 'p'), 0, 1}}).to_pos();
  EXPECT_EQ(code, 3);
  std::string key = tracker_cache::hash_long_key(text);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, text);
  // Equal texts must give equal keys, or an entry stored under a hashed key could not be found
  // again.
  EXPECT_EQ(key, tracker_cache::hash_long_key(text));
}

}  // namespace
}  // namespace tolm_util::cache
