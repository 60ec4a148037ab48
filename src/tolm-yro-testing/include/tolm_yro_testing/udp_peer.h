#pragma once
// For the tests of the UDP interface and tunnel: a stack that records what
// its interface hands it, and a peer (identity, key store, bound and
// started interface on loopback) around it. Waits are bounded.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"
#include "tolm_yro/interface/udp.h"

namespace tolm_yro::interface::testing_udp {

using namespace std::chrono_literals;
using protocol::SynTunnel;
using protocol::test::Identity;
using tolm_base::SocketAddr;

// The wall clock's minute in these tests.
inline constexpr uint64_t kMinute = 29000000;

inline Endpoint udp_ep(std::string_view text) {
  auto a = SocketAddr::from_str(text);
  EXPECT_TRUE(a.ok());
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, a.ok() ? *a : SocketAddr{});
}

// The stack as the interface sees it: a real key store; what arrives is
// recorded and waited for with a bound.
class RecordingStack final : public UdpStackHooks {
 public:
  explicit RecordingStack(const Identity& id, std::shared_ptr<const types::WallClock> clock)
      : id_(id), keystore_(id.key, id.device.desc, history::KeystoreConfig{}, std::move(clock)) {}

  const history::Keystore& keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_.id; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }
  HalvoResult<void> on_udp_raw_data(const UdpInterface&, const Endpoint& from, const BoxKeyLookup::Found& key,
                                    std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    raw.push_back({from, key.remote, std::vector<uint8_t>(data.begin(), data.end())});
    cv_.notify_all();
    return {};
  }
  HalvoResult<void> on_udp_package_box(PackageBox&& box, const UdpInterface&, const Endpoint& from) override {
    // Read before the box is seen, so a test that waits for the box may flip it.
    const bool refuse = refuse_boxes.load();
    std::lock_guard lock(mu_);
    boxes.push_back({from, std::move(box)});
    cv_.notify_all();
    if (refuse) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidInput, "refused by the test");
    return {};
  }
  // Waits (at most 5 s) until n raw datagrams and m boxes arrived.
  bool wait_for(size_t n_raw, size_t n_boxes) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return raw.size() >= n_raw && boxes.size() >= n_boxes; });
  }
  size_t total() {
    std::lock_guard lock(mu_);
    return raw.size() + boxes.size();
  }
  // Takes the box recorded at `index` out of the record (none past its end).
  std::optional<PackageBox> take_box(size_t index) {
    std::lock_guard lock(mu_);
    if (index >= boxes.size()) return std::nullopt;
    PackageBox box = std::move(boxes[index].box);
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(index));
    return box;
  }

  struct Raw {
    Endpoint from;
    DeviceId remote;
    std::vector<uint8_t> data;
  };
  struct Box {
    Endpoint from;
    PackageBox box;
  };
  std::vector<Raw> raw;
  std::vector<Box> boxes;
  // Boxes are recorded, then refused as a stack refuses a first package.
  std::atomic<bool> refuse_boxes{false};

 private:
  const Identity& id_;
  history::Keystore keystore_;
  std::shared_ptr<types::Scheduler> scheduler_ = std::make_shared<types::ThreadScheduler>();
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Peer {
  Peer(const Identity& id, UdpInterfaceConfig config = {}, std::string_view at = "127.0.0.1:0")
      : stack(std::make_shared<RecordingStack>(id, clock)) {
    auto b = UdpInterface::bind(udp_ep(at), std::nullopt, std::nullopt, config);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().to_string());
    iface.emplace(*b);
    iface->set_clock_for_test(clock);
    iface->start(stack);
  }
  ~Peer() { iface->stop(); }

  std::shared_ptr<types::ManualWallClock> clock =
      std::make_shared<types::ManualWallClock>(types::wall_time_from_unix_secs(kMinute * 60 + 7));
  std::shared_ptr<RecordingStack> stack;
  std::optional<UdpInterface> iface;
};

inline SynTunnel syn_of(const Identity& from, const Identity& to) {
  SynTunnel syn;
  syn.sequence = types::TempSeq(5);
  syn.to_device_id = to.id;
  syn.from_device_desc = from.device;
  return syn;
}

}  // namespace tolm_yro::interface::testing_udp
