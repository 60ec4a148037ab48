#pragma once
// Test hosts of the chunk-transfer part: an NdnHost over an io_context and a
// manual scheduler, with real chunk managers, views, tasks and channels, the
// channels joined by an in-memory net (datagrams and raw data, optionally
// lossy) instead of tunnels. A test moves every host by hand with step().

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolm_yro_testing/fake_session_channel.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/ndn_host.h"
#include "tolm_yro/ndn/utils/local_chunk_store.h"
#include "tolm_yro/ndn/utils/local_chunk_writer.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"

namespace tolm_yro::ndn::test {

using channel::test::kMs;
using channel::test::kSec;
using channel::test::kStart;
using tolm_base::DeviceId;

class TestHost;

// What the hosts send each other, delivered by pump().
struct TestNet {
  struct Raw {
    DeviceId from, to;
    std::vector<uint8_t> bytes;  // after the tunnel's raw header
  };
  struct Gram {
    DeviceId to;
    datagram::ReceivedDatagram datagram;
  };
  std::map<DeviceId, std::weak_ptr<TestHost>> hosts;
  std::deque<Raw> raw;
  std::deque<Gram> grams;
  double loss = 0;  // of raw data
  std::mt19937 rng{7};
  uint64_t delivered = 0;
  // Every datagram sent, for the tests that read the answers.
  std::vector<Gram> sent_grams;

  void pump();
};

class TestRawTunnel final : public tunnel::Tunnel {
 public:
  std::string to_string() const override { return "TestRawTunnel"; }
  tolm_base::Endpoint local() const override { return {}; }
  tolm_base::Endpoint remote() const override { return {}; }
  tunnel::TunnelState state() const override { return tunnel::TunnelState::active(77); }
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

// Sends up to `pieces_per_tick` pieces a tick into the net.
class TestChannelTunnel final : public channel::ChannelTunnel {
 public:
  TestChannelTunnel(std::weak_ptr<channel::Channel> channel, tunnel::DynamicTunnel raw, TestNet* net,
                    DeviceId from, DeviceId to)
      : channel_(std::move(channel)), raw_(std::move(raw)), net_(net), from_(std::move(from)), to_(std::move(to)) {}
  std::string to_string() const override { return "TestChannelTunnel"; }
  std::shared_ptr<channel::ChannelTunnel> clone_as_tunnel() override { return self.lock(); }
  tunnel::TunnelState state() const override { return raw_->state(); }
  bool raw_ptr_eq(const tunnel::DynamicTunnel& raw) const override { return raw_->ptr_eq(raw); }
  uint64_t active_timestamp() const override { return 77; }
  uint64_t start_at() const override { return kStart; }
  tolm_base::HalvoResult<void> on_interest(const channel::Interest&) override { return tolm_base::halvo_ok(); }
  void send_piece_control(const channel::PieceControl& control) override {
    if (!net_) return;
    (void)control.split_send(8, [&](std::span<uint8_t> buf) -> tolm_base::HalvoResult<size_t> {
      auto rest = buf.subspan(8);
      net_->raw.push_back({from_, to_, std::vector<uint8_t>(rest.begin(), rest.end())});
      return buf.size();
    });
  }
  tolm_base::HalvoResult<void> on_piece_data(const channel::PieceData&) override { return tolm_base::halvo_ok(); }
  tolm_base::HalvoResult<void> on_resp_estimate(const channel::RespEstimate&) override {
    return tolm_base::halvo_ok();
  }
  tolm_base::HalvoResult<void> on_piece_control(const channel::PieceControl&) override {
    return tolm_base::halvo_ok();
  }
  tolm_base::HalvoResult<void> on_time_escape(uint64_t now) override {
    auto channel = channel_.lock();
    if (!channel || !net_) return tolm_base::halvo_ok();
    channel->on_pieces_delivered(now, false);  // the test net loses nothing
    for (int i = 0; i < pieces_per_tick; ++i) {
      std::vector<uint8_t> buf(channel::kPackageBufferLen - 8);
      const size_t n = channel->next_piece(buf);
      if (n == 0) break;
      buf.resize(n);
      net_->raw.push_back({from_, to_, std::move(buf)});
    }
    return tolm_base::halvo_ok();
  }
  std::weak_ptr<channel::ChannelTunnel> self;
  int pieces_per_tick = 64;

 private:
  std::weak_ptr<channel::Channel> channel_;
  tunnel::DynamicTunnel raw_;
  TestNet* net_;
  DeviceId from_, to_;
};

class TestHost final : public NdnHost, public std::enable_shared_from_this<TestHost> {
 public:
  class Stack final : public channel::ChannelStack {
   public:
    explicit Stack(TestHost* host) : host_(host) {}
    const DeviceId& local() const override { return host_->id_; }
    const stack::NdnConfig& ndn_config() const override { return host_->config_; }
    const channel::UploadLimits& upload_limits() const override { return limits; }
    std::shared_ptr<types::Scheduler> scheduler() const override { return host_->scheduler_; }
    void send_datagram(std::span<const uint8_t> data, datagram::DatagramOptions& options,
                       const DeviceId& remote) override {
      datagram::ReceivedDatagram d;
      d.source = host_->id_;
      d.from_vport = channel::kChannelVport;
      d.sequence = options.sequence;
      d.data.assign(data.begin(), data.end());
      if (!host_->net_) return;
      host_->net_->sent_grams.push_back({remote, d});
      host_->net_->grams.push_back({remote, std::move(d)});
    }
    tolm_base::HalvoResult<tunnel::DynamicTunnel> default_tunnel(const DeviceId&) override { return raw_; }
    tolm_base::HalvoResult<std::shared_ptr<channel::ChannelTunnel>> new_tunnel(
        const std::shared_ptr<channel::Channel>& channel, const tunnel::DynamicTunnel& r) override {
      auto t = std::make_shared<TestChannelTunnel>(channel, r, host_->net_, host_->id_, channel->remote());
      t->self = t;
      return std::shared_ptr<channel::ChannelTunnel>(t);
    }
    void mark_tunnel_dead(const DeviceId&, uint64_t, uint64_t) override {}
    std::shared_ptr<channel::NdnEventHandler> event_handler() const override { return host_->handler_; }
    uint32_t total_upload_sessions() const override {
      uint32_t n = 0;
      for (const auto& [id, c] : host_->channels_) n += c->upload_session_count();
      return n;
    }
    channel::UploadLimits limits;

   private:
    TestHost* host_;
    tunnel::DynamicTunnel raw_ = std::make_shared<TestRawTunnel>();
  };

  static std::shared_ptr<TestHost> create(boost::asio::io_context& ioc,
                                          std::shared_ptr<types::ManualScheduler> scheduler, uint8_t seed,
                                          TestNet* net, stack::NdnConfig config = {},
                                          chunk::ChunkManagerSettings settings = {},
                                          std::unique_ptr<chunk::ChunkStore> store = nullptr) {
    auto h = std::shared_ptr<TestHost>(new TestHost(ioc, std::move(scheduler), seed, net, config));
    // The chunks it serves: its local store's files unless the caller brings a store.
    if (!store) store = std::make_unique<utils::LocalChunkStore>(*h->ndc_, *h->tracker_, config.max_chunk_len);
    h->manager_ = std::make_shared<chunk::ChunkManager>(h, h->id_, h->mem_.clone_as_ndc(), h->mem_.clone_as_tracker(),
                                                        std::move(store), settings);
    h->handler_ = std::make_shared<chunk::DefaultNdnEventHandler>(h);
    if (net) net->hosts[h->id_] = h;
    return h;
  }
  ~TestHost() override {
    // Sessions and channels hold each other until the sessions end.
    for (auto& [id, c] : channels_) c->mark_dead();
  }

  const DeviceId& local_device_id() const override { return id_; }
  const stack::NdnConfig& ndn_config() const override { return config_; }
  boost::asio::any_io_executor executor() const override { return ioc_.get_executor(); }
  uint64_t now() const override { return scheduler_->now(); }
  tolm_base::HalvoResult<std::shared_ptr<channel::Channel>> create_channel(const DeviceId& remote) override {
    auto it = channels_.find(remote);
    if (it != channels_.end()) return it->second;
    auto h1 = SpeedHistory::create(0, config_.speed_history, now());
    auto h2 = SpeedHistory::create(0, config_.speed_history, now());
    auto c = channel::Channel::create(stack_, remote, std::move(*h1), std::move(*h2));
    channels_[remote] = c;
    return c;
  }
  chunk::ChunkManager& chunk_manager() const override { return *manager_; }
  download::NdnTaskRoot& task_root() const override { return *root_; }

  // The channel tick; every second also recycling and the task root's tick.
  void tick(uint64_t t) {
    const auto interval = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(config_.periodic_interval).count());
    if (t - last_statistic_ > interval) {
      last_statistic_ = t;
      manager_->recycle(t);
      root_->on_time_escape(t);
    }
    for (auto& [id, c] : channels_) c->on_time_escape(t);
  }
  // Puts `bytes` in the local store as the whole file `path`.
  boost::asio::awaitable<tolm_base::ChunkId> put_chunk(std::filesystem::path path, std::vector<uint8_t> bytes) {
    auto id = *tolm_base::ChunkId::calculate(bytes);
    EXPECT_TRUE((co_await manager_->track_chunk(id)).ok());
    utils::LocalChunkWriter w(path, std::nullopt, id, *ndc_, *tracker_);
    auto r = co_await w.write(id, chunk::ChunkContent(std::move(bytes)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    co_return id;
  }

  const std::map<DeviceId, std::shared_ptr<channel::Channel>>& channels() const { return channels_; }
  utils::MemTracker& mem() { return mem_; }
  tolm_util::cache::ndc_store::NdcStore& ndc() { return *ndc_; }
  tolm_util::cache::tracker_cache::TrackerCache& tracker() { return *tracker_; }
  const std::shared_ptr<chunk::DefaultNdnEventHandler>& handler() const { return handler_; }
  std::shared_ptr<Stack> stack_;

 private:
  TestHost(boost::asio::io_context& ioc, std::shared_ptr<types::ManualScheduler> scheduler, uint8_t seed, TestNet* net,
           stack::NdnConfig config)
      : stack_(std::make_shared<Stack>(this)), ioc_(ioc), scheduler_(std::move(scheduler)),
        id_(protocol::test::make_identity(seed).id), net_(net), config_(config),
        root_(std::move(*download::NdnTaskRoot::create(download::kDrainQuota, config.speed_history, kStart))) {}

  boost::asio::io_context& ioc_;
  std::shared_ptr<types::ManualScheduler> scheduler_;
  DeviceId id_;
  TestNet* net_;
  stack::NdnConfig config_;
  utils::MemTracker mem_{utils::MemTrackerSettings{1000}};
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc_ = mem_.clone_as_ndc();
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker_ = mem_.clone_as_tracker();
  std::shared_ptr<chunk::ChunkManager> manager_;
  std::shared_ptr<chunk::DefaultNdnEventHandler> handler_;
  std::unique_ptr<download::NdnTaskRoot> root_;
  std::map<DeviceId, std::shared_ptr<channel::Channel>> channels_;
  uint64_t last_statistic_ = 0;
};

inline void TestNet::pump() {
  while (!grams.empty() || !raw.empty()) {
    while (!grams.empty()) {
      auto g = std::move(grams.front());
      grams.pop_front();
      auto host = hosts[g.to].lock();
      if (!host) continue;
      auto c = host->create_channel(g.datagram.source);
      (void)(*c)->on_datagram(g.datagram);
      ++delivered;
    }
    while (!raw.empty()) {
      auto r = std::move(raw.front());
      raw.pop_front();
      if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) continue;
      auto host = hosts[r.to].lock();
      if (!host) continue;
      auto c = host->create_channel(r.from);
      (void)(*c)->on_raw_data(r.bytes);
      ++delivered;
    }
  }
}

// One io_context, one clock, hosts on one net.
struct TestRig;
template <class T>
T run(TestRig& rig, boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(30));

struct TestRig {
  boost::asio::io_context ioc;
  std::shared_ptr<types::ManualScheduler> scheduler = std::make_shared<types::ManualScheduler>(kStart);
  TestNet net;
  std::vector<std::shared_ptr<TestHost>> hosts;

  std::shared_ptr<TestHost> add(uint8_t seed, stack::NdnConfig config = {},
                                chunk::ChunkManagerSettings settings = {},
                                std::unique_ptr<chunk::ChunkStore> store = nullptr) {
    hosts.push_back(TestHost::create(ioc, scheduler, seed, &net, config, settings, std::move(store)));
    return hosts.back();
  }
  // Runs what is ready, then moves the clock 10 ms and ticks every host.
  void step() {
    ioc.restart();
    // Work on other threads (the blocking pool's file calls) is waited for
    // in real time, briefly.
    if (ioc.poll() == 0 && !ioc.stopped()) ioc.run_one_for(std::chrono::microseconds(500));
    scheduler->run_due();
    net.pump();
    ioc.restart();
    ioc.poll();
    scheduler->advance(std::chrono::milliseconds(10));
    for (auto& h : hosts) h->tick(scheduler->now());
    net.pump();
  }
  // Steps until `done` or `max_steps`; whether it was done.
  bool run_until(const std::function<bool()>& done, int max_steps = 2000) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      step();
    }
    return done();
  }
  // Ends every session (the channels hold them), then lets the hosts go.
  ~TestRig() {
    for (auto& h : hosts) h->chunk_manager().cancel_downloads(tolm_base::HalvoErrorCode::Interrupted);
    for (auto& h : hosts) {
      for (const auto& [id, c] : h->channels()) c->mark_dead();
    }
    for (int i = 0; i < 3; ++i) {
      scheduler->advance(std::chrono::seconds(1000));
      for (auto& h : hosts) h->tick(scheduler->now());
      ioc.restart();
      ioc.poll();
    }
    hosts.clear();
    // Until no work is left: a blocking-pool call lets go of the context
    // only after its coroutine has resumed.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
  }
};

template <class T>
struct IsHalvoResult : std::false_type {};
template <class V>
struct IsHalvoResult<tolm_base::HalvoResult<V>> : std::true_type {};

// Runs `a` on the rig's context, stepping the rig until it is done. The
// bound is wall-clock time, not a count of steps: what `a` waits for may be
// a database's answer or the blocking pool's, which come in real time while
// a step waits for them at most half a millisecond, so that 2000 steps were
// about a second of it, too short on a loaded machine. A wait that runs out
// fails the test here and hands back an error (or an empty value) in place
// of the result; the coroutine, which may still end later, writes into a
// slot of its own.
template <class T>
T run(TestRig& rig, boost::asio::awaitable<T> a, std::chrono::seconds limit) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      rig.ioc, [out, a = std::move(a)]() mutable -> boost::asio::awaitable<void> { out->emplace(co_await std::move(a)); },
      boost::asio::detached);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!out->has_value() && std::chrono::steady_clock::now() < until) rig.step();
  if (out->has_value()) return std::move(**out);
  ADD_FAILURE() << "the rig's awaited operation did not end within " << limit.count() << " s";
  if constexpr (IsHalvoResult<T>::value) {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Timeout, "the rig's awaited operation did not end");
  } else {
    return T{};
  }
}

}  // namespace tolm_yro::ndn::test
