/*
 * Builds a complete stack around a real loopback TCP listener and a manual clock, so that two of
 * them can connect inside one test process. The constructor opens the listener, derives the
 * announced endpoints from the ports it got, signs through a counting signer, and starts the stack
 * before it listens on the vport. Tests obtain a container for the other stack, start work on it
 * and then drive both schedulers through until, since work posted to a manual scheduler waits
 * until somebody runs it.
 */
#pragma once
// Loopback stacks on TCP listeners only, each with the stack's stream
// manager (listening on one vport) and builders, on a clock moved by hand.
// Every wait is bounded.

#include <atomic>

#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "tunnel/builder/builder_test_util.h"
#include "tunnel/builder/stream_connect_rig.h"

namespace tolm_yro::tunnel::builder::test {

using namespace std::chrono_literals;
using protocol::test::Identity;
using tolm_yro::test::IoThreads;

inline constexpr uint16_t kPort = 80;
// Serves both as the clock's start and as the time given to device_with, so every stack begins
// from the same value.
inline constexpr uint64_t kStart = 13'300'000'000'000'000ull;

// Signs with the stack's key and counts what it signed.
class CountingSigner final : public tolm_base::crypto::Signer {
 public:
  explicit CountingSigner(const tolm_base::crypto::PrivateKey& key)
      : inner_(*tolm_base::crypto::PrivateKeySigner::from_private_key(key)) {}
  const tolm_base::crypto::PublicKey& public_key() const override { return inner_.public_key(); }
  HalvoResult<tolm_base::crypto::Signature> sign(std::span<const uint8_t> data,
                                                 const tolm_base::crypto::SignatureSource& source) const override {
    // Counted before the inner signer runs, so a signing that fails is counted as well.
    ++signs;
    return inner_.sign(data, source);
  }
  // Mutable because sign is const but still has to count.
  mutable std::atomic<int> signs{0};

 private:
  tolm_base::crypto::PrivateKeySigner inner_;
};

inline Endpoint loopback_tcp() {
  // Port 0 lets the system pick a free port, so several listeners can be open side by side; the
  // real port is read back from the listener.
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, *tolm_base::SocketAddr::from_str("127.0.0.1:0"));
}

// A stack on loopback TCP listeners only; its device announces the first
// `announced` of them.
struct TcpStack {
  // Only a reference is kept: the Identity must outlive this object.
  const Identity& id;
  std::shared_ptr<types::ManualScheduler> scheduler = std::make_shared<types::ManualScheduler>(kStart);
  std::shared_ptr<KeptBuilders> builders = std::make_shared<KeptBuilders>();
  // Initialised from builders, so it has to stay declared after it.
  std::shared_ptr<stream::StreamManagerImpl> streams = stream::StreamManagerImpl::create(builders);
  std::optional<interface::NetListener> listener;
  Device device;
  stack::YroStackRef stack;
  std::optional<stream::StreamListenerGuard> incoming;
  // Everything the stack's key store signs.
  std::shared_ptr<CountingSigner> signer;

  TcpStack(IoThreads& io, const Identity& identity, size_t listeners = 1, size_t announced = 1) : id(identity) {
    auto l = interface::NetListener::open(id.id, interface::UdpInterfaceConfig{},
                                          std::vector<Endpoint>(listeners, loopback_tcp()), std::nullopt);
    EXPECT_TRUE(l.ok());
    listener.emplace(*l);
    std::vector<Endpoint> eps;
    // Stops at the smaller of announced and the listeners present. With two listeners and
    // announced 1, the second accepts connections but is missing from the device description.
    for (size_t i = 0; i < announced && i < listener->tcp().size(); ++i)
      eps.push_back(in_area(listener->tcp()[i].local(), EndpointArea::Wan));
    device = device_with(identity, eps, kStart);
    signer = std::make_shared<CountingSigner>(id.key);
    stack::YroStackParts parts{stack::YroStackConfig{},
                               device.clone(),
                               history::Keystore(id.key, id.device.desc, signer, history::KeystoreConfig{}, nullptr),
                               scheduler,
                               std::make_shared<stack::StackExecutor>(io.executor()),
                               nullptr,
                               nullptr,
                               nullptr,
                               std::make_shared<interface::NetManager>(*listener),
                               nullptr,
                               nullptr,
                               streams};
    auto s = stack::YroStack::create(std::move(parts));
    EXPECT_TRUE(s.ok());
    stack = *s;
    stack->start_listener();
    auto in = streams->listen(kPort);
    EXPECT_TRUE(in.ok());
    incoming.emplace(std::move(*in));
  }
  ~TcpStack() {
    // The listener stops first, then the clock jumps so that work delayed by up to 600 seconds
    // comes due. Connect timeouts are such work, and their callbacks hold a strong reference to
    // their container.
    listener->stop();
    scheduler->advance(600s);
  }
  TunnelContainerRef container_of(const TcpStack& other) const {
    auto c = stack->tunnel_manager().create_container(other.device);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  std::optional<stream::PreAcceptedStream> accepted() {
    // The wake callback does nothing, so nobody is told when a stream arrives; the caller has to
    // poll again, as a predicate inside until does.
    auto p = incoming->poll_next([] {});
    // Not ready yet and ready without a stream both come back as nullopt.
    if (!p.is_ready() || !p.value()) return std::nullopt;
    return *p.value();
  }
};

// Runs both stacks' due work until `pred` (bounded).
template <class P>
::testing::AssertionResult until(TcpStack& a, TcpStack& b, P pred) {
  // Due work of both stacks runs before each check of pred. The manual clock is not advanced here,
  // so the 5 seconds bound the wait without bringing connect timeouts closer. pred may run many
  // times.
  return tolm_test::eventually([&] {
    a.scheduler->run_due();
    b.scheduler->run_due();
    return pred();
  }, 5s);
}

}  // namespace tolm_yro::tunnel::builder::test
