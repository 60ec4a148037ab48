/*
 * Exercises the fail cache with clocks that move only when a test moves them, so each limit is
 * checked to the microsecond. The first tests cover the shared back-off: how its window grows,
 * what ends it and how it yields to a key's own error. The rest cover the stored keys: their
 * lifetime, their removal and the cap on their number. The wall clock drives the window and the
 * monotonic clock drives the lifetimes, which is why one test sets back the wall clock alone.
 */
#include "tolm_mini/meta/fail_cache.h"

#include <gtest/gtest.h>

#include "meta/meta_test_util.h"
#include "tolm_base/log/log.h"

namespace tolm_mini::meta::fail_cache {
namespace {

using test::HandClocks;
using test::kSecond;
using test::oid;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// HttpError is not a key error, so passing this to on_error opens the shared window and stores
// nothing under the key.
HalvoError http_error() { return HalvoError::from_http("connection refused"); }

TEST(MetaFailCacheTest, GlobalFailuresOpenTheWindowTable) {
  HandClocks t;
  MetaFailCache cache({}, t.clocks());
  const auto key = MetaFailCacheKey::object(oid(1));
  const auto name = MetaFailCacheKey::name("tolm-sn");
  // Window lengths in seconds after each failure in a row. The interval starts at 5 and is doubled
  // before use, giving 10 first; after 160 the doubling would give 320, which is cut to 300 and
  // stays there.
  const uint64_t windows[] = {10, 20, 40, 80, 160, 300, 300, 300};
  for (uint64_t w : windows) {
    SCOPED_TRACE(w);
    cache.on_error(key, http_error());
    EXPECT_EQ(cache.fail_interval_for_test(), w * kSecond);
    // One microsecond short of the window both keys are still refused, though nothing was ever
    // reported for the name.
    t.advance(w * kSecond - 1);
    for (const auto& k : {key, name}) {
      ScopedCapture cap;
      auto e = cache.check(k);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code(), HalvoErrorCode::HttpError);
      EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                                "get from meta still in error cache state, interval=" + std::to_string(w * kSecond) +
                                    ", err: (HttpError, http_error: connection refused"));
    }
    // The elapsed time now equals the interval, and check refuses only while it is smaller.
    t.advance(1);
    EXPECT_FALSE(cache.check(key).has_value());
    EXPECT_FALSE(cache.check(name).has_value());
  }
  // Nothing global is remembered per key.
  EXPECT_EQ(cache.key_count_for_test(), 0u);
  // Success resets the interval, so the next failure opens a 10 s window again instead of another
  // of 300 s.
  cache.on_success();
  cache.on_error(key, http_error());
  EXPECT_EQ(cache.fail_interval_for_test(), 10 * kSecond);
}

TEST(MetaFailCacheTest, KeysKeepTheirOwnErrorsThroughABackOff) {
  HandClocks t;
  MetaFailCache cache({}, t.clocks());
  const auto missing = MetaFailCacheKey::object(oid(1));
  const auto other = MetaFailCacheKey::object(oid(2));
  cache.on_error(missing, HalvoError(HalvoErrorCode::NotFound));
  cache.on_error(other, http_error());
  {
    ScopedCapture cap;
    // The window opened by the other key is still running, but the stored NotFound is found first
    // and no back-off warning is logged.
    auto e = cache.check(missing);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code(), HalvoErrorCode::NotFound);
    EXPECT_TRUE(cap->entries().empty());
  }
  EXPECT_EQ(cache.check(other)->code(), HalvoErrorCode::HttpError);
  // A key's own failure ends the back-off at once, and on_success keeps keys.
  cache.on_error(MetaFailCacheKey::name("n"), HalvoError(HalvoErrorCode::meta(5), "meta err"));
  // The MetaError stored for "n" cleared the window, and this key has no entry of its own.
  EXPECT_FALSE(cache.check(other).has_value());
  EXPECT_EQ(cache.check(MetaFailCacheKey::name("n"))->code(), HalvoErrorCode::meta(5));
  cache.on_error(other, http_error());
  cache.on_success();
  EXPECT_FALSE(cache.check(other).has_value());
  EXPECT_EQ(cache.check(missing)->code(), HalvoErrorCode::NotFound);
  // An object and a name never collide.
  cache.on_error(MetaFailCacheKey::name(std::string(32, '\0')), HalvoError(HalvoErrorCode::CodeError));
  EXPECT_FALSE(cache.check(MetaFailCacheKey::object(ObjectId())).has_value());
}

TEST(MetaFailCacheTest, AClockSetBackEndsTheWindow) {
  HandClocks t;
  MetaFailCache cache({}, t.clocks());
  cache.on_error(MetaFailCacheKey::object(oid(1)), http_error());
  EXPECT_TRUE(cache.check(MetaFailCacheKey::object(oid(2))).has_value());
  *t.wall -= 3600 * kSecond;
  // The elapsed time is unsigned, so an hour backwards becomes 2^64 minus 3,600,000,000 µs, far
  // more than the 10 s interval.
  EXPECT_FALSE(cache.check(MetaFailCacheKey::object(oid(2))).has_value());
}

TEST(MetaFailCacheTest, AKeysEntryExpiresFromItsStoreAndHitsDoNotExtendIt) {
  HandClocks t;
  MetaFailCache cache({}, t.clocks());
  const auto key = MetaFailCacheKey::object(oid(1));
  cache.on_error(key, HalvoError(HalvoErrorCode::NotFound));
  t.advance(200 * kSecond);
  EXPECT_TRUE(cache.check(key).has_value());
  t.advance(100 * kSecond);
  EXPECT_TRUE(cache.check(key).has_value());  // 300 s: still held
  // Now 300 s and 1 µs after the store. The hit at 200 s did not renew the entry, so the next
  // check purges it.
  t.advance(1);
  EXPECT_FALSE(cache.check(key).has_value());
  EXPECT_EQ(cache.key_count_for_test(), 0u);
  // Storing again starts a new lifetime.
  cache.on_error(key, HalvoError(HalvoErrorCode::NotFound));
  t.advance(299 * kSecond);
  cache.on_error(key, HalvoError(HalvoErrorCode::CodeError));
  t.advance(200 * kSecond);
  // This is 499 s after the NotFound was stored but 200 s after the CodeError, so the entry is
  // held only because the second store gave it a new time.
  EXPECT_EQ(cache.check(key)->code(), HalvoErrorCode::CodeError);
}

TEST(MetaFailCacheTest, OneBadObjectIsThatObjectsFailureOnly) {
  HandClocks t;
  MetaFailCache cache({}, t.clocks());
  const auto bad = MetaFailCacheKey::object(oid(1));
  // Unmatch is not among the kinds on_error files under a key, so it would open the shared window
  // there. Calling on_key_error directly keeps it to this object.
  cache.on_key_error(bad, HalvoError(HalvoErrorCode::Unmatch, "got unmatch object id"));
  EXPECT_EQ(cache.check(bad)->code(), HalvoErrorCode::Unmatch);
  EXPECT_FALSE(cache.check(MetaFailCacheKey::object(oid(2))).has_value());
  EXPECT_FALSE(cache.check(MetaFailCacheKey::name("tolm-sn")).has_value());
}

TEST(MetaFailCacheTest, RemoveTakesOutOneKey) {
  HandClocks t;
  MetaFailCache cache({}, t.clocks());
  const auto a = MetaFailCacheKey::object(oid(1));
  const auto b = MetaFailCacheKey::name("b");
  cache.on_error(a, HalvoError(HalvoErrorCode::NotFound, "gone"));
  cache.on_error(b, HalvoError(HalvoErrorCode::NotFound));
  auto removed = cache.remove(a);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->msg(), "gone");
  EXPECT_FALSE(cache.remove(a).has_value());
  EXPECT_FALSE(cache.check(a).has_value());
  EXPECT_TRUE(cache.check(b).has_value());
  // A copy of the handle is the same cache.
  MetaFailCache copy = cache;
  // Removing through the copy empties the original too, since both point to the same state.
  EXPECT_TRUE(copy.remove(b).has_value());
  EXPECT_FALSE(cache.check(b).has_value());
}

TEST(MetaFailCacheTest, TheKeyMapIsBounded) {
  HandClocks t;
  MetaFailCache cache(MetaFailCacheSettings{3}, t.clocks());
  // With room for three, storing the fourth id evicts the first and storing the fifth evicts the
  // second, leaving 3, 4 and 5.
  for (uint8_t i = 1; i <= 5; ++i) {
    cache.on_error(MetaFailCacheKey::object(oid(i)), HalvoError(HalvoErrorCode::NotFound));
    t.advance(1);
  }
  EXPECT_EQ(cache.key_count_for_test(), 3u);
  EXPECT_FALSE(cache.check(MetaFailCacheKey::object(oid(1))).has_value());
  EXPECT_FALSE(cache.check(MetaFailCacheKey::object(oid(2))).has_value());
  for (uint8_t i = 3; i <= 5; ++i) EXPECT_TRUE(cache.check(MetaFailCacheKey::object(oid(i))).has_value());
}

}  // namespace
}  // namespace tolm_mini::meta::fail_cache
