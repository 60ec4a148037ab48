/*
 * Tests the meta cache against a mock service and a fake noc, with clocks moved by hand where
 * timing matters. The counts of service views and noc inserts are the main evidence: an unchanged
 * view count shows that an answer came from the fail cache. The tests follow the object path, the
 * flush path and the name path through success, missing data, bad data and an unreachable service.
 * The last two use real threads and a real database.
 */
#include "tolm_mini/meta/raw_meta.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "meta/meta_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"
#include "yro_store/test_util.h"
#include "zel_rivo_testing/meta_samples.h"
#include "zel_rivo_testing/mock_meta_chain.h"

namespace tolm_mini::meta::raw_meta {
namespace {

using test::FakeNoc;
using test::HandClocks;
using test::kSecond;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_mini::yro_store::noc::NocDeleteObjectRequest;
using tolm_mini::yro_store::noc::NocDeleteObjectResponse;
using tolm_mini::yro_store::noc::NocGetObjectRequest;
using tolm_mini::yro_store::noc::NocInsertObjectRequest;
using tolm_mini::yro_store::noc::NocInsertObjectResponse;
using tolm_mini::yro_store::noc::NocInsertResult;
using tolm_mini::yro_store::noc::NocObjectData;
using tolm_mini::yro_store::noc::SqlNocStore;
using zel_rivo_testing::closed_port;
using zel_rivo_testing::meta_error_answer;
using zel_rivo_testing::meta_name_answer;
using zel_rivo_testing::MetaFault;
using zel_rivo_testing::MockMetaChain;
using tolm_test::run_coro;
using zel_rivo_testing::sample_people;
using zel_rivo_testing::sample_sign;

// The members are initialised in the order they are declared, and cache needs the other three, so
// it must stay last.
struct RawMetaFixture : ::testing::Test {
  HandClocks t;
  std::unique_ptr<MockMetaChain> meta = *MockMetaChain::start();
  std::shared_ptr<FakeNoc> noc = std::make_shared<FakeNoc>();
  RawMetaCache cache{*MetaClient::with_service_url(meta->url()), noc, MetaFailCache({}, t.clocks())};

  // Runs the lookup to its end before returning, so the tests read as plain sequential calls.
  HalvoResult<std::optional<MetaObjectData>> get(const ObjectId& id) {
    return run_coro([&]() { return cache.get_object(id); });
  }
  HalvoResult<std::optional<NameRecord>> name(const std::string& n) {
    return run_coro([&]() { return cache.get_name(n); });
  }
};

TEST_F(RawMetaFixture, FetchedObjectsGoToTheNocWithEachOutcomeLogged) {
  const auto people = sample_people(1);
  ASSERT_TRUE(meta->put_object(people.raw).ok());
  const std::string id = people.id.to_string();
  struct Case {
    HalvoResult<NocInsertObjectResponse> answer;
    LogLevel level;
    std::string log;
    // Also the expected answer of put_object_to_noc; an empty value means that the call must fail.
    std::optional<bool> changed;  // none: the noc's error
  };
  auto outcome = [](NocInsertResult r) {
    NocInsertObjectResponse resp;
    resp.result = r;
    return HalvoResult<NocInsertObjectResponse>(resp);
  };
  const Case cases[] = {
      {outcome(NocInsertResult::Accept), LogLevel::Info, "put meta object to noc success! " + id, true},
      {outcome(NocInsertResult::AlreadyExists), LogLevel::Info, "meta object alreay in noc: " + id, false},
      {outcome(NocInsertResult::Updated), LogLevel::Info, "put meta object to noc and updated! " + id, true},
      {outcome(NocInsertResult::Merged), LogLevel::Info, "meta object alreay in noc but signs merged: " + id, true},
      {HalvoError(HalvoErrorCode::OutOfLimit, "too big"), LogLevel::Error,
       "put_object to noc error! " + id + ", err: (OutOfLimit, too big", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // The same object is fetched again for each case. Successful lookups are not remembered, so
    // each round reaches the noc with its own answer.
    noc->answer = c.answer;
    noc->inserts.clear();
    ScopedCapture cap;
    // The lookup returns the object whatever the noc says.
    auto r = get(people.id);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->object_raw, people.raw);
    EXPECT_TRUE(cap->contains(c.level, kTarget, c.log));
    ASSERT_EQ(noc->inserts.size(), 1u);
    // This refers into the vector, and the direct put further down appends to it, which can move
    // the elements. It must not be read after that call.
    const auto& req = noc->inserts[0];
    EXPECT_EQ(req.protocol, tolm_lib::NONInputProtocol::Meta);
    EXPECT_EQ(req.source, DeviceId());
    EXPECT_EQ(req.object_id, people.id);
    EXPECT_FALSE(req.dec_id.has_value());
    EXPECT_EQ(req.object_raw, people.raw);
    EXPECT_EQ(req.object, (*r)->object);  // shared, not copied
    EXPECT_EQ(req.flags, 0u);
    EXPECT_FALSE(req.merge_signs);
    // put_object_to_noc answers the same mapping.
    auto put = run_coro([&]() { return cache.put_object_to_noc(people.id, **r); });
    if (c.changed) {
      ASSERT_TRUE(put.ok());
      // Of the four successful results only AlreadyExists is expected to give false.
      EXPECT_EQ(*put, *c.changed);
    } else {
      EXPECT_FALSE(put.ok());
    }
  }
}

TEST_F(RawMetaFixture, AMissingObjectIsRememberedForItsLifetime) {
  const auto people = sample_people(1);
  auto first = get(people.id);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  // The service was asked once, and the miss is now stored under the object's key.
  EXPECT_EQ(meta->view_count(), 1u);
  t.advance(200 * kSecond);
  {
    ScopedCapture cap;
    auto again = get(people.id);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
    // A remembered miss is answered silently; only the shared back-off logs a warning.
    EXPECT_TRUE(cap->entries().empty());
    EXPECT_EQ(meta->view_count(), 1u);
  }
  // Published meanwhile: seen once the entry is 300 s old, hits or not.
  ASSERT_TRUE(meta->put_object(people.raw).ok());
  // The entry is now 300 s and 1 µs old. One microsecond less and it would still answer, since an
  // entry of exactly 300 s is kept.
  t.advance(100 * kSecond + 1);
  auto later = get(people.id);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->has_value());
  EXPECT_EQ(meta->view_count(), 2u);
  // The two lookups that found nothing sent nothing to the noc.
  EXPECT_TRUE(noc->inserts.size() == 1u);
}

TEST_F(RawMetaFixture, FlushReadsPastARememberedMiss) {
  const auto people = sample_people(1);
  // Nothing is published yet, so this succeeds with false and leaves a remembered miss behind.
  ASSERT_TRUE(run_coro([&]() { return cache.flush_object(people.id); }).ok());
  ASSERT_TRUE(meta->put_object(people.raw).ok());
  EXPECT_FALSE(get(people.id)->has_value());  // still remembered
  // The flush drops the remembered miss before looking, so it finds the object that the plain
  // lookup above could not see.
  auto flushed = run_coro([&]() { return cache.flush_object(people.id); });
  ASSERT_TRUE(flushed.ok()) << flushed.error().to_string();
  EXPECT_TRUE(*flushed);
  noc->answer = NocInsertObjectResponse{NocInsertResult::AlreadyExists, {}, {}};
  // The object was fetched again, but the noc says it already has it, so nothing changed.
  EXPECT_FALSE(*run_coro([&]() { return cache.flush_object(people.id); }));
  meta->remove_object(people.id);
  // False for another reason this time: the object is gone from the service, so there was nothing
  // to give to the noc.
  EXPECT_FALSE(*run_coro([&]() { return cache.flush_object(people.id); }));
  // A global back-off still holds a flush back.
  meta->queue_fault(MetaFault::drop());
  // The fault hits the lookup of a different object and opens the window for all keys.
  EXPECT_FALSE(get(sample_people(2).id).ok());
  size_t views = meta->view_count();
  // The flush first removes the miss left by the last flush of this object, so what answers here
  // is the shared window and not the key's own entry.
  auto held = run_coro([&]() { return cache.flush_object(people.id); });
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().code(), HalvoErrorCode::HttpError);
  EXPECT_EQ(meta->view_count(), views);
}

// The client points at a closed port, so the first lookup fails with HttpError, which is not a key
// error and opens a 10 s window.
TEST(RawMetaCacheTest, AnUnreachableServiceHoldsEveryLookupBack) {
  HandClocks t;
  auto noc = std::make_shared<FakeNoc>();
  RawMetaCache cache(*MetaClient::with_service_url("http://127.0.0.1:" + std::to_string(closed_port())), noc,
                     MetaFailCache({}, t.clocks()));
  const ObjectId a = sample_people(1).id;
  const ObjectId b = sample_people(2).id;
  auto first = run_coro([&]() { return cache.get_object(a); });
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), HalvoErrorCode::HttpError);
  // One microsecond before the window ends.
  t.advance(10 * kSecond - 1);
  auto other = run_coro([&]() { return cache.get_object(b); });
  ASSERT_FALSE(other.ok());
  // The second object was never asked for, yet it gets the error stored for the first.
  EXPECT_EQ(other.error().msg(), first.error().msg());
  const std::string n = "tolm-sn";
  ScopedCapture cap;
  auto name = run_coro([&]() { return cache.get_name(n); });
  ASSERT_FALSE(name.ok());
  // A name lookup is held back by the same window, but get_name wraps the stored HttpError in
  // Unknown and keeps its text in the message.
  EXPECT_EQ(name.error().code(), HalvoErrorCode::Unknown);
  EXPECT_EQ(name.error().msg(), "get name from meta chain failed! name=tolm-sn err=" + first.error().to_string());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, name.error().msg()));
  // Past the window the service is asked again (and still fails).
  t.advance(1);
  cap->clear();
  EXPECT_FALSE(run_coro([&]() { return cache.get_object(b); }).ok());
  // This line comes from the client itself, so its presence shows that the service was really
  // tried and the error was not replayed.
  EXPECT_TRUE(cap->contains(LogLevel::Error, tolm_meta_lib::client::kTarget, "http connect error!"));
}

// An object whose bytes do not match the asked id must not open the shared window, because the
// service did answer.
TEST_F(RawMetaFixture, ABadObjectFailsItsOwnKeyOnly) {
  const auto people = sample_people(1);
  const auto other = sample_people(2);
  meta->put_object(people.id, other.raw);  // another object's bytes
  ASSERT_TRUE(meta->put_object(other.raw).ok());
  auto bad = get(people.id);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::Unmatch);
  // Other lookups go on at once; the bad one is answered from memory.
  auto good = get(other.id);
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_TRUE(good->has_value());
  // Taken after the good lookup, so any further view would have to come from the repeated bad one.
  size_t views = meta->view_count();
  auto again = get(people.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), HalvoErrorCode::Unmatch);
  EXPECT_EQ(meta->view_count(), views);
  // Only the good object reached the noc; the mismatched one was refused before the insert.
  EXPECT_TRUE(noc->inserts.size() == 1u);
}

// Covers three ways a name can fail to resolve: an answer without a record, a NotFound error and
// an error code from the service. Only the first is not remembered.
TEST_F(RawMetaFixture, NameLookups) {
  auto record = zel_rivo_testing::meta_object_name(sample_people(1).id);
  meta->put_name("tolm-sn", record);
  meta->put_no_record("empty");
  auto found = name("tolm-sn");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(**found, record);
  {
    ScopedCapture cap;
    EXPECT_FALSE(name("empty")->has_value());
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "get name from meta chain but not found! name=empty"));
    // The text "err=" appears only when the lookup ended in an error, so its absence shows that
    // the empty answer was taken as a success.
    EXPECT_FALSE(cap->contains("err="));
    size_t views = meta->view_count();
    EXPECT_FALSE(name("empty")->has_value());
    EXPECT_EQ(meta->view_count(), views + 1);  // an empty record is not remembered
  }
  ScopedCapture cap;
  EXPECT_FALSE(name("nobody")->has_value());
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                            "get name from meta chain but not found! name=nobody err=err: (NotFound, NotFound"));
  size_t views = meta->view_count();
  // One second less than the lifetime, so the NotFound is still remembered.
  t.advance(299 * kSecond);
  cap->clear();
  EXPECT_FALSE(name("nobody")->has_value());
  EXPECT_EQ(meta->view_count(), views);
  // The warning is logged again although the service was not asked, because get_name logs
  // remembered misses as well.
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "get name from meta chain but not found! name=nobody err="));
  // The service's own codes are the name's; anything else is Unknown.
  meta->queue_fault(MetaFault::answer_text(meta_error_answer(9)));
  // The service's code 9 becomes MetaError(9), which is a key error and is stored under this name.
  // The caller sees Unknown, with the code only in the message.
  auto coded = name("coded");
  ASSERT_FALSE(coded.ok());
  EXPECT_EQ(coded.error().code(), HalvoErrorCode::Unknown);
  EXPECT_NE(coded.error().msg().find("err=err: (MetaError(9), meta err"), std::string::npos);
  meta->queue_fault(MetaFault::answer_text(meta_name_answer(std::nullopt)));
  // An answer is waiting in the queue, but the call still fails, so it was served from the stored
  // error.
  EXPECT_FALSE(name("coded").ok());  // still remembered, not asked
}

// Only creation is tested for the test target. For the formal target there is no client, and
// creation must succeed all the same.
TEST(RawMetaCacheTest, TargetsMakeTheirCaches) {
  auto noc = std::make_shared<FakeNoc>();
  {
    ScopedCapture cap;
    auto test = RawMetaCache::create({tolm_meta_lib::MetaTarget::Test, {}, {}}, noc);
    ASSERT_TRUE(test.ok());
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "raw meta cache: test"));
  }
  // Formal: the cache exists, every lookup answers why nothing is asked.
  auto formal = RawMetaCache::create({tolm_meta_lib::MetaTarget::Formal, {}, {}}, noc);
  ASSERT_TRUE(formal.ok());
  // The clone has to carry the stored error along, since it has no client to ask either.
  std::shared_ptr<MetaCache> handle = formal->clone_meta();
  auto obj = run_coro([&]() { return handle->get_object(ObjectId()); });
  ASSERT_FALSE(obj.ok());
  // The object path passes the client's error through with its code, while the name path below
  // wraps it, so there only the text can be checked.
  EXPECT_EQ(obj.error().code(), HalvoErrorCode::NotImplement);
  EXPECT_FALSE(run_coro([&]() { return handle->flush_object(ObjectId()); }).ok());
  auto nm = run_coro([&]() { return handle->get_name("x"); });
  ASSERT_FALSE(nm.ok());
  EXPECT_NE(nm.error().msg().find("not implemented"), std::string::npos);
  // The lookups and the flush stopped before they reached the noc.
  EXPECT_TRUE(noc->inserts.empty());
}

TEST_F(RawMetaFixture, ClonesShareOneFailCache) {
  std::shared_ptr<MetaCache> clone = cache.clone_meta();
  const ObjectId id = sample_people(1).id;
  // The miss is recorded through the clone; the next line finds it through the original.
  EXPECT_FALSE(run_coro([&]() { return clone->get_object(id); })->has_value());
  EXPECT_TRUE(cache.fail_cache().check(MetaFailCacheKey::object(id)).has_value());
  EXPECT_FALSE(get(id)->has_value());
  // The second lookup, made on the original, was answered by the entry the clone had stored.
  EXPECT_EQ(meta->view_count(), 1u);
}

// One cache serves lookups from many tasks on several threads at once.
TEST(RawMetaCacheTest, ConcurrentLookupsOnSeveralThreads) {
  auto meta = *MockMetaChain::start();
  std::vector<zel_rivo_testing::MetaSample> published;
  for (uint8_t i = 1; i <= 4; ++i) {
    published.push_back(sample_people(i));
    meta->put_object(published.back().id, published.back().raw);
  }
  // Never published, so the tasks that ask for it must end up with an empty value.
  const ObjectId missing = sample_people(9).id;
  meta->put_name("tolm-sn", zel_rivo_testing::meta_object_name(published[0].id));
  // FakeNoc keeps its requests unguarded; this one only counts.
  struct CountingNoc final : NocStore {
    // Atomic because inserts arrive from several threads at once.
    std::atomic<int> inserts{0};
    yro_store::noc::Task<NocInsertObjectResponse> insert_object(const NocInsertObjectRequest&) override {
      ++inserts;
      co_return NocInsertObjectResponse{};
    }
    yro_store::noc::Task<std::optional<NocObjectData>> get_object(const NocGetObjectRequest&) override {
      co_return std::nullopt;
    }
    yro_store::noc::Task<NocDeleteObjectResponse> delete_object(const NocDeleteObjectRequest&) override {
      co_return NocDeleteObjectResponse{};
    }
    std::unique_ptr<NocStore> clone_handle() const override { return nullptr; }
  };
  auto counting = std::make_shared<CountingNoc>();
  RawMetaCache cache(*MetaClient::with_service_url(meta->url()), counting, MetaFailCache());
  boost::asio::io_context ioc;
  std::atomic<int> found{0};
  std::atomic<int> absent{0};
  std::atomic<int> names{0};
  std::atomic<int> failed{0};
  constexpr int kTasks = 40;
  for (int t = 0; t < kTasks; ++t) {
    std::shared_ptr<MetaCache> handle = cache.clone_meta();
    // Every fifth task, from 4 to 39, asks for the missing object: 8 of 40. The other 32 share the
    // four published ones.
    const ObjectId id = t % 5 == 4 ? missing : published[static_cast<size_t>(t % 4)].id;
    // The handle, id and task number are captured by value because they change or end with each
    // turn of the loop. The counters are captured by reference and outlive the tasks, as the
    // threads are joined before the test ends.
    boost::asio::co_spawn(
        ioc,
        [&, handle, id, t]() -> boost::asio::awaitable<void> {
          auto r = co_await handle->get_object(id);
          if (!r.ok()) {
            ++failed;
          } else if (r->has_value()) {
            ++found;
          } else {
            ++absent;
          }
          // True for tasks 0, 8, 16, 24 and 32, which gives the five names expected below.
          if (t % 8 == 0) {
            auto n = co_await handle->get_name("tolm-sn");
            if (n.ok() && n->has_value()) ++names;
          }
        },
        boost::asio::detached);
  }
  // The threads start only after all tasks are queued, because run returns as soon as there is no
  // work left.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& th : threads) th.join();
  // A miss is stored under its own key and opens no shared window, so the absent object must not
  // make any other lookup fail.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(found.load(), 32);
  // The count is the same whether a task was told by the service or by the fail cache, so it does
  // not depend on how the threads interleave.
  EXPECT_EQ(absent.load(), 8);
  EXPECT_EQ(names.load(), 5);
  // One insert for each object found; successful lookups are not merged, even when several tasks
  // ask for the same id.
  EXPECT_EQ(counting->inserts.load(), 32);
}

// The SQL noc on MariaDB: a fetched object is stored as "meta", and a
// fetched copy with more signatures leaves the stored ones as they were.
TEST(RawMetaCacheSqlTest, StoresAsMetaWithoutMergingSignatures) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto meta = *MockMetaChain::start();
  const auto one = sample_people(1, 1000, {sample_sign(0, 1)});
  const auto two = sample_people(1, 1000, {sample_sign(0, 1), sample_sign(1, 2)});
  // The two samples differ only in their signatures, and the test needs them to share an id so
  // that the second meets the stored copy of the first.
  ASSERT_EQ(one.id, two.id);
  auto r = yro_store::test::run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await yro_store::test::open_pool(db));
    auto noc = std::make_shared<SqlNocStore>(pool, DeviceId());
    HALVO_CO_CHECK(co_await noc->init());
    RawMetaCache cache(*MetaClient::with_service_url(meta->url()), noc, MetaFailCache());
    meta->put_object(one.id, one.raw);
    HALVO_CO_TRY(auto got, co_await cache.get_object(one.id));
    // EXPECT is used inside the coroutine because ASSERT leaves with a plain return, which a
    // coroutine does not allow. The test therefore goes on after a failure here.
    EXPECT_TRUE(got.has_value());
    HALVO_CO_TRY(auto conn, co_await pool.get_conn());
    HALVO_CO_TRY(auto row, co_await conn.query_one(yro_store::db_helper::sql_stmt("select * from noc where object_id=?",
                                                                                 one.id.to_string())));
    EXPECT_EQ(*row.get_text("protocol"), "meta");
    // Replaces the service's copy with the one that carries two signatures.
    meta->put_object(one.id, two.raw);
    HALVO_CO_TRY(auto again, co_await cache.get_object(one.id));
    EXPECT_TRUE(again.has_value());
    HALVO_CO_TRY(bool changed, co_await cache.flush_object(one.id));
    // The flush fetched the copy with the extra signature, but the insert asks for no merging, so
    // the noc reports that nothing changed.
    EXPECT_FALSE(changed);
    NocGetObjectRequest get{tolm_lib::NONInputProtocol::Native, DeviceId(), one.id};
    HALVO_CO_TRY(auto stored, co_await noc->get_object(get));
    EXPECT_TRUE(stored.has_value());
    // The EXPECT above does not stop the test, so an empty value must not be dereferenced here.
    if (stored) {
      EXPECT_EQ(stored->object->signs()->desc_signs()->size(), 1u);
      // The raw bytes are still those of the first copy, so neither the lookup nor the flush
      // rewrote the row.
      EXPECT_EQ(*stored->object_raw, one.raw);
    }
    co_return tolm_base::halvo_ok();
  });
  // An error from any of the steps that use HALVO_CO_TRY ends the coroutine early and shows up
  // here.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::meta::raw_meta
