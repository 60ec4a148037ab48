/*
 * Exercises the name resolver against a fake meta service, with time under the tests' control. Two
 * separate clocks are involved: a stored tick value decides how old cached items are, while a
 * manual timer decides when a query runs out of time, so moving one leaves the other alone. The
 * tests cover how answers change an item's state, the sharing of one query, the time limit, chains
 * of links and the ages at which cached items are asked for again. Counting the calls that reach
 * the fake shows whether an answer came from the cache.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tolm_mini_testing/resolver_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_lib_testing/fake_http_requestor.h"
#include "tolm_mini/name/name_resolver.h"
#include "tolm_test/run_coro.h"

namespace tolm_mini::name {
namespace {

using resolver::test::FakeMeta;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectId;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_lib_testing::ManualRequestorTimer;
using tolm_test::run_coro;
namespace asio = boost::asio;

constexpr uint64_t kStart = 13'000'000'000'000'000ull;
// Ticks are in microseconds, so one second is 1,000,000 of them.
constexpr uint64_t kSecond = 1'000'000;

ObjectId id_of(uint8_t b) {
  ObjectId::Bytes bytes;
  bytes.fill(b);
  return ObjectId(bytes);
}

// Everything one test needs. The resolver must stay the last field, because its initialiser uses
// the three above it.
struct NameRig {
  std::shared_ptr<FakeMeta> meta = std::make_shared<FakeMeta>();
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(kStart);
  std::shared_ptr<ManualRequestorTimer> timer = std::make_shared<ManualRequestorTimer>();
  // The clock lambda holds its own shared pointer to the tick, so it stays valid for as long as
  // the resolver does.
  std::shared_ptr<NameResolver> resolver = NameResolver::create(meta, [n = now] { return n->load(); }, timer);

  // Runs one lookup to its end and returns the result, for tests that need no other coroutine
  // beside it.
  HalvoResult<NameLink> lookup(std::string name, bool use_cache) {
    return run_coro([r = resolver, name, use_cache]() -> asio::awaitable<HalvoResult<NameLink>> {
      co_return co_await r->lookup(name, use_cache);
    });
  }
  // Dereferences without a check, so the name must already have an item.
  NameCacheItem item(const std::string& name) { return *resolver->cache().get(name); }
};

// Feeds answers straight into resolve_from_meta, so no query, waiter or timer takes part and each
// step shows one state change.
TEST(NameResolverTest, StateTable) {
  NameRig n;
  const std::string name = "tolm-sn";
  auto state = [&] { return std::pair{n.item(name).status, n.item(name).meta_status}; };
  using S = NameItemStatus;
  // The first answer for a new name: the item is created as Init, so the error moves both states.
  n.resolver->resolve_from_meta(name, HalvoError(HalvoErrorCode::HttpError, "down"));
  EXPECT_EQ(state(), std::pair(S::Error, S::Error));
  n.resolver->resolve_from_meta(name, std::optional<NameInfo>(NameInfo{{}, {id_of(1), ""}, std::nullopt}));
  EXPECT_EQ(state(), std::pair(S::Ready, S::Ready));
  EXPECT_EQ(std::get<ObjectId>(*n.item(name).link), id_of(1));
  n.resolver->resolve_from_meta(name, HalvoError(HalvoErrorCode::HttpError, "down"));
  // The two states part here: the link found earlier stays usable for cached lookups, while the
  // latest answer is an error.
  EXPECT_EQ(state(), std::pair(S::Ready, S::Error));
  EXPECT_TRUE(n.item(name).link.has_value());
  n.resolver->resolve_from_meta(name, std::optional<NameInfo>());
  EXPECT_EQ(state(), std::pair(S::NotFound, S::NotFound));
  EXPECT_TRUE(n.item(name).link.has_value());  // kept
  // Moves the tick so that the check on last_tick can tell a fresh stamp from the old one.
  n.now->store(kStart + 5);
  EXPECT_TRUE(n.resolver->cache().reset_status(name));
  EXPECT_EQ(state(), std::pair(S::Init, S::Init));
  EXPECT_FALSE(n.item(name).link.has_value());
  EXPECT_EQ(n.item(name).last_tick, kStart + 5);
  // No item for a name never seen, and none made.
  EXPECT_FALSE(n.resolver->cache().reset_status("other"));
  EXPECT_FALSE(n.resolver->cache().get("other").has_value());
  // Each error answer doubles the shared retry interval: 2 s -> 16 s after
  // three, never above an hour, never lowered.
  NameRig m;
  for (int i = 0; i < 3; ++i) m.resolver->resolve_from_meta("a", HalvoError(HalvoErrorCode::HttpError, "x"));
  EXPECT_EQ(m.resolver->error_retry_interval(), 16 * kSecond);
  // A not-found answer is not an error, so it must leave the interval alone.
  m.resolver->resolve_from_meta("a", std::optional<NameInfo>());
  EXPECT_EQ(m.resolver->error_retry_interval(), 16 * kSecond);
  // Uses another name to show the interval is shared. From 16 s, seven doublings reach 2048 s and
  // the eighth would pass the hour, so the cap holds for the rest.
  for (int i = 0; i < 20; ++i) m.resolver->resolve_from_meta("b", HalvoError(HalvoErrorCode::HttpError, "x"));
  EXPECT_EQ(m.resolver->error_retry_interval(), kMaxErrorRetryInterval);
}

// All ten coroutines join the waiter list before the one query is answered, and all are woken by
// it.
TEST(NameResolverTest, TenResolversOneQuery) {
  NameRig n;
  n.meta->put_link("tolm-sn", id_of(2));
  asio::io_context ioc;
  int done = 0;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(ioc, [r = n.resolver, &done]() -> asio::awaitable<void> {
      co_await r->resolve("tolm-sn");
      ++done;
    }, asio::detached);
  }
  // Returns only when no work is left, so the detached query has finished too before the counts
  // are checked.
  ioc.run();
  EXPECT_EQ(done, 10);
  EXPECT_EQ(n.meta->name_calls(), 1u);
  // A later call starts a query of its own.
  EXPECT_TRUE(n.lookup("tolm-sn", false).ok());
  EXPECT_EQ(n.meta->name_calls(), 2u);
  EXPECT_EQ(n.timer->sleepers(), 0u);  // the query's timers are gone
}

TEST(NameResolverTest, QueryTimesOutAfterThirtySeconds) {
  NameRig n;
  n.meta->put_link("x", id_of(3));
  // Stores a good link first, so the checks at the end can show that the timeout leaves it in
  // place.
  ASSERT_TRUE(n.lookup("x", false).ok());
  n.meta->hang_names(true);
  ScopedCapture cap;
  asio::io_context ioc;
  // Empty until the lookup completes, which lets the test tell a lookup that never returned from
  // one that failed.
  std::optional<HalvoResult<NameLink>> got;
  asio::co_spawn(ioc, [r = n.resolver, &got]() -> asio::awaitable<void> {
    got = co_await r->lookup("x", false);
  }, asio::detached);
  asio::co_spawn(ioc, [timer = n.timer]() -> asio::awaitable<void> {
    // Bounded: the query and its timer are under way within a few turns.
    for (int i = 0; i < 100 && timer->sleepers() == 0; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Stops one second short of the limit, gives the other coroutines a turn, then supplies the
    // last second. The exact length asked for is checked through waits() below.
    timer->advance(std::chrono::seconds(29));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    timer->advance(std::chrono::seconds(1));
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  // Not Timeout: that code goes into the cache as an error state, and lookup builds its own error
  // from the state it reads back.
  EXPECT_EQ(got->error().code(), HalvoErrorCode::InternalError);
  // The tick is still kStart because advancing the manual timer does not move the cache clock.
  EXPECT_EQ(got->error().msg(), fmt::format("lookup name still in error state: name=x, tick={}", kStart));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kResolverTarget, "get name from meta cache timeout: name=x"));
  EXPECT_EQ(n.timer->waits().back(), std::chrono::seconds(30));
  // The old link stays behind the error.
  EXPECT_EQ(n.item("x").status, NameItemStatus::Ready);
  EXPECT_EQ(n.item("x").meta_status, NameItemStatus::Error);
}

TEST(NameResolverTest, Links) {
  NameRig n;
  // n0 -> n1 -> ... -> n7 -> id: seven links pass; from m0 eight fail.
  for (int i = 0; i < 7; ++i) n.meta->put_link("n" + std::to_string(i), "n" + std::to_string(i + 1));
  n.meta->put_link("n7", id_of(4));
  for (int i = 0; i < 8; ++i) n.meta->put_link("m" + std::to_string(i), "m" + std::to_string(i + 1));
  n.meta->put_link("m8", id_of(4));
  n.meta->put_link("self", std::string("self"));
  n.meta->put_link("a", std::string("b"));
  n.meta->put_link("b", std::string("a"));
  n.meta->put_link("ip", *tolm_base::IpAddr::from_str("10.1.2.3"));

  auto ok = n.lookup("n0", false);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(std::get<ObjectId>(*ok), id_of(4));
  struct Case {
    const char* name;
    HalvoErrorCode code;
    std::string msg;
  };
  // From m0 the eighth name link is met at m7, so that name is reported with depth 8. The a and b
  // pair alternates, with a on odd counts and b on even ones, so the eighth falls on b. A case
  // with no expected text checks the code alone.
  for (const auto& c : std::vector<Case>{{"m0", HalvoErrorCode::OutOfLimit, "name link extent max limit: name=m7, depth=8"},
                                         {"self", HalvoErrorCode::InvalidFormat, "name link to self: name=self"},
                                         {"a", HalvoErrorCode::OutOfLimit, "name link extent max limit: name=b, depth=8"},
                                         {"missing", HalvoErrorCode::NotFound, ""}}) {
    auto r = n.lookup(c.name, false);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg(), c.msg) << c.name;
    }
  }
  // Works with the cache on although the name is new: the Init item triggers a query, and the next
  // pass reads the stored link.
  auto ip = n.lookup("ip", true);
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->index(), tolm_base::base::name::kIPLink);
}

TEST(NameResolverTest, CachedFreshness) {
  NameRig n;
  // Not found: kept 3599 s, asked again at 3600 s.
  ASSERT_FALSE(n.lookup("gone", true).ok());
  EXPECT_EQ(n.meta->name_calls(), 1u);
  n.now->store(kStart + 3599 * kSecond);
  auto r = n.lookup("gone", true);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_TRUE(r.error().msg().starts_with("lookup name but not found: name=gone, tick="));
  EXPECT_EQ(n.meta->name_calls(), 1u);
  // Freshness is tested with >=, so an age of exactly 3600 s is already stale and leads to a
  // second call.
  n.now->store(kStart + 3600 * kSecond);
  (void)n.lookup("gone", true);
  EXPECT_EQ(n.meta->name_calls(), 2u);

  // Found: reused for 86399 s.
  n.meta->put_link("here", id_of(5));
  // The item for this name is stamped at the current tick, already 3600 s past kStart, so its ages
  // are counted from here.
  const uint64_t t0 = n.now->load();
  ASSERT_TRUE(n.lookup("here", true).ok());
  n.now->store(t0 + 86399 * kSecond);
  ASSERT_TRUE(n.lookup("here", true).ok());
  // Two calls for the missing name and one for this one; the lookup at 86399 s added none.
  EXPECT_EQ(n.meta->name_calls(), 3u);
  n.now->store(t0 + 86400 * kSecond);
  ASSERT_TRUE(n.lookup("here", true).ok());
  EXPECT_EQ(n.meta->name_calls(), 4u);

  // Without the cache every lookup asks, and an error answer fails it even
  // with an old link held.
  n.meta->put_name("here", HalvoError(HalvoErrorCode::HttpError, "down"));
  // Asks again although the cached link is fresh. This is the rig's first error answer, so it also
  // doubles the retry interval from 2 s to 4 s.
  r = n.lookup("here", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InternalError);
  EXPECT_TRUE(n.item("here").link.has_value());
  // Cached, an error item waits out the retry interval (now 4 s).
  n.meta->put_name("err", HalvoError(HalvoErrorCode::HttpError, "down"));
  // The new item is queried and fails, which doubles the interval once more, to 8 s. The second
  // pass then finds an Error item of age zero and returns the error without asking again.
  r = n.lookup("err", true);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InternalError);
  const size_t calls = n.meta->name_calls();
  // Reads the interval after that failure, so the age lands one tick short of the wait and the
  // stored error is returned.
  n.now->store(n.now->load() + n.resolver->error_retry_interval() - 1);
  (void)n.lookup("err", true);
  EXPECT_EQ(n.meta->name_calls(), calls);
  // One more tick makes the age equal to the interval: the item is reset to Init and queried once.
  // The lookup between did not change the interval, since it received no new answer.
  n.now->store(n.now->load() + 1);
  (void)n.lookup("err", true);
  EXPECT_EQ(n.meta->name_calls(), calls + 1);
}

}  // namespace
}  // namespace tolm_mini::name
