/*
 * Supplies tunnel builders that build nothing. The factory returns one class for both directions,
 * told apart by the kind it was constructed with. Called messages and proxy answers both end in
 * NotSupport, and a build request returns at once. The container, parameters and sequence given to
 * the factory are not kept, so these objects hold no reference to a tunnel.
 */
#include "tolm_yro/tunnel/builder/builder.h"

namespace tolm_yro::tunnel::builder {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

class InertBuilder final : public TunnelBuilder {
 public:
  explicit InertBuilder(BuilderKind kind) : kind_(kind) {}
  BuilderKind kind() const override { return kind_; }
  std::string to_string() const override {
    return kind_ == BuilderKind::ConnectTunnel ? "ConnectTunnelBuilder{}" : "AcceptTunnelBuilder{}";
  }
  HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override {
    return HalvoError(HalvoErrorCode::NotSupport, "tunnel builder not built");
  }
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy&, const DeviceId&) override {
    return HalvoError(HalvoErrorCode::NotSupport, "tunnel builder not built");
  }
  // Returns without a report, so only the two handlers above tell a caller that nothing gets
  // built.
  void spawn_build(const std::optional<protocol::PackageBox>&, const std::vector<DeviceId>&) override {}

 private:
  BuilderKind kind_;
};

}  // namespace

TunnelBuilderRef InertBuilderFactory::connect_tunnel(const std::shared_ptr<TunnelContainer>&,
                                                     const BuildTunnelParams&) {
  return std::make_shared<InertBuilder>(BuilderKind::ConnectTunnel);
}

TunnelBuilderRef InertBuilderFactory::accept_tunnel(const std::shared_ptr<TunnelContainer>&, protocol::TempSeq) {
  return std::make_shared<InertBuilder>(BuilderKind::AcceptTunnel);
}

}  // namespace tolm_yro::tunnel::builder
