// The default event handler's answer to new Interests: arbitrary Interests
// from arbitrary remotes against a store of three chunks. Every answer goes
// to the channel the Interest came on, an Interest that names another
// sender starts no upload, an unknown chunk leaves no view, and the views
// the Interests make stay within the store and each remote's bound.
//
// Input: records of 8 bytes: the remote (byte 0 % 4), the `from` (byte 1:
// 0 none, 1 the remote itself, else another device), the chunk (byte 2 % 5:
// the three stored, one unknown, one past the maximum length), the piece
// type (byte 3: 0 Stream, 1 Raptor, 2 Unknown), the session id (bytes 4-7).
//
// Speed: the Debug and Trace records of the channel and the views format
// device and chunk ids in base58 for every Interest, a tenth of the time
// for records that go nowhere: those levels are off here. What remains is
// libFuzzer's bookkeeping of the 11,000 features an input reaches (two
// fifths) and the Info records of the code under test, which name the ids
// too (about 260 inputs a second under load).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_quiet_log.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"

namespace {

using namespace tolm_yro;
using namespace tolm_yro::ndn;
using tolm_base::ChunkId;
using tolm_base::DeviceId;

constexpr uint64_t kStart = 13'000'000'000'000'000ull;

// The id of a device whose desc is told apart by `n`.
DeviceId device(uint8_t n) {
  static std::map<uint8_t, DeviceId> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  std::array<uint8_t, 16> u{};
  u.fill(n);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .build();
  static const auto key = *tolm_base::crypto::PrivateKey::generate_secp256k1();
  d.desc.public_key = *key.public_key();
  auto id = tolm_base::device_id(d.desc);
  if (!id.ok()) std::abort();
  return made.emplace(n, *id).first->second;
}

class MemStore final : public chunk::ChunkStore {
 public:
  explicit MemStore(std::shared_ptr<std::map<ChunkId, chunk::ChunkContent>> chunks) : chunks_(std::move(chunks)) {}
  std::unique_ptr<chunk::ChunkStore> clone_as_reader() const override { return std::make_unique<MemStore>(chunks_); }
  boost::asio::awaitable<bool> exists(ChunkId chunk) override { co_return chunks_->count(chunk) > 0; }
  chunk::Task<chunk::ChunkContent> get(ChunkId chunk) override {
    auto it = chunks_->find(chunk);
    if (it == chunks_->end()) co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "chunk not exists");
    co_return it->second;
  }

 private:
  std::shared_ptr<std::map<ChunkId, chunk::ChunkContent>> chunks_;
};

class IdleTunnel final : public tunnel::Tunnel {
 public:
  std::string to_string() const override { return "IdleTunnel"; }
  tolm_base::Endpoint local() const override { return {}; }
  tolm_base::Endpoint remote() const override { return {}; }
  tunnel::TunnelState state() const override { return tunnel::TunnelState::active(1); }
  tunnel::ProxyType proxy() const override { return tunnel::ProxyType::none(); }
  tolm_base::HalvoResult<void> send_package(protocol::DynamicPackage) override { return tolm_base::halvo_ok(); }
  size_t raw_data_header_len() const override { return 8; }
  tolm_base::HalvoResult<size_t> send_raw_data(std::span<uint8_t> buf) override { return buf.size(); }
  bool ptr_eq(const tunnel::DynamicTunnel& other) const override { return other.get() == this; }
  void retain_keeper() override {}
  void release_keeper() override {}
  void reset() override {}
  size_t mtu() const override { return 1472; }
};

// What the channels see; apart from the host, which holds the channels.
struct Links final : channel::ChannelStack {
  DeviceId local_id;
  stack::NdnConfig config;
  channel::UploadLimits limits;
  std::shared_ptr<types::ManualScheduler> clock;
  // Where each datagram went.
  std::vector<DeviceId> sent_to;
  tunnel::DynamicTunnel raw = std::make_shared<IdleTunnel>();

  const DeviceId& local() const override { return local_id; }
  const stack::NdnConfig& ndn_config() const override { return config; }
  const channel::UploadLimits& upload_limits() const override { return limits; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return clock; }
  void send_datagram(std::span<const uint8_t>, datagram::DatagramOptions&, const DeviceId& remote) override {
    sent_to.push_back(remote);
  }
  tolm_base::HalvoResult<tunnel::DynamicTunnel> default_tunnel(const DeviceId&) override { return raw; }
  tolm_base::HalvoResult<std::shared_ptr<channel::ChannelTunnel>> new_tunnel(const std::shared_ptr<channel::Channel>&,
                                                                            const tunnel::DynamicTunnel&) override {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::ErrorState, "tunnel's dead");
  }
  void mark_tunnel_dead(const DeviceId&, uint64_t, uint64_t) override {}
  std::shared_ptr<channel::NdnEventHandler> event_handler() const override { return nullptr; }
  uint32_t total_upload_sessions() const override { return 0; }
};

struct Host final : NdnHost {
  boost::asio::io_context ioc;
  std::shared_ptr<types::ManualScheduler> clock = std::make_shared<types::ManualScheduler>(kStart);
  std::shared_ptr<Links> links = std::make_shared<Links>();
  utils::MemTracker mem{utils::MemTrackerSettings{100}};
  std::shared_ptr<chunk::ChunkManager> manager;
  std::unique_ptr<download::NdnTaskRoot> root = std::move(*download::NdnTaskRoot::create(100000, {}, kStart));
  std::map<DeviceId, std::shared_ptr<channel::Channel>> channels;

  Host() {
    links->local_id = device(0);
    links->clock = clock;
  }
  const DeviceId& local_device_id() const override { return links->local_id; }
  const stack::NdnConfig& ndn_config() const override { return links->config; }
  boost::asio::any_io_executor executor() const override {
    return const_cast<boost::asio::io_context&>(ioc).get_executor();
  }
  uint64_t now() const override { return clock->now(); }
  tolm_base::HalvoResult<std::shared_ptr<channel::Channel>> create_channel(const DeviceId& remote) override {
    auto& c = channels[remote];
    if (!c) {
      c = channel::Channel::create(links, remote, *SpeedHistory::create(0, links->config.speed_history, now()),
                                   *SpeedHistory::create(0, links->config.speed_history, now()));
    }
    return c;
  }
  chunk::ChunkManager& chunk_manager() const override { return *manager; }
  download::NdnTaskRoot& task_root() const override { return *root; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log_info();
  auto store = std::make_shared<std::map<ChunkId, chunk::ChunkContent>>();
  std::vector<ChunkId> chunks;
  for (uint32_t n : {0u, 1u, 3000u}) {
    std::vector<uint8_t> bytes(n, uint8_t(n));
    chunks.push_back(*ChunkId::calculate(bytes));
    store->emplace(chunks.back(), chunk::ChunkContent(std::move(bytes)));
  }
  chunks.push_back(*ChunkId::calculate(std::vector<uint8_t>{1, 2, 3}));        // unknown
  chunks.push_back(ChunkId::create(tolm_base::HashValue{}, 0xFFFFFFFFu));      // past the maximum
  constexpr uint32_t kBound = 2;
  auto host = std::make_shared<Host>();
  host->manager = std::make_shared<chunk::ChunkManager>(host, host->links->local_id, host->mem.clone_as_ndc(),
                                                        host->mem.clone_as_tracker(), std::make_unique<MemStore>(store),
                                                        chunk::ChunkManagerSettings{kBound});
  for (size_t at = 0; at + 8 <= size && at < 8 * 64; at += 8) {
    const uint8_t* r = data + at;
    const DeviceId remote = device(uint8_t(1 + r[0] % 4));
    auto c = *host->create_channel(remote);
    channel::Interest i;
    i.session_id = channel::TempSeq(uint32_t(r[4]) << 24 | uint32_t(r[5]) << 16 | uint32_t(r[6]) << 8 | r[7]);
    i.chunk = chunks[r[2] % chunks.size()];
    i.prefer_type = r[3] % 3 == 0   ? channel::PieceSessionType::stream()
                    : r[3] % 3 == 1 ? channel::PieceSessionType::raptor()
                                    : channel::PieceSessionType::unknown();
    if (r[1] == 1) i.from = remote;
    if (r[1] > 1) i.from = device(uint8_t(100 + r[1] % 8));
    const size_t sent_before = host->links->sent_to.size();
    const uint32_t uploads_before = c->upload_session_count();
    boost::asio::co_spawn(host->ioc, chunk::DefaultNdnEventHandler::handle_interest(host, i, c),
                          boost::asio::detached);
    host->ioc.restart();
    host->ioc.run();
    // Answers go to the channel it came on, and nowhere else.
    for (size_t k = sent_before; k < host->links->sent_to.size(); ++k) {
      if (host->links->sent_to[k] != remote) std::abort();
    }
    // Another device named as the sender: nothing served.
    if (i.from && *i.from != remote && c->upload_session_count() != uploads_before) std::abort();
    // Only stored chunks have views.
    if (host->manager->view_count() > 3) std::abort();
    if (host->manager->find_view(chunks[3]) || host->manager->find_view(chunks[4])) std::abort();
  }
  for (auto& [id, c] : host->channels) c->close();
  host->clock->advance(std::chrono::seconds(1000));
  host->manager->cancel_downloads(tolm_base::HalvoErrorCode::Interrupted);
  host->ioc.restart();
  host->ioc.run();
  host->channels.clear();
  return 0;
}
