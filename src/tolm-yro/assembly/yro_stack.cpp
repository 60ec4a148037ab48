/*
 * Builds a stack from its parts and routes what arrives to the manager that handles it. create
 * fills in missing parts, makes the managers with weak references back to the stack, and leaves
 * the listeners idle until start_listener. Boxes that come over UDP, or first on a TCP connection,
 * are routed by the code of the first package behind an optional Exchange. A caller's payload
 * inside an SnCalled takes its own way through on_called, which decodes and verifies it here
 * before the same tunnel manager gets it. The destructor stops the listener before the parts go.
 */
#include "tolm_yro/stack/yro_stack.h"

#include "tolm_base/log/log.h"
#include "tolm_yro/protocol/keystore_lookup.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/sn/sn_cache.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/tunnel/manager.h"
#include "assembly/tcp_host.h"
#include "assembly/udp_hooks.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/pn/client/proxy_manager.h"

namespace tolm_yro::stack {

using protocol::DynamicPackage;
using protocol::PackageBox;
using protocol::PackageCmdCode;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// Shared by both transports: a code added here goes to the tunnel manager from UDP boxes and also
// becomes acceptable in a TCP first box.
bool is_tunnel_code(PackageCmdCode c) {
  const uint8_t v = protocol::as_u8(c);
  return (v >= 0x01 && v <= 0x05) || v == 0x30 || (v >= 0x40 && v <= 0x43);
}
bool is_proxy_code(PackageCmdCode c) { return c == PackageCmdCode::SynProxy || c == PackageCmdCode::AckProxy; }

// The first package behind a leading Exchange; a box with nothing else, or
// a second Exchange, is not routed.
HalvoResult<const DynamicPackage*> routed_package(const PackageBox& box) {
  const DynamicPackage* first = box.first_non_exchange();
  if (first == nullptr) return HalvoError(HalvoErrorCode::InvalidInput, "package box without package");
  // A null first has returned by now, so the box holds at least one package and front() is valid.
  if (box.packages.front().cmd_code() == PackageCmdCode::Exchange && box.packages.size() > 1 &&
      box.packages[1].cmd_code() == PackageCmdCode::Exchange)
    return HalvoError(HalvoErrorCode::InvalidInput, "package box with a second Exchange");
  // Points into the box, so it is good only while the box stays alive and unmoved.
  return first;
}

}  // namespace

// The managers need a weak reference to the stack, so create makes them once a YroStackRef holds
// it.
YroStack::YroStack(YroStackParts parts, DeviceId local_id)
    : parts_(std::move(parts)),
      local_id_(std::move(local_id)),
      id_generator_(std::make_unique<types::IncreaseIdGenerator>()) {}

YroStack::~YroStack() {
  // The receive and accept loops reach the stack's parts through its hooks:
  // they are joined before any part goes. A loop whose thread ran out the
  // last reference is not joined from itself; it finds the stack gone and
  // ends on its own.
  if (parts_.net_manager) parts_.net_manager->listener().stop();
}

HalvoResult<YroStackRef> YroStack::create(YroStackParts parts) {
  HALVO_TRY(auto id, tolm_base::device_id(parts.local_device.desc));
  if (!parts.scheduler) parts.scheduler = std::make_shared<types::ThreadScheduler>();
  if (!parts.device_cache) parts.device_cache = std::make_shared<sn::DeviceCache>();
  if (!parts.sn_cache) parts.sn_cache = std::make_shared<sn::SnCache>();
  // Reads local_device from parts, so it has to run before parts is moved into the stack.
  if (!parts.sn_client)
    parts.sn_client =
        std::make_shared<sn::SnClientManager>(std::make_shared<sn::PingClients>(parts.local_device), nullptr);
  if (!parts.builder_factory) parts.builder_factory = std::make_shared<tunnel::builder::StackBuilderFactory>();
  // A bad configuration ends creation before the stack object exists, so ~YroStack never runs and
  // a net manager passed in is not stopped.
  HALVO_CHECK(validate_config(parts.config));
  if (!parts.stream_manager) parts.stream_manager = stream::StreamManagerImpl::create(tunnel::builder::make_stack_stream_builders());
  YroStackRef stack(new YroStack(std::move(parts), std::move(id)));
  // A plain pointer into the stream manager that parts_ owns; replacing that part later would
  // leave it dangling.
  stack->stream_packages_ = static_cast<tunnel::StreamPackageHandler*>(stack->parts_.stream_manager.get());
  stack->tunnel_manager_ = std::make_shared<tunnel::TunnelManager>(stack->weak());
  // This default needs the stack itself, so unlike the ones above it waits until the stack is
  // made.
  if (!stack->parts_.tunnel_kinds) stack->parts_.tunnel_kinds = tunnel::make_stack_tunnel_kinds(stack->weak());
  stack->tcp_host_ = make_tcp_listener_host(stack);
  stack->udp_hooks_ = make_udp_stack_hooks(stack);
  stack->datagram_manager_ =
      std::make_shared<datagram::DatagramManager>(stack->weak(), stack->parts_.config.datagram);
  // The cache is held strongly, the tunnel manager weakly: once that manager is gone, the lookup
  // gives null instead of reaching into it.
  pn::client::ProxyRoutes proxy_routes{
      [cache = stack->parts_.device_cache](const DeviceId& id, const Device& device) { (void)cache->add(id, device); },
      [manager = std::weak_ptr(stack->tunnel_manager_)](
          const DeviceId& peer) -> std::shared_ptr<pn::client::AckProxyHandler> {
        auto m = manager.lock();
        return m ? m->container_of(peer) : nullptr;
      }};
  stack->proxy_manager_ = std::make_shared<pn::client::ProxyManager>(stack->weak(), std::move(proxy_routes));
  // Opened last: both get a way back to the stack, so its managers are in place first.
  stack->parts_.sn_client->open(stack->weak());
  stack->parts_.stream_manager->open(stack->weak());
  return stack;
}

std::string YroStack::to_string() const { return "YroStack{local:" + local_id_.to_string() + "}"; }

HalvoResult<void> YroStack::on_udp_package_box(PackageBox&& box, const interface::UdpInterface& iface,
                                               const Endpoint& from) {
  const Endpoint local = iface.local();
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace)) {
    TOLM_TRACE(kStackTarget, "{} on_udp_package_box", local_id_.to_string());
  }
  // A leading Exchange verified at the interface, which stores its key only
  // when this takes the box's first package (returns no error).
  HALVO_TRY(auto first, routed_package(box));
  // Read before the branches below, since the tunnel branch moves the box that first points into.
  const PackageCmdCode code = first->cmd_code();
  if (is_tunnel_code(code)) return tunnel_manager_->on_udp_package_box(local, std::move(box), from);
  if (protocol::is_sn_code(code)) return parts_.sn_client->on_package(box, iface, from);
  if (is_proxy_code(code)) return proxy_package(box, local, from);
  return HalvoError(HalvoErrorCode::InvalidInput,
                    std::string("package box with first package ") + std::string(protocol::to_string(code)));
}

// Narrower than the UDP route: SN and proxy packages are refused here. StackTcpHost turns an error
// from this into a logged drop and returns false to the listener.
HalvoResult<void> YroStack::on_tcp_first_box(const interface::AcceptInterface& iface, const PackageBox& box) {
  HALVO_TRY(auto first, routed_package(box));
  const PackageCmdCode code = first->cmd_code();
  if (!is_tunnel_code(code))
    return HalvoError(HalvoErrorCode::InvalidInput, std::string("tcp first box with first package ") +
                                                        std::string(protocol::to_string(code)));
  return tunnel_manager_->on_tcp_interface(iface, box);
}

HalvoResult<void> YroStack::on_called(const protocol::SnCalled& called, const Endpoint& relayed_from) {
  // A call without payload is dropped with a warning yet reported as success, unlike a payload
  // that fails to decode.
  if (called.payload.data.empty()) {
    TOLM_WARN(kStackTarget, "{} ignore called for no payload.", local_id_.to_string());
    return {};
  }
  protocol::KeystoreLookup lookup(parts_.keystore);
  protocol::PackageBoxDecodeContext ctx{lookup, protocol::MergeContext::from_sn_called(called)};
  std::vector<uint8_t> scratch(called.payload.data.size());
  auto decoded = protocol::raw_decode_with_scratch(
      protocol::ConstBytes(called.payload.data.data(), called.payload.data.size()),
      protocol::MutBytes(scratch.data(), scratch.size()), ctx);
  if (!decoded.ok()) {
    TOLM_ERROR(kStackTarget, "{} ignore decode payload failed, err={}.", local_id_.to_string(),
               decoded.error().to_string());
    return std::move(decoded).error();
  }
  const PackageBox& box = *decoded;
  const bool exchange = !box.packages.empty() && box.packages.front().cmd_code() == PackageCmdCode::Exchange;
  // For UDP boxes the interface verifies the Exchange; this one came inside the SnCalled, so its
  // signature is checked here, and only a verified one goes on to the replay check.
  if (exchange) {
    const auto& ex = box.packages.front().as<protocol::Exchange>();
    if (!ex.verify(local_id_))
      return HalvoError(HalvoErrorCode::InvalidInput, "sn called: payload's Exchange does not verify");
    if (!parts_.keystore.admit_exchange(ex.sign_hash(), box.key, nullptr))
      return HalvoError(HalvoErrorCode::InvalidInput, "sn called: a replayed Exchange");
  }
  // The caller's key only once its SynTunnel is taken.
  HALVO_CHECK(tunnel_manager_->on_called(called, box, relayed_from));
  // A box without an Exchange brings no new key, so nothing is stored for it.
  if (exchange) parts_.keystore.add_key(box.key, box.remote);
  return {};
}

HalvoResult<void> YroStack::deliver_datagram(protocol::Datagram datagram,
                                             const std::shared_ptr<tunnel::TunnelContainer>& container,
                                             bool plaintext) {
  return datagram_manager_->on_package(datagram, container, plaintext);
}

HalvoResult<void> YroStack::proxy_package(const PackageBox& box, const Endpoint& local, const Endpoint& from) {
  return proxy_manager_->on_package(box, local, from);
}

std::shared_ptr<sn::PingClients> YroStack::reset_sn_list(const std::vector<Device>& sn_list) const {
  return parts_.sn_client->reset_sn_list(sn_list);
}

void YroStack::start_listener() const {
  // A stack made without a net manager has no listeners, and starting it does nothing.
  if (!parts_.net_manager) return;
  parts_.net_manager->listener().start(udp_hooks_, tcp_host_);
}

}  // namespace tolm_yro::stack
