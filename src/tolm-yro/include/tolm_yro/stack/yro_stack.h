#pragma once
// The transport stack: the record every component reaches its siblings
// through (configuration, key store, caches, managers) and the routing of
// boxes that the interfaces receive before any tunnel owns them.
//
// Which threads a stack runs, who owns whom, what outlives what and the
// order a stack stops in: LIFETIMES.md beside this header.
//
// The parts below reach the record through this header, which names them
// only by declaration; what needs them whole (the making of the record, its
// routing of received boxes, the interfaces' hooks into it and the open)
// is defined in assembly/, above every part.
//
// Components hold a WeakYroStack and upgrade it for each use; once the last
// YroStackRef is gone an upgrade fails and the loops and tasks holding the
// weak form end. The stack's end stops and joins the receive and accept
// loops of its net listener (a loop whose thread ran out the last reference
// ends on its own); what those loops read of the stack for a batch or a
// connection (key store, device id) is their hooks' own copy.
//
// The parts (streams, super-node pings and calls, the builders, the
// tunnels themselves) come in through YroStackParts as interfaces, so a
// test can put its own in; a part left empty is the stack's own. The
// chunk-transfer part is made by the open, over the stack, and held by the
// open's guard (StackGuard::ndn); its channel manager, made before the
// stack, is the stack's chunk_raw_data.

#include <memory>
#include <string>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/history/keystore.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/types/increase_id.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::interface {
class UdpInterface;
struct AcceptInterface;
class NetManager;
class TcpListenerHost;
class UdpStackHooks;
}  // namespace tolm_yro::interface
namespace tolm_yro::sn {
class DeviceCache;
class PingClients;
class SnCache;
class SnClientManager;
}  // namespace tolm_yro::sn
namespace tolm_yro::stream {
class StreamManager;
}
namespace tolm_yro::tunnel {
class ChunkRawDataHandler;
class StreamPackageHandler;
class TunnelKinds;
class TunnelManager;
class TunnelContainer;
namespace builder {
class BuilderFactory;
}
}  // namespace tolm_yro::tunnel
namespace tolm_yro::pn::client {
class ProxyManager;
}
namespace tolm_yro::datagram {
class DatagramManager;
}

namespace tolm_yro::stack {

class StackExecutor;

using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_base::objects::object_impl::Device;

class YroStack;
using YroStackRef = std::shared_ptr<YroStack>;
using WeakYroStack = std::weak_ptr<YroStack>;

inline constexpr std::string_view kStackTarget = "tolm_yro::stack";

// What a stack is made of: the first four always, the rest where a caller
// has its own (empty ones are the stack's own).
struct YroStackParts {
  YroStackConfig config;
  Device local_device;
  history::Keystore keystore;
  // Timers, detached work and the transport clock.
  std::shared_ptr<types::Scheduler> scheduler{};
  // The Asio executor the socket coroutines run on (stack/executor.h);
  // null in tests that open no socket.
  std::shared_ptr<StackExecutor> executor{};
  // Left empty: a fresh one.
  std::shared_ptr<sn::DeviceCache> device_cache{};
  std::shared_ptr<sn::SnCache> sn_cache{};
  std::shared_ptr<sn::SnClientManager> sn_client{};
  // Left empty: a stack without sockets (the open gives it one).
  std::shared_ptr<interface::NetManager> net_manager{};
  // Left empty: the UDP and TCP tunnels over the net manager's interfaces.
  std::shared_ptr<tunnel::TunnelKinds> tunnel_kinds{};
  // Left empty: the stack's builders, the stream manager over the stack's
  // stream builders.
  std::shared_ptr<tunnel::builder::BuilderFactory> builder_factory{};
  std::shared_ptr<stream::StreamManager> stream_manager{};
  // Where chunk raw data goes; left empty, it finds no channel.
  std::shared_ptr<tunnel::ChunkRawDataHandler> chunk_raw_data{};
};

class YroStack : public std::enable_shared_from_this<YroStack> {
 public:
  // The record with the managers it owns (tunnel, proxy, datagram). The
  // local device must have a computable id.
  [[nodiscard]] static HalvoResult<YroStackRef> create(YroStackParts parts);
  ~YroStack();
  YroStack(const YroStack&) = delete;
  YroStack& operator=(const YroStack&) = delete;

  const YroStackConfig& config() const { return parts_.config; }
  const Device& local_desc() const { return parts_.local_device; }
  const DeviceId& local_device_id() const { return local_id_; }
  const history::Keystore& keystore() const { return parts_.keystore; }
  const std::shared_ptr<types::Scheduler>& scheduler() const { return parts_.scheduler; }
  sn::DeviceCache& device_cache() const { return *parts_.device_cache; }
  sn::SnCache& sn_cache() const { return *parts_.sn_cache; }
  sn::SnClientManager& sn_client() const { return *parts_.sn_client; }
  // Null until the net listener exists.
  const std::shared_ptr<interface::NetManager>& net_manager() const { return parts_.net_manager; }
  tunnel::TunnelKinds& tunnel_kinds() const { return *parts_.tunnel_kinds; }
  tunnel::builder::BuilderFactory& builder_factory() const { return *parts_.builder_factory; }
  stream::StreamManager& stream_manager() const { return *parts_.stream_manager; }
  // The stream manager as the tunnel containers hand it stream packages.
  tunnel::StreamPackageHandler& stream_packages() const { return *stream_packages_; }
  // Null in a stack made without one.
  tunnel::ChunkRawDataHandler* chunk_raw_data() const { return parts_.chunk_raw_data.get(); }
  tunnel::TunnelManager& tunnel_manager() const { return *tunnel_manager_; }
  types::IncreaseIdGenerator& id_generator() const { return *id_generator_; }
  // Null when the stack was made without one.
  const std::shared_ptr<StackExecutor>& executor() const { return parts_.executor; }
  pn::client::ProxyManager& proxy_manager() const { return *proxy_manager_; }
  datagram::DatagramManager& datagram_manager() const { return *datagram_manager_; }
  // The stack as the TCP listeners and UDP interfaces see it; they live as
  // long as the stack.
  std::weak_ptr<interface::TcpListenerHost> tcp_listener_host() const { return tcp_host_; }
  std::weak_ptr<interface::UdpStackHooks> udp_stack_hooks() const { return udp_hooks_; }
  // Starts the current net listener's receive and accept loops (once every
  // part of the stack stands). Nothing without a net manager.
  void start_listener() const;

  WeakYroStack weak() { return weak_from_this(); }
  // YroStack{local:<id>}
  std::string to_string() const;

  // A box a UDP interface received and decoded (an Exchange at its front
  // already verified). It is handed on by move, so the tunnel it reaches
  // takes its packages (a datagram's payload) without copying them.
  [[nodiscard]] HalvoResult<void> on_udp_package_box(protocol::PackageBox&& box, const interface::UdpInterface& iface,
                                                     const Endpoint& from);
  // The first box of an accepted TCP connection.
  [[nodiscard]] HalvoResult<void> on_tcp_first_box(const interface::AcceptInterface& iface,
                                                   const protocol::PackageBox& box);
  // An SnCalled a ping client received from the super node at `relayed_from`.
  [[nodiscard]] HalvoResult<void> on_called(const protocol::SnCalled& called, const Endpoint& relayed_from);

  // Replaces the SN list: every SN's device into the device cache and its
  // id into the known SNs, and new ping clients for the list, which the SN
  // client keeps and this returns (to wait on).
  std::shared_ptr<sn::PingClients> reset_sn_list(const std::vector<Device>& sn_list) const;

  // A Datagram that arrived through a container, to its bound vport.
  [[nodiscard]] HalvoResult<void> deliver_datagram(protocol::Datagram datagram,
                                                   const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                   bool plaintext);

 private:
  HalvoResult<void> proxy_package(const protocol::PackageBox& box, const Endpoint& local, const Endpoint& from);

  explicit YroStack(YroStackParts parts, DeviceId local_id);

  YroStackParts parts_;
  DeviceId local_id_;
  std::unique_ptr<types::IncreaseIdGenerator> id_generator_;
  // parts_.stream_manager's.
  tunnel::StreamPackageHandler* stream_packages_ = nullptr;
  std::shared_ptr<tunnel::TunnelManager> tunnel_manager_;
  std::shared_ptr<interface::TcpListenerHost> tcp_host_;
  std::shared_ptr<interface::UdpStackHooks> udp_hooks_;
  std::shared_ptr<datagram::DatagramManager> datagram_manager_;
  std::shared_ptr<pn::client::ProxyManager> proxy_manager_;
};

}  // namespace tolm_yro::stack
