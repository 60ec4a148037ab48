#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tolm_mini_testing/resolver_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_meta_lib/client.h"
#include "tolm_mini/meta/fail_handler.h"
#include "tolm_mini/meta/raw_meta.h"
#include "tolm_mini/resolver/meta_chain_access.h"
#include "tolm_mini/zone/zone_manager.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_testing/mock_meta_chain.h"

namespace tolm_mini::zone {
namespace {

using namespace resolver::test;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_lib::DeviceZoneCategory;
using tolm_lib::RequestSourceInfo;
using tolm_test::run_coro;
namespace asio = boost::asio;

constexpr uint64_t kStart = 13'000'000'000'000'000ull;
// Clock values are in microseconds, so 3600 * kSecond is one hour.
constexpr uint64_t kSecond = 1'000'000;

struct Clock {
  // The counter is shared, not owned by value: the function from fn() holds its own reference, so
  // a later advance() or store() is seen by the manager or cache that was given it.
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(kStart);
  ZoneClock fn() const {
    return [n = now] { return n->load(); };
  }
  void advance(uint64_t us) { *now += us; }
};

// The local device owned by a People whose body lists it as the zone's
// first OOD; the People is on the meta chain.
struct ZoneRig {
  // Members are initialised in declaration order and each builds on those above it, so they can't
  // be reordered freely: the owner's key gives its id, the id goes into the device, and the device
  // gives local_id.
  Key people_key = make_key();
  // The device body needs the owner's id and the owner's body needs the device's id. Taking the id
  // from a People with an empty OOD list breaks that circle; the copy published later lists the
  // device and still has this id.
  ObjectId people_id = object_id(make_people(people_key, {}));
  Key local_key = make_key();
  Device local_device = make_device(0x01, local_key, people_id, &people_key);
  DeviceId local_id = id_of(local_device);
  ResolverRig r{local_key, local_device.clone()};
  Clock clock;
  std::shared_ptr<ZoneManager> zm;

  // With publish_people false the owner is on no store, which lets a test show the failure or
  // publish its own variant of the People first.
  explicit ZoneRig(bool publish_people = true) {
    if (publish_people) r.meta->put_object(make_people(people_key, {local_id}));
    zm = ZoneManager::create(r.noc, r.devices, r.meta, r.verifier, local_id, clock.fn());
  }

  // Runs one lookup to its end and returns the result. The lambda is a coroutine whose captures
  // live in the closure, not in the coroutine frame; they are taken by value, so zm, the device
  // and the DEC id don't hang on the caller's variables.
  HalvoResult<RequestSourceInfo> resolve(DeviceId d, std::optional<ObjectId> dec = std::nullopt) {
    return run_coro([zm = zm, d, dec]() -> asio::awaitable<HalvoResult<RequestSourceInfo>> {
      co_return co_await zm->resolve_source_info(d, dec);
    });
  }
  HalvoResult<Zone> get_zone(DeviceId d) {
    return run_coro([zm = zm, d]() -> asio::awaitable<HalvoResult<Zone>> {
      co_return co_await zm->get_zone(d, std::nullopt);
    });
  }
  // A device of another owner, self-signed People `key`, published.
  Device other_device(uint8_t seed, const Key& owner_key, std::vector<DeviceId> extra_oods = {}) {
    // As in the rig, the id comes from a People without OODs, so the device can name its owner
    // before the real list exists.
    const ObjectId owner = object_id(make_people(owner_key, {}));
    Device d = make_device(seed, make_key(), owner, &owner_key, tolm_base::DeviceCategory::PC);
    // The new device goes after the extra ones. With extra_oods = {x} the published list is {x,
    // d}, so x is the zone's first OOD and d its second.
    extra_oods.push_back(id_of(d));
    r.meta->put_object(make_people(owner_key, extra_oods));
    r.meta->put_object(d);
    return d;
  }
};

// The role follows from the place in the OOD list {a, b} and the work mode. The first entry, a, is
// active; the second, b, is standby under ActiveStandby but only reserved under Standalone; c is
// not listed and is a plain device.
TEST(ZoneRoleTest, RoleOfTheDevice) {
  const DeviceId a = id_of(make_device(0xa1, make_key()));
  const DeviceId b = id_of(make_device(0xa2, make_key()));
  const DeviceId c = id_of(make_device(0xa3, make_key()));
  struct Case {
    DeviceId device;
    OODWorkMode mode;
    ZoneRole role;
    std::string_view name;
  };
  for (const auto& k : std::vector<Case>{{a, OODWorkMode::Standalone, ZoneRole::ActiveOOD, "ActiveOOD"},
                                         {b, OODWorkMode::ActiveStandby, ZoneRole::StandbyOOD, "StandbyOOD"},
                                         {b, OODWorkMode::Standalone, ZoneRole::ReservedOOD, "ReservedOOD"},
                                         {c, OODWorkMode::Standalone, ZoneRole::Device, "Device"}}) {
    EXPECT_EQ(zone_role_of(k.device, {a, b}, k.mode), k.role) << k.name;
    EXPECT_EQ(to_string(k.role), k.name);
  }
  // The numbers are pinned as well as the names, so reordering the enum or inserting a value in
  // the middle fails here.
  EXPECT_EQ(static_cast<int>(ZoneRole::ActiveOOD), 0);
  EXPECT_EQ(static_cast<int>(ZoneRole::StandbyOOD), 1);
  EXPECT_EQ(static_cast<int>(ZoneRole::ReservedOOD), 2);
  EXPECT_EQ(static_cast<int>(ZoneRole::Device), 3);
}

TEST(ZoneManagerTest, ClassificationRows) {
  ZoneRig z;
  // A device of the own owner that is no OOD: its zone search files it
  // under the own zone as a known device.
  Device known = make_device(0x02, make_key(), z.people_id, &z.people_key, tolm_base::DeviceCategory::PC);
  z.r.meta->put_object(known);
  // This search has to run before the table. It puts the device in the container;
  // resolve_source_info files a device it can't find locally under another zone, as the "unknown"
  // row shows.
  ASSERT_TRUE(z.get_zone(id_of(known)).ok());
  // A device of another zone that the container knows.
  Key q_key = make_key();
  Device of_q = z.other_device(0x03, q_key);
  ASSERT_TRUE(z.get_zone(id_of(of_q)).ok());
  // Devices in the noc only: one with an owner, one without.
  const ObjectId r_owner = object_id(make_people(make_key(), {}));
  Device owned = make_device(0x04, make_key(), r_owner, nullptr, tolm_base::DeviceCategory::PC);
  Device ownerless = make_device(0x05, make_key(), std::nullopt, nullptr, tolm_base::DeviceCategory::PC);
  z.r.noc->put_raw(object_id(owned), raw_of(owned));
  z.r.noc->put_raw(object_id(ownerless), raw_of(ownerless));
  // Only the id is kept and the device is put in no store, so the row expects the device's own id
  // to stand as the zone.
  const DeviceId unknown = id_of(make_device(0x06, make_key()));
  // Any object id will do as a DEC id here; the rows only check that it comes back unchanged.
  const ObjectId dec = object_id(make_people(make_key(), {}));

  struct Case {
    const char* name;
    DeviceId source;
    DeviceZoneCategory category;
    ObjectId zone;
    // A null log means the row makes no claim about the log, not that nothing was written.
    const char* log;
  };
  const std::vector<Case> cases = {
      {"own device", z.local_id, DeviceZoneCategory::CurrentDevice, z.people_id, nullptr},
      {"known device", id_of(known), DeviceZoneCategory::CurrentZone, z.people_id, nullptr},
      {"other zone in container", id_of(of_q), DeviceZoneCategory::OtherZone, object_id(make_people(q_key, {})),
       nullptr},
      {"unknown", unknown, DeviceZoneCategory::OtherZone, unknown.object_id(),
       "get device from local but not found! now will treat as other zone! "},
      {"owned, in the noc", id_of(owned), DeviceZoneCategory::OtherZone, r_owner, nullptr},
      {"ownerless, in the noc", id_of(ownerless), DeviceZoneCategory::OtherZone, id_of(ownerless).object_id(),
       "source device has not owner, now will treat as orphan zone! "},
  };
  for (const auto& c : cases) {
    // The count and the capture are taken anew for each row, so calls and warnings from the setup
    // or an earlier row can't affect this one.
    const size_t meta_calls = z.r.meta->object_calls();
    ScopedCapture cap;
    auto got = z.resolve(c.source, dec);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->zone.zone_category, c.category) << c.name;
    EXPECT_EQ(got->zone.device, c.source) << c.name;
    EXPECT_EQ(got->zone.zone, c.zone) << c.name;
    EXPECT_EQ(got->dec, dec) << c.name;
    if (c.log) {
      EXPECT_TRUE(cap->contains(LogLevel::Warn, kZoneManagerTarget, c.log)) << c.name;
    }
    // Rows of another zone start no search.
    if (c.category == DeviceZoneCategory::OtherZone) {
      EXPECT_EQ(z.r.meta->object_calls(), meta_calls) << c.name;
    }
  }
  // No DEC id: the anonymous one.
  auto anon = z.resolve(z.local_id);
  ASSERT_TRUE(anon.ok());
  EXPECT_EQ(anon->dec, RequestSourceInfo::new_local_dec(std::nullopt).dec);
}

TEST(ZoneManagerTest, CurrentZoneInfoAndStore) {
  ZoneRig z;
  ScopedCapture cap;
  auto info = run_coro([zm = z.zm]() { return zm->current_zone_info(); });
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ((*info)->owner_id, z.people_id);
  EXPECT_EQ((*info)->zone_ood, z.local_id);
  EXPECT_EQ((*info)->zone_role, ZoneRole::ActiveOOD);
  // The zone's id is derived from the owner's id alone, so it can be worked out here without
  // looking at the OOD list or the work mode.
  EXPECT_EQ((*info)->zone_id, tolm_core::zone::zone_id_of(z.people_id)->object_id());
  EXPECT_TRUE(cap->contains(LogLevel::Info, kZoneManagerTarget, "current zone rule: rule=ActiveOOD, ood_work_mode=Standalone"));
  // The zone is in the noc under its id.
  EXPECT_TRUE(z.r.noc->has((*info)->zone_id));
  // An ownerless OOD device is a zone of its own.
  Device solo = make_device(0x07, make_key());
  z.r.meta->put_object(solo);
  auto zone = z.get_zone(id_of(solo));
  ASSERT_TRUE(zone.ok());
  EXPECT_EQ(zone->owner(), id_of(solo).object_id());
  EXPECT_EQ(*zone->ood_list(), std::vector<DeviceId>{id_of(solo)});
  // A zone found this way is kept in both the noc and the container, unlike the orphan zone made
  // for a device that can't be found, which goes into neither.
  EXPECT_TRUE(z.r.noc->has(zone->zone_id()->object_id()));
  EXPECT_TRUE(z.zm->container().get_zone_by_device(id_of(solo)).has_value());
}

TEST(ZoneManagerTest, OwnerlessLocalOodIsItsOwnZone) {
  Key k = make_key();
  Device solo = make_device(0x0f, k);
  ResolverRig r{k, solo.clone()};
  auto zm = ZoneManager::create(r.noc, r.devices, r.meta, r.verifier, id_of(solo));
  // Stored nowhere, the own device still answers for its zone's owner.
  auto info = run_coro([zm]() { return zm->current_zone_info(); });
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ((*info)->owner_id, id_of(solo).object_id());
  EXPECT_EQ((*info)->zone_role, ZoneRole::ActiveOOD);
  // No call to the chain at all: the device has no owner to look up, and its own body is already
  // at hand in the device manager.
  EXPECT_EQ(r.meta->object_calls(), 0u);
}

// Ten lookups of one device are started before any of them runs. The chain must see one request
// for the device and one for its owner, so the later callers have to share the first one's search
// or its result.
TEST(ZoneManagerTest, ConcurrentLookupsMakeOneSearch) {
  ZoneRig z;
  Key q_key = make_key();
  Device d = z.other_device(0x08, q_key);
  const ObjectId q_id = object_id(make_people(q_key, {}));
  asio::io_context ioc;
  std::vector<HalvoResult<Zone>> zones;
  std::vector<HalvoResult<RequestSourceInfo>> sources;
  for (int i = 0; i < 10; ++i) {
    // One thread runs the context, so the coroutines take turns and can push into the shared
    // vector without a lock. The vector is captured by reference and has to outlive ioc.run().
    asio::co_spawn(ioc, [zm = z.zm, id = id_of(d), &zones]() -> asio::awaitable<void> {
      zones.push_back(co_await zm->get_zone(id, std::nullopt));
    }, asio::detached);
  }
  ioc.run();
  // Completion through detached reports nothing back, so a coroutine that ended without a result
  // shows up only as a missing entry here.
  ASSERT_EQ(zones.size(), 10u);
  for (const auto& r : zones) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->owner(), q_id);
  }
  EXPECT_EQ(z.r.meta->object_calls(object_id(d)), 1u);
  EXPECT_EQ(z.r.meta->object_calls(q_id), 1u);

  // Ten first requests of an unknown device: each a local lookup, none a
  // search; the own zone behind them is found once.
  const DeviceId unknown = id_of(make_device(0x09, make_key()));
  // run() leaves the context stopped once it is out of work; without restart() the second run()
  // would return at once and start none of the new coroutines.
  ioc.restart();
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(ioc, [zm = z.zm, unknown, &sources]() -> asio::awaitable<void> {
      sources.push_back(co_await zm->resolve_source_info(unknown, std::nullopt));
    }, asio::detached);
  }
  ioc.run();
  ASSERT_EQ(sources.size(), 10u);
  for (const auto& r : sources) ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(z.r.meta->object_calls(unknown.object_id()), 0u);
  // Ten requests needed the own zone to compare against, yet its owner was fetched once.
  EXPECT_EQ(z.r.meta->object_calls(z.people_id), 1u);
}

TEST(ZoneManagerTest, OrphanZoneLivesAnHourAfterItsLastUse) {
  ZoneRig z;
  // The device is published nowhere, so the search for it fails and get_zone answers with an
  // orphan zone owned by the device's own id.
  const DeviceId lost = id_of(make_device(0x0a, make_key()));
  ScopedCapture cap;
  auto first = z.get_zone(lost);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->owner(), lost.object_id());
  EXPECT_EQ(*first->ood_work_mode(), OODWorkMode::Standalone);
  EXPECT_EQ(z.r.meta->object_calls(lost.object_id()), 1u);
  EXPECT_FALSE(z.zm->container().get_zone_by_device(lost).has_value());
  EXPECT_FALSE(z.r.noc->has(first->zone_id()->object_id()));

  // One second short of the hour, so the entry is still there and the chain count stays at 1.
  z.clock.advance(3599 * kSecond);
  EXPECT_TRUE(z.get_zone(lost).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kZoneManagerTarget, "get orphan zone: device="));
  EXPECT_EQ(z.r.meta->object_calls(lost.object_id()), 1u);
  // The lookup restarted its hour.
  z.clock.advance(3599 * kSecond);
  // 7198 seconds have passed since the orphan was made, but only 3599 since the last get_zone. It
  // would be gone if the hour ran from its creation.
  EXPECT_TRUE(z.zm->failed_cache().get(lost).has_value());
  z.clock.advance(3600 * kSecond);
  EXPECT_FALSE(z.zm->failed_cache().get(lost).has_value());
  // With the entry expired the lookup goes back to the chain, which raises the count to 2, and a
  // new orphan is made.
  EXPECT_TRUE(z.get_zone(lost).ok());
  EXPECT_EQ(z.r.meta->object_calls(lost.object_id()), 2u);
}

TEST(ZoneManagerTest, OwnDeviceFailureIsAnErrorEveryTime) {
  ZoneRig z(false);  // the owner is published nowhere
  // The second round shows that the failure isn't remembered: it gives the same error again and
  // not an orphan zone from the cache.
  for (int i = 0; i < 2; ++i) {
    ScopedCapture cap;
    auto r = z.resolve(z.local_id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
    EXPECT_TRUE(r.error().msg().starts_with("search zone ood failed! device=" + z.local_id.to_string()));
    EXPECT_TRUE(cap->contains(LogLevel::Error, kZoneManagerTarget, "current stack's device not support orphan zone!"));
  }
  // A foreign device would have left an entry here. The own device never gets one, as its zone
  // decides what counts as the current zone.
  EXPECT_EQ(z.zm->failed_cache().len(), 0u);
}

TEST(ZoneManagerTest, OwnerChainThroughOwnedObjects) {
  ZoneRig z;
  // d -> x (a device) -> the People of q.
  Key q_key = make_key();
  const ObjectId q_id = object_id(make_people(q_key, {}));
  Key x_key = make_key();
  Device x = make_device(0x0b, x_key, q_id, &q_key, tolm_base::DeviceCategory::PC);
  // The owner of d is a device, not a People, so the walk has to go on from x to q. Each object is
  // signed with the key of the one that owns it.
  Device d = make_device(0x0c, make_key(), object_id(x), &x_key, tolm_base::DeviceCategory::PC);
  z.r.meta->put_object(x);
  z.r.meta->put_object(d);
  z.r.meta->put_object(make_people(q_key, {id_of(x)}));
  ScopedCapture cap;
  auto zone = z.get_zone(id_of(d));
  ASSERT_TRUE(zone.ok());
  EXPECT_EQ(zone->owner(), q_id);
  size_t steps = 0;
  for (const auto& e : cap->entries()) steps += e.message.starts_with("will search owner: type=") ? 1 : 0;
  // One line for the step from d to x and one for the step from x to q.
  EXPECT_EQ(steps, 2u);

  // A chain longer than the bound ends the walk.
  Key prev_key = make_key();
  ObjectId prev = object_id(make_people(prev_key, {}));
  z.r.meta->put_object(make_people(prev_key, {id_of(x)}));
  Device last;
  // Builds kMaxOwnerDepth + 1 devices, each owned and signed by the one before, above a People
  // that is published. Every link could be fetched, so length alone is what ends the walk.
  for (size_t i = 0; i < kMaxOwnerDepth + 1; ++i) {
    Key k = make_key();
    Device link = make_device(static_cast<uint8_t>(0x40 + i), k, prev, &prev_key, tolm_base::DeviceCategory::PC);
    z.r.meta->put_object(link);
    // The id has to be taken before link is moved into last, and the link has to be signed with
    // the old prev_key before that key is replaced.
    prev = object_id(link);
    prev_key = std::move(k);
    last = std::move(link);
  }
  auto deep = z.get_zone(id_of(last));
  ASSERT_TRUE(deep.ok());  // another device: its orphan zone
  EXPECT_EQ(deep->owner(), id_of(last).object_id());
  EXPECT_TRUE(cap->contains("owner chain loops or goes past 8 objects"));

  // An owner answered with another object's bytes (the only way a chain
  // could close on itself) is refused on its id.
  Device y = make_device(0x0d, make_key(), object_id(d), nullptr, tolm_base::DeviceCategory::PC);
  // The body of y names d as its owner, so if these bytes passed as d the walk would step from d
  // to d again and again. Both stores get them, because the noc could otherwise still answer with
  // the true d.
  z.r.meta->put(object_id(d), raw_of(y));
  z.r.noc->put_raw(object_id(d), raw_of(y));
  cap->clear();
  Device w = make_device(0x0e, make_key(), object_id(d), nullptr, tolm_base::DeviceCategory::PC);
  z.r.meta->put_object(w);
  auto cyc = z.get_zone(id_of(w));
  ASSERT_TRUE(cyc.ok());
  // With its owner refused, w gets an orphan zone under its own id, as other foreign devices do
  // when their search fails.
  EXPECT_EQ(cyc->owner(), id_of(w).object_id());
}

TEST(ZoneManagerTest, HostileOwners) {
  ZoneRig z;
  // A self-signed People that lists the own device as its OOD, with a
  // device of its own: looked up first, it must not take the own device.
  Key e_key = make_key();
  // The published OOD list is {local_id, evil}, so the own device even stands first in the foreign
  // zone.
  Device evil = z.other_device(0x10, e_key, {z.local_id});
  ScopedCapture cap;
  ASSERT_TRUE(z.get_zone(id_of(evil)).ok());
  EXPECT_FALSE(z.zm->container().get_zone_by_device(z.local_id).has_value());
  auto r = z.resolve(id_of(evil));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->zone.zone_category, DeviceZoneCategory::OtherZone);
  // The own device's zone is found by walking from its own body to the owner named there, so the
  // foreign People's list has no say in it.
  auto own = z.get_zone(z.local_id);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->owner(), z.people_id);

  // An owner that names an owner of its own but signed its body itself.
  Key p2_key = make_key();
  Key boss_key = make_key();
  People boss = make_people(boss_key, {});
  // Both this copy and the published one name boss as owner; they differ in the OOD list only, so
  // the id computed here fits the published object.
  const ObjectId p2_id = object_id(make_people(p2_key, {}, std::nullopt, object_id(boss)));
  Key l2_key = make_key();
  Device l2 = make_device(0x11, l2_key, p2_id, &p2_key);
  ResolverRig r2{l2_key, l2.clone()};
  r2.meta->put_object(boss);
  r2.meta->put_object(make_people(p2_key, {id_of(l2)}, std::nullopt, object_id(boss)));
  auto zm2 = ZoneManager::create(r2.noc, r2.devices, r2.meta, r2.verifier, id_of(l2), z.clock.fn());
  auto bad = run_coro([zm2, id = id_of(l2)]() -> asio::awaitable<HalvoResult<RequestSourceInfo>> {
    co_return co_await zm2->resolve_source_info(id, std::nullopt);
  });
  // The device asked about is this stack's own, so the refused owner comes out as an error and not
  // as an orphan zone.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotFound);
}

TEST(ZoneManagerTest, OneRefreshFromTheChain) {
  // The owner's copy lists no OOD; the chain's refresh changes nothing.
  {
    ZoneRig z(false);
    // The owner is found, but its list doesn't name the local device. That is what sends the
    // lookup back to the chain for a newer copy.
    z.r.meta->put_object(make_people(z.people_key, {}));
    auto r = z.resolve(z.local_id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(z.r.meta->flush_calls(), 1u);
  }
  // The refresh brings the list.
  {
    ZoneRig z(false);
    z.r.meta->put_object(make_people(z.people_key, {}));
    // Sets what a refresh of this People will deliver. The plain copy above stays without OODs, so
    // success can only come from the refresh.
    z.r.meta->on_flush(z.people_id, raw_of(make_people(z.people_key, {z.local_id}, std::nullopt, std::nullopt, nullptr, 2000)));
    auto r = z.resolve(z.local_id);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(z.r.meta->flush_calls(), 1u);
  }
  // A stored copy whose body signature fails: one refresh, then the check
  // decides.
  {
    ZoneRig z(false);
    People forged = make_people(z.people_key, {z.local_id});
    // The list is right and names the local device, but the owner's signatures are dropped and the
    // body is signed with an unrelated key. Only the signature check can turn this copy down.
    forged.signs = {};
    sign_body(forged, make_key());
    // The same copy is in the noc and on the chain, so neither source has a good one until
    // on_flush supplies it.
    z.r.noc->put_raw(z.people_id, raw_of(forged));
    z.r.meta->put_object(forged);
    auto r = z.resolve(z.local_id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(z.r.meta->flush_calls(), 1u);
    z.r.meta->on_flush(z.people_id, raw_of(make_people(z.people_key, {z.local_id}, std::nullopt, std::nullopt, nullptr, 3000)));
    // A refresh every call at most; this one mends it.
    r = z.resolve(z.local_id);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
}

TEST(ZoneContainerTest, Updates) {
  Clock clock;
  auto noc = std::make_shared<FakeNoc>();
  const DeviceId own = id_of(make_device(0x20, make_key()));
  const DeviceId a = id_of(make_device(0x21, make_key()));
  const DeviceId b = id_of(make_device(0x22, make_key()));
  const ObjectId owner = object_id(make_people(make_key(), {}));
  const ObjectId owner2 = object_id(make_people(make_key(), {}));
  ZoneContainer c(noc, own, clock.fn());
  // Runs one update_zone to its end. The arguments are the zone's owner, its work mode, its OOD
  // list and the device to file under it; std::nullopt files no device and updates the zone alone.
  auto update = [&](const ObjectId& o, OODWorkMode m, std::vector<DeviceId> oods, std::optional<DeviceId> d) {
    return *run_coro([&, o, m, oods, d]() -> asio::awaitable<std::optional<ZoneUpdate>> {
      co_return co_await c.update_zone(o, m, oods, d);
    });
  };
  ScopedCapture cap;
  auto first = update(owner, OODWorkMode::Standalone, {a}, a);
  EXPECT_TRUE(first.changed);
  // The device a is in the OOD list, so it isn't repeated among the plain devices; b, which is no
  // OOD, does appear there further down.
  EXPECT_TRUE(first.zone.device_list()->empty());
  EXPECT_TRUE(cap->contains(LogLevel::Debug, kContainerTarget, "new device->zone: "));
  EXPECT_EQ(noc->puts(), 1u);
  // The same again: nothing to write.
  EXPECT_FALSE(update(owner, OODWorkMode::Standalone, {a}, a).changed);
  EXPECT_EQ(noc->puts(), 1u);
  // A further device.
  clock.advance(kSecond);
  auto second = update(owner, OODWorkMode::Standalone, {a}, b);
  EXPECT_TRUE(second.changed);
  EXPECT_EQ(*second.zone.device_list(), std::vector<DeviceId>{b});
  EXPECT_EQ(second.zone.object().body->update_time, kStart + kSecond);
  EXPECT_EQ(c.get_zone_by_device(b)->owner(), owner);
  EXPECT_EQ(noc->puts(), 2u);
  // A new work mode alone is kept and written, once.
  clock.advance(kSecond);
  EXPECT_TRUE(update(owner, OODWorkMode::ActiveStandby, {a}, std::nullopt).changed);
  EXPECT_EQ(*c.get_zone_by_device(a)->ood_work_mode(), OODWorkMode::ActiveStandby);
  EXPECT_FALSE(update(owner, OODWorkMode::ActiveStandby, {a}, std::nullopt).changed);
  EXPECT_EQ(noc->puts(), 3u);
  // Reads back the bytes in the noc, since the copy in memory could be right while the stored one
  // was left behind.
  auto stored = tolm_base::codec::raw::decode<tolm_core::zone::ZoneObject>(*noc->raw(first.zone_id));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*tolm_core::zone::Zone(stored->first).ood_work_mode(), OODWorkMode::ActiveStandby);
  // A clock behind the stored time: the stored time plus one.
  clock.now->store(kStart);
  const DeviceId late = id_of(make_device(0x23, make_key()));
  auto behind = update(owner, OODWorkMode::ActiveStandby, {a}, late);
  EXPECT_EQ(behind.zone.object().body->update_time, kStart + 2 * kSecond + 1);
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kObjectTarget, "object body new time is older than current time! now="));
  // A device that moves to another zone.
  cap->clear();
  // So far b was a plain device of the first owner's zone. Now the second owner lists it as an
  // OOD, and the mapping follows the latest update with a warning.
  update(owner2, OODWorkMode::Standalone, {b}, b);
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kContainerTarget, "will replace device->zone: " + b.to_string()));
  EXPECT_EQ(c.get_zone_by_device(b)->owner(), owner2);
  // Another owner listing the own device as its OOD does not take it.
  update(object_id(make_people(make_key(), {})), OODWorkMode::Standalone, {own, a}, a);
  EXPECT_FALSE(c.get_zone_by_device(own).has_value());
  // A failing noc is logged; the zone is still kept.
  noc->set_fail(true);
  const ObjectId owner3 = object_id(make_people(make_key(), {}));
  // The result still says changed: the zone in memory is updated whether or not the write to the
  // noc succeeds.
  EXPECT_TRUE(update(owner3, OODWorkMode::Standalone, {late}, std::nullopt).changed);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kContainerTarget, "insert zone to noc error! zone="));
}

TEST(ZoneFailedCacheTest, SameOrphanWithinTheHour) {
  Clock clock;
  ZoneFailedCache cache(clock.fn());
  const DeviceId d = id_of(make_device(0x30, make_key()));
  ScopedCapture cap;
  auto a = cache.on_zone_failed(d);
  auto b = cache.on_zone_failed(d);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a->zone_id(), *b->zone_id());
  EXPECT_EQ(a->object().body->update_time, b->object().body->update_time);
  // The clock hasn't moved between the two calls, so this line is the sign that the second one was
  // answered from the cache.
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kFailedCacheTarget, "zone failed from device already in cache! id="));
  // An entry lives for less than 3600 seconds after its last use; at exactly 3600 it is already
  // gone.
  clock.advance(3600 * kSecond);
  EXPECT_FALSE(cache.get(d).has_value());
  clock.advance(kSecond);
  auto c = cache.on_zone_failed(d);
  // The zone id depends on the owner alone; the new orphan is newer.
  EXPECT_EQ(*c->zone_id(), *a->zone_id());
  EXPECT_GT(c->object().body->update_time, a->object().body->update_time);
}

}  // namespace
}  // namespace tolm_mini::zone

// ---- over the meta-chain client and its loopback stand-in ----


namespace tolm_mini::zone {
namespace {

TEST(ZoneManagerMetaChainTest, OwnZoneFromTheStandIn) {
  Key people_key = make_key();
  const ObjectId people_id = object_id(make_people(people_key, {}));
  Key local_key = make_key();
  Device local = make_device(0x01, local_key, people_id, &people_key);
  Device member = make_device(0x02, make_key(), people_id, &people_key, tolm_base::DeviceCategory::PC);
  // The member is never published as an object. It counts as part of the current zone because the
  // own owner's list names it, and that list is read when the own zone is looked up.
  People people = make_people(people_key, {id_of(local), id_of(member)});
  // A People served under the own owner's id that another key signed.
  Key forged_owner_key = make_key();
  const ObjectId forged_id = object_id(make_people(forged_owner_key, {}));
  People forged = make_people(forged_owner_key, {id_of(member)});
  forged.signs = {};
  // Signing leaves the id as it was, so the object can still be served under forged_id while its
  // body signature doesn't match the owner's key.
  sign_body(forged, make_key());

  auto chain = zel_rivo_testing::MockMetaChain::start();
  ASSERT_TRUE(chain.ok());
  (*chain)->put_object(people_id, raw_of(people));
  (*chain)->put_object(forged_id, raw_of(forged));
  // Wires up a full stack for one device: client, cache, verifier, searcher, device manager and
  // zone manager. Each call makes a new noc that all of these share, so nothing kept for the first
  // device can answer for the second.
  auto make = [&](const Device& device) {
    auto noc = std::make_shared<FakeNoc>();
    auto client = tolm_meta_lib::MetaClient::with_service_url((*chain)->url());
    EXPECT_TRUE(client.ok());
    auto raw = std::make_shared<meta::RawMetaCache>(std::move(*client), noc, meta::MetaFailCache());
    std::shared_ptr<meta::MetaCache> cache = raw->clone_meta();
    auto access = resolver::meta_chain_access(cache, meta::MetaFailHandler::create(cache, nullptr));
    auto verifier = std::make_shared<resolver::ObjectVerifier>(id_of(device), access);
    verifier->bind_noc(noc);
    auto searcher = std::make_shared<resolver::CompositeObjectSearcher>(
        std::make_shared<resolver::MetaObjectSearcher>(access, verifier),
        std::make_shared<resolver::NocObjectSearcher>(noc, id_of(device)), std::make_shared<resolver::RemoteSearcherSlot>());
    auto devices = *resolver::DeviceManager::create(noc, verifier, searcher, device.clone());
    // The noc is returned too, so the test can check what the client stored while it was fetching.
    return std::pair{ZoneManager::create(noc, devices, access, verifier, id_of(device)), noc};
  };
  auto [zm, noc] = make(local);
  auto r = run_coro([zm = zm, d = id_of(member)]() -> asio::awaitable<HalvoResult<RequestSourceInfo>> {
    co_return co_await zm->resolve_source_info(d, std::nullopt);
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->zone.zone_category, DeviceZoneCategory::CurrentZone);
  EXPECT_EQ(r->zone.zone, people_id);
  EXPECT_TRUE(noc->has(people_id));  // kept by the client as fetched

  // A device whose owner the chain serves with a forged body: refused
  // (one refresh from the chain, then the check's verdict).
  Key lk2 = make_key();
  Device local2 = make_device(0x03, lk2, forged_id, &forged_owner_key);
  auto [zm2, noc2] = make(local2);
  auto bad = run_coro([zm = zm2, d = id_of(local2)]() -> asio::awaitable<HalvoResult<RequestSourceInfo>> {
    co_return co_await zm->resolve_source_info(d, std::nullopt);
  });
  // This is again the stack's own device, so there is no orphan zone to fall back on and the
  // refusal reaches the caller.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotFound);
}

}  // namespace
}  // namespace tolm_mini::zone
