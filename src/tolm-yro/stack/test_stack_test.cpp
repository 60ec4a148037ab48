/*
 * Builds a YroStack for tests on a manually driven clock, with recording fakes in place of
 * tunnels, builders, streams and chunk handling. make_test_stack() hands the same shared fakes to
 * the stack and to the returned TestStack, so a test can see what the stack did with them.
 * FakeTunnelKinds keeps the tunnels it makes and imitates their reaction to boxes, while
 * device_at() and syn_box() supply signed devices and boxes with a chosen update time.
 */
#include "tolm_yro_testing/test_stack.h"

#include "tolm_base/crypto/signature.h"


namespace tolm_yro::stack::test {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// Anything but "tcp" gives a UDP endpoint. A bad address fails the test but does not stop it; a
// default address is used from there on.
Endpoint ep(const std::string& protocol, const std::string& addr) {
  auto a = tolm_base::SocketAddr::from_str(addr);
  EXPECT_TRUE(a.ok()) << addr;
  return Endpoint::from_protocol_addr(protocol == "tcp" ? tolm_base::Protocol::Tcp : tolm_base::Protocol::Udp,
                                      a.ok() ? *a : tolm_base::SocketAddr{});
}

std::vector<Endpoint> FakeTunnelKinds::local_endpoints() const {
  auto out = udp_locals;
  out.insert(out.end(), extra_endpoints.begin(), extra_endpoints.end());
  return out;
}

// Only a local endpoint listed in udp_locals is accepted; extra_endpoints are reported by
// local_endpoints() but do not count here.
HalvoResult<DynamicTunnel> FakeTunnelKinds::new_udp_tunnel(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                           const EndpointPair& pair, const ProxyType& proxy) {
  bool found = false;
  for (auto& l : udp_locals) found = found || l.eq(pair.local);
  if (!found) return HalvoError(HalvoErrorCode::NotFound, "udp interface not found");
  auto t = std::make_shared<FakeTunnel>(pair, proxy, container);
  made.push_back(t);
  return DynamicTunnel(t);
}

HalvoResult<DynamicTunnel> FakeTunnelKinds::new_tcp_tunnel(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                           const EndpointPair& pair) {
  auto t = std::make_shared<FakeTunnel>(pair, ProxyType::none(), container);
  made.push_back(t);
  return DynamicTunnel(t);
}

// The owner hears of each SynTunnel or AckTunnel before the tunnel turns active, and an error from
// it returns at once with the tunnel's state unchanged. The box is recorded in either case.
HalvoResult<void> FakeTunnelKinds::udp_on_package_box(const DynamicTunnel& tunnel, protocol::PackageBox&& box) {
  auto t = fake(tunnel);
  t->boxes.push_back(box);
  // Kept if no package brings a device body; otherwise the last such package in the box decides.
  uint64_t ts = t->state().remote_timestamp();
  auto owner = t->owner();
  for (auto& p : box.packages) {
    if (auto* syn = p.get_if<protocol::SynTunnel>()) {
      if (owner) HALVO_CHECK(owner->on_syn_tunnel(*syn));
      if (syn->from_device_desc.body) ts = syn->from_device_desc.body->update_time;
    }
    if (auto* ack = p.get_if<protocol::AckTunnel>()) {
      if (owner) HALVO_CHECK(owner->on_ack_tunnel(*ack));
      if (ack->to_device_desc.body) ts = ack->to_device_desc.body->update_time;
    }
  }
  // A dead tunnel stays dead, and an unchanged timestamp causes no second transition: a tunnel
  // active at 100 goes to 200 on a syn with update_time 200, and the same box again changes
  // nothing.
  if (!t->state().is_dead() && !(t->state() == TunnelState::active(ts))) t->become(TunnelState::active(ts));
  return {};
}

HalvoResult<void> FakeTunnelKinds::udp_active(const DynamicTunnel& tunnel, const history::MixAesKey&, size_t) {
  auto t = fake(tunnel);
  ++t->actives;
  return {};
}

HalvoResult<void> FakeTunnelKinds::tcp_accept_interface(const DynamicTunnel&, const interface::AcceptInterface&,
                                                        const std::vector<protocol::DynamicPackage>&) {
  if (refuse_tcp_accept) return *refuse_tcp_accept;
  return {};
}

HalvoResult<void> FakeTunnelKinds::tcp_connect(const DynamicTunnel& tunnel) {
  ++fake(tunnel)->connects;
  return {};
}

tunnel::TunnelContainerRef TestStack::container_for(const protocol::test::Identity& remote) const {
  auto c = manager().create_container(remote.device);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

TestStack make_test_stack(const protocol::test::Identity& identity, std::vector<Endpoint> udp_locals,
                          YroStackConfig config) {
  TestStack t;
  // Held by address, so the identity must outlive the TestStack.
  t.identity = &identity;
  t.scheduler = std::make_shared<types::ManualScheduler>(kTestStart);
  t.kinds = std::make_shared<FakeTunnelKinds>();
  t.kinds->udp_locals = std::move(udp_locals);
  t.builders = std::make_shared<RecordingBuilderFactory>();
  t.streams = std::make_shared<RecordingStreamManager>();
  t.chunks = std::make_shared<RecordingChunkHandler>();
  // Filled by position: the entries must follow the field order of YroStackParts.
  YroStackParts parts{
      std::move(config),
      device_at(identity, kTestStart),
      history::Keystore(identity.key, identity.device.desc, history::KeystoreConfig{}, nullptr),
      t.scheduler,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      t.kinds,
      t.builders,
      t.streams,
      t.chunks,
  };
  auto s = YroStack::create(std::move(parts));
  EXPECT_TRUE(s.ok());
  t.stack = *s;
  return t;
}

// Works on a clone, so the shared identity keeps its own time and signature. The hash is taken
// after update_time is set, since the body signature must cover the new value. A device without a
// body comes back unchanged.
tolm_base::objects::object_impl::Device device_at(const protocol::test::Identity& identity, uint64_t update_time) {
  auto d = identity.device.clone();
  if (!d.body) return d;
  d.body->update_time = update_time;
  auto hash = d.body->raw_hash_value();
  EXPECT_TRUE(hash.ok());
  auto sign = identity.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  EXPECT_TRUE(sign.ok());
  d.signs.set_body_sign(*sign);
  return d;
}

// Key and sequence are fixed, so boxes from one sender differ only in update time, receiver and
// the extra packages, which follow the SynTunnel.
protocol::PackageBox syn_box(const protocol::test::Identity& from, const tolm_base::DeviceId& to,
                             uint64_t update_time, std::vector<protocol::DynamicPackage> more) {
  protocol::PackageBox box(from.id, protocol::test::counting_pair(1));
  protocol::SynTunnel syn;
  syn.sequence = types::TempSeq(7);
  syn.to_device_id = to;
  syn.from_device_desc = device_at(from, update_time);
  syn.send_time = kTestStart;
  box.push(std::move(syn));
  box.append(std::move(more));
  return box;
}

}  // namespace tolm_yro::stack::test
