// A SYN relayed by a super node, on a stack with real UDP interfaces and
// the manual clock: the answer box leaves on new UDP tunnels to the caller
// only after the confirm, then every resend interval; a pair of another IP
// version or a tunnel that exists gets none; the caller's TCP endpoints get
// a reverse connect each; the proxy builder is made even with no proxy.
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/accept_stream.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tunnel/builder/loopback_rig.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::device_with;
using test::ep;
using test::SilentSocket;
using types::IncreaseId;
using types::TempSeq;

constexpr uint16_t kPort = 80;

struct Acceptor {
  const Identity& id;
  std::shared_ptr<types::ManualScheduler> scheduler =
      std::make_shared<types::ManualScheduler>(tolm_base::halvo_time_now());
  std::shared_ptr<interface::NetManager> net;
  std::shared_ptr<stream::StreamManagerImpl> manager = stream::StreamManagerImpl::create(make_stack_stream_builders());
  stack::YroStackRef stack;
  std::optional<stream::StreamListenerGuard> streams;

  explicit Acceptor(const Identity& identity) : id(identity) {
    auto listener = interface::NetListener::open(id.id, interface::UdpInterfaceConfig{}, {ep("udp", "127.0.0.1:0")},
                                                 std::nullopt);
    EXPECT_TRUE(listener.ok());
    net = std::make_shared<interface::NetManager>(*listener);
    stack::YroStackParts parts{stack::YroStackConfig{},
                               stack::test::device_at(id, tolm_base::halvo_time_now()),
                               history::Keystore(id.key, id.device.desc, history::KeystoreConfig{}, nullptr),
                               scheduler,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               net,
                               nullptr,
                               nullptr,
                               manager};
    auto s = stack::YroStack::create(std::move(parts));
    EXPECT_TRUE(s.ok());
    stack = *s;
    stack->start_listener();
    auto l = manager->listen(kPort);
    EXPECT_TRUE(l.ok());
    streams.emplace(std::move(*l));
  }
  ~Acceptor() {
    scheduler->advance(600s);
    for (const auto& u : net->listener().udp()) u.stop();
  }
  Endpoint local() const { return net->listener().udp().front().local(); }
};

TEST(AcceptStreamBuildTest, TheRelayedSynIsAnsweredOnNewUdpPairsOnlyAfterTheConfirm) {
  const Identity caller_id = make_identity(81);
  const Identity own = make_identity(82);
  Acceptor b(own);
  SilentSocket fresh;
  SilentSocket existing;
  const Endpoint fresh_ep = ep("udp", "127.0.0.1:" + std::to_string(fresh.port));
  const Endpoint existing_ep = ep("udp", "127.0.0.1:" + std::to_string(existing.port));
  const Device caller = device_with(caller_id, {fresh_ep, existing_ep, ep("udp", "[::1]:4000"),
                                                ep("tcp", "127.0.0.1:9"), ep("tcp", "127.0.0.1:10")});
  auto container = b.stack->tunnel_manager().create_container(caller);
  ASSERT_TRUE(container.ok());
  ASSERT_TRUE((*container)->create_tunnel(EndpointPair{b.local(), existing_ep}, ProxyType::none()).ok());

  protocol::SynTunnel syn;
  syn.sequence = (*container)->generate_sequence();
  syn.to_device_id = own.id;
  syn.from_device_desc = caller.clone();
  protocol::SessionData first;
  first.session_id = IncreaseId(55);
  first.syn_info = protocol::SessionSynInfo{TempSeq(9), IncreaseId(55), kPort};
  first.flags = protocol::SessionData::kSyn;
  protocol::PackageBox box(caller_id.id, protocol::test::counting_pair(5));
  box.push(syn);
  box.push(first);
  protocol::SnCalled called;
  called.peer_info = caller.clone();

  tolm_base::log::ScopedCapture capture;
  // The super node is on this host too, so the caller's loopback endpoints count.
  ASSERT_TRUE(b.stack->tunnel_manager().on_called(called, box, ep("udp", "127.0.0.1:7000")).ok());
  auto s = b.manager->stream_of_remote_sequence(stream::RemoteSequence{caller_id.id, TempSeq(9)});
  ASSERT_TRUE(s);
  auto builder = std::dynamic_pointer_cast<AcceptStreamBuilderImpl>(s->acceptor());
  ASSERT_TRUE(builder);
  b.scheduler->run_due();
  b.scheduler->advance(1s);
  EXPECT_EQ(fresh.drain(), 0u);
  // One reverse connect per TCP endpoint of the caller (this stack has no
  // executor, so each ends at once).
  size_t reverse = 0;
  for (const auto& e : capture->entries())
    if (e.message.find("reverse tcp stream to") != std::string::npos &&
        e.message.find("stack without executor") != std::string::npos)
      ++reverse;
  EXPECT_EQ(reverse, 2u);

  HalvoResult<void> confirmed = HalvoError(tolm_base::HalvoErrorCode::Failed, "not called");
  s->confirm({'o', 'k'}, [&](HalvoResult<void> r) { confirmed = r; });
  ASSERT_TRUE(confirmed.ok());
  b.scheduler->run_due();
  EXPECT_EQ(fresh.drain(), 2u);  // the first box and the ping behind it
  b.scheduler->advance(199ms);
  EXPECT_EQ(fresh.drain(), 0u);
  b.scheduler->advance(1ms);
  EXPECT_EQ(fresh.drain(), 1u);
  b.scheduler->advance(400ms);
  EXPECT_EQ(fresh.drain(), 2u);
  EXPECT_EQ(existing.drain(), 0u);

  size_t udp = 0;
  for (const auto& t : (*container)->tunnels()) {
    if (!t->local().is_udp()) continue;
    ++udp;
    EXPECT_TRUE(t->remote().addr().ip.is_v4()) << t->to_string();
  }
  EXPECT_EQ(udp, 2u);
  EXPECT_TRUE(builder->proxy());
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
