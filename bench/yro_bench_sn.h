#pragma once
// A minimal super node for the transport benches: one loopback interface
// that answers every SnPing with its sequence, its id and the seen source.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "yro_bench_identity.h"

#include "tolm_yro/history/keystore.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/types/scheduler.h"

namespace yro_bench {

using tolm_base::Device;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_yro::history::Keystore;
using tolm_yro::interface::UdpInterface;
using tolm_yro::protocol::PackageBox;

// Answers every SnPing with its sequence, its id and the seen source. Until
// it has one, it notes the size of a ping box without an Exchange or a desc
// (the exchange's own): re-encoding every ping would put an encryption on
// the SN's side that the echo does not pay.
class BenchSn final : public tolm_yro::interface::UdpStackHooks {
 public:
  explicit BenchSn(const Identity& id)
      : id_(id), keystore_(id.key, id.device.desc, tolm_yro::history::KeystoreConfig{}, nullptr),
        iface_(*UdpInterface::bind(loopback(), std::nullopt, std::nullopt, tolm_yro::interface::UdpInterfaceConfig{})) {}
  void stop() { iface_.stop(); }
  const UdpInterface& iface() const { return iface_; }
  Device device() const {
    auto d = id_.device.clone();
    d.body->content.endpoints = {iface_.local()};
    return d;
  }
  size_t last_ping_bytes() const { return ping_bytes_.load(); }

  const Keystore& keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_.id; }
  std::shared_ptr<tolm_yro::types::Scheduler> scheduler() const override { return scheduler_; }
  HalvoResult<void> on_udp_raw_data(const UdpInterface&, const Endpoint&,
                                    const tolm_yro::protocol::BoxKeyLookup::Found&, std::span<const uint8_t>) override {
    return {};
  }
  HalvoResult<void> on_udp_package_box(PackageBox&& box, const UdpInterface& iface, const Endpoint& from) override {
    if (!box.packages.empty() && box.packages.front().cmd_code() == tolm_yro::protocol::PackageCmdCode::Exchange) {
      keystore_.add_key(box.key, box.remote);
    }
    const auto* first = box.first_non_exchange();
    const auto* ping = first ? first->get_if<tolm_yro::protocol::SnPing>() : nullptr;
    if (ping == nullptr) return {};
    if (box.packages.size() == 1 && !ping->peer_info && ping_bytes_.load() == 0) {
      std::vector<uint8_t> buf(tolm_yro::protocol::kMaxBoxLen);
      tolm_yro::protocol::PackageBoxEncodeContext ctx;
      auto rest = tolm_yro::protocol::raw_encode_with_context(box, tolm_yro::protocol::MutBytes(buf), ctx);
      if (rest) ping_bytes_ = buf.size() - rest->size();
    }
    tolm_yro::protocol::SnPingResp resp;
    resp.seq = ping->seq;
    resp.sn_peer_id = id_.id;
    resp.end_point_array = {from};
    PackageBox answer(box.remote, box.key);
    answer.push(std::move(resp));
    tolm_yro::protocol::PackageBoxEncodeContext ctx;
    (void)iface.send_box_to(ctx, answer, from);
    return {};
  }

 private:
  const Identity& id_;
  Keystore keystore_;
  UdpInterface iface_;
  std::shared_ptr<tolm_yro::types::Scheduler> scheduler_ = std::make_shared<tolm_yro::types::ThreadScheduler>();
  std::atomic<size_t> ping_bytes_{0};
};

// The hooks are held by a forwarder, so the receive thread never owns the SN.
struct SnForward final : tolm_yro::interface::UdpStackHooks {
  explicit SnForward(BenchSn* s) : sn(s) {}
  const Keystore& keystore() const override { return sn->keystore(); }
  DeviceId local_device_id() const override { return sn->local_device_id(); }
  std::shared_ptr<tolm_yro::types::Scheduler> scheduler() const override { return sn->scheduler(); }
  HalvoResult<void> on_udp_raw_data(const UdpInterface& i, const Endpoint& f,
                                    const tolm_yro::protocol::BoxKeyLookup::Found& k,
                                    std::span<const uint8_t> d) override {
    return sn->on_udp_raw_data(i, f, k, d);
  }
  HalvoResult<void> on_udp_package_box(PackageBox&& box, const UdpInterface& i, const Endpoint& f) override {
    return sn->on_udp_package_box(std::move(box), i, f);
  }
  BenchSn* sn;
};

}  // namespace yro_bench
