/*
 * Exercises the object verifier, the searchers and the device manager together, over a rig of
 * fakes for the noc, the meta chain and the remote source. A test files objects in one of these
 * fakes, runs a coroutine to its end, and then checks the result, the fakes' call counts and the
 * captured log lines. The counts show which source was asked, which the result alone would not
 * tell. The last test repeats the device path over a noc in a real database.
 */
#include <gtest/gtest.h>

#include "tolm_mini_testing/resolver_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_mini/resolver/device_manager.h"
#include "tolm_mini/resolver/obj_searcher.h"
#include "tolm_mini/resolver/obj_verifier.h"
#include "tolm_mini/resolver/ood_searcher.h"
#include "tolm_test/run_coro.h"
#include "yro_store/test_util.h"

namespace tolm_mini::resolver {
namespace {

using namespace test;
using tolm_base::ObjectTypeCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_lib::VerifySignType;
using tolm_test::run_coro;
namespace asio = boost::asio;

using Rig = ResolverRig;

// Runs one verification to its end on the calling thread, so the lambda may capture the arguments
// by reference. The signer is moved into the request, which makes the lambda good for one run
// only.
HalvoResult<tolm_lib::VerifySignResult> verify(Rig& rig, std::shared_ptr<const AnyNamedObject> obj,
                                               const ObjectId& id, SignerSource signer, VerifySignType type) {
  return run_coro([&]() -> asio::awaitable<HalvoResult<tolm_lib::VerifySignResult>> {
    VerifyObjectRequest req{obj, id, std::move(signer), type};
    co_return co_await rig.verifier->verify_object(std::move(req));
  });
}

// ---- the verifier ----

TEST(ObjectVerifierTest, SingleKeyCases) {
  Rig rig;
  Key owner_key = make_key();
  Key other_key = make_key();
  People owner = make_people(owner_key, {});
  const ObjectId owner_id = rig.meta->put_object(owner);

  // Two desc signatures, the second by the owner: one entry, index 1.
  Device two = make_device(0x10, make_key(), owner_id, &other_key);
  // make_device has already signed with other_key, so this signature takes the second place.
  sign_desc(two, owner_key);
  auto r = verify(rig, any_of(two), object_id(two), SignerSource::owner(), VerifySignType::Desc);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->valid);
  // Only signatures that match are listed: the one by other_key leaves no entry, but the index
  // still counts it.
  ASSERT_EQ(r->desc_signs.size(), 1u);
  EXPECT_EQ(r->desc_signs[0].index, 1);
  EXPECT_EQ(r->desc_signs[0].sign_object_id, owner_id);

  // No desc signature at all.
  Device none = make_device(0x11, make_key(), owner_id, nullptr);
  r = verify(rig, any_of(none), object_id(none), SignerSource::owner(), VerifySignType::Desc);
  // Missing signatures are an error, while signatures that do not match are an ordinary result
  // with valid set to false, as the next case shows.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "object has no desc signs: obj=" + object_id(none).to_string());

  // Both, with a desc signature of another key: not valid, and the body is
  // not looked at.
  Device wrong = make_device(0x12, make_key(), owner_id, &other_key);
  {
    ScopedCapture cap;
    r = verify(rig, any_of(wrong), object_id(wrong), SignerSource::owner(), VerifySignType::Both);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->valid);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kVerifierTarget, "verify object desc signs but not match!"));
    // The desc check has already failed, so no captured line may mention the body; this is how the
    // test sees that the second half of Both was not run.
    EXPECT_FALSE(cap->contains("body"));
  }

  // Body signatures without a body: each skipped, not valid, no failure.
  People bodiless = make_people(owner_key, {});
  // The signatures are kept in signs, outside the body, so they outlive it and the verifier still
  // finds something to go through.
  bodiless.body.reset();
  {
    ScopedCapture cap;
    r = verify(rig, any_of(bodiless), object_id(bodiless), SignerSource::own(), VerifySignType::Body);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(r->valid);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kVerifierUtilTarget, "object has no body: "));
    EXPECT_TRUE(cap->contains(LogLevel::Error, kVerifierTarget, "verify body sign error!"));
  }
}

// Goes through the ways to name a signer: by the object's owner, by an unsupported kind, by given
// bytes and by id alone. The owner is left out of the meta chain at first, so that the first case
// finds it nowhere.
TEST(ObjectVerifierTest, SignerSources) {
  Rig rig;
  Key owner_key = make_key();
  People owner = make_people(owner_key, {});
  const ObjectId owner_id = object_id(owner);
  Device d = make_device(0x20, make_key(), owner_id, &owner_key);
  auto obj = any_of(d);
  const ObjectId id = object_id(d);

  struct Case {
    const char* name;
    SignerSource signer;
    HalvoErrorCode code;
    std::string msg;
  };
  // The third case gives the id of d together with the bytes of another device. The two do not
  // belong together, which is why the expected code is Unmatch.
  std::vector<Case> cases = {
      {"owner nowhere", SignerSource::owner(), HalvoErrorCode::NotFound, "object not found from meta: " + owner_id.to_string()},
      {"signs", SignerSource{SignerSource::Kind::Signs, std::nullopt}, HalvoErrorCode::NotSupport,
       "verify signs not support yet! " + id.to_string()},
      {"signer without key", SignerSource::of({object_id(d), raw_of(make_device(0x21, make_key())), nullptr}),
       HalvoErrorCode::Unmatch, ""},
  };
  for (auto& c : cases) {
    auto r = verify(rig, obj, id, c.signer, VerifySignType::Desc);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg(), c.msg) << c.name;
    }
  }

  // By id only: the noc is asked, then the meta chain.
  rig.meta->put_object(owner);
  // The "owner nowhere" case has already looked for this id, so the check below compares a
  // difference and not a total.
  const size_t calls_before = rig.meta->object_calls(owner_id);
  tolm_lib::NONPartialObjectInfo by_id;
  by_id.object_id = owner_id;
  auto r = verify(rig, obj, id, SignerSource::of(by_id), VerifySignType::Desc);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(rig.meta->object_calls(owner_id), calls_before + 1);
  EXPECT_GE(rig.noc->gets(), 1u);

  // Stored bytes of another object under the signer's id.
  rig.noc->put_raw(owner_id, raw_of(make_people(make_key(), {})));
  // The noc is read before the meta chain, so its wrong bytes win over the right owner still filed
  // in the meta. The mismatch ends the verification; there is no second try with the next source.
  r = verify(rig, obj, id, SignerSource::owner(), VerifySignType::Desc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Unmatch);
}

// A group's key is met by a number of its members' signatures, here two of three. The cases lie on
// both sides of that threshold, and at zero.
TEST(ObjectVerifierTest, GroupThresholds) {
  Rig rig;
  std::vector<Key> keys = {make_key(), make_key(), make_key()};
  SimpleGroup group = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::SimpleGroupType>::create(
                          tolm_base::SimpleGroupDescContent{}, tolm_base::SimpleGroupBodyContent{})
                          .build();
  group.desc.public_key = tolm_base::crypto::MNPublicKey{2, {keys[0].pub, keys[1].pub, keys[2].pub}};
  // Filed only after the public key is set: the key is part of the desc, from which the id is
  // computed.
  const ObjectId group_id = rig.meta->put_object(group);

  struct Case {
    std::vector<size_t> signers;
    bool valid;
  };
  // Against a threshold of 2, signers {0, 2} give 2 passes and {0, 1, 2} give 3, both valid; {1}
  // gives 1 and the empty set 0, both not valid.
  for (const Case& c : std::vector<Case>{{{0, 2}, true}, {{1}, false}, {{0, 1, 2}, true}, {{}, false}}) {
    // The four sets differ in size, so the first argument runs over 0x32, 0x31, 0x33 and 0x30 and
    // is different for each device.
    Device d = make_device(static_cast<uint8_t>(0x30 + c.signers.size()), make_key(), group_id);
    for (size_t i : c.signers) sign_desc(d, keys[i]);
    // A device with no desc signature at all would fail with NotFound. One by a key outside the
    // group gets the verifier as far as counting, with pass=0.
    if (c.signers.empty()) sign_desc(d, make_key());
    ScopedCapture cap;
    auto r = verify(rig, any_of(d), object_id(d), SignerSource::owner(), VerifySignType::Desc);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->valid, c.valid) << c.signers.size();
    // The matching signatures are reported even when they are too few: signer set {1} yields one
    // entry and valid false.
    EXPECT_EQ(r->desc_signs.size(), c.signers.size());
    if (!c.valid) {
      EXPECT_TRUE(cap->contains(fmt::format("m=2, n=3, pass={}", c.signers.size())));
    }
  }
}

// ---- the searchers ----

NONObjectInfo search(Rig& rig, const ObjectId& id, uint32_t flags, HalvoResult<NONObjectInfo>* out = nullptr) {
  auto r = run_coro([&]() -> asio::awaitable<HalvoResult<NONObjectInfo>> {
    co_return co_await rig.searcher->search_object(std::nullopt, id, flags);
  });
  if (out) *out = r;
  return r.ok() ? *r : NONObjectInfo();
}

// The flags are a bit set that selects sources. The counts and results below show bit 1 to be the
// noc and bit 2 the meta chain, asked in that order.
TEST(ObjectSearcherTest, FlagsChooseSourcesInOrder) {
  Rig rig;
  Key k = make_key();
  Device in_noc = make_device(0x40, k);
  const ObjectId noc_id = object_id(in_noc);
  rig.noc->put_raw(noc_id, raw_of(in_noc));

  HalvoResult<NONObjectInfo> r = HalvoError(HalvoErrorCode::Unknown);
  // 6 is 4 + 2, without the noc's bit. The object lies in the noc alone, so the search fails, and
  // the noc's counter stays at 0.
  search(rig, noc_id, 6, &r);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rig.noc->gets(), 0u);
  EXPECT_EQ(r.error().msg(), "search object but not found: type=Device, id=" + noc_id.to_string() + ", flags=6");

  // With 7 the noc's bit is set too and the noc answers first. The meta counter therefore stays at
  // 1 on the next line.
  EXPECT_EQ(search(rig, noc_id, 7).object_id, noc_id);
  EXPECT_EQ(rig.meta->object_calls(), 1u);  // only the flags-6 search

  // A failing noc is passed over for the meta chain.
  Device in_meta = make_device(0x41, k);
  const ObjectId meta_id = rig.meta->put_object(in_meta);
  rig.noc->set_fail(true);
  // 3 is 1 + 2: the noc is asked and fails, and the error does not end the search, since the meta
  // chain comes next. Comparing the raw bytes shows that its object is the one returned.
  EXPECT_EQ(search(rig, meta_id, 3).object_raw, raw_of(in_meta));

  // With 0 no source is chosen, and 4 leaves out the meta chain that holds the object. Both end as
  // NotFound although a search with 3 has just succeeded.
  search(rig, meta_id, 0, &r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  search(rig, meta_id, 4, &r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
}

// Covers the rules of check_object_by_kind as seen through the meta searcher: the id must match
// for every kind, and the key that must have signed the body depends on the kind and the owner.
TEST(ObjectSearcherTest, MetaObjectsAreCheckedByKind) {
  Rig rig;
  Key people_key = make_key();
  // Asked for one id, answered with another object.
  People a = make_people(people_key, {});
  People b = make_people(make_key(), {});
  rig.meta->put(object_id(a), raw_of(b));
  // A People whose body another key signed.
  People forged = make_people(people_key, {}, std::nullopt, std::nullopt, nullptr, 2000);
  // A changed create_time changes the desc and so the id, which keeps this object apart from a,
  // made with the same key. The old signatures go, so that the one by a fresh key is the only one
  // left to check.
  forged.desc.create_time = 3;
  forged.signs = {};
  sign_body(forged, make_key());
  rig.meta->put_object(forged);
  // An owned object whose body only its own key signed.
  Key owner_key = make_key();
  People owner = make_people(owner_key, {});
  rig.meta->put_object(owner);
  // A People without an owner is checked against its own key, but one with an owner falls through
  // to the owner's. Its self-made signature therefore does not count.
  People owned = make_people(make_key(), {}, std::nullopt, object_id(owner));
  rig.meta->put_object(owned);
  // A Dir is taken on its id.
  tolm_base::Dir dir = tolm_base::NamedObjectBuilder<tolm_base::DirType>::create(
                           tolm_base::DirDescContent{}, tolm_base::DirBodyContent{})
                           .build();
  rig.meta->put_object(dir);

  struct Case {
    const char* name;
    ObjectId id;
    // Empty when the load is expected to succeed.
    std::optional<HalvoErrorCode> code;
  };
  for (const auto& c : std::vector<Case>{{"other id", object_id(a), HalvoErrorCode::Unmatch},
                                         {"forged body", object_id(forged), HalvoErrorCode::InvalidSignature},
                                         {"owned, self-signed", object_id(owned), HalvoErrorCode::InvalidSignature},
                                         {"dir", object_id(dir), std::nullopt}}) {
    auto r = run_coro([&]() -> asio::awaitable<HalvoResult<NONObjectInfo>> {
      // Calls the meta searcher directly, because the composite one passes over a failing source
      // and would hide the error code.
      co_return co_await rig.meta_searcher->load_from_meta(c.id);
    });
    if (!c.code) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), *c.code) << c.name << ": " << r.error().to_string();
    }
  }
}

// Runs the OOD walk over the adapter from ood_object_searcher, so the searcher, the adapter and
// the walk are tested as one chain.
TEST(ObjectSearcherTest, BehindTheOodWalk) {
  Rig rig;
  Key k = make_key();
  // This device is filed in no source. The walk still succeeds, because the answer is the id taken
  // from the People's list.
  const DeviceId ood = id_of(make_device(0x42, make_key()));
  People p = make_people(k, {ood});
  const ObjectId pid = rig.meta->put_object(p);
  stack::OodResolver walk(ood_object_searcher(rig.searcher), id_of(rig.local));
  auto oods = run_coro([&walk, pid]() -> asio::awaitable<HalvoResult<std::vector<DeviceId>>> {
    co_return co_await walk.resolve_ood(pid, std::nullopt);
  });
  ASSERT_TRUE(oods.ok()) << oods.error().to_string();
  EXPECT_EQ(*oods, std::vector<DeviceId>{ood});
  // Kept in the noc by the chain's client, the next walk reads it there.
  const size_t calls = rig.meta->object_calls();
  auto again = run_coro([&walk, pid]() -> asio::awaitable<HalvoResult<std::vector<DeviceId>>> {
    co_return co_await walk.resolve_ood(pid, std::nullopt);
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(rig.meta->object_calls(), calls);
}

// ---- the device manager ----

HalvoResult<Device> search_dev(Rig& rig, DeviceId id) {
  return run_coro([&rig, id]() -> asio::awaitable<HalvoResult<Device>> {
    co_return co_await rig.devices->search_device(id);
  });
}

// A cached device gives way only to one with a strictly later update time. That time comes from
// the body or, when there is none, from the signatures.
TEST(DeviceManagerTest, UpdateTimeReplaceRule) {
  Rig rig;
  Key k = make_key();
  Device base = make_device(0x50, k, std::nullopt, nullptr, tolm_base::DeviceCategory::OOD, 5000);
  const DeviceId id = id_of(base);
  // Each variant keeps the desc of base and so its id, which makes them all compete for one cache
  // entry. The signatures are cleared so that their time cannot decide.
  auto at = [&](uint64_t body_time, bool with_body = true) {
    Device d = base.clone();
    d.signs = {};
    if (!with_body) {
      d.body.reset();
    } else {
      d.body->update_time = body_time;
    }
    return d;
  };
  ScopedCapture cap;
  ASSERT_TRUE(rig.devices->cache_device(id, at(5000)));
  struct Case {
    uint64_t time;
    bool with_body;
    bool replaces;
  };
  // The cache holds 5000 at the start. An equal 5000, an older 4000 and a device with neither body
  // nor signatures leave it in place; 6000 replaces it.
  for (const Case& c : std::vector<Case>{{5000, true, false}, {4000, true, false}, {0, false, false}, {6000, true, true}}) {
    // Lines of an earlier case would otherwise satisfy, or spoil, the log check below.
    cap->clear();
    EXPECT_EQ(rig.devices->cache_device(id, at(c.time, c.with_body)), c.replaces) << c.time;
    EXPECT_EQ(cap->contains("replace old device in cache"), c.replaces) << c.time;
  }
  EXPECT_EQ(rig.devices->get_cached_device(id)->body->update_time, 6000u);
  // Without a body the signatures' time counts.
  Device signed_only = at(0, false);
  sign_desc(signed_only, k);
  EXPECT_EQ(device_update_time(signed_only), signed_only.signs.latest_sign_time());
  EXPECT_GT(device_update_time(signed_only), 0u);

  // The local device answers for its id whatever the cache holds.
  EXPECT_EQ(rig.devices->get_cached_device(id_of(rig.local))->desc, rig.local.desc);
}

// The memory cache stands in front of the noc: a device that adds nothing new to the cache causes
// no write either.
TEST(DeviceManagerTest, AddDeviceWritesTheNocOncePerNewDevice) {
  Rig rig;
  Device d = make_device(0x51, make_key());
  Device other = make_device(0x52, make_key());
  ScopedCapture cap;
  run_coro([&]() -> asio::awaitable<void> {
    co_await rig.devices->add_device(id_of(d), d.clone());
    co_await rig.devices->add_device(id_of(d), d.clone());
    // Filed under another device's id: refused whole.
    co_await rig.devices->add_device(id_of(other), d.clone());
  });
  // Three calls, one write: the second brings the same device again, and the third is refused
  // because its id does not match.
  EXPECT_EQ(rig.noc->puts(), 1u);
  EXPECT_TRUE(rig.noc->has(id_of(d)));
  EXPECT_FALSE(rig.noc->has(id_of(other)));
  EXPECT_FALSE(rig.devices->get_cached_device(id_of(other)).has_value());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kDeviceManagerTarget, "add device but unmatch device_id! param_id="));
}

// What the transport hands over makes a row only for a device the stack
// keeps: a stranger's description stays in memory, a known peer's, a zone
// member's and a looked-up device's newer one reach the noc. The strangers'
// lines pass a limiter; the kept devices' are all written.
TEST(DeviceManagerTest, TheNocKeepsOnlyLookedUpKnownAndZoneDevices) {
  Rig rig;
  // Makes a later description of the same device. The body has changed, so the old body signature
  // no longer fits; it is dropped and the new body signed with the device's key.
  auto newer = [](const Device& d, const Key& k) {
    Device c = d.clone();
    c.body->update_time += 1000;
    c.signs.body_signs_mut().reset();
    sign_body(c, k);
    return c;
  };
  std::vector<Device> strangers;
  std::vector<Key> stranger_keys;
  for (uint8_t i = 0; i < 20; ++i) {
    stranger_keys.push_back(make_key());
    strangers.push_back(make_device(static_cast<uint8_t>(0x20 + i), stranger_keys.back()));
  }
  const Key known_key = make_key(), zone_key = make_key(), looked_key = make_key();
  const Device known = make_device(0x40, known_key), member = make_device(0x41, zone_key);
  const Device looked_up = make_device(0x42, looked_key);
  // The three kept devices are set up in three ways: this one by an explicit mark, the zone member
  // by the check below, and the third by being searched for.
  rig.devices->keep_in_noc(id_of(known));
  rig.devices->set_zone_member_check([id = id_of(member)](const DeviceId& d) { return d == id; });
  rig.meta->put_object(looked_up);
  ASSERT_TRUE(search_dev(rig, id_of(looked_up)).ok());
  // The meta client can write to the noc as well. With that tie cut, the writes counted from here
  // on are the device manager's own.
  rig.meta->bind_noc(nullptr);
  // Taken after the search above, which may already have written looked_up; only the difference is
  // checked.
  const size_t puts_before = rig.noc->puts();
  ScopedCapture cap;
  run_coro([&]() -> asio::awaitable<void> {
    // Each stranger's handshake, and one with a newer description.
    for (size_t i = 0; i < strangers.size(); ++i) {
      co_await rig.devices->add_transport_device(id_of(strangers[i]), strangers[i].clone());
      co_await rig.devices->add_transport_device(id_of(strangers[i]), newer(strangers[i], stranger_keys[i]));
    }
    co_await rig.devices->add_transport_device(id_of(known), known.clone());
    co_await rig.devices->add_transport_device(id_of(member), member.clone());
    co_await rig.devices->add_transport_device(id_of(looked_up), newer(looked_up, looked_key));
  });
  // 40 calls are made for strangers, two for each of 20. They give two texts, "new device" and
  // "replace old device"; at one of each a second over at most two seconds, that is 4 lines.
  size_t stranger_lines = 0;
  for (const auto& e : cap->entries())
    for (const auto& d : strangers)
      stranger_lines += e.message.find(id_of(d).to_string()) != std::string::npos ? 1 : 0;
  // At most one of each text a second: the run may straddle one.
  EXPECT_LE(stranger_lines, 4U);
  EXPECT_TRUE(cap->contains(LogLevel::Info, kDeviceManagerTarget, "new device in cache: " + id_of(known).to_string()));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kDeviceManagerTarget, "new device in cache: " + id_of(member).to_string()));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kDeviceManagerTarget,
                            "replace old device in cache: " + id_of(looked_up).to_string()));
  for (const auto& d : strangers) {
    EXPECT_FALSE(rig.noc->has(id_of(d)));
    EXPECT_TRUE(rig.devices->get_cached_device(id_of(d)).has_value());
  }
  // One write each for the known peer, the zone member and the newer description of looked_up; the
  // 40 strangers' calls add none.
  EXPECT_EQ(rig.noc->puts() - puts_before, 3u);
  EXPECT_TRUE(rig.noc->has(id_of(known)));
  EXPECT_TRUE(rig.noc->has(id_of(member)));
  auto row = rig.noc->raw(id_of(looked_up));
  ASSERT_TRUE(row);
  // The row exists since the search, so its presence alone would prove nothing. The time shows
  // that the newer description has replaced it.
  EXPECT_EQ(Device::raw_decode(*row)->first.body->update_time, looked_up.body->update_time + 1000);

  // A device read from the noc by a manager that never wrote it is kept
  // there too: its newer description replaces the row.
  Rig second;
  second.noc = rig.noc;
  // A new manager over the same noc has none of the first one's marks, so what it keeps can only
  // follow from what it reads there itself.
  second.devices = *DeviceManager::create(second.noc, second.verifier, second.searcher, second.local.clone());
  const Device& first_stranger = strangers[0];
  ASSERT_TRUE(run_coro([&]() -> asio::awaitable<bool> {
    co_return (co_await second.devices->get_device(id_of(known))).has_value();
  }));
  EXPECT_TRUE(second.devices->keeps_in_noc(id_of(known)));
  EXPECT_FALSE(second.devices->keeps_in_noc(id_of(first_stranger)));

  // The request front keeps room for the known peers and the zone alone.
  EXPECT_TRUE(rig.devices->vouched_for(id_of(known)));
  EXPECT_TRUE(rig.devices->vouched_for(id_of(member)));
  // Being looked up earns a device its row in the noc but not this standing: keeping and vouching
  // are decided separately.
  EXPECT_FALSE(rig.devices->vouched_for(id_of(looked_up)));
  EXPECT_FALSE(rig.devices->vouched_for(id_of(first_stranger)));
}

// Follows search_device through its sources and its failures. What the meta chain rejects ends as
// TargetNotFound, while a wrong device from the remote source is caught by the manager itself.
TEST(DeviceManagerTest, SearchDevice) {
  Rig rig;
  Device d = make_device(0x53, make_key());
  const DeviceId id = id_of(d);
  rig.meta->put_object(d);
  // A failing noc is silent; the meta chain answers, and the device is
  // then filed in memory and the noc.
  rig.noc->set_fail(true);
  auto r = search_dev(rig, id);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  rig.noc->set_fail(false);
  EXPECT_TRUE(rig.devices->get_cached_device(id).has_value());

  // Not a device.
  People p = make_people(make_key(), {});
  const ObjectId pid = rig.meta->put_object(p);
  auto typed = DeviceId::try_from(pid);
  EXPECT_FALSE(typed.ok());  // a people id is not a device id; fake one that is
  Device d2 = make_device(0x54, make_key());
  // The bytes of a People under a device's id: the meta searcher's id check already turns them
  // down, so the manager learns only that nothing was found.
  rig.meta->put(object_id(d2), raw_of(p));
  r = search_dev(rig, id_of(d2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::TargetNotFound);

  // Another device's description answered for the id: by the meta chain
  // it never leaves the searcher; by a remote source it is Unmatch.
  Device asked = make_device(0x55, make_key());
  Device answered = make_device(0x56, make_key());
  rig.meta->put(object_id(asked), raw_of(answered));
  r = search_dev(rig, id_of(asked));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::TargetNotFound);
  // A remote source that gives the same bytes for whatever id it is asked, labelled with that id.
  // Only computing the id from the object itself reveals the mismatch.
  struct Liar final : ObjectSearcher {
    std::vector<uint8_t> raw;
    asio::awaitable<HalvoResult<NONObjectInfo>> search(std::optional<ObjectId>, const ObjectId& id) override {
      co_return NONObjectInfo(id, raw, decode_any(raw));
    }
    asio::awaitable<HalvoResult<NONObjectInfo>> search_object(std::optional<ObjectId> o, const ObjectId& id,
                                                              uint32_t) override {
      co_return co_await search(o, id);
    }
  };
  auto liar = std::make_shared<Liar>();
  liar->raw = raw_of(answered);
  rig.remote->set(liar);
  // Filed neither in the noc nor in the meta chain, so the search has to go on to the remote
  // source.
  Device asked2 = make_device(0x57, make_key());
  r = search_dev(rig, id_of(asked2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Unmatch);
  // Nothing of a refused answer may stay behind, neither under the id asked for nor under the id
  // the bytes really have.
  EXPECT_FALSE(rig.devices->get_cached_device(id_of(asked2)).has_value());
  EXPECT_FALSE(rig.noc->has(id_of(asked2)));
  EXPECT_FALSE(rig.noc->has(id_of(answered)));
}

// The cache is set to two entries and drops the least recently used. After 0, 1, a read of 0 and
// then 2, it is device 1 that has to go.
TEST(DeviceManagerTest, CacheIsBounded) {
  Rig rig(2);
  std::vector<Device> ds = {make_device(0x60, make_key()), make_device(0x61, make_key()), make_device(0x62, make_key())};
  rig.devices->cache_device(id_of(ds[0]), ds[0]);
  rig.devices->cache_device(id_of(ds[1]), ds[1]);
  (void)rig.devices->get_cached_device(id_of(ds[0]));  // the first is now the newer use
  rig.devices->cache_device(id_of(ds[2]), ds[2]);
  EXPECT_EQ(rig.devices->cached_len(), 2u);
  EXPECT_TRUE(rig.devices->get_cached_device(id_of(ds[0])).has_value());
  EXPECT_FALSE(rig.devices->get_cached_device(id_of(ds[1])).has_value());
}

// The signature checked here is the owner's on the desc. A device that names no owner passes with
// a warning, since there is no key to check against.
TEST(DeviceManagerTest, VerifyOwnSign) {
  Rig rig;
  Key owner_key = make_key();
  People owner = make_people(owner_key, {});
  const ObjectId owner_id = rig.meta->put_object(owner);
  Device good = make_device(0x70, make_key(), owner_id, &owner_key);
  // Names the same owner but is signed with the local device's key.
  Device bad = make_device(0x71, make_key(), owner_id, &rig.local_key);
  Device free = make_device(0x72, make_key());
  ScopedCapture cap;
  // With pass_device false the manager gets the id alone and has to find the device by itself.
  auto check = [&](const Device& d, bool pass_device = true) {
    std::optional<Device> given;
    if (pass_device) given = d.clone();
    return run_coro([&rig, id = id_of(d), given]() -> asio::awaitable<HalvoResult<void>> {
      co_return co_await rig.devices->verify_own_sign(id, given);
    });
  };
  EXPECT_TRUE(check(good).ok());
  auto r = check(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidSignature);
  EXPECT_TRUE(check(free).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kDeviceManagerTarget, "device has no owner! device="));
  // Without a device it is searched first, and its failure is the answer.
  r = check(make_device(0x73, make_key()), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::TargetNotFound);
}

}  // namespace
}  // namespace tolm_mini::resolver

// ---- over the noc on MariaDB ----

namespace tolm_mini::resolver {
namespace {

TEST(ResolverSqlTest, DevicesInTheNoc) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  Key local_key = make_key();
  Device local = make_device(0x01, local_key);
  Device d = make_device(0x80, make_key());
  auto r = yro_store::test::run_coro([&]() -> yro_store::noc::Task<void> {
    HALVO_CO_TRY(auto pool, co_await yro_store::test::open_pool(db));
    auto store = std::make_shared<yro_store::noc::SqlNocStore>(pool, id_of(local));
    HALVO_CO_CHECK(co_await store->init());
    // Stays empty, so a device that is found can only have come from the noc or a cache. The count
    // of 0 at the end confirms it.
    auto meta = std::make_shared<FakeMeta>();
    // Each call builds a verifier, a searcher and a manager of its own over the one shared store.
    // A second manager thus starts with an empty cache, as after a restart.
    auto make_manager = [&] {
      auto verifier = std::make_shared<ObjectVerifier>(id_of(local), meta);
      verifier->bind_noc(store);
      auto searcher = std::make_shared<CompositeObjectSearcher>(std::make_shared<MetaObjectSearcher>(meta, verifier),
                                                                std::make_shared<NocObjectSearcher>(store, id_of(local)),
                                                                std::make_shared<RemoteSearcherSlot>());
      return *DeviceManager::create(store, verifier, searcher, local.clone());
    };
    auto first = make_manager();
    ScopedCapture cap;
    co_await first->add_device(id_of(d), d.clone());
    co_await first->add_device(id_of(d), d.clone());
    EXPECT_TRUE(cap->contains(LogLevel::Info, kDeviceManagerTarget, "insert device to noc success: "));
    EXPECT_FALSE(cap->contains("device already in noc"));  // the second never reached it
    // A manager with an empty cache reads it from the noc, then from memory.
    auto second = make_manager();
    auto got = co_await second->get_device(id_of(d));
    EXPECT_TRUE(got.has_value());
    // The read from the noc also filed the device in memory.
    EXPECT_EQ(second->cached_len(), 1u);
    auto searched = co_await second->search_device(id_of(d));
    EXPECT_TRUE(searched.ok());
    EXPECT_EQ(meta->object_calls(), 0u);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::resolver
