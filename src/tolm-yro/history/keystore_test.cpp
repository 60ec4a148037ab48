#include "tolm_yro/history/keystore.h"

#include <array>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/unique_id.h"
#include "tolm_yro/protocol/keystore_lookup.h"

namespace tolm_yro::history {
namespace {

using namespace std::chrono_literals;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using types::ManualWallClock;

constexpr uint64_t kMinute = 28333333;  // 2023-11-14T22:13:00Z
const WallTime kStart = types::wall_time_from_unix_secs(kMinute * 60 + 10);

MixAesKey random_key() { return MixAesKey{*AesKey::random(), *AesKey::random()}; }

struct Remote {
  PrivateKey private_key;
  DeviceDesc desc;
  DeviceId id;
};

Remote make_remote(uint8_t n) {
  PrivateKey key = *PrivateKey::generate_secp256k1();
  tolm_base::UniqueId::Bytes b{};
  b[0] = n;
  DeviceDesc desc(tolm_base::DeviceDescContent{tolm_base::UniqueId(b)});
  desc.public_key = *key.public_key();
  DeviceId id = *tolm_base::device_id(desc);
  return Remote{std::move(key), std::move(desc), id};
}

KeyMixHash random_hash() {
  KeyMixHash h = random_key().mix_key.mix_hash(1);
  return h;
}

class KeystoreTest : public ::testing::Test {
 protected:
  explicit KeystoreTest(uint64_t capacity = 10000) { open(capacity); }

  void open(uint64_t capacity) {
    Remote local = make_remote(0);
    KeystoreConfig config;
    config.capacity = capacity;
    store_ = std::make_unique<Keystore>(local.private_key, local.desc, config, clock_);
  }

  Keystore& ks() { return *store_; }
  std::shared_ptr<ManualWallClock> clock_ = std::make_shared<ManualWallClock>(kStart);
  std::unique_ptr<Keystore> store_;
};

bool finds(const Keystore& ks, const KeyMixHash& h, const MixAesKey& key) {
  auto f = ks.get_key_by_mix_hash(h, false, false);
  return f && f->key.same_key(key);
}

// ---- the minute window -------------------------------------------------------------

TEST_F(KeystoreTest, RefreshedKeyAnswersItsWindowAndRetiresTheOldestMinute) {
  Remote r = make_remote(1);
  MixAesKey key = random_key();
  ks().add_key(key, r.id);
  EXPECT_EQ(ks().unix_minute(), kMinute);
  EXPECT_TRUE(finds(ks(), key.base_hash(), key));
  for (int d = -15; d <= 15; ++d) {
    EXPECT_TRUE(finds(ks(), key.salted_hash(kMinute + d), key)) << d;
  }
  EXPECT_EQ(ks().counts_for_test().hashes, 32u);
  EXPECT_FALSE(finds(ks(), key.salted_hash(kMinute - 16), key));

  // Refreshed one minute later: m - 15 is retired but still found.
  clock_->advance(60s);
  EXPECT_TRUE(finds(ks(), key.base_hash(), key));
  KeystoreCounts c = ks().counts_for_test();
  EXPECT_EQ(c.retired_hashes, 1u);
  EXPECT_EQ(c.hashes, 33u);
  EXPECT_TRUE(finds(ks(), key.salted_hash(kMinute - 15), key));
  EXPECT_TRUE(finds(ks(), key.salted_hash(kMinute + 16), key));
}

TEST_F(KeystoreTest, HashBeyondTheWindowMissesUntilARefreshReachesIt) {
  Remote r = make_remote(1);
  MixAesKey key = random_key();
  ks().add_key(key, r.id);
  KeyMixHash ahead = key.salted_hash(kMinute + 16);
  EXPECT_FALSE(ks().get_key_by_mix_hash(ahead, true, true));
  EXPECT_EQ(ks().counts_for_test().hashes, 32u);
  // In the next minute the miss scans, the scan refreshes the key, and the
  // refresh adds exactly that hash.
  clock_->advance(60s);
  auto f = ks().get_key_by_mix_hash(ahead, true, true);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->key.same_key(key));
  EXPECT_EQ(f->remote, r.id);
  EXPECT_EQ(ks().counts_for_test().current_minute, kMinute + 1);
}

TEST_F(KeystoreTest, KeysStoredBeforeAnyLookupAnswerTheirWholeWindow) {
  // However many keys were stored before the first lookup, and whether it
  // comes in the minute they were stored in or later.
  struct Case {
    size_t keys;
    std::chrono::seconds later;
  };
  const Case cases[] = {{1, 0s}, {16, 0s}, {17, 0s}, {50, 0s}, {17, 5min}, {50, 15min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keys << " keys, first lookup " << c.later.count() << " s later");
    open(10000);
    clock_->set(kStart);
    std::vector<MixAesKey> keys;
    for (size_t i = 0; i < c.keys; ++i) {
      keys.push_back(random_key());
      // A remote holds four received keys: one remote each.
      ks().add_key(keys.back(), make_remote(static_cast<uint8_t>(i + 1)).id);
    }
    clock_->advance(c.later);
    // Newest first: the first lookups are of the keys stored last.
    for (size_t i = keys.size(); i-- > 0;) {
      for (int d = -15; d <= 15; ++d) {
        EXPECT_TRUE(finds(ks(), keys[i].salted_hash(kMinute + d), keys[i])) << i << " " << d;
      }
    }
  }
}

TEST_F(KeystoreTest, SecondMissInAMinuteFindsNothingLeftToScan) {
  std::vector<MixAesKey> keys;
  for (uint8_t i = 1; i <= 3; ++i) {
    keys.push_back(random_key());
    ks().add_key(keys.back(), make_remote(i).id);
  }
  clock_->advance(60s);
  KeystoreCounts before = ks().counts_for_test();
  EXPECT_EQ(before.current_keys, 3u);
  EXPECT_EQ(before.current_minute, kMinute);

  EXPECT_FALSE(ks().get_key_by_mix_hash(random_hash(), false, false));
  KeystoreCounts first = ks().counts_for_test();
  // Every key was refreshed into the new minute and moved to current_keys.
  EXPECT_EQ(first.current_keys, 3u);
  EXPECT_EQ(first.older_keys, 0u);
  EXPECT_EQ(first.current_minute, kMinute + 1);
  EXPECT_EQ(first.retired_hashes, 3u);
  EXPECT_EQ(first.hashes, before.hashes + 3);

  EXPECT_FALSE(ks().get_key_by_mix_hash(random_hash(), false, false));
  KeystoreCounts second = ks().counts_for_test();
  EXPECT_EQ(second.older_keys, 0u);
  EXPECT_EQ(second.hashes, first.hashes);
  EXPECT_EQ(second.retired_hashes, first.retired_hashes);
  for (const auto& k : keys) EXPECT_TRUE(finds(ks(), k.salted_hash(kMinute + 16), k));
}

TEST_F(KeystoreTest, RetiredHashesArePurgedInOneBatchOnceTheIndexIsFull) {
  open(4);  // purge at 160 indexed hashes
  Remote r = make_remote(1);
  MixAesKey key = random_key();
  ks().add_key(key, r.id);
  // Five jumps of an hour, each a direct hit by the base hash: 31 hashes
  // retire per jump and no purge runs after a direct hit.
  for (int i = 1; i <= 5; ++i) {
    clock_->advance(60min);
    ASSERT_TRUE(finds(ks(), key.base_hash(), key));
  }
  KeystoreCounts full = ks().counts_for_test();
  EXPECT_EQ(full.retired_hashes, 155u);
  EXPECT_EQ(full.hashes, 187u);
  KeyMixHash retired = key.salted_hash(kMinute);
  EXPECT_TRUE(finds(ks(), retired, key));

  // A scanning miss purges.
  EXPECT_FALSE(ks().get_key_by_mix_hash(random_hash(), false, false));
  KeystoreCounts purged = ks().counts_for_test();
  EXPECT_EQ(purged.retired_hashes, 0u);
  EXPECT_EQ(purged.hashes, 32u);
  EXPECT_FALSE(finds(ks(), retired, key));
  EXPECT_TRUE(finds(ks(), key.base_hash(), key));
}

// ---- expiry --------------------------------------------------------------------------

TEST_F(KeystoreTest, TouchMovesTheExpiryOnlyByAMinuteOrMore) {
  struct Case {
    std::chrono::seconds touch_at;
    bool alive_at_301s;
    bool alive_at_391s;
  };
  const Case cases[] = {
      {30s, false, false},  // expiry stays at 300 s
      {90s, true, false},   // expiry becomes 90 + 300 s
  };
  for (const auto& c : cases) {
    open(10000);
    clock_->set(kStart);
    Remote r = make_remote(1);
    ks().add_key(random_key(), r.id);
    clock_->set(kStart + c.touch_at);
    ASSERT_TRUE(ks().get_key_by_remote(r.id, true));
    clock_->set(kStart + 301s);
    EXPECT_EQ(ks().get_key_by_remote(r.id, false).has_value(), c.alive_at_301s) << c.touch_at.count();
    clock_->set(kStart + 391s);
    EXPECT_EQ(ks().get_key_by_remote(r.id, false).has_value(), c.alive_at_391s) << c.touch_at.count();
  }
}

TEST_F(KeystoreTest, ExpiredRemoteIsDroppedButADirectHitRenewsAnExpiredKey) {
  Remote a = make_remote(1);
  Remote b = make_remote(2);
  MixAesKey ka = random_key();
  MixAesKey kb = random_key();
  ks().add_key(ka, a.id);
  ks().add_key(kb, b.id);
  clock_->advance(301s);

  EXPECT_FALSE(ks().get_key_by_remote(a.id, true));
  EXPECT_FALSE(ks().remote_keys_for_test(a.id));
  EXPECT_FALSE(ks().get_key_by_mix_hash(ka.base_hash(), true, true));

  // b was not looked up by remote: its hashes still find it, and a touch
  // makes it live again.
  auto f = ks().get_key_by_mix_hash(kb.base_hash(), true, false);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->key.same_key(kb));
  clock_->advance(299s);
  EXPECT_TRUE(ks().get_key_by_remote(b.id, false));
}

TEST_F(KeystoreTest, ADroppedKeyIsNotFoundAgainByARetiredHash) {
  Remote r = make_remote(1);
  MixAesKey key = random_key();
  ks().add_key(key, r.id);
  clock_->advance(60s);
  ASSERT_TRUE(finds(ks(), key.base_hash(), key));  // retires minute m - 15
  KeyMixHash retired = key.salted_hash(kMinute - 15);
  ASSERT_TRUE(finds(ks(), retired, key));
  // Expired, then dropped by a lookup for its remote: the retired hash is
  // still indexed until the purge, but no longer brings the key back.
  clock_->advance(300s);
  EXPECT_FALSE(ks().get_key_by_remote(r.id, false));
  EXPECT_EQ(ks().counts_for_test().hashes, 1u);
  EXPECT_FALSE(ks().get_key_by_mix_hash(retired, true, true));
  EXPECT_FALSE(ks().get_key_by_remote(r.id, true));
}

// A stranger's Exchange leaves one key and its remote's entry. The entry
// goes with the remote's last key, whether a reset took the key off the
// remote's list or a sweep dropped it once nobody used it for twice its
// active time; a key still in use stays.
TEST_F(KeystoreTest, ARemotesEntryGoesWithItsLastKey) {
  constexpr uint32_t kStrangers = 100;
  const Remote shared = make_remote(1);
  std::vector<DeviceId> strangers;
  for (uint32_t i = 0; i < kStrangers; ++i) {
    tolm_base::UniqueId::Bytes b{};
    std::memcpy(b.data(), &i, sizeof(i));
    b[8] = 0x67;
    DeviceDesc desc(tolm_base::DeviceDescContent{tolm_base::UniqueId(b)});
    desc.public_key = shared.desc.public_key;
    strangers.push_back(*tolm_base::device_id(desc));
    ks().add_key(random_key(), strangers.back());
  }
  Remote peer = make_remote(2);
  MixAesKey peer_key = random_key();
  ks().add_key(peer_key, peer.id);
  ASSERT_EQ(ks().counts_for_test().remotes, kStrangers + 1);
  // The tunnels to half of them are rebuilt: their keys no longer serve for
  // sending, and their entries go.
  for (uint32_t i = 0; i < kStrangers / 2; ++i) ks().reset_peer(strangers[i]);
  EXPECT_EQ(ks().counts_for_test().remotes, kStrangers / 2 + 1);
  EXPECT_FALSE(ks().remote_keys_for_test(strangers[0]));

  // Ten minutes on, with the peer's key used now and then.
  for (int m = 0; m < 10; ++m) {
    clock_->advance(61s);
    ASSERT_TRUE(finds(ks(), peer_key.base_hash(), peer_key));
  }
  // The next key stored sweeps: what is left is the peer's and the new one.
  Remote late = make_remote(3);
  ks().add_key(random_key(), late.id);
  const KeystoreCounts c = ks().counts_for_test();
  EXPECT_EQ(c.remotes, 2u);
  EXPECT_EQ(c.current_keys + c.older_keys + c.expired_keys, 2u);
  EXPECT_TRUE(ks().remote_keys_for_test(peer.id));
  EXPECT_TRUE(finds(ks(), peer_key.base_hash(), peer_key));
}

// ---- eviction ------------------------------------------------------------------------

TEST_F(KeystoreTest, EvictionTakesOlderKeysFirstThenTheBackOfCurrentKeys) {
  struct Case {
    const char* what;
    uint64_t capacity;
    size_t keys;
    int hit_next_minute;  // index of a key found by scan in the next minute, -1: none
    std::vector<size_t> evicted;
  };
  const Case cases[] = {
      {"fifth key, no older keys: last of current", 4, 5, -1, {0}},
      {"scan moved 0 to the front, 1 last", 4, 5, 0, {1}},
      {"scan stopped at 2, 0 left in older", 4, 5, 2, {0}},
      {"capacity 2 keeps three", 2, 3, -1, {}},
      {"capacity 2 holds what 4 holds: the fifth evicts one", 2, 5, -1, {0}},
      {"capacity 8: two at the tenth", 8, 10, -1, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.capacity);
    clock_->set(kStart);
    std::vector<Remote> remotes;
    std::vector<MixAesKey> keys;
    for (size_t i = 0; i < c.keys; ++i) {
      remotes.push_back(make_remote(static_cast<uint8_t>(i + 1)));
      keys.push_back(random_key());
    }
    size_t before_last = c.keys - 1;
    for (size_t i = 0; i < before_last; ++i) ks().add_key(keys[i], remotes[i].id);
    if (c.hit_next_minute >= 0) {
      clock_->advance(60s);
      auto h = keys[static_cast<size_t>(c.hit_next_minute)].salted_hash(kMinute + 16);
      ASSERT_TRUE(ks().get_key_by_mix_hash(h, true, true));
    }
    ks().add_key(keys[before_last], remotes[before_last].id);
    for (size_t i = 0; i < c.keys; ++i) {
      bool evicted = std::find(c.evicted.begin(), c.evicted.end(), i) != c.evicted.end();
      EXPECT_EQ(ks().get_key_by_remote(remotes[i].id, false).has_value(), !evicted) << i;
      EXPECT_EQ(finds(ks(), keys[i].base_hash(), keys[i]), !evicted) << i;
    }
    KeystoreCounts n = ks().counts_for_test();
    EXPECT_EQ(n.current_keys + n.older_keys, c.keys - c.evicted.size());
  }
}

// A small capacity keeps the key just stored and, below 4, as many keys
// as a capacity of 4 does: its five quarters would evict none.
TEST_F(KeystoreTest, SmallCapacitiesNeverEvictTheKeyJustStored) {
  for (uint64_t capacity = 0; capacity <= 4; ++capacity) {
    SCOPED_TRACE(capacity);
    open(capacity);
    for (uint8_t i = 0; i < 6; ++i) {
      Remote r = make_remote(static_cast<uint8_t>(i + 1));
      MixAesKey key = random_key();
      ks().add_key(key, r.id);
      EXPECT_TRUE(finds(ks(), key.base_hash(), key)) << int(i);
      EXPECT_TRUE(ks().get_key_by_remote(r.id, false).has_value()) << int(i);
      KeystoreCounts n = ks().counts_for_test();
      EXPECT_EQ(n.current_keys + n.older_keys, std::min<uint64_t>(i + 1, 4));
    }
  }
}

// A retired hash finds its key until the purge, which comes at 40 hashes
// per unit of capacity counted as if every window were complete; no key is
// evicted on the way at any small capacity.
TEST_F(KeystoreTest, SmallCapacitiesKeepARetiredHashUntilThePurge) {
  struct Case {
    uint64_t capacity;
    bool retired_after_third;  // 97 hashes then: purged below 40 x 3
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, true}, Case{4, true}}) {
    SCOPED_TRACE(c.capacity);
    open(c.capacity);
    clock_->set(kStart);
    std::vector<Remote> remotes;
    std::vector<MixAesKey> keys;
    for (uint8_t i = 0; i < 3; ++i) {
      remotes.push_back(make_remote(static_cast<uint8_t>(i + 1)));
      keys.push_back(random_key());
    }
    ks().add_key(keys[0], remotes[0].id);
    ks().add_key(keys[1], remotes[1].id);
    clock_->advance(60s);
    ASSERT_TRUE(finds(ks(), keys[0].base_hash(), keys[0]));  // retires minute m - 15
    const KeyMixHash retired = keys[0].salted_hash(kMinute - 15);
    EXPECT_TRUE(finds(ks(), retired, keys[0]));
    ks().add_key(keys[2], remotes[2].id);
    EXPECT_EQ(ks().counts_for_test().retired_hashes, c.retired_after_third ? 1u : 0u);
    EXPECT_EQ(finds(ks(), retired, keys[0]), c.retired_after_third);
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_TRUE(finds(ks(), keys[i].base_hash(), keys[i])) << i;
      EXPECT_TRUE(ks().get_key_by_remote(remotes[i].id, false)) << i;
    }
  }
}

// One remote's Exchanges, each under a fresh mix key, hold at most four of
// its keys, the newest; at a full store the sender's own keys go before
// another remote's.
TEST_F(KeystoreTest, ARemoteHoldsAtMostFourReceivedKeysAndEvictsItsOwnFirst) {
  open(16);
  Remote peer = make_remote(1);
  Remote sender = make_remote(2);
  MixAesKey peers = random_key();
  ks().add_key(peers, peer.id);
  std::vector<MixAesKey> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(random_key());
    EXPECT_TRUE(ks().add_key(sent.back(), sender.id));
  }
  EXPECT_EQ(ks().remote_keys_for_test(sender.id), 4u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(finds(ks(), sent[i].base_hash(), sent[i]), i >= 36) << i;
  EXPECT_TRUE(finds(ks(), peers.base_hash(), peers));
  EXPECT_FALSE(ks().add_key(sent.back(), sender.id));  // known: refreshed only

  open(4);
  ks().add_key(peers, peer.id);
  for (int i = 0; i < 4; ++i) ks().add_key(random_key(), sender.id);
  EXPECT_TRUE(finds(ks(), peers.base_hash(), peers));
  KeystoreCounts n = ks().counts_for_test();
  EXPECT_EQ(n.current_keys + n.older_keys, 4u);
}

// A verified Exchange seen again is admitted only as a resend: the same mix
// key from the same address. One that came through a super node binds the
// first direct copy's address.
TEST_F(KeystoreTest, ReplayedExchangesAreNotAdmitted) {
  const auto hash = [](uint8_t b) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(b);
    return tolm_base::HashValue(bytes);
  };
  const MixAesKey key = random_key();
  const tolm_base::IpAddr here = tolm_base::SocketAddr::from_str("10.0.0.1:1")->ip;
  const tolm_base::IpAddr there = tolm_base::SocketAddr::from_str("10.0.0.2:1")->ip;
  EXPECT_TRUE(ks().admit_exchange(hash(1), key, &here));
  EXPECT_TRUE(ks().admit_exchange(hash(1), key, &here));
  EXPECT_FALSE(ks().admit_exchange(hash(1), key, &there));
  EXPECT_FALSE(ks().admit_exchange(hash(1), random_key(), &here));
  EXPECT_TRUE(ks().admit_exchange(hash(1), key, nullptr));

  EXPECT_TRUE(ks().admit_exchange(hash(2), key, nullptr));
  EXPECT_TRUE(ks().admit_exchange(hash(2), key, &there));
  EXPECT_FALSE(ks().admit_exchange(hash(2), key, &here));
  // Past the window it is forgotten.
  clock_->advance(32min);
  EXPECT_TRUE(ks().admit_exchange(hash(1), random_key(), &there));
}

TEST_F(KeystoreTest, ManyEvictionsLeaveEveryLiveKeyFoundByEachOfItsHashes) {
  // Thousands of removals from the index between lookups: a removal that
  // broke a probe run would leave a live key's hash unfindable (a refresh
  // never adds a minute it already holds).
  open(400);
  std::vector<std::pair<Remote, MixAesKey>> keys;
  Remote shared = make_remote(1);
  for (uint32_t i = 0; i < 2000; ++i) {
    tolm_base::UniqueId::Bytes b{};
    std::memcpy(b.data(), &i, sizeof(i));
    b[8] = 0x5A;
    DeviceDesc desc(tolm_base::DeviceDescContent{tolm_base::UniqueId(b)});
    desc.public_key = shared.desc.public_key;
    DeviceId id = *tolm_base::device_id(desc);
    MixAesKey key = random_key();
    ks().add_key(key, id);
    keys.push_back({Remote{shared.private_key, desc, id}, key});
    if (i % 97 == 0) {
      clock_->advance(7s);
      ASSERT_TRUE(finds(ks(), key.salted_hash(kMinute + 1), key));
    }
  }
  uint64_t minute = ks().unix_minute();
  size_t alive = 0;
  for (const auto& [remote, key] : keys) {
    auto f = ks().get_key_by_remote(remote.id, false);
    if (!f) {
      EXPECT_FALSE(finds(ks(), key.base_hash(), key));
      continue;
    }
    ++alive;
    ASSERT_TRUE(f->key.same_key(key));
    EXPECT_TRUE(finds(ks(), key.base_hash(), key));
    // Keys were added over three minutes: these minutes are in every window.
    for (int d = -15; d <= 13; ++d) EXPECT_TRUE(finds(ks(), key.salted_hash(minute + d), key)) << d;
  }
  EXPECT_GE(alive, 400u);
  EXPECT_LT(alive, 500u);
}

// ---- create, add, reset --------------------------------------------------------------

TEST_F(KeystoreTest, CreateKeyReusesUntilConfirmedAndResetPeer) {
  Remote r = make_remote(1);
  auto first = ks().create_key(r.desc, true);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->is_unconfirmed());
  EXPECT_EQ(first->remote, r.id);
  // The encrypted form opens with the remote's private key to the enc key.
  auto opened = r.private_key.decrypt_aes_key(first->key_encrypted);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, first->key.enc_key);

  auto again = ks().create_key(r.desc, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->key.same_key(first->key));
  EXPECT_EQ(again->key_encrypted, first->key_encrypted);

  // Still Unconfirmed: reset_peer keeps it.
  ks().reset_peer(r.id);
  auto kept = ks().create_key(r.desc, true);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->key.same_key(first->key));

  // The remote uses it: confirmed, encrypted form gone.
  auto confirmed = ks().get_key_by_mix_hash(first->key.salted_hash(kMinute), true, true);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->state, KeyState::Confirmed);
  EXPECT_TRUE(confirmed->key_encrypted.empty());
  auto by_remote = ks().get_key_by_remote(r.id, false);
  ASSERT_TRUE(by_remote);
  EXPECT_EQ(by_remote->state, KeyState::Confirmed);

  // Now reset_peer forgets it for sending (the remote's entry goes with
  // it), and a new key is made.
  ks().reset_peer(r.id);
  EXPECT_FALSE(ks().remote_keys_for_test(r.id));
  EXPECT_FALSE(ks().get_key_by_remote(r.id, true));
  auto fresh = ks().create_key(r.desc, true);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->is_unconfirmed());
  EXPECT_FALSE(fresh->key.same_key(first->key));
  // The old key still answers its hashes.
  EXPECT_TRUE(finds(ks(), first->key.base_hash(), first->key));
}

TEST_F(KeystoreTest, AddKeyTwiceKeepsOneEntryAndItsState) {
  Remote r = make_remote(1);
  MixAesKey key = random_key();
  ks().add_key(key, r.id);
  clock_->advance(10s);
  ks().add_key(key, r.id);
  EXPECT_EQ(ks().remote_keys_for_test(r.id), 1u);
  EXPECT_EQ(ks().counts_for_test().current_keys, 1u);
  EXPECT_EQ(ks().get_key_by_remote(r.id, false)->state, KeyState::Received);

  // Our own Unconfirmed key announced back: refreshed, still Unconfirmed.
  Remote s = make_remote(2);
  auto made = ks().create_key(s.desc, false);
  ASSERT_TRUE(made);
  ks().add_key(made->key, s.id);
  EXPECT_EQ(ks().remote_keys_for_test(s.id), 1u);
  EXPECT_TRUE(ks().get_key_by_remote(s.id, false)->is_unconfirmed());
}

TEST_F(KeystoreTest, LatestUsedLiveKeyOfARemoteIsChosen) {
  Remote r = make_remote(1);
  MixAesKey k1 = random_key();
  MixAesKey k2 = random_key();
  ks().add_key(k1, r.id);
  clock_->advance(1s);
  ks().add_key(k2, r.id);
  EXPECT_TRUE(ks().get_key_by_remote(r.id, false)->key.same_key(k2));
  clock_->advance(1s);
  ASSERT_TRUE(ks().get_key_by_mix_hash(k1.base_hash(), false, false));
  EXPECT_TRUE(ks().get_key_by_remote(r.id, false)->key.same_key(k1));
}

TEST_F(KeystoreTest, FailedWrapIsAnErrorAndLeavesNothing) {
  Remote r = make_remote(1);
  ks().set_key_wrapper_for_test([](const PublicKey&) -> tolm_base::HalvoResult<std::pair<AesKey, std::vector<uint8_t>>> {
    return HalvoError(HalvoErrorCode::CryptoError, "encrypt failed");
  });
  auto made = ks().create_key(r.desc, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), HalvoErrorCode::CryptoError);
  EXPECT_EQ(made.error().msg(), "Keystore::create_key/key_encrypted error: encrypt failed");
  KeystoreCounts c = ks().counts_for_test();
  EXPECT_EQ(c.remotes, 0u);
  EXPECT_EQ(c.hashes, 0u);
  EXPECT_EQ(c.current_keys + c.older_keys, 0u);

  // A desc without a key has no id.
  DeviceDesc keyless = r.desc;
  keyless.public_key = PublicKey();
  EXPECT_FALSE(ks().create_key(keyless, true));
}

TEST_F(KeystoreTest, WrapRunsOutsideTheLockAndTheLookupIsRepeatedUnderIt) {
  Remote r = make_remote(1);
  MixAesKey announced = random_key();
  int calls = 0;
  Keystore& store = ks();
  // Calling into the store from the wrap would take the re-entry panic if
  // the lock were held; a key that turns up meanwhile wins.
  store.set_key_wrapper_for_test([&](const PublicKey& key) {
    ++calls;
    EXPECT_FALSE(store.get_key_by_remote(r.id, false));
    store.add_key(announced, r.id);
    return key.gen_aeskey_and_encrypt();
  });
  auto made = store.create_key(r.desc, true);
  ASSERT_TRUE(made);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(made->key.same_key(announced));
  EXPECT_EQ(made->state, KeyState::Received);
  EXPECT_EQ(store.remote_keys_for_test(r.id), 1u);
}

TEST_F(KeystoreTest, ConcurrentCreatesForOneRemoteAgreeOnOneKey) {
  Remote r = make_remote(1);
  std::vector<std::thread> threads;
  std::array<std::optional<FoundKey>, 4> got;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      auto k = ks().create_key(r.desc, true);
      if (k) got[t] = std::move(*k);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->key.same_key(got[0]->key));
  }
  EXPECT_EQ(ks().remote_keys_for_test(r.id), 1u);
}

TEST_F(KeystoreTest, DecoderTouchesAndConfirmsOnlyAfterTheBoxDecodes) {
  Remote r = make_remote(1);
  auto made = ks().create_key(r.desc, false);
  ASSERT_TRUE(made);
  KeyMixHash h = made->key.salted_hash(kMinute);
  auto looked = ks().get_key_by_mix_hash(h, false, false);
  ASSERT_TRUE(looked);
  EXPECT_TRUE(looked->is_unconfirmed());
  EXPECT_TRUE(ks().get_key_by_remote(r.id, false)->is_unconfirmed());

  FoundKey other = *looked;
  other.key = random_key();
  EXPECT_FALSE(ks().touch_found_key(h, other, true, true));
  EXPECT_FALSE(ks().touch_found_key(random_hash(), *looked, true, true));
  EXPECT_TRUE(ks().get_key_by_remote(r.id, false)->is_unconfirmed());

  EXPECT_TRUE(ks().touch_found_key(h, *looked, true, true));
  EXPECT_EQ(ks().get_key_by_remote(r.id, false)->state, KeyState::Confirmed);
}

TEST_F(KeystoreTest, DecoderLookUpWritesTheCallersObjectsAndChangesNoState) {
  Remote r = make_remote(1);
  Remote stranger = make_remote(2);
  auto made = ks().create_key(r.desc, false);
  ASSERT_TRUE(made);
  KeyMixHash h = made->key.salted_hash(kMinute);

  DeviceId remote = stranger.id;
  MixAesKey key = random_key();
  const MixAesKey before = key;
  EXPECT_FALSE(ks().find_by_mix_hash(random_hash(), remote, key));
  EXPECT_EQ(remote, stranger.id);
  EXPECT_TRUE(key.same_key(before));
  EXPECT_EQ(key.enc_key, before.enc_key);

  ASSERT_TRUE(ks().find_by_mix_hash(h, remote, key));
  EXPECT_EQ(remote, r.id);
  EXPECT_TRUE(key.same_key(made->key));
  EXPECT_EQ(key.enc_key, made->key.enc_key);
  EXPECT_TRUE(ks().get_key_by_remote(r.id, false)->is_unconfirmed());

  // The confirmation by reference holds to the remote as well as the key.
  EXPECT_FALSE(ks().touch_found_key(h, stranger.id, key, true, true));
  EXPECT_FALSE(ks().touch_found_key(h, remote, random_key(), true, true));
  EXPECT_TRUE(ks().get_key_by_remote(r.id, false)->is_unconfirmed());
  EXPECT_TRUE(ks().touch_found_key(h, remote, key, true, true));
  EXPECT_EQ(ks().get_key_by_remote(r.id, false)->state, KeyState::Confirmed);
}

// A look-up tells whether the confirm after it may be left out: only when a
// touch at any time in the next second would leave state and expiry as they
// are.
TEST_F(KeystoreTest, LookUpSaysSettledOnlyWhenTheConfirmWouldChangeNothing) {
  Remote r = make_remote(1);
  MixAesKey key = random_key();
  ks().add_key(key, r.id);  // Received, expiry kStart + 300 s
  const KeyMixHash h = key.salted_hash(kMinute);
  struct Case {
    std::chrono::milliseconds at;
    bool settled;
  };
  for (const Case& c : {Case{0ms, true}, Case{58'000ms, true}, Case{59'500ms, false}, Case{61'000ms, false}}) {
    clock_->set(kStart + c.at);
    DeviceId remote;
    MixAesKey found;
    bool settled = !c.settled;
    ASSERT_TRUE(ks().find_by_mix_hash(h, remote, found, settled));
    EXPECT_EQ(settled, c.settled) << c.at.count();
  }
  // Touched now, the expiry is fresh again.
  ASSERT_TRUE(ks().touch_found_key(h, r.id, key, true, true));
  DeviceId remote;
  MixAesKey found;
  bool settled = false;
  ASSERT_TRUE(ks().find_by_mix_hash(h, remote, found, settled));
  EXPECT_TRUE(settled);

  // An Unconfirmed key always needs its confirm; a miss says nothing settled.
  Remote other = make_remote(2);
  auto made = ks().create_key(other.desc, true);
  ASSERT_TRUE(made);
  const KeyMixHash hu = made->key.salted_hash(ks().unix_minute());
  ASSERT_TRUE(ks().find_by_mix_hash(hu, remote, found, settled));
  EXPECT_FALSE(settled);
  ASSERT_TRUE(ks().touch_found_key(hu, remote, found, true, true));
  ASSERT_TRUE(ks().find_by_mix_hash(hu, remote, found, settled));
  EXPECT_TRUE(settled);
}

// The decoder's lookup leaves out only the confirm of the hash it just found
// settled: a key found before or after a settled one is still confirmed.
TEST_F(KeystoreTest, DecoderLookUpSkipsOnlyTheConfirmOfTheSettledHash) {
  Remote r = make_remote(1);
  MixAesKey settled_key = random_key();
  ks().add_key(settled_key, r.id);
  const KeyMixHash hs = settled_key.salted_hash(kMinute);
  Remote other = make_remote(2);
  auto confirmed = [&] { return ks().get_key_by_remote(other.id, false)->state == KeyState::Confirmed; };
  auto made = [&] {
    ks().reset_peer(other.id);
    auto k = ks().create_key(other.desc, false);
    EXPECT_TRUE(k && k->is_unconfirmed());
    return k->key;
  };
  protocol::KeystoreLookup lookup(ks());

  MixAesKey a = made();
  const KeyMixHash ha = a.salted_hash(ks().unix_minute());
  auto fa = lookup.find_by_mix_hash(ha);
  ASSERT_TRUE(fa);
  ASSERT_TRUE(lookup.find_by_mix_hash(hs));
  lookup.confirm_by_mix_hash(ha, *fa);
  EXPECT_TRUE(confirmed());

  MixAesKey b = made();
  const KeyMixHash hb = b.salted_hash(ks().unix_minute());
  ASSERT_TRUE(lookup.find_by_mix_hash(hs));
  auto fb = lookup.find_by_mix_hash(hb);
  ASSERT_TRUE(fb);
  lookup.confirm_by_mix_hash(hb, *fb);
  EXPECT_TRUE(confirmed());
}

// ---- texts ---------------------------------------------------------------------------

std::string hex_of(tolm_base::codec::raw::ConstBytes b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

TEST_F(KeystoreTest, LogLinesShowNeitherKeyBytesNorLiveHashes) {
  tolm_base::log::ScopedCapture cap;
  Remote r = make_remote(1);
  auto made = ks().create_key(r.desc, true);
  ASSERT_TRUE(made);
  MixAesKey received = random_key();
  ks().add_key(received, r.id);
  ASSERT_TRUE(ks().get_key_by_mix_hash(made->key.salted_hash(kMinute + 3), true, true));
  KeyMixHash unknown = random_hash();
  clock_->advance(60s);
  ASSERT_FALSE(ks().get_key_by_mix_hash(unknown, true, true));
  ASSERT_TRUE(ks().get_key_by_mix_hash(received.salted_hash(kMinute + 16), true, true));

  EXPECT_TRUE(cap->contains(LogLevel::Trace, kKeystoreTarget,
                            "create new key mix-hash: ***, remote: " + r.id.to_string()));
  EXPECT_TRUE(cap->contains(LogLevel::Trace, kKeystoreTarget, "found by mix-hash: ***"));
  EXPECT_TRUE(cap->contains(LogLevel::Trace, kKeystoreTarget,
                            "found by mix-hash: " + unknown.to_string() + " failed."));

  std::vector<std::string> secrets;
  for (const MixAesKey* k : {&made->key, &received}) {
    secrets.push_back(hex_of(k->enc_key.as_slice()).substr(0, 16));
    secrets.push_back(hex_of(k->mix_key.as_slice()).substr(0, 16));
    secrets.push_back(k->base_hash().to_string());
    for (uint64_t m = kMinute - 16; m <= kMinute + 17; ++m) secrets.push_back(k->salted_hash(m).to_string());
  }
  for (const auto& e : cap->entries()) {
    for (const auto& s : secrets) EXPECT_EQ(e.message.find(s), std::string::npos) << e.message;
  }
}

TEST(MixAesKeyTest, TextIsAPlaceholder) {
  MixAesKey key = random_key();
  EXPECT_EQ(key.to_string(), "enc ***, mix ***");
  EXPECT_EQ(fmt::format("{}", key), "enc ***, mix ***");
}

}  // namespace
}  // namespace tolm_yro::history
