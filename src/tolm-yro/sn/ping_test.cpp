/*
 * Exercises the SN ping client at three levels: single UDP sessions, the client set that picks and
 * keeps one SN, and the manager that routes decoded packages. Clients run on a synthetic clock
 * held by a scheduler, while pings travel over real loopback sockets to test SNs whose behaviour
 * each test sets. Session tests call on_time_escape and on_ping_resp by hand, so each tick and
 * answer falls exactly where the test puts it. Set tests instead use pump, which lets due work and
 * socket traffic proceed while the clock stands, and advance_until, which moves the clock up to a
 * bound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro_testing/sn_rig.h"
#include "tolm_yro_testing/test_sn.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/dht/node.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/ping.h"
#include "tolm_yro/sn/sn_cache.h"

namespace tolm_yro::sn {
namespace {

using namespace std::chrono_literals;
using protocol::PackageBox;
using protocol::test::Identity;
using protocol::test::make_identity;
using stack::test::kTestStart;
using testing_sn::ClientStack;
using testing_sn::Slot;
using testing_sn::sn_udp_ep;
using testing_sn::TestSn;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// Builds an answer with no result set and one outer endpoint. Callers change the result or clear
// the endpoints where those matter, and choose the sequence to fall inside or outside a running
// exchange.
protocol::SnPingResp resp_of(const DeviceId& sn, uint32_t seq) {
  protocol::SnPingResp r;
  r.seq = types::TempSeq(seq);
  r.sn_peer_id = sn;
  r.end_point_array = {sn_udp_ep("10.0.0.1:7")};
  return r;
}

// ---- the ping exchange on a synthetic clock ---------------------------------

class UdpSessionTest : public ::testing::Test {
 protected:
  // The resend interval is fixed at 500 ms and only the timeout varies. A test about resends
  // passes 60 s so that the timeout can't interfere, and a test about the timeout passes 5 s.
  UdpSessionParams params(Duration timeout) {
    return UdpSessionParams{500ms, timeout, client_.listener->udp()[0], me_.device, sn_->device(),
                            {sn_->interfaces()[0].local()}, true};
  }
  // Members are initialised in declaration order, so the identities must stay above client_ and
  // sn_, which are built from them.
  const Identity& me_ = protocol::test::secp_identity();
  const Identity& sn_id_ = protocol::test::secp_identity2();
  ClientStack client_{me_, {"127.0.0.1:0"}};
  std::shared_ptr<TestSn> sn_ = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0"});
};

TEST_F(UdpSessionTest, AcceptsOnlyTheSequencesOfItsExchangeAcrossTheWrap) {
  // The SN records pings but answers none, so the session sees only the answers this test hands to
  // it.
  sn_->set({.drop = true});
  sn_->start();
  // Seven sequences are left before the wrap, 4294967289 to 4294967295. Creation takes the first
  // and wait() the second, so the resends cross zero halfway through.
  auto gen = std::make_shared<types::TempSeqGenerator>(types::TempSeqGenerator::starting_at_for_test(4294967289u));
  auto session = UdpSession::create(client_.stack->weak(), gen, params(60s));
  Slot<HalvoResult<PingSessionResp>> got;
  session->wait([&](HalvoResult<PingSessionResp> r) { got.set(std::move(r)); });
  // Both pings need a signed key exchange, so they sit in the scheduler until this runs them;
  // nothing reaches the SN before.
  client_.scheduler->run_due();
  // The creation ping and the exchange's first, with the key exchange.
  ASSERT_TRUE(sn_->wait_pings(2));
  auto pings = sn_->pings();
  EXPECT_EQ(pings[0].ping.seq.value(), 4294967289u);
  EXPECT_EQ(pings[1].ping.seq.value(), 4294967290u);
  EXPECT_TRUE(pings[0].with_exchange);
  EXPECT_TRUE(pings[1].ping.peer_info.has_value());
  EXPECT_EQ(*pings[1].ping.from_peer_id, me_.id);

  (void)session->on_ping_resp(resp_of(sn_id_.id, 4294967289u), sn_udp_ep("127.0.0.1:9"));
  // The creation ping's sequence lies one before the exchange's first, 4294967290, so an answer to
  // it must not finish the session.
  EXPECT_FALSE(got.has());
  // Resends: each tick more than 500 ms after the last send takes a new
  // sequence; 0 is never drawn.
  uint64_t t = kTestStart;
  // Ten resends draw 4294967291 to 4294967295 and then, skipping 0, 1 to 5. The running range
  // therefore ends as (4294967290, 5), with its last value numerically below its first.
  for (int i = 0; i < 10; ++i) {
    session->on_time_escape(t + 500000);  // not longer than the interval
    t += 500001;
    session->on_time_escape(t);
  }
  ASSERT_EQ(session->running_range_for_test(), std::make_pair(4294967290u, 5u));
  client_.scheduler->run_due();
  // Twelve is the creation ping, the first ping of the exchange and the ten resends.
  ASSERT_TRUE(sn_->wait_pings(12));
  for (const auto& p : sn_->pings()) EXPECT_NE(p.ping.seq.value(), 0u);

  (void)session->on_ping_resp(resp_of(sn_id_.id, 4294967280u), sn_udp_ep("127.0.0.1:9"));
  (void)session->on_ping_resp(resp_of(sn_id_.id, 6), sn_udp_ep("127.0.0.1:9"));
  // Both answers miss the range: 4294967280 lies before its first sequence and 6 is one past its
  // last. A plain numeric comparison couldn't decide this, because the range spans the wrap.
  EXPECT_FALSE(got.has());
  // Sequence 2 belongs to one of the resends after the wrap, so any ping of the exchange may be
  // the one answered, not just the latest.
  auto answer = resp_of(sn_id_.id, 2);
  // A non-zero result doesn't fail the session: the wait still yields an ok value, with NotFound
  // carried in its err field.
  answer.result = static_cast<uint8_t>(HalvoErrorCode(HalvoErrorCode::NotFound).as_u16());
  (void)session->on_ping_resp(answer, sn_udp_ep("127.0.0.1:9"));
  ASSERT_TRUE(got.has());
  auto r = got.get();
  ASSERT_TRUE(r.ok());
  // The reported sender is the address passed with the answer, even though the test SN listens
  // elsewhere.
  EXPECT_EQ(r->from, sn_udp_ep("127.0.0.1:9"));
  EXPECT_EQ(r->err, HalvoErrorCode::NotFound);
  EXPECT_EQ(r->endpoints, std::vector<Endpoint>{sn_udp_ep("10.0.0.1:7")});
  // A later answer changes nothing.
  (void)session->on_ping_resp(resp_of(sn_id_.id, 3), sn_udp_ep("127.0.0.1:10"));
  session->wait([&](HalvoResult<PingSessionResp> again) { EXPECT_EQ(again->from, sn_udp_ep("127.0.0.1:9")); });
}

TEST_F(UdpSessionTest, TimesOutOnTheFirstTickPastTheTimeoutAndStopsCancel) {
  ScopedCapture capture;
  auto gen = std::make_shared<types::TempSeqGenerator>(types::TempSeqGenerator::starting_at_for_test(100));
  auto session = UdpSession::create(client_.stack->weak(), gen, params(5s));
  Slot<HalvoResult<PingSessionResp>> got;
  session->wait([&](HalvoResult<PingSessionResp> r) { got.set(std::move(r)); });
  client_.scheduler->run_due();
  // Ticks are in microseconds, so this one is exactly 5 s after the start. The comparison is
  // strict, and one microsecond more ends the session.
  session->on_time_escape(kTestStart + 5000000);  // exactly the timeout: not yet
  EXPECT_FALSE(got.has());
  session->on_time_escape(kTestStart + 5000001);
  ASSERT_TRUE(got.has());
  EXPECT_EQ(got.get().error().code(), HalvoErrorCode::Timeout);
  EXPECT_EQ(got.get().error().msg(), "sn server no response");
  EXPECT_TRUE(capture->contains(LogLevel::Error, kUdpSessionTarget, session->to_string() + " timeout"));
  // A resend would queue a job, since no key is shared with the SN yet. An unchanged count after a
  // tick 4 s later thus shows that the finished session sends nothing.
  const size_t queued = client_.scheduler->pending();
  session->on_time_escape(kTestStart + 9000000);  // finished: no resend
  EXPECT_EQ(client_.scheduler->pending(), queued);

  // A finished session can't be waited on for a new exchange; reset() gives a separate session
  // with the same parameters, whose state starts afresh.
  auto fresh = session->reset(std::nullopt, std::nullopt);
  fresh->stop();
  Slot<HalvoResult<PingSessionResp>> stopped;
  // Waiting after stop() calls back at once, inside wait() itself, so no scheduler run is needed
  // before the check.
  fresh->wait([&](HalvoResult<PingSessionResp> r) { stopped.set(std::move(r)); });
  ASSERT_TRUE(stopped.has());
  EXPECT_EQ(stopped.get().error().code(), HalvoErrorCode::Interrupted);
  EXPECT_EQ(stopped.get().error().msg(), "user canceled");
}

// A ping that needs a signed Exchange waits for the scheduler; under a key
// the SN holds, the ping leaves from the waiting thread itself.
TEST_F(UdpSessionTest, OnlyAPingUnderAKeyTheSnHoldsLeavesFromTheCaller) {
  sn_->set({.drop = true});
  sn_->start();
  auto gen = std::make_shared<types::TempSeqGenerator>(types::TempSeqGenerator::starting_at_for_test(100));
  // The stack may already have jobs queued, so the checks compare against this count, not against
  // zero.
  const size_t before = client_.scheduler->pending();
  auto session = UdpSession::create(client_.stack->weak(), gen, params(60s));
  session->wait([](HalvoResult<PingSessionResp>) {});
  // One job is for the creation ping and one for the ping wait() starts. Each must sign an
  // exchange, which is left to the scheduler.
  EXPECT_EQ(client_.scheduler->pending(), before + 2);
  client_.scheduler->run_due();
  ASSERT_TRUE(sn_->wait_pings(2));
  EXPECT_TRUE(sn_->pings()[1].with_exchange);

  // Creating the key isn't enough: the lookup below marks it as one the SN holds, and only then
  // may a ping go out without an exchange.
  auto key = client_.stack->keystore().create_key(sn_->device().desc, true);
  ASSERT_TRUE(key.ok());
  // As an answer of the SN decoded under it does.
  ASSERT_TRUE(client_.stack->keystore().get_key_by_mix_hash(key->key.base_hash(), false, true));
  auto fresh = session->reset(std::nullopt, std::nullopt);
  const size_t queued = client_.scheduler->pending();
  fresh->wait([](HalvoResult<PingSessionResp>) {});
  // No new job means the ping didn't go through the scheduler, and since run_due isn't called
  // again, the third ping can only have come from this thread.
  EXPECT_EQ(client_.scheduler->pending(), queued);
  ASSERT_TRUE(sn_->wait_pings(3));
  EXPECT_FALSE(sn_->pings()[2].with_exchange);
  // Creation drew 100 and the first wait 101. Getting 102 here shows that reset() keeps the same
  // generator and sends no creation ping of its own.
  EXPECT_EQ(sn_->pings()[2].ping.seq.value(), 102u);
}

TEST_F(UdpSessionTest, ResetArguments) {
  auto gen = std::make_shared<types::TempSeqGenerator>(types::TempSeqGenerator::starting_at_for_test(100));
  auto session = UdpSession::create(client_.stack->weak(), gen, params(5s));
  // The same identity with update time 42, which tells a replaced device apart from the one the
  // session started with.
  auto other = stack::test::device_at(me_, 42);
  const Endpoint one = sn_udp_ep("127.0.0.1:4444");
  struct Case {
    std::optional<Device> device;
    std::optional<Endpoint> endpoint;
    bool peer_info;
    uint64_t update_time;
    std::vector<Endpoint> endpoints;
  };
  const uint64_t own = me_.device.body->update_time;
  // The two arguments act independently. A new device switches peer info on and replaces the local
  // device, while leaving it out switches peer info off even though the original session had it
  // on. An endpoint replaces the whole endpoint list with just itself.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, false, own, session->params().sn_endpoints},
      {other, std::nullopt, true, 42, session->params().sn_endpoints},
      {std::nullopt, one, false, own, {one}},
      {other, one, true, 42, {one}},
  };
  for (const auto& c : cases) {
    auto fresh = std::dynamic_pointer_cast<UdpSession>(session->reset(c.device, c.endpoint));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->params().with_peer_info, c.peer_info);
    EXPECT_EQ(fresh->params().local_device.body->update_time, c.update_time);
    EXPECT_EQ(fresh->params().sn_endpoints, c.endpoints);
    EXPECT_EQ(fresh->sn(), session->sn());
    // The range is empty until wait() starts an exchange, so callers must check it before reading
    // its ends.
    EXPECT_FALSE(fresh->running_range_for_test());  // Init until waited on
  }
}

TEST(SnSeqOrderTest, RangeMatchesAReferenceOnTheCircle) {
  // Reference: the offset from `first` along the circle, when the pair is
  // not more than half the circle apart (0 compares plainly).
  struct Case {
    uint32_t first, last, seq;
    bool in;
  };
  // For first 4294967290 and last 5, the range is 11 steps long. Sequence 2 is 8 steps from the
  // first and so inside, while 4294967280 is 4294967286 steps away going forward and so outside.
  // Both ends are included.
  const std::vector<Case> cases{
      {4294967290u, 5, 2, true},          {4294967290u, 5, 4294967280u, false},
      {4294967290u, 5, 4294967290u, true}, {4294967290u, 5, 5, true},
      {4294967290u, 5, 6, false},          {10, 20, 15, true},
      {10, 20, 9, false},                  {10, 20, 21, false},
      {10, 20, 0, false},                  {0, 5, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sn_seq_in_range(c.first, c.last, c.seq), c.in) << c.first << " " << c.seq;
  // A fixed seed gives the same 5000 cases on every run, so a failure can be repeated.
  uint32_t x = 0x9e3779b9u;
  for (int i = 0; i < 5000; ++i) {
    x = x * 1664525u + 1013904223u;
    const uint32_t first = x;
    const uint32_t len = (x >> 7) % 1000;
    const uint32_t last = first + len;
    // Puts seq between 1000 before first and 1999 after it, while the range is at most 999 long,
    // so the draws fall on both sides of it as well as inside. Unsigned arithmetic carries all of
    // this across the wrap.
    const uint32_t seq = first - 1000 + (x >> 3) % 3000;
    if (first == 0 || last == 0 || seq == 0) continue;  // the plain rule at 0 is in the table
    // A seq before first turns into a huge unsigned offset, so one comparison covers both ends.
    // With first 10, last 20 and seq 9 the offset is 4294967295, far above 10.
    const bool ref = static_cast<uint32_t>(seq - first) <= len;
    EXPECT_EQ(sn_seq_in_range(first, last, seq), ref) << first << " " << last << " " << seq;
  }
}

// ---- ping clients against test super nodes ---------------------------------

class PingClientsTest : public ::testing::Test {
 protected:
  const Identity& me_ = protocol::test::secp_identity();
  const Identity& sn_id_ = protocol::test::secp_identity2();
};

TEST_F(PingClientsTest, EmptyListInterrupts) {
  // Declared before the stack and so destroyed after it: a callback run while the stack is torn
  // down still finds its slot. Other tests here keep the same order wherever a callback captures
  // the slot by reference.
  Slot<HalvoResult<SnStatus>> got;
  ClientStack c(me_, {"127.0.0.1:0"});
  auto set = c.client().reset_sn_list({});
  set->wait_online([&](HalvoResult<SnStatus> r) { got.set(std::move(r)); });
  // There is no pump before this check, because with no SN to try, the wait must end inside the
  // call.
  ASSERT_TRUE(got.has());
  EXPECT_EQ(got.get().error().code(), HalvoErrorCode::Interrupted);
  EXPECT_EQ(got.get().error().msg(), "empty sn list");
}

TEST_F(PingClientsTest, OnlineRecordsThePairAndAFakeOuterEndpointResignsTheDevice) {
  ScopedCapture capture;
  Slot<HalvoResult<SnStatus>> got;
  auto sn = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0"});
  const Endpoint outer = sn_udp_ep("203.0.113.5:4000");
  // The SN reports this address as the client's outer endpoint. It differs from whatever the
  // listener is bound to, so the client must treat it as new.
  sn->set({.fake_outer = outer});
  sn->start();
  ClientStack c(me_, {"127.0.0.1:0"});
  auto set = c.client().reset_sn_list({sn->device()});
  // Both caches know the SN as soon as the list is set, before any answer; the endpoint pair read
  // further down is there only once the client is online.
  EXPECT_TRUE(c.stack->device_cache().get(sn->id()));
  EXPECT_EQ(c.stack->sn_cache().snapshot(), std::vector<DeviceId>{sn->id()});
  set->wait_online([&](HalvoResult<SnStatus> r) { got.set(std::move(r)); });
  ASSERT_TRUE(c.pump([&] { return got.has(); }));
  ASSERT_TRUE(got.get().ok());
  EXPECT_EQ(*got.get(), SnStatus::Online);
  auto client = set->default_client();
  ASSERT_TRUE(client);
  auto pair = c.stack->sn_cache().get(sn->id());
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->remote.is_udp());

  // The outer endpoint is new: one re-signed description naming only this
  // SN and the listener's endpoints, and one exchange that carries it.
  ASSERT_TRUE(c.pump([&] { return client->local_device().body->content.sn_list == std::vector<DeviceId>{sn->id()}; }));
  auto desc = client->local_device();
  EXPECT_EQ(desc.body->content.endpoints, c.listener->endpoints());
  EXPECT_GT(desc.body->update_time, me_.device.body->update_time);
  // The hash is computed again from the final description, so the signature is checked against
  // what is published. Exactly one body signature means that re-signing replaced the old one and
  // didn't add to it.
  auto hash = desc.body->raw_hash_value();
  ASSERT_TRUE(hash.ok());
  ASSERT_TRUE(desc.signs.body_signs() && desc.signs.body_signs()->size() == 1);
  EXPECT_TRUE(me_.signer->public_key().verify(hash->as_slice(), desc.signs.body_signs()->front()));
  EXPECT_EQ(set->current_local_device().body->update_time, desc.body->update_time);
  EXPECT_TRUE(capture->contains(LogLevel::Info, kPingClientTarget, " ping once"));
  // Counts only pings carrying the new description, matched by update time. The first pings also
  // carry peer info, but with the old description.
  auto carrying = [&] {
    size_t n = 0;
    for (const auto& p : sn->pings())
      if (p.ping.peer_info && p.ping.peer_info->body->update_time == desc.body->update_time) ++n;
    return n;
  };
  ASSERT_TRUE(c.pump([&] { return carrying() >= 1; }));
  // The condition never holds, so this spends the whole window, giving a second carrying ping time
  // to arrive before the exact count.
  c.pump([] { return false; }, 100ms);
  EXPECT_EQ(carrying(), 1u);

  // The next regular exchange (25 s later) finds the endpoint known: no new
  // description.
  const uint64_t stamp = client->local_device().body->update_time;
  const size_t pings = sn->pings().size();
  ASSERT_TRUE(c.advance_until([&] { return sn->pings().size() > pings; }, 26000ms));
  c.pump([] { return false; }, 100ms);
  EXPECT_EQ(client->local_device().body->update_time, stamp);
  // Nothing changed since the SN last got the description, so a regular ping leaves it out.
  EXPECT_FALSE(sn->pings().back().ping.peer_info.has_value());
}

TEST_F(PingClientsTest, SecondTryWithAFreshExchangeThenOffline) {
  Slot<HalvoResult<SnStatus>> got;
  ScopedCapture capture;
  auto sn = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0"});
  sn->start();
  ClientStack c(me_, {"127.0.0.1:0"});
  auto set = c.client().reset_sn_list({sn->device()});
  set->wait_online([&](HalvoResult<SnStatus> r) { got.set(std::move(r)); });
  ASSERT_TRUE(c.pump([&] { return got.has(); }));
  ASSERT_TRUE(c.stack->sn_cache().get(sn->id()));
  auto client = set->default_client();

  sn->set({.drop = true});
  // Also the index of the first ping of the next exchange, which is why pings[before] below is the
  // one sent before the second try.
  const size_t before = sn->pings().size();
  // 25 s to the next exchange, 5 s for it to fail, the second try (with an
  // Exchange under a fresh key) and its 5 s.
  ASSERT_TRUE(c.advance_until([&] { return capture->contains(" start second try"); }, 32000ms));
  // The second try has its own 5 s timeout; the bound leaves 2 s to spare.
  ASSERT_TRUE(c.advance_until([&] { return !client->is_online(); }, 7000ms));
  auto pings = sn->pings();
  ASSERT_GT(pings.size(), before);
  // The first try still uses the key shared while online. The second drops that assumption and
  // brings an exchange, which would help if the SN had lost the key.
  EXPECT_FALSE(pings[before].with_exchange);
  EXPECT_TRUE(pings.back().with_exchange);
  // The cached endpoint pair is valid only while the client is online, so going offline must
  // remove it.
  EXPECT_FALSE(c.stack->sn_cache().get(sn->id()));
  // The only SN went offline: so does the set.
  ASSERT_TRUE(c.pump([&] {
    // Each poll registers a new wait, as one wait reports only once and may still report Online
    // here. The callback owns its slot, because it may run after this poll has returned.
    auto status = std::make_shared<Slot<HalvoResult<SnStatus>>>();
    set->wait_online([status](HalvoResult<SnStatus> r) { status->set(std::move(r)); });
    return status->has() && status->get().ok() && *status->get() == SnStatus::Offline;
  }));
}

TEST_F(PingClientsTest, TriesTheNearestFirstAndEndsOffline) {
  Slot<HalvoResult<SnStatus>> got;
  ScopedCapture capture;
  std::vector<Identity> ids{make_identity(41), make_identity(42), make_identity(43)};
  std::vector<std::shared_ptr<TestSn>> sns;
  std::vector<Device> devices;
  for (auto& id : ids) {
    sns.push_back(std::make_shared<TestSn>(id, std::vector<std::string_view>{"127.0.0.1:0"}));
    sns.back()->set({.drop = true});
    sns.back()->start();
    devices.push_back(sns.back()->device());
  }
  ClientStack c(me_, {"127.0.0.1:0"});
  auto set = c.client().reset_sn_list(devices);
  // Indexes into the list as given, sorted by distance to this device. The stable sort keeps list
  // order for equal distances.
  std::vector<size_t> expected{0, 1, 2};
  std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
    return dht::DhtNode::distance(ids[a].id, me_.id) < dht::DhtNode::distance(ids[b].id, me_.id);
  });
  EXPECT_EQ(set->order_for_test(), expected);

  set->wait_online([&](HalvoResult<SnStatus> r) { got.set(std::move(r)); });
  // The condition below also records each SN when its first ping is seen, giving the order in
  // which the clients really started.
  std::vector<size_t> started;
  ASSERT_TRUE(c.advance_until(
      [&] {
        for (size_t i = 0; i < 3; ++i)
          if (std::find(started.begin(), started.end(), i) == started.end() && !sns[i]->pings().empty())
            started.push_back(i);
        return got.has();
      },
      20000ms));
  // No SN answers, so each has to time out before the next one starts. Three timeouts of 5 s make
  // 15 s, within the 20 s bound.
  EXPECT_EQ(started, expected);
  ASSERT_TRUE(got.get().ok());
  // Running out of SNs isn't an error for the waiter: the result is ok and holds Offline.
  EXPECT_EQ(*got.get(), SnStatus::Offline);
  EXPECT_TRUE(capture->contains(LogLevel::Info, kPingClientsTarget, " start next client "));
  EXPECT_TRUE(capture->contains(LogLevel::Error, kPingClientsTarget, set->to_string() + " offline"));
}

TEST_F(PingClientsTest, AnOnlineClientGoingOfflineSkipsTheNextInLine) {
  // Three SNs, nearest first: the first comes online (the second in line is
  // struck off then), later stops answering; the set moves to the third.
  std::vector<Identity> ids{make_identity(47), make_identity(48), make_identity(49)};
  // Sorting first makes an index here equal to the place in the try order, so ids[0] is tried
  // first and ids[2] last.
  std::sort(ids.begin(), ids.end(), [&](const Identity& a, const Identity& b) {
    return dht::DhtNode::distance(a.id, me_.id) < dht::DhtNode::distance(b.id, me_.id);
  });
  std::vector<std::shared_ptr<TestSn>> sns;
  std::vector<Device> devices;
  for (auto& id : ids) {
    sns.push_back(std::make_shared<TestSn>(id, std::vector<std::string_view>{"127.0.0.1:0"}));
    sns.back()->start();
    devices.push_back(sns.back()->device());
  }
  ClientStack c(me_, {"127.0.0.1:0"});
  auto set = c.client().reset_sn_list(devices);
  auto got = std::make_shared<Slot<HalvoResult<SnStatus>>>();
  set->wait_online([got](HalvoResult<SnStatus> r) { got->set(std::move(r)); });
  ASSERT_TRUE(c.pump([&] { return got->has(); }));
  ASSERT_EQ(set->default_client()->sn(), ids[0].id);
  sns[0]->set({.drop = true});
  // 25 s to the next exchange, two failed tries of 5 s each, then the third
  // SN's first exchange.
  auto on_third = [&] {
    // There may be no default client while the set moves from one SN to the next, so the pointer
    // is checked first.
    auto cur = set->default_client();
    return cur && cur->sn() == ids[2].id && cur->is_online();
  };
  // At most 400 steps of 100 ms give 40 s, enough for the 25 s interval and two 5 s timeouts. The
  // short pump in each step lets real packets arrive before the clock moves on.
  for (int step = 0; step < 400 && !on_third(); ++step) {
    c.scheduler->advance(100ms);
    c.pump(on_third, 4ms);
  }
  ASSERT_TRUE(on_third());
  // The set never tried the second SN, so its place in line was given up when the first came
  // online, not when it failed.
  EXPECT_TRUE(sns[1]->pings().empty());
  auto status = std::make_shared<Slot<HalvoResult<SnStatus>>>();
  set->wait_online([status](HalvoResult<SnStatus> r) { status->set(std::move(r)); });
  ASSERT_TRUE(status->has());
  EXPECT_EQ(*status->get(), SnStatus::Online);
}

TEST_F(PingClientsTest, HostileAnswersTable) {
  // Answers that must not bring the client online (nor plant an outer
  // endpoint in its description), and the one odd form that must.
  struct Case {
    const char* name;
    // Takes the stack because the foreign-key case must create its key in the keystore of the very
    // client under test, which differs for each case.
    std::function<TestSn::Behaviour(ClientStack&)> behaviour;
    bool online;
  };
  const Identity other = make_identity(46);
  const Endpoint planted = sn_udp_ep("198.51.100.7:9");
  const std::vector<Case> cases{
      {"foreign key",
       [&](ClientStack& c) {
         auto k = c.stack->keystore().create_key(other.device.desc, true);
         EXPECT_TRUE(k.ok());
         return TestSn::Behaviour{.fake_outer = planted, .answer_key = std::pair{other.id, k->key}};
       },
       false},
      {"wrong seq", [&](ClientStack&) { return TestSn::Behaviour{.fake_outer = planted, .seq_offset = 1000}; }, false},
      {"other sn id",
       [&](ClientStack&) { return TestSn::Behaviour{.fake_outer = planted, .claimed_sn = other.id}; }, false},
      {"leading exchange", [&](ClientStack&) { return TestSn::Behaviour{.answer_exchange = true}; }, true},
  };
  for (const auto& cs : cases) {
    auto sn = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0"});
    ClientStack c(me_, {"127.0.0.1:0"});
    sn->set(cs.behaviour(c));
    sn->start();
    auto set = c.client().reset_sn_list({sn->device()});
    auto got = std::make_shared<Slot<HalvoResult<SnStatus>>>();
    set->wait_online([got](HalvoResult<SnStatus> r) { got->set(std::move(r)); });
    ASSERT_TRUE(c.pump([&] { return !sn->pings().empty(); })) << cs.name;
    // An accepted answer arrives while the clock stands. If none does, the clock is moved past the
    // 5 s timeout, so rejected cases end with Offline and not with a wait that never returns.
    if (!c.pump([&] { return got->has(); }, 500ms)) {
      ASSERT_TRUE(c.advance_until([&] { return got->has(); }, 7000ms)) << cs.name;
    }
    ASSERT_TRUE(got->get().ok()) << cs.name;
    EXPECT_EQ(*got->get() == SnStatus::Online, cs.online) << cs.name;
    // An endpoint pair may be cached only from an accepted answer, so its presence must match the
    // online status.
    EXPECT_EQ(c.stack->sn_cache().get(sn->id()).has_value(), cs.online) << cs.name;
    for (const auto& e : c.listener->endpoints()) EXPECT_FALSE(e == planted) << cs.name;
  }
}

TEST_F(PingClientsTest, LateIpv4AnswerMovesTheSessionFromIpv6) {
  // The first exchange runs from both interfaces; answers are handed to
  // the sessions by hand, so the order is the test's.
  struct Case {
    bool v6_first;
    bool ends_on_v4;
  };
  // Both orders must end on IPv4: a late IPv4 answer replaces an IPv6 choice, but a late IPv6
  // answer doesn't replace an IPv4 one.
  for (const Case cs : {Case{true, true}, Case{false, true}}) {
    auto sn = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0", "[::1]:0"});
    sn->set({.drop = true});
    sn->start();
    ClientStack c(me_, {"127.0.0.1:0", "[::1]:0"});
    auto set = c.client().reset_sn_list({sn->device()});
    auto got = std::make_shared<Slot<HalvoResult<SnStatus>>>();
    set->wait_online([got](HalvoResult<SnStatus> r) { got->set(std::move(r)); });
    auto client = set->default_client();
    ASSERT_TRUE(client);
    std::vector<PingSessionRef> sessions;
    // Waits until both sessions have a running range, since answer() reads the range's first
    // sequence without checking it.
    ASSERT_TRUE(c.pump([&] {
      sessions = client->connecting_sessions_for_test();
      bool running = sessions.size() == 2;
      for (const auto& s : sessions)
        running = running && std::dynamic_pointer_cast<UdpSession>(s)->running_range_for_test().has_value();
      return running;
    }));
    auto by_family = [&](bool v6) {
      for (const auto& s : sessions)
        if (s->local().addr().ip.is_v6() == v6) return s;
      return PingSessionRef();
    };
    auto answer = [&](const PingSessionRef& s) {
      auto range = std::dynamic_pointer_cast<UdpSession>(s)->running_range_for_test();
      // Index 0 is the IPv4 interface and 1 the IPv6 one, following the order of the addresses
      // given to the SN above.
      const Endpoint from = sn->interfaces()[s->local().addr().ip.is_v6() ? 1 : 0].local();
      auto resp = resp_of(sn->id(), range->first);
      resp.end_point_array.clear();  // no outer endpoint, so no extra exchange
      (void)s->on_ping_resp(resp, from);
    };
    // The clock stands, so there are no resends and four is the full count. Waiting for all of
    // them keeps a late arrival from being taken for the next exchange further down.
    ASSERT_TRUE(sn->wait_pings(4));  // each session's creation ping and its first
    const auto first = by_family(cs.v6_first);
    const auto second = by_family(!cs.v6_first);
    answer(first);
    ASSERT_TRUE(c.pump([&] { return got->has(); }));
    EXPECT_EQ(client->current_local_for_test()->addr().ip.is_v6(), cs.v6_first);
    answer(second);
    EXPECT_EQ(client->current_local_for_test()->addr().ip.is_v4(), cs.ends_on_v4) << cs.v6_first;
    // The next exchange goes out from the interface the client settled on.
    const size_t before = sn->pings().size();
    ASSERT_TRUE(c.advance_until([&] { return sn->pings().size() > before; }, 26000ms));
    EXPECT_EQ(sn->pings().back().from.addr().ip.is_v4(), cs.ends_on_v4);
  }
}

TEST_F(PingClientsTest, CalledIsAnsweredOnlyWhileOnline) {
  Slot<HalvoResult<SnStatus>> got;
  auto sn = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0"});
  sn->set({.drop = true});
  sn->start();
  ClientStack c(me_, {"127.0.0.1:0"});
  auto set = c.client().reset_sn_list({sn->device()});
  set->wait_online([&](HalvoResult<SnStatus> r) { got.set(std::move(r)); });
  ASSERT_TRUE(c.pump([&] { return !sn->pings().empty(); }));
  // The key exists only once the first ping has been made, hence the pump above. The call is boxed
  // under this same key, as the SN would send it.
  auto key = c.stack->keystore().get_key_by_remote(sn->id(), false);
  ASSERT_TRUE(key);
  protocol::SnCalled called;
  called.seq = types::TempSeq(77);
  called.sn_peer_id = sn->id();
  called.to_peer_id = me_.id;
  called.peer_info = make_identity(44).device;
  PackageBox box(sn->id(), key->key);
  box.push(called);
  const auto& iface = c.listener->udp()[0];
  const Endpoint from = sn->interfaces()[0].local();
  // The package is accepted without an error even though it isn't answered, so the return value
  // alone doesn't show whether an answer went out.
  ASSERT_TRUE(c.client().on_package(box, iface, from).ok());  // connecting: no answer
  // The SN now answers. The exchange is still within its 5 s, so its next resend, due after 500
  // ms, brings the client online inside the 3 s bound.
  sn->set({});
  ASSERT_TRUE(c.advance_until([&] { return got.has(); }, 3000ms));
  ASSERT_TRUE(c.client().on_package(box, iface, from).ok());
  ASSERT_TRUE(sn->wait_called_resps(1));
  auto resps = sn->called_resps();
  // Two calls were delivered but just one answer came back, so the one that arrived while
  // connecting wasn't kept for later.
  ASSERT_EQ(resps.size(), 1u);
  EXPECT_EQ(resps[0].seq.value(), 77u);
  EXPECT_EQ(resps[0].result, 0);
}

TEST_F(PingClientsTest, NotFoundWithoutEndpointsPingsAgainOncePerResendInterval) {
  Slot<HalvoResult<SnStatus>> got;
  auto sn = std::make_shared<TestSn>(sn_id_, std::vector<std::string_view>{"127.0.0.1:0"});
  sn->start();
  ClientStack c(me_, {"127.0.0.1:0"});
  auto set = c.client().reset_sn_list({sn->device()});
  set->wait_online([&](HalvoResult<SnStatus> r) { got.set(std::move(r)); });
  ASSERT_TRUE(c.pump([&] { return got.has(); }));
  auto client = set->default_client();
  // The exchange the new outer endpoint brings is over before counting: the
  // first exchange sent two pings (its session's creation and its wait),
  // this one its third.
  ASSERT_TRUE(c.pump([&] { return sn->pings().size() >= 3 && client->is_idle_for_test(); }));
  ASSERT_EQ(sn->pings().size(), 3u);
  // Both parts matter: the answer says NotFound and names no endpoints, which makes the client
  // ping again although the exchange itself succeeded.
  sn->set({.result = static_cast<uint8_t>(HalvoErrorCode(HalvoErrorCode::NotFound).as_u16()), .no_endpoints = true});
  client->ping_once();
  // The clock stands: the one answer brings one more exchange, whose answer
  // brings none, since a resend interval has not passed.
  ASSERT_TRUE(c.pump([&] { return client->is_idle_for_test() && sn->pings().size() == 5; }));
  // A short while for a sixth that must not come.
  c.pump([] { return false; }, 50ms);
  EXPECT_EQ(sn->pings().size(), 5u);
  EXPECT_TRUE(client->is_online());
}

// ---- the manager ----------------------------------------------------------

TEST(SnClientManagerTest, RoutingTable) {
  const Identity& me = protocol::test::secp_identity();
  const Identity& sn = protocol::test::secp_identity2();
  ClientStack c(me, {"127.0.0.1:0"});
  const auto& iface = c.listener->udp()[0];
  const Endpoint from = sn_udp_ep("127.0.0.1:9");
  auto ping_resp = resp_of(sn.id, 5);
  protocol::SnCall call;
  protocol::SnCalled called;
  called.sn_peer_id = sn.id;
  called.to_peer_id = make_identity(45).id;  // not this device: warned, dropped
  protocol::Exchange ex;
  auto box_of = [&](const DeviceId& remote, std::vector<protocol::DynamicPackage> packages) {
    // The boxes are built by hand and passed in as already decoded, so the key pair only has to be
    // present.
    PackageBox b(remote, protocol::test::counting_pair(3));
    b.append(std::move(packages));
    return b;
  };
  struct Case {
    const char* name;
    PackageBox box;
    std::optional<std::string> error;  // InvalidData with this message
  };
  // Packages are checked against the box's remote and their kind. One leading exchange is allowed,
  // a second is refused, and SnCall and SnPing are refused because they are meant for an SN. The
  // same answer that passes in a box from the SN fails in a box from another device.
  std::vector<Case> cases;
  cases.push_back({"answer, call, called", box_of(sn.id, {ping_resp, call, called}), "unkown package(SnCall)"});
  cases.push_back({"exchange, answer", box_of(sn.id, {ex, ping_resp}), std::nullopt});
  cases.push_back({"exchange twice", box_of(sn.id, {ex, ex, ping_resp}), "unkown package(Exchange)"});
  cases.push_back({"ping", box_of(sn.id, {protocol::SnPing{}}), "unkown package(SnPing)"});
  cases.push_back({"answer from another device", box_of(me.id, {ping_resp}), "sn package from other device"});
  cases.push_back({"called from another device", box_of(me.id, {called}), "sn package from other device"});
  for (auto& cs : cases) {
    auto r = c.client().on_package(cs.box, iface, from);
    if (!cs.error) {
      EXPECT_TRUE(r.ok()) << cs.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << cs.name;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData) << cs.name;
    // Messages are compared in full, so the table must match the client's wording to the letter.
    EXPECT_EQ(r.error().msg(), *cs.error) << cs.name;
  }
}

TEST(SnClientManagerTest, SequenceStartAndResetsCarryTheDevice) {
  const Identity& me = protocol::test::secp_identity();
  ClientStack c(me, {"127.0.0.1:0"});
  // kTestStart is unix 1700000000 s.
  EXPECT_EQ(c.client().gen_seq()->generate().value(), 82856704u);
  // Only the device is used; this SN is never started, and neither set ever gets an answer.
  auto sn = TestSn(protocol::test::secp_identity2(), {"127.0.0.1:0"}).device();
  auto a = c.client().reset({sn});
  // ping() hands out the current set, so each reset must make its new set visible at once.
  EXPECT_EQ(c.client().ping(), a);
  auto b = c.client().reset({sn});
  EXPECT_EQ(c.client().ping(), b);
  EXPECT_EQ(b->local_device().body->content.name, me.device.body->content.name);
  auto got = std::make_shared<Slot<HalvoResult<SnStatus>>>();
  a->wait_online([got](HalvoResult<SnStatus> r) { got->set(std::move(r)); });
  // The second reset stopped the first set, and a wait on a stopped set ends at once, with the
  // same message as an empty list although this list had an SN.
  ASSERT_TRUE(got->has());  // the first set was stopped
  EXPECT_EQ(got->get().error().msg(), "empty sn list");
  // The first tick runs at once when the timer starts.
  EXPECT_GE(c.scheduler->pending(), 1u);
}

}  // namespace
}  // namespace tolm_yro::sn
