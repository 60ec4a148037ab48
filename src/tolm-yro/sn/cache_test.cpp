/*
 * Exercises the DHT's XOR distance, DeviceCache, VerifiedBodies and SnCache through their public
 * calls. The helpers at the top build ids and devices that differ in one chosen property, so an
 * expectation can rest on that property alone. RecordingOuter takes the place of the store behind
 * DeviceCache and writes what reaches it to a log the test also holds. Most tests run one cache
 * through a sequence of steps, so moving a call within a test can change what later expectations
 * see.
 */
#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/dht/node.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"

namespace tolm_yro::sn {
namespace {

using protocol::test::make_identity;
using tolm_base::ObjectId;

// Only bytes 0 and 31 can be non-zero, so two ids with the same first byte differ in their last
// byte alone.
ObjectId id_ending(uint8_t last, uint8_t first = 0x10) {
  ObjectId::Bytes b{};
  b[0] = first;
  b[31] = last;
  return ObjectId(b);
}

// These ids share the first byte 0x10 and therefore sort by `last`, which the snapshot order in
// SnCacheTest relies on.
DeviceId dev_id(uint8_t last) {
  auto b = id_ending(last).as_array();
  return *DeviceId::try_from_vec(std::vector<uint8_t>(b.begin(), b.end()));
}

// Changes a clone and leaves `d` as it was. The body is not signed again, so the result suits only
// tests that do not check the body's signature.
Device at_time(const Device& d, uint64_t t) {
  auto c = d.clone();
  if (c.body) c.body->update_time = t;
  return c;
}

TEST(DhtDistanceTest, XorMetric) {
  auto a = id_ending(0x5a, 0xf0);
  auto b = id_ending(0x33, 0x0f);
  EXPECT_EQ(dht::DhtNode::distance(a, a), ObjectId());
  EXPECT_EQ(dht::DhtNode::distance(a, b), dht::DhtNode::distance(b, a));
  auto d = dht::DhtNode::distance(a, b).as_array();
  // 0xf0 ^ 0x0f sets all eight bits.
  EXPECT_EQ(d[0], 0xff);
  EXPECT_EQ(d[31], 0x5a ^ 0x33);
  // Ids that differ from the local one in the last byte only order by that
  // byte's XOR with the local last byte.
  auto local = id_ending(0x0c);
  // The distances from 0x0c are 1 for 0x0d, 4 for 0x08 and 13 for 0x01, so the numerically
  // smallest id is the farthest of the three.
  EXPECT_LT(dht::DhtNode::distance(local, id_ending(0x0d)), dht::DhtNode::distance(local, id_ending(0x08)));
  EXPECT_LT(dht::DhtNode::distance(local, id_ending(0x08)), dht::DhtNode::distance(local, id_ending(0x01)));
}

// The cache takes ownership of this object, so what it records lives in a shared Log that the test
// can still read and change afterwards.
class RecordingOuter final : public OuterDeviceCache {
 public:
  struct Log {
    std::vector<DeviceId> added;
    // Given to every search whatever id was asked for; empty means not found.
    std::optional<Device> answer;
    int searches = 0;
  };
  explicit RecordingOuter(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void add(const DeviceId& id, const Device&) override { log_->added.push_back(id); }
  // Calls `done` before returning, which lets a test check the answer right after the search.
  void search(const DeviceId&, SearchDone done) override {
    ++log_->searches;
    done(log_->answer);
  }
  // The clone shares the log, so calls on either copy are counted together.
  std::unique_ptr<OuterDeviceCache> clone() const override { return std::make_unique<RecordingOuter>(log_); }

 private:
  std::shared_ptr<Log> log_;
};

TEST(DeviceCacheTest, AddChecksIdAndKeepsTheNewerBody) {
  const auto& a = make_identity(21);
  const auto& b = make_identity(22);
  auto log = std::make_shared<RecordingOuter::Log>();
  DeviceCache cache(10, std::make_unique<RecordingOuter>(log));
  tolm_base::log::ScopedCapture capture;

  EXPECT_FALSE(cache.add(b.id, a.device));  // a's desc under b's id
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kDeviceCacheTarget,
                                "add device but unmatch device_id! param_id=" + b.id.to_string() +
                                    ", calc_id=" + a.id.to_string()));
  EXPECT_FALSE(cache.get(b.id));
  EXPECT_FALSE(cache.get(a.id));
  // A description rejected for its id must not reach the outer store either.
  EXPECT_TRUE(log->added.empty());

  ASSERT_TRUE(cache.add(a.id, at_time(a.device, 100)));
  ASSERT_TRUE(cache.add(a.id, at_time(a.device, 200)));
  EXPECT_EQ(cache.get(a.id)->body->update_time, 200u);
  // An older description does not replace the stored one.
  EXPECT_TRUE(cache.add(a.id, at_time(a.device, 150)));
  EXPECT_EQ(cache.get(a.id)->body->update_time, 200u);
  // Only the bodies timed 100 and 200 were passed on. The one timed 150 made add return true but
  // was neither stored nor forwarded.
  EXPECT_EQ(log->added.size(), 2u);

  cache.remove(b.id);  // absent: nothing
  cache.remove(a.id);
  EXPECT_FALSE(cache.get(a.id));
  EXPECT_EQ(cache.len(), 0u);
}

// A known peer's description stays beside the newer ones that take its
// place, and beyond the entry's removal when a new build starts.
TEST(DeviceCacheTest, AKnownPeerOutlivesItsReplacementAndRemoval) {
  const auto& a = make_identity(21);
  const auto& b = make_identity(22);
  DeviceCache cache(10);
  EXPECT_FALSE(cache.add_known(b.id, a.device));
  EXPECT_FALSE(cache.known_peer(b.id));
  ASSERT_TRUE(cache.add_known(a.id, at_time(a.device, 100)));
  ASSERT_TRUE(cache.add(a.id, at_time(a.device, 200)));
  EXPECT_EQ(cache.get(a.id)->body->update_time, 200u);
  ASSERT_TRUE(cache.known_peer(a.id));
  // The known copy keeps time 100 while the ordinary entry has moved on to 200, so the two are
  // held separately.
  EXPECT_EQ(cache.known_peer(a.id)->body->update_time, 100u);
  cache.remove(a.id);
  EXPECT_FALSE(cache.get(a.id));
  EXPECT_EQ(cache.known_peer(a.id)->body->update_time, 100u);
  EXPECT_FALSE(cache.known_peer(b.id));
}

TEST(DeviceCacheTest, SearchAsksOnlyTheOuterStoreOnAMiss) {
  const auto& a = make_identity(21);
  const auto& b = make_identity(22);
  // The outer optional tells whether the callback ran at all, the inner one whether a device was
  // found.
  std::optional<std::optional<Device>> got;
  auto keep = [&](std::optional<Device> d) { got = std::move(d); };

  // With no outer store a miss still has to be answered, with an empty result, or the searcher
  // would wait forever.
  DeviceCache alone;
  alone.search(a.id, keep);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  auto log = std::make_shared<RecordingOuter::Log>();
  DeviceCache cache(10, std::make_unique<RecordingOuter>(log));
  ASSERT_TRUE(cache.add(a.id, a.device));
  // Cleared so that the answer to the previous search cannot satisfy the next check.
  got.reset();
  cache.search(a.id, keep);
  EXPECT_TRUE(got && *got);
  EXPECT_EQ(log->searches, 0);

  log->answer = b.device;
  got.reset();
  cache.search(b.id, keep);
  EXPECT_TRUE(got && *got);
  EXPECT_EQ(log->searches, 1);
  EXPECT_FALSE(cache.get(b.id));  // what the outer store found stays there
}

TEST(DeviceCacheTest, EvictsTheLeastRecentlyUsedButNeverAPinnedSn) {
  std::vector<protocol::test::Identity> ids;
  for (uint8_t s = 30; s < 35; ++s) ids.push_back(make_identity(s));
  DeviceCache cache(3);
  // The pin is set before the device is added, so pinning must work on an id that has no entry
  // yet.
  cache.pin(ids[0].id);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.add(ids[i].id, ids[i].device));
  ASSERT_TRUE(cache.get(ids[1].id));  // 2 is now the least recently used
  // The cache is full with 0, 1 and 2. The get above refreshed 1 and 0 is pinned, so 2 makes room
  // for 3.
  ASSERT_TRUE(cache.add(ids[3].id, ids[3].device));
  EXPECT_EQ(cache.len(), 3u);
  EXPECT_FALSE(cache.get(ids[2].id));
  // Of the unpinned entries, 1 was last used before 3 was added, so 1 goes this time.
  ASSERT_TRUE(cache.add(ids[4].id, ids[4].device));
  EXPECT_FALSE(cache.get(ids[1].id));
  EXPECT_TRUE(cache.get(ids[0].id));  // pinned, though the oldest
  EXPECT_TRUE(cache.get(ids[3].id));
  EXPECT_TRUE(cache.get(ids[4].id));
}

// The identity's device with `name` in a body its own key signed.
Device signed_as(const protocol::test::Identity& by, const Device& d, const std::string& name) {
  // Rename first, then hash: the signature has to cover the body with its new name. The desc stays
  // that of `d`, so signing with another identity's key gives a device whose body signature does
  // not match its desc.
  Device c = protocol::test::renamed(d, name);
  auto hash = c.body->raw_hash_value();
  auto sign = by.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  c.signs.set_body_sign(*sign);
  return c;
}

TEST(VerifiedBodiesTest, RemembersOnlyTheExactBytesThatVerified) {
  const auto id = make_identity(71);
  const auto other = make_identity(72);
  VerifiedBodies memo;
  const Device good = signed_as(id, id.device, "a");
  ASSERT_TRUE(memo.verify(good).ok());
  ASSERT_TRUE(memo.verify(good).ok());
  // Verifying the same device twice leaves a single entry.
  EXPECT_EQ(memo.len(), 1u);

  // Same id each time; none of these bytes verified before.
  Device moved_time = good.clone();
  {
    const auto& s = moved_time.signs.body_signs()->front();
    // Only the sign time moves, by one; the signature bytes, source and key index are carried over
    // unchanged.
    moved_time.signs.set_body_sign(
        tolm_base::crypto::Signature(s.sign_source(), s.sign_key_index(), s.sign_time() + 1, s.sign()));
  }
  struct Case {
    const char* what;
    Device device;
    bool ok;
  } cases[] = {
      {"other body, its old signature", protocol::test::renamed(good, "b"), false},
      {"same body, another key's signature", signed_as(other, good, "a"), false},
      {"same body and signature bytes, other sign time", std::move(moved_time), false},
      {"other body, signed again", signed_as(id, good, "b"), true},
  };
  for (auto& c : cases) {
    // Every case keeps the id of `good`, so a memo that looked at the id alone would wrongly
    // accept the bad ones.
    ASSERT_EQ(*tolm_base::device_id(c.device.desc), id.id) << c.what;
    auto r = memo.verify(c.device);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidInput) << c.what;
    }
    // Remembering results must not change the verdict: the direct check has to agree each time.
    EXPECT_EQ(r.ok(), verify_device_body(c.device).ok()) << c.what;
  }
  // Failures are not remembered; the newly signed body is.
  EXPECT_EQ(memo.len(), 2u);
  EXPECT_FALSE(memo.verify(protocol::test::renamed(good, "b")).ok());
  EXPECT_TRUE(memo.verify(good).ok());
}

TEST(VerifiedBodiesTest, ForgetsTheLeastRecentlyUsedPastItsCapacity) {
  const auto id = make_identity(73);
  VerifiedBodies memo(2);
  const Device a = signed_as(id, id.device, "a");
  const Device b = signed_as(id, id.device, "b");
  const Device c = signed_as(id, id.device, "c");
  ASSERT_TRUE(memo.verify(a).ok());
  ASSERT_TRUE(memo.verify(b).ok());
  // This second use makes b the older of the two entries, so adding c to a memo of capacity 2
  // drops b.
  ASSERT_TRUE(memo.verify(a).ok());
  ASSERT_TRUE(memo.verify(c).ok());
  EXPECT_EQ(memo.len(), 2u);
  // b went; checked afresh, it still verifies and comes back.
  ASSERT_TRUE(memo.verify(b).ok());
  EXPECT_EQ(memo.len(), 2u);
}

TEST(SnCacheTest, KnownListAndActivePairs) {
  SnCache cache;
  EXPECT_TRUE(cache.snapshot().empty());
  EXPECT_FALSE(cache.get(dev_id(1)));

  cache.add_known_list({dev_id(1), dev_id(2)});
  cache.add_known_list({dev_id(2), dev_id(3)});
  // dev_id(2) was given in both lists but appears once, and the result is in id order, not in
  // order of arrival.
  EXPECT_EQ(cache.snapshot(), (std::vector<DeviceId>{dev_id(1), dev_id(2), dev_id(3)}));
  cache.add_known_list({dev_id(0)});
  EXPECT_EQ(cache.snapshot().front(), dev_id(0));

  auto ep = [](const char* s) {
    return tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *tolm_base::SocketAddr::from_str(s));
  };
  types::EndpointPair first{ep("127.0.0.1:1000"), ep("127.0.0.1:2000")};
  types::EndpointPair second{ep("127.0.0.1:1001"), ep("127.0.0.1:2001")};
  cache.add_active(dev_id(1), first);
  // An SN has one active pair, and the later one replaces the earlier.
  cache.add_active(dev_id(1), second);
  EXPECT_EQ(cache.get(dev_id(1)), second);
  cache.remove_active(dev_id(2));  // none recorded: nothing
  EXPECT_EQ(cache.get(dev_id(1)), second);
  cache.remove_active(dev_id(1));
  EXPECT_FALSE(cache.get(dev_id(1)));
}

}  // namespace
}  // namespace tolm_yro::sn
