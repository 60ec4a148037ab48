// The UDP side of the transport on outside input. The first byte picks:
// 0 the datagram sorter on raw bytes (raw data of a known key, a box, or a
// drop); 1 a box under the preloaded key whose plain package area is the
// rest, handed to a fresh UDP tunnel twice; 2 a script of tunnel events
// (boxes of tunnel packages, keeper retains and releases, resets, time)
// after which every report the tunnel made must be a legal state change.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/tunnel/udp.h"
#include "yro_fuzz_util.h"

using namespace yro_fuzz;
using tolm_yro::interface::UdpInterface;
using tolm_yro::tunnel::DynamicTunnel;
using tolm_yro::tunnel::TunnelOwner;
using tolm_yro::tunnel::TunnelState;
using tolm_yro::tunnel::UdpTunnel;

namespace {

namespace udp_datagram = tolm_yro::interface::udp_datagram;

const tolm_base::DeviceId& remote_id() {
  static const tolm_base::DeviceId id = *tolm_base::device_id(secp_device().desc);
  return id;
}

// Where the tunnels send: a bound socket nobody reads.
const UdpInterface& sink() {
  static const UdpInterface u = [] {
    auto b = UdpInterface::bind(
        tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *tolm_base::SocketAddr::from_str("127.0.0.1:0")),
        std::nullopt, std::nullopt, {});
    if (!b) std::abort();
    return *b;
  }();
  return u;
}

class Owner final : public TunnelOwner {
 public:
  std::string to_string() const override { return "FuzzOwner"; }
  tolm_base::DeviceId remote() const override { return remote_id(); }
  const tolm_yro::stack::TunnelConfig& config() const override { return config_; }
  std::shared_ptr<tolm_yro::types::Scheduler> scheduler() const override { return clock; }
  tolm_base::Device local_device() const override { return secp_device(); }
  // Every description is taken, so the input reaches the tunnel's handling.
  tolm_base::HalvoResult<void> verify_body(const tolm_base::Device&) const override { return {}; }
  void on_tunnel_state(const DynamicTunnel&, TunnelState former, TunnelState now) override {
    // Never to Connecting, never out of Dead, Active only to a newer Active.
    if (now.is_connecting() || former.is_dead() || former == now) std::abort();
    if (former.is_active() && now.is_active() && now.remote_timestamp() <= former.remote_timestamp()) std::abort();
    if (dead) std::abort();
    dead = now.is_dead();
  }
  tolm_base::HalvoResult<void> on_syn_tunnel(const SynTunnel&) override { return {}; }
  tolm_base::HalvoResult<void> on_ack_tunnel(const AckTunnel&) override { return {}; }
  tolm_base::HalvoResult<void> on_datagram(Datagram) override { return {}; }
  tolm_base::HalvoResult<void> on_session_data(SessionData) override { return {}; }
  tolm_base::HalvoResult<void> on_udp_tcp_syn_connection(TcpSynConnection) override { return {}; }
  tolm_base::HalvoResult<void> on_raw_data(std::span<const uint8_t>) override { return {}; }

  std::shared_ptr<tolm_yro::types::ManualScheduler> clock =
      std::make_shared<tolm_yro::types::ManualScheduler>(13'000'000'000'000'000ull);
  bool dead = false;

 private:
  tolm_yro::stack::TunnelConfig config_;
};

MixAesKey other_pair() {
  MixAesKey k = fixed_pair();
  k.mix_key = k.enc_key;
  return k;
}

PackageBox box_of(DynamicPackage p, const MixAesKey& key, bool exchange) {
  PackageBox b(remote_id(), key);
  if (exchange) b.push(Exchange{});
  b.packages.push_back(std::move(p));
  return b;
}

SynTunnel syn_at(uint8_t t) {
  SynTunnel syn;
  syn.sequence = TempSeq(t);
  syn.to_device_id = remote_id();
  syn.from_device_desc = secp_device();
  if (t == 0) {
    syn.from_device_desc.body.reset();
  } else {
    syn.from_device_desc.body->update_time = t;
  }
  return syn;
}

void run_script(const std::vector<uint8_t>& ops) {
  auto owner = std::make_shared<Owner>();
  auto t = UdpTunnel::create(owner, sink(), sink().local(), tolm_yro::tunnel::ProxyType::none());
  for (size_t i = 0; i + 1 < ops.size() && i < 256; i += 2) {
    const uint8_t arg = ops[i + 1];
    switch (ops[i] % 10) {
      case 0: (void)t->on_package_box(box_of(syn_at(arg), fixed_pair(), false)); break;
      case 1: {
        AckTunnel ack;
        ack.to_device_desc = syn_at(arg).from_device_desc;
        (void)t->on_package_box(box_of(ack, (arg & 1) ? other_pair() : fixed_pair(), (arg & 2) != 0));
        break;
      }
      case 2: (void)t->on_package_box(box_of(PingTunnel{arg, 0, 0}, fixed_pair(), (arg & 1) != 0)); break;
      case 3: (void)t->on_package_box(box_of(AckAckTunnel{}, other_pair(), true)); break;
      case 4: t->retain_keeper(); break;
      case 5: t->release_keeper(); break;
      case 6: t->reset(); break;
      case 7: owner->clock->advance(std::chrono::seconds(arg)); break;
      case 8: {
        std::vector<uint8_t> raw(8 + (arg % 16) + 1, arg);
        (void)t->send_raw_data(raw);
        break;
      }
      default: (void)t->update_key((arg & 1) ? other_pair() : fixed_pair()); break;
    }
    if (t->keeper_count() > 256) std::abort();
  }
  owner->clock->advance(std::chrono::seconds(400));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  std::vector<uint8_t> in(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      OneKeyStore ks(secp_key());
      const bool raw_bit = !in.empty() && (in[0] & 0x80) != 0;
      const size_t len = in.size();
      auto sorted = udp_datagram::sort(in, ks);
      if (auto* r = std::get_if<udp_datagram::RawData>(&sorted)) {
        if (!raw_bit || r->data.size() + 8 != len) std::abort();
      } else if (auto* b = std::get_if<PackageBox>(&sorted)) {
        if (b->packages.empty()) std::abort();
      }
      break;
    }
    case 1: {
      if (in.size() > 4096) return 0;
      // The rest is a plain package area: encrypt it under the preloaded
      // key and put the key's hash in front.
      MixAesKey key = fixed_pair();
      auto hash = key.base_hash();
      size_t plain = in.size();
      // Sized once and filled in place: GCC 12 misreads a grown copy of the
      // 8-byte hash as a write past it (-Warray-bounds).
      std::vector<uint8_t> dgram(8 + plain + 16);
      std::copy(hash.bytes.begin(), hash.bytes.end(), dgram.begin());
      std::copy(in.begin(), in.end(), dgram.begin() + 8);
      auto n = key.enc_key.inplace_encrypt(std::span<uint8_t>(dgram).subspan(8), plain);
      if (!n) return 0;
      dgram.resize(8 + *n);
      OneKeyStore ks(secp_key());
      auto sorted = udp_datagram::sort(dgram, ks);
      auto* box = std::get_if<PackageBox>(&sorted);
      if (box == nullptr) return 0;
      auto owner = std::make_shared<Owner>();
      auto t = UdpTunnel::create(owner, sink(), sink().local(), tolm_yro::tunnel::ProxyType::none());
      (void)t->on_package_box(PackageBox(*box));
      (void)t->on_package_box(PackageBox(*box));
      owner->clock->advance(std::chrono::seconds(10));
      break;
    }
    default:
      run_script(in);
      break;
  }
  return 0;
}
