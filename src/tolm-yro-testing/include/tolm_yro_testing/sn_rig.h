#pragma once
// The client side of super-node tests: a stack over real loopback sockets
// and a clock moved by hand, and a slot for results that arrive on other
// threads. Every wait is bounded.

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/slot.h"

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro_testing/test_sn.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_test/eventually.h"

namespace tolm_yro::testing_sn {

using stack::test::kTestStart;
using sn::SnClientManager;

// A stack whose UDP interfaces are real sockets on loopback and whose clock
// moves only by hand.
struct ClientStack {
  std::shared_ptr<types::ManualScheduler> scheduler;
  stack::YroStackRef stack;
  std::optional<interface::NetListener> listener;

  struct Options {
    // The local device, else the identity's own.
    std::optional<tolm_base::objects::object_impl::Device> device{};
    // The local device lists the UDP endpoints the stack bound (LAN ones),
    // signed: a stack that must announce its endpoints binds port 0 all
    // the same, where a port picked free beforehand may be taken by another
    // test before the bind.
    bool announce_udp = false;
    // TCP listeners, whose connections (and TCP calls) run on `executor`.
    std::vector<std::string_view> tcp_at{};
    std::optional<interface::Executor> executor{};
  };

  ClientStack(const Identity& id, const std::vector<std::string_view>& at) : ClientStack(id, at, Options{}) {}
  ClientStack(const Identity& id, const std::vector<std::string_view>& at, Options opt) {
    scheduler = std::make_shared<types::ManualScheduler>(kTestStart);
    std::vector<Endpoint> eps;
    for (auto a : at) eps.push_back(sn_udp_ep(a));
    for (auto a : opt.tcp_at) eps.push_back(sn_tcp_ep(a));
    auto l = interface::NetListener::open(id.id, interface::UdpInterfaceConfig{}, eps, std::nullopt);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().to_string());
    listener.emplace(*l);
    if (opt.announce_udp) opt.device = announced(id, listener->udp());
    stack::YroStackParts parts{stack::YroStackConfig{},
                               opt.device ? opt.device->clone() : id.device.clone(),
                               history::Keystore(id.key, id.device.desc, history::KeystoreConfig{}, nullptr),
                               scheduler};
    parts.net_manager = std::make_shared<interface::NetManager>(*listener);
    if (opt.executor) parts.executor = std::make_shared<stack::StackExecutor>(*opt.executor);
    auto s = stack::YroStack::create(std::move(parts));
    EXPECT_TRUE(s.ok());
    stack = *s;
    stack->start_listener();
  }
  ~ClientStack() {
    if (listener) listener->stop();
  }
  SnClientManager& client() const { return stack->sn_client(); }
  // The first UDP interface's endpoint, as "127.0.0.1:<port>".
  std::string udp_at() const { return listener->udp().front().local().addr().to_string(); }

  static tolm_base::objects::object_impl::Device announced(const Identity& id,
                                                           const std::vector<interface::UdpInterface>& udp) {
    auto d = id.device.clone();
    EXPECT_TRUE(d.body.has_value());
    if (!d.body) return d;
    d.body->content.endpoints.clear();
    for (const auto& u : udp) d.body->content.endpoints.push_back(u.local());
    d.body->update_time = kTestStart;
    auto hash = d.body->raw_hash_value();
    EXPECT_TRUE(hash.ok());
    auto sign = id.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
    EXPECT_TRUE(sign.ok());
    if (sign.ok()) d.signs.set_body_sign(*sign);
    return d;
  }
  // Runs due work until `pred` holds, at most `limit` of real time.
  template <class P>
  ::testing::AssertionResult pump(P pred, std::chrono::milliseconds limit = 3000ms) {
    return tolm_test::eventually(
        [&] {
          scheduler->run_due();
          return pred();
        },
        limit);
  }
  // Moves the clock in timer steps, pumping in between, until `pred`.
  template <class P>
  bool advance_until(P pred, std::chrono::milliseconds span) {
    for (auto done = 0ms; done <= span; done += 100ms) {
      scheduler->advance(100ms);
      if (pump(pred, 20ms)) return true;
    }
    return pred();
  }
};

// Runs two stacks' due work until `pred` holds, at most `limit` of real time.
template <class P>
::testing::AssertionResult pump_both(ClientStack& a, ClientStack& b, P pred, std::chrono::milliseconds limit = 3000ms) {
  return tolm_test::eventually(
      [&] {
        a.scheduler->run_due();
        b.scheduler->run_due();
        return pred();
      },
      limit);
}

// Moves both clocks in timer steps, pumping in between, until `pred`, at
// most `span` of their time.
template <class P>
bool advance_both(ClientStack& a, ClientStack& b, P pred, std::chrono::milliseconds span) {
  for (auto done = 0ms; done <= span; done += 100ms) {
    a.scheduler->advance(100ms);
    b.scheduler->advance(100ms);
    if (pump_both(a, b, pred, 30ms)) return true;
  }
  return pred();
}


}  // namespace tolm_yro::testing_sn
