// Proxy tries on loopback: SynProxy resent on the manual clock toward a
// proxy that never answers, then its keys reset; the proxy's answers, good
// and bad, and the tunnel a good one starts.
#include <gtest/gtest.h>

#include "tunnel/builder/loopback_rig.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/builder/proxy.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using test::device_with;
using test::ep;
using test::open_peer;
using test::SilentSocket;
using tolm_base::HalvoErrorCode;

// A function-local static is built once and keeps its address, which lets the case tables below
// store pointers to it.
const Identity& proxy_id() {
  static const Identity id = make_identity(31);
  return id;
}
const Identity& other_proxy_id() {
  static const Identity id = make_identity(32);
  return id;
}

// Both proxies are listed at the same silent socket, so its count covers the requests to either of
// them. Nothing ever answers from there; the tests hand AckProxy packages straight to the builder.
struct ProxyFixture : ::testing::Test {
  void SetUp() override {
    a = open_peer(secp_identity());
    // Only an interface that knows its outer endpoint may ask a proxy.
    (void)a->net->listener().udp().front().update_outer(test::wan("udp", "1.2.3.4:5000"));
    for (const auto* p : {&proxy_id(), &other_proxy_id()}) {
      ASSERT_TRUE(a->stack->device_cache().add(
          p->id, device_with(*p, {ep("udp", "127.0.0.1:" + std::to_string(proxy.port))})));
    }
    auto c = a->manager().create_container(secp_identity2().device);
    ASSERT_TRUE(c.ok());
    container = *c;
    // The first box as a caller would send it. Its SynTunnel carries sequence 900, which the
    // builder takes over, so the answers in these tests must carry 900 to be accepted.
    auto b = std::make_shared<protocol::PackageBox>(secp_identity2().id, protocol::test::counting_pair(7));
    protocol::SynTunnel syn;
    syn.sequence = types::TempSeq(900);
    syn.to_device_id = secp_identity2().id;
    syn.from_device_desc = a->stack->local_desc();
    b->push(syn);
    box = b;
    // Must follow update_outer, because create chooses the interface once and would otherwise find
    // none.
    builder = ProxyBuilder::create(container, 123, box);
  }
  // Capturing a local by reference works because the proxies' devices are found in the cache and
  // done runs before syn_proxy returns. The expectation below fails if that stops being so.
  HalvoResult<void> syn_proxy(const ProxyType& p) {
    std::optional<HalvoResult<void>> got;
    builder->syn_proxy(p, [&](HalvoResult<void> r) { got = std::move(r); });
    EXPECT_TRUE(got.has_value());
    return got ? *got : HalvoError(HalvoErrorCode::Failed, "no answer");
  }
  protocol::AckProxy ack(uint32_t seq, std::optional<Endpoint> relay) {
    protocol::AckProxy answer;
    answer.seq = types::TempSeq(seq);
    answer.to_peer_id = secp_identity2().id;
    answer.proxy_endpoint = std::move(relay);
    return answer;
  }

  // Declared first and so destroyed last: the builder, the container and the stack are gone before
  // the socket closes.
  SilentSocket proxy;
  std::unique_ptr<test::Peer> a;
  TunnelContainerRef container;
  SharedBox box;
  ProxyBuilderRef builder;
};

TEST_F(ProxyFixture, SynProxyEveryIntervalForAtMostTheConnectTimeThenTheKeysReset) {
  ASSERT_TRUE(builder->local_interface().has_value());
  EXPECT_EQ(builder->sequence(), types::TempSeq(900));
  tolm_base::log::ScopedCapture capture;
  ASSERT_TRUE(syn_proxy(ProxyType::active(proxy_id().id)).ok());
  // A second try of the same proxy sends nothing more.
  auto again = syn_proxy(ProxyType::passive(proxy_id().id));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "action to proxy exists");

  // Runs the posted first send at time zero, as no time has passed on the manual clock.
  a->scheduler->run_due();
  EXPECT_EQ(proxy.drain(), 1u);
  a->scheduler->advance(200ms);
  EXPECT_EQ(proxy.drain(), 1u);
  // Goes from 200 ms to 5000 ms. Sends fall at 400, 600 and so on up to 4800 ms, which is 23; the
  // step at 5000 ms meets the deadline and resets the keys instead. With the two before, that
  // makes 25.
  a->scheduler->advance(4800ms);
  EXPECT_EQ(proxy.drain(), 23u);
  EXPECT_EQ(builder->actions()[0]->sends(), 25u);
  EXPECT_TRUE(capture->contains("reset keys of proxy"));
  // The step at the deadline armed no new timer, so ten more intervals bring nothing.
  a->scheduler->advance(2s);
  EXPECT_EQ(proxy.drain(), 0u);
  // It stays asking: a late answer still counts.
  EXPECT_TRUE(std::holds_alternative<SynProxyTunnel::SynProxyState>(builder->actions()[0]->state()));
}

TEST_F(ProxyFixture, TheProxysAnswers) {
  ASSERT_TRUE(syn_proxy(ProxyType::active(proxy_id().id)).ok());
  ASSERT_TRUE(syn_proxy(ProxyType::active(other_proxy_id().id)).ok());
  a->scheduler->run_due();
  // A port other than the proxy's, so what goes to the relay is not counted at the silent socket.
  const Endpoint relay = ep("udp", "127.0.0.1:" + std::to_string(proxy.port + 1));

  struct Case {
    const char* name;
    const Identity* from;
    protocol::AckProxy answer;
    HalvoErrorCode code;
    const char* msg;
  };
  // The order matters. The rejected answers from the first proxy leave its action waiting, which
  // the good answer further down relies on. The first answer without a relay cancels the second
  // proxy's action, so the same answer again meets a different state and a different error.
  const Case cases[] = {
      {"unknown sender", &secp_identity2(), ack(900, relay), HalvoErrorCode::NotFound, "action not exists"},
      {"old sequence", &proxy_id(), ack(899, relay), HalvoErrorCode::InvalidInput, "sequence mismatch"},
      {"relay of another family", &proxy_id(), ack(900, ep("udp", "[::1]:7000")), HalvoErrorCode::InvalidInput,
       "proxy endpoint of another family or protocol"},
      {"relay over tcp", &proxy_id(), ack(900, ep("tcp", "127.0.0.1:7000")), HalvoErrorCode::InvalidInput,
       "proxy endpoint of another family or protocol"},
      {"no relay", &other_proxy_id(), ack(900, std::nullopt), HalvoErrorCode::InvalidInput, "no proxy endpoint"},
      {"no relay again", &other_proxy_id(), ack(900, std::nullopt), HalvoErrorCode::ErrorState,
       "tunnel's not syn proxy"},
  };
  for (const auto& k : cases) {
    auto r = builder->on_ack_proxy(k.answer, k.from->id);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().code(), k.code) << k.name;
    EXPECT_EQ(r.error().msg(), k.msg) << k.name;
  }
  // Index 1 is the second proxy asked. Its answer named no error, so the code falls back to
  // Failed.
  auto canceled = builder->actions()[1]->state();
  ASSERT_TRUE(std::holds_alternative<SynProxyTunnel::Canceled>(canceled));
  EXPECT_EQ(std::get<SynProxyTunnel::Canceled>(canceled).code, HalvoErrorCode::Failed);

  // The good answer: a UDP tunnel to the relay, marked with the proxy.
  ASSERT_TRUE(builder->on_ack_proxy(ack(900, relay), proxy_id().id).ok());
  // The tunnel is found by the local interface's endpoint and the relay, not by the proxy's own
  // address.
  const EndpointPair pair{a->local(), relay};
  auto t = container->tunnel_of(pair);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->proxy(), ProxyType::active(proxy_id().id));
  auto dup = builder->on_ack_proxy(ack(900, relay), proxy_id().id);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().msg(), "tunnel's not syn proxy");
  // The SYN then goes to the relay; the proxy is asked no more.
  (void)proxy.drain();
  // Two resend intervals. Silence covers both proxies, as they share the socket: one action moved
  // on to its tunnel and the other was cancelled.
  a->scheduler->advance(400ms);
  EXPECT_EQ(proxy.drain(), 0u);
}

// Each refusal comes before an action is listed, so the same proxy could be tried again later
// without AlreadyExists.
TEST_F(ProxyFixture, AProxyThatCannotBeUsedStartsNothing) {
  const Identity& tcp_only = make_identity(33);
  ASSERT_TRUE(a->stack->device_cache().add(tcp_only.id, device_with(tcp_only, {ep("tcp", "127.0.0.1:9000")})));
  struct Case {
    const char* name;
    ProxyType proxy;
    HalvoErrorCode code;
    const char* msg;
  };
  const Case cases[] = {
      {"first endpoint not udp", ProxyType::active(tcp_only.id), HalvoErrorCode::InvalidInput,
       "proxy's first endpoint not udp"},
      {"unknown proxy", ProxyType::active(make_identity(34).id), HalvoErrorCode::NotFound, "proxy Device not found"},
  };
  for (const auto& k : cases) {
    auto r = syn_proxy(k.proxy);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().code(), k.code) << k.name;
    EXPECT_EQ(r.error().msg(), k.msg) << k.name;
  }
  EXPECT_TRUE(builder->actions().empty());
  // Without an interface that knows its outer endpoint nothing is asked.
  auto no_outer = open_peer(secp_identity());
  auto c = no_outer->manager().create_container(secp_identity2().device);
  ASSERT_TRUE(c.ok());
  // This stack's cache was never given the proxy, yet the error is about the interface, because
  // that check comes before the device search.
  auto blind = ProxyBuilder::create(*c, 1, box);
  std::optional<HalvoResult<void>> got;
  blind->syn_proxy(ProxyType::active(proxy_id().id), [&](HalvoResult<void> r) { got = std::move(r); });
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().msg(), "no local interface");
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
