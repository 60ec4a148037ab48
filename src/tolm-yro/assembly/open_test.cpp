/*
 * Opens whole stacks on loopback sockets and checks what they announce, log, bind and refuse. Two
 * clocks are at work: sockets and coroutines run in real time on the fixture's IO threads, while
 * the stack's timers fall due only when a test moves the manual scheduler. A test that waits for
 * something driven by timers therefore has to keep stepping that scheduler, which pump does while
 * it polls the result. The fixture keeps a copy of each opened guard and takes the stacks down in
 * a fixed order. Log captures show which steps of an open were reached.
 */
#include "tolm_yro/assembly/open.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_sn.h"
#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"
#include "tolm_test/eventually.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/ping_wait.h"

namespace tolm_yro::stack {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using sn::SnStatus;
using testing_sn::sn_tcp_ep;
using testing_sn::sn_udp_ep;
using testing_sn::TestSn;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// Where the manual clock starts, in microseconds. The body's update time comes from the system
// clock instead, so the two are not compared.
constexpr uint64_t kStart = 13'300'000'000'000'000ull;

// The target must match whole but the text only in part, so a record counts whatever follows the
// text given.
size_t count(ScopedCapture& cap, std::string_view target, std::string_view text) {
  size_t n = 0;
  for (const auto& e : cap->entries())
    if (e.target == target && e.message.find(text) != std::string::npos) ++n;
  return n;
}

// Compares the whole message under any target, unlike the capture's own contains, which the tests
// give only a part of it.
bool has_message(ScopedCapture& cap, std::string_view text) {
  for (const auto& e : cap->entries())
    if (e.message == text) return true;
  return false;
}

class StackOpenTest : public ::testing::Test {
 protected:
  // The stacks go on the test's thread: their loops are joined first, so no
  // loop's thread holds the last reference and ends one detached.
  ~StackOpenTest() override {
    // Stopping comes before releasing. The pending statistic callback holds the keeper, and the
    // keeper holds the stack, so dropping the guards alone would leave the stack alive; once
    // emptied, the keeper also ends the statistic task at its next turn.
    for (const auto& g : guards_) {
      g.stack()->net_manager()->listener().stop();
      g.release_for_test();
    }
    guards_.clear();
  }

  // The identity's device listing `endpoints` (texts "udp 127.0.0.1:0").
  Device device_with(const Identity& id, const std::vector<Endpoint>& endpoints) const {
    // A clone, because the identities are shared between tests and must keep their own endpoints.
    Device d = id.device.clone();
    d.body->content.endpoints = endpoints;
    return d;
  }

  HalvoResult<StackGuard> open(const Identity& id, Device device, StackOpenParams params) {
    // Without a scheduler in the parameters the open would make a threaded one, and the timers
    // would run in real time, out of the test's control.
    if (!params.scheduler) params.scheduler = scheduler_;
    auto r = io_.run(YroStackOpen::open(std::move(device), id.key, std::move(params)));
    // The copy keeps the stack alive after the test's own guard has gone, so that the destructor
    // can take it down in order. A failed open leaves nothing to keep.
    if (r.ok()) guards_.push_back(*r);
    return r;
  }

  // The awaitable's result, moving the manual clock in `step`s (running
  // what falls due) until it comes, at most `span` of that clock.
  template <class T>
  std::optional<T> pump(boost::asio::awaitable<T> a, std::chrono::milliseconds span,
                        std::chrono::milliseconds step = 100ms) {
    // Runs on the IO threads, which leaves this thread free to move the clock the operation may be
    // waiting for.
    auto f = boost::asio::co_spawn(io_.executor(), std::move(a), boost::asio::use_future);
    for (auto done = 0ms; done <= span; done += step) {
      // Up to ten polls of 2 ms give sockets and coroutines about 20 ms of real time per step, so
      // that an answer can arrive before the clock moves past its timeout. A span of 0 still gets
      // this one round, and the clock moves only after it: such a call checks that a result needs
      // no timer.
      for (int i = 0; i < 10; ++i) {
        scheduler_->run_due();
        if (f.wait_for(2ms) == std::future_status::ready) return f.get();
      }
      scheduler_->advance(step);
    }
    // The operation is not cancelled here; it stays spawned on the executor.
    return std::nullopt;
  }

  const Identity& me_ = protocol::test::secp_identity();
  // Declared before the guards and so destroyed after them: the executor is still there while the
  // stacks end.
  test::IoThreads io_;
  std::shared_ptr<types::ManualScheduler> scheduler_ = std::make_shared<types::ManualScheduler>(kStart);
  std::vector<StackGuard> guards_;
};

TEST_F(StackOpenTest, OpensOnLoopbackAndAnnouncesWhatItBound) {
  ScopedCapture cap;
  auto g = open(me_, device_with(me_, {sn_udp_ep("127.0.0.1:0"), sn_tcp_ep("127.0.0.1:0")}),
                StackOpenParams::new_params());
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  const YroStack& s = **g;
  const std::string text = "YroStack{local:" + me_.id.to_string() + "}";
  EXPECT_EQ(s.to_string(), text);
  EXPECT_TRUE(has_message(cap, text + ": opened, version 0.5.4"));

  // The body lists exactly the endpoints bound, with the kernel's ports,
  // under one new signature that verifies.
  const auto listener = s.net_manager()->listener();
  const Device& announced = s.local_desc();
  ASSERT_EQ(announced.body->content.endpoints.size(), 2u);
  EXPECT_EQ(announced.body->content.endpoints, listener.endpoints());
  for (const auto& ep : announced.body->content.endpoints) EXPECT_NE(ep.addr().port, 0) << ep.to_string();
  EXPECT_EQ(listener.udp().size(), 1u);
  EXPECT_EQ(listener.tcp().size(), 1u);
  // Hashed again from the announced body, so the check below proves that the signature was made
  // after the endpoints and the update time were filled in.
  auto hash = announced.body->raw_hash_value();
  ASSERT_TRUE(hash.ok());
  ASSERT_TRUE(announced.signs.body_signs() && announced.signs.body_signs()->size() == 1);
  EXPECT_TRUE(me_.signer->public_key().verify(hash->as_slice(), announced.signs.body_signs()->front()));
  EXPECT_GE(announced.body->update_time, me_.device.body->update_time);
  // Only the body is changed and signed again; the desc, from which the id is computed, stays as
  // given.
  EXPECT_EQ(s.keystore().local_desc(), me_.device.desc);

  // An empty SN list: the wait answers at once.
  auto status = pump(sn::wait_online(s.sn_client().ping()), 0ms);
  ASSERT_TRUE(status);
  ASSERT_FALSE(status->ok());
  EXPECT_EQ(status->error().code(), HalvoErrorCode::Interrupted);
  EXPECT_EQ(status->error().msg(), "empty sn list");
  EXPECT_TRUE(cap->contains(LogLevel::Info, sn::kPingClientsTarget, " wait online"));

  // The statistic record at once, then every statistic_interval.
  const std::string stat = text + " statistic: TunnelCount: 0, StreamCount: 0";
  // The open itself writes the first record, so it is there before the clock has moved. The test
  // sets no interval, and the steps of 59 s and 1 s pin the default at 60 s.
  EXPECT_EQ(count(cap, kStackTarget, stat), 1u);
  scheduler_->advance(59s);
  EXPECT_EQ(count(cap, kStackTarget, stat), 1u);
  scheduler_->advance(1s);
  EXPECT_EQ(count(cap, kStackTarget, stat), 2u);
}

// A holder that keeps the chunk-transfer part past its stack (a transfer
// task's) finds it ended at its next tick, as the stack's end would have:
// its channels closed, no new one made.
TEST_F(StackOpenTest, AChunkPartHeldPastItsStackClosesAtItsNextTick) {
  std::shared_ptr<ndn::NdnStack> part;
  WeakYroStack weak;
  {
    auto g = open(me_, device_with(me_, {sn_udp_ep("127.0.0.1:0")}), StackOpenParams::new_params());
    ASSERT_TRUE(g.ok()) << g.error().to_string();
    part = g->ndn();
    ASSERT_TRUE(part);
    weak = g->stack();
    g->stack()->net_manager()->listener().stop();
    // Three holders have to let go before the stack can end: the keeper here, the local guard at
    // the end of this scope, and the fixture's copy after it. The expired weak reference then
    // proves that no loop or timer holds another.
    g->release_for_test();
  }
  guards_.clear();
  ASSERT_TRUE(weak.expired());
  // The end of the stack alone does not close a part that somebody else holds; the part finds out
  // on its own timer, which the 100 ms step reaches.
  EXPECT_FALSE(part->is_closed());
  scheduler_->advance(100ms);
  EXPECT_TRUE(part->is_closed());
  EXPECT_FALSE(part->create_channel(protocol::test::secp_identity2().id).ok());
}

TEST_F(StackOpenTest, ABodyTimeInTheFutureIsResignedOnePastIt) {
  Device d = device_with(me_, {sn_udp_ep("127.0.0.1:0")});
  // One hour ahead of the system clock, in microseconds. As this is later than now, the open adds
  // 1 to the stored time instead of taking the current one, which would make the new body look
  // older than the stored one.
  const uint64_t later = tolm_base::halvo_time_now() + 3600ull * 1000000;
  d.body->update_time = later;
  ScopedCapture cap;
  auto g = open(me_, std::move(d), StackOpenParams::new_params());
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  EXPECT_EQ((*g)->local_desc().body->update_time, later + 1);
  EXPECT_TRUE(cap->contains(LogLevel::Warn, "tolm_base::objects::object",
                            "object body new time is older than current time! now="));
  EXPECT_TRUE(cap->contains(", cur=" + std::to_string(later)));
}

TEST_F(StackOpenTest, ProxiesKnownDevicesAndEndpointsListedTwice) {
  const Identity listed = protocol::test::make_identity(60);
  const Identity p1 = protocol::test::make_identity(61);
  const Identity p2 = protocol::test::make_identity(62);
  const Identity known = protocol::test::make_identity(63);
  // Two equal entries with port 0 would each get a port of their own from the kernel if both were
  // bound, so the duplicate has to be dropped before binding.
  Device d = device_with(me_, {sn_udp_ep("127.0.0.1:0"), sn_udp_ep("127.0.0.1:0")});
  d.body->content.passive_pn_list = {listed.id};
  auto params = StackOpenParams::new_params();
  params.passive_proxies = std::vector<Device>{p1.device, p2.device};
  params.known_devices = std::vector<Device>{known.device};
  auto g = open(me_, std::move(d), std::move(params));
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  const YroStack& s = **g;
  // The proxy the body already lists stays first, then come the passive proxies in the order
  // given: 60, 61, 62.
  EXPECT_EQ(s.local_desc().body->content.passive_pn_list, (std::vector<DeviceId>{listed.id, p1.id, p2.id}));
  EXPECT_TRUE(s.device_cache().get(known.id));
  // Listed twice, bound once.
  EXPECT_EQ(s.net_manager()->listener().udp().size(), 1u);
  EXPECT_EQ(s.local_desc().body->content.endpoints.size(), 1u);
}

TEST_F(StackOpenTest, ABusyPortFailsTheOpenBeforeAnySnPing) {
  auto sn = std::make_shared<TestSn>(protocol::test::secp_identity2(), std::vector<std::string_view>{"127.0.0.1:0"});
  sn->start();
  const Identity other = protocol::test::make_identity(64);
  auto a = open(other, device_with(other, {sn_udp_ep("127.0.0.1:0")}), StackOpenParams::new_params());
  ASSERT_TRUE(a.ok());
  // The port the kernel gave the first stack, which stays open and so keeps it taken.
  const Endpoint busy = (*a)->net_manager()->listener().udp().front().local();

  ScopedCapture cap;
  auto params = StackOpenParams::new_params();
  params.sn_list = std::vector<Device>{sn->device()};
  // The first endpoint would bind; the busy one fails the whole open.
  auto b = open(me_, device_with(me_, {sn_udp_ep("127.0.0.1:0"), busy}), std::move(params));
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().to_string().find("Address already in use"), std::string::npos) << b.error().to_string();
  EXPECT_FALSE(cap->contains(": opened, version"));
  // One second of the manual clock, so that a ping timer left behind by the failed open would fall
  // due and send.
  for (int i = 0; i < 10; ++i) scheduler_->advance(100ms);
  // A datagram of the test's own, sent once the executor has had a turn
  // after those steps: when the SN has read it, it has read whatever the
  // failed open sent it before.
  io_.run([]() -> boost::asio::awaitable<void> { co_return; }());
  // Read before the probe is sent; taken afterwards, the count could already include it and the
  // wait below would run out.
  const uint64_t read = sn->interfaces().front().received_for_test();
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sn->interfaces().front().local().addr().port);
  // Eight zero bytes raise the received count but are not recorded as a ping, so the list of pings
  // can still be expected empty.
  const char junk[8] = {};
  ASSERT_EQ(::sendto(probe, junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 8);
  ::close(probe);
  ASSERT_TRUE(tolm_test::eventually([&] { return sn->interfaces().front().received_for_test() > read; }, 3s))
      << "the SN never read the probe";
  EXPECT_TRUE(sn->pings().empty());
}

TEST_F(StackOpenTest, TwoSnsGoOnlineAndTwoWaitsStartOneClient) {
  auto sn1 = std::make_shared<TestSn>(protocol::test::secp_identity2(), std::vector<std::string_view>{"127.0.0.1:0"});
  const Identity sn2_id = protocol::test::make_identity(65);
  auto sn2 = std::make_shared<TestSn>(sn2_id, std::vector<std::string_view>{"127.0.0.1:0"});
  sn1->start();
  sn2->start();
  auto params = StackOpenParams::new_params();
  params.sn_list = std::vector<Device>{sn1->device(), sn2->device()};
  ScopedCapture cap;
  auto g = open(me_, device_with(me_, {sn_udp_ep("127.0.0.1:0")}), std::move(params));
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  auto clients = (*g)->sn_client().ping();
  // Only spawned here. The pump for the second wait moves the clock for both, so the first needs
  // no more than a little real time afterwards.
  auto first = boost::asio::co_spawn(io_.executor(), sn::wait_online(clients), boost::asio::use_future);
  auto second = pump(sn::wait_online(clients), 3000ms);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->ok()) << second->error().to_string();
  EXPECT_EQ(**second, SnStatus::Online);
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  auto one = first.get();
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, SnStatus::Online);
  // Once online, a wait answers at once and starts nothing; so does the
  // online client's own.
  auto third = pump(sn::wait_online(clients), 0ms);
  ASSERT_TRUE(third && third->ok());
  EXPECT_EQ(**third, SnStatus::Online);
  auto own = pump(sn::wait_online(clients->default_client()), 0ms);
  ASSERT_TRUE(own && own->ok());
  EXPECT_EQ(**own, SnStatus::Online);
  // Both waits, and the two later ones, share the one client that was started.
  EXPECT_EQ(count(cap, sn::kPingClientTarget, " started"), 1u);
  // Adds two booleans: a sum of 1 means that exactly one of the SNs was never pinged.
  EXPECT_EQ(sn1->pings().empty() + sn2->pings().empty(), 1) << "one SN pinged";
}

TEST_F(StackOpenTest, AnUnreachableSnListAnswersOfflineWithinTheBound) {
  auto sn = std::make_shared<TestSn>(protocol::test::secp_identity2(), std::vector<std::string_view>{"127.0.0.1:0"});
  sn->set({.drop = true});
  sn->start();
  auto params = StackOpenParams::new_params();
  // Kept in the configuration but also handed to wait_online below, together with the manual
  // scheduler that measures it.
  params.config.sn_client.online_wait_timeout = 2s;
  params.sn_list = std::vector<Device>{sn->device()};
  auto g = open(me_, device_with(me_, {sn_udp_ep("127.0.0.1:0")}), std::move(params));
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  ScopedCapture cap;
  const uint64_t before = scheduler_->now();
  auto status = pump(sn::wait_online((*g)->sn_client().ping(), scheduler_,
                                     (*g)->config().sn_client.online_wait_timeout),
                     5000ms);
  ASSERT_TRUE(status);
  // Running out of time is an answer, Offline, and not an error; an error comes from a stopped or
  // empty set.
  ASSERT_TRUE(status->ok());
  EXPECT_EQ(**status, SnStatus::Offline);
  // The 2 s timeout plus one 100 ms step of pump, in microseconds. The 5 s span is longer, so a
  // late answer fails here instead of giving no result.
  EXPECT_LE(scheduler_->now() - before, 2'100'000u);
  EXPECT_TRUE(cap->contains(LogLevel::Warn, sn::kPingClientsTarget, " wait online no answer in 2000 ms"));
}

TEST_F(StackOpenTest, ResetSnListReplacesTheClientsAndStopsTheWaitsOnTheOld) {
  auto dropping = std::make_shared<TestSn>(protocol::test::secp_identity2(),
                                           std::vector<std::string_view>{"127.0.0.1:0"});
  dropping->set({.drop = true});
  dropping->start();
  const Identity answering_id = protocol::test::make_identity(66);
  auto answering = std::make_shared<TestSn>(answering_id, std::vector<std::string_view>{"127.0.0.1:0"});
  answering->start();
  auto params = StackOpenParams::new_params();
  params.sn_list = std::vector<Device>{dropping->device()};
  auto g = open(me_, device_with(me_, {sn_udp_ep("127.0.0.1:0")}), std::move(params));
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  const YroStack& s = **g;
  auto old = s.sn_client().ping();
  auto waiting = boost::asio::co_spawn(io_.executor(), sn::wait_online(old), boost::asio::use_future);
  // Half a second of the manual clock lets the old set get to work, so that the reset meets a wait
  // in progress.
  for (int i = 0; i < 5; ++i) scheduler_->advance(100ms);

  ScopedCapture cap;
  auto fresh = s.reset_sn_list({answering->device()});
  EXPECT_NE(fresh, old);
  EXPECT_EQ(s.sn_client().ping(), fresh);
  EXPECT_TRUE(s.device_cache().get(answering->id()));
  EXPECT_TRUE(cap->contains(s.to_string() + " reset_sn_list [" + answering->id().to_string() + "]"));
  // The wait on the stopped set ends with the set's own error.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code(), HalvoErrorCode::Interrupted);
  EXPECT_EQ(stopped.error().msg(), "empty sn list");
  auto status = pump(sn::wait_online(fresh), 3000ms);
  ASSERT_TRUE(status && status->ok());
  EXPECT_EQ(**status, SnStatus::Online);
}

TEST_F(StackOpenTest, ADebugAddressOffLoopbackFailsTheOpen) {
  // Another host, the wildcard, a name and a malformed address. The name is refused too, although
  // it usually means loopback: only a literal loopback address will do.
  for (const char* host : {"10.1.2.3", "0.0.0.0", "localhost", "127.0.0.1.5"}) {
    auto params = StackOpenParams::new_params();
    params.config.debug = DebugAddress{host, 0};
    ScopedCapture cap;
    auto g = open(me_, device_with(me_, {sn_udp_ep("127.0.0.1:0")}), std::move(params));
    ASSERT_FALSE(g.ok()) << host;
    EXPECT_EQ(g.error().code(), HalvoErrorCode::InvalidParam) << host;
    EXPECT_NE(g.error().msg().find(host), std::string::npos) << g.error().to_string();
    // The statistic record is written near the end of an open, after the debug stub has bound, so
    // its absence shows that the open stopped before that.
    EXPECT_FALSE(cap->contains(" statistic: "));
  }
}

TEST_F(StackOpenTest, NoEndpointFailsTheOpen) {
  // The body is there but lists nothing, so this passes the check for a missing body and fails
  // when the listener is opened.
  auto g = open(me_, device_with(me_, {}), StackOpenParams::new_params());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(g.error().msg(), "no endpoint");
}

// A key that is not the desc's signs an announced body no peer takes: the
// open fails before anything is bound or started.
TEST_F(StackOpenTest, AKeyThatIsNotTheDescsFailsTheOpen) {
  const Identity& other = protocol::test::secp_identity2();
  ScopedCapture cap;
  // The key belongs to the fixture's identity and the device to the other one. Each is valid
  // alone; only comparing the public keys tells them apart.
  auto g = open(me_, device_with(other, {sn_udp_ep("127.0.0.1:0")}), StackOpenParams::new_params());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(g.error().msg(), "YroStack::open/private_key error: not the key of the local device's desc " +
                                 other.id.to_string());
  EXPECT_FALSE(cap->contains(": opened, version"));
}

}  // namespace
}  // namespace tolm_yro::stack
