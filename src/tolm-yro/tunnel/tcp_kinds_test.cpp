// Two stacks joined by a TCP tunnel over loopback: the real containers,
// tunnel managers and dispatch of the first box, the UDP side left out.
#include "tolm_yro/tunnel/tcp_kinds.h"

#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::IoThreads;
using test::loopback_tcp;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// Sends the TCP calls to tcp_kinds and answers the UDP ones with an error, so the only tunnels a
// container can get through it are TCP ones.
class TcpOnlyKinds final : public TunnelKinds {
 public:
  std::vector<Endpoint> locals;
  std::vector<Endpoint> local_endpoints() const override { return locals; }
  HalvoResult<DynamicTunnel> new_udp_tunnel(const std::shared_ptr<TunnelContainer>&, const EndpointPair&,
                                            const ProxyType&) override {
    return HalvoError(HalvoErrorCode::NotFound, "udp interface not found");
  }
  HalvoResult<DynamicTunnel> new_tcp_tunnel(const std::shared_ptr<TunnelContainer>& c, const EndpointPair& p) override {
    return tcp_kinds::new_tunnel(c, p);
  }
  HalvoResult<void> udp_on_package_box(const DynamicTunnel&, protocol::PackageBox&&) override {
    return HalvoError(HalvoErrorCode::NotSupport, "no udp");
  }
  HalvoResult<void> udp_active(const DynamicTunnel&, const history::MixAesKey&, size_t) override {
    return HalvoError(HalvoErrorCode::NotSupport, "no udp");
  }
  HalvoResult<void> tcp_accept_interface(const DynamicTunnel& t, const interface::AcceptInterface& iface,
                                         const std::vector<protocol::DynamicPackage>& packages) override {
    return tcp_kinds::accept_interface(t, iface, packages);
  }
  HalvoResult<void> tcp_connect(const DynamicTunnel& t) override { return tcp_kinds::connect(t); }
};

struct Side {
  // Only a reference, so the identity must outlive the Side; the test declares both identities
  // before the sides.
  const Identity& id;
  Device device;
  std::shared_ptr<TcpOnlyKinds> kinds = std::make_shared<TcpOnlyKinds>();
  // The test never moves this scheduler by hand, so the states it waits for have to come about
  // through the IO threads.
  std::shared_ptr<types::ManualScheduler> scheduler = std::make_shared<types::ManualScheduler>(13'300'000'000'000'000ull);
  stack::YroStackRef stack;
  std::optional<interface::TcpListener> listener;

  // A description counts only with its body signed.
  Side(IoThreads& io, const Identity& identity, uint64_t update_time)
      : id(identity), device(stack::test::device_at(identity, update_time)) {
    // Port 0 lets the system pick a free port, so both sides can listen on loopback at once. The
    // real port is known only after the bind, through local().
    listener.emplace(*interface::TcpListener::bind(loopback_tcp(0), std::nullopt, std::nullopt));
    // Filled in before the stack is created with the same kinds object, so the stack finds the
    // bound endpoint there from the start.
    kinds->locals = {listener->local()};
    stack::YroStackParts parts{stack::YroStackConfig{},
                               device,
                               history::Keystore(id.key, id.device.desc, history::KeystoreConfig{}, nullptr),
                               scheduler,
                               std::make_shared<stack::StackExecutor>(io.executor()),
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               kinds};
    auto s = stack::YroStack::create(std::move(parts));
    EXPECT_TRUE(s.ok());
    stack = *s;
    // The listener's host comes from the stack, so accepting can start only once the stack exists.
    listener->start(stack->tcp_listener_host());
  }
  // Runs before the members are destroyed, so the listener is stopped while the stack is still
  // there.
  ~Side() { listener->stop(); }
};

// Side a connects to side b, and each container must go active with the other side's update time:
// 2000 seen from a, 1000 seen from b. Then b resets its tunnel, and a must notice from the closed
// connection alone.
TEST(TcpTwoStacksTest, AConnectedTunnelMakesBothContainersActiveAndItsEndMakesThemDead) {
  // Declared first and so destroyed last, after both sides that use its executor.
  IoThreads io;
  const Identity ia = make_identity(51);
  const Identity ib = make_identity(52);
  Side a(io, ia, 1000);
  Side b(io, ib, 2000);

  // Only a's container is made by hand; the one on b has to come from the accepted connection.
  auto container = a.stack->tunnel_manager().create_container(b.device);
  ASSERT_TRUE(container.ok());
  const Endpoint to = b.listener->local();
  auto made = (*container)->create_tunnel(EndpointPair{Endpoint::default_of(to), to}, ProxyType::none());
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  ASSERT_TRUE(made->second);
  ASSERT_TRUE(tcp_kinds::connect(made->first).ok());

  // An ok from connect does not yet mean an active tunnel, so the state is polled for up to five
  // seconds.
  EXPECT_TRUE(tolm_test::eventually([&] { return (*container)->state() == TunnelState::active(2000); }, 5s));
  TunnelContainerRef theirs;
  ASSERT_TRUE(tolm_test::eventually([&] {
    // Early polls may find no container yet, hence the null check. The reference is kept outside
    // the lambda for the checks that follow.
    theirs = b.stack->tunnel_manager().container_of(ia.id);
    return theirs && theirs->state() == TunnelState::active(1000);
  }, 5s));
  // Has to stop the test on failure, because the next line indexes the first tunnel.
  ASSERT_EQ(theirs->tunnels().size(), 1u);
  const DynamicTunnel accepted = theirs->tunnels()[0];
  EXPECT_EQ(accepted->remote().addr().port, 0);  // the remote's listening port is not known here
  auto d = (*container)->default_tunnel();
  ASSERT_TRUE(d.ok());
  // Compares identity, not endpoints: the default must be the very tunnel created above.
  EXPECT_TRUE((*d)->ptr_eq(made->first));

  // The accepting side drops its tunnel: the connection closes and the
  // connecting side's container goes Dead with its tunnel.
  accepted->reset();
  EXPECT_TRUE(tolm_test::eventually([&] { return (*container)->state().is_dead(); }, 5s));
  // Checked without waiting: once the container is dead, its tunnel must be dead already.
  EXPECT_TRUE(made->first->state().is_dead());
}

}  // namespace
}  // namespace tolm_yro::tunnel
