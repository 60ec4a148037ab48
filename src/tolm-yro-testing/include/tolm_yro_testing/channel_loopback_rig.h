#pragma once
// Two stacks in one process on loopback for the chunk-channel tests: real
// UDP and TCP interfaces, tunnels and containers, each stack with its
// channel manager wired in through the raw-data relay, a handler serving
// chunks from memory and the channel ticker on the stack's manual clock.
// The test thread pumps both clocks: in step with the wall clock while
// bytes move, faster when only time-outs are awaited. Every wait has a
// bound.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tolm_yro_testing/first_syn.h"
#include "tolm_yro_testing/lossy_link.h"
#include "tolm_test/eventually.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/ndn/channel/channel_manager.h"
#include "tolm_yro/ndn/channel/download_session.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/tunnel/chunk_raw_data.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_yro/tunnel/tcp_kinds.h"
#include "tolm_yro/tunnel/udp.h"
#include "tolm_yro_testing/slot.h"
#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro_testing/test_util.h"

namespace tolm_yro::ndn::channel::test {

using namespace std::chrono_literals;
using protocol::test::Identity;
using tolm_base::Endpoint;

// Serves the chunks it holds; a silent one answers nothing.
class ServingHandler final : public NdnEventHandler {
 public:
  void add(const chunk::ChunkContent& content) {
    std::lock_guard g(mu_);
    contents_.emplace(*ChunkId::calculate(content.bytes()), content);
  }
  void on_newly_interest(const Interest& interest, const std::shared_ptr<Channel>& channel) override {
    interests.fetch_add(1);
    if (silent.load()) return;
    std::optional<chunk::ChunkContent> content;
    {
      std::lock_guard g(mu_);
      auto it = contents_.find(interest.chunk);
      if (it != contents_.end()) content = it->second;
    }
    if (!content) {
      channel->send_resp_interest(RespInterest{interest.session_id, interest.chunk, HalvoErrorCode::NotFound,
                                               std::nullopt, std::nullopt, std::nullopt});
      return;
    }
    auto s = UploadSession::create(channel, interest.session_id, interest.prefer_type, interest.chunk);
    s->start(*content);
    (void)channel->upload(s);
  }
  // As the stack's own handler answers.
  HalvoResult<std::shared_ptr<DownloadSession>> on_unknown_piece_data(const PieceData&,
                                                                      const std::shared_ptr<Channel>&) override {
    return HalvoError(HalvoErrorCode::Interrupted, "no session downloading");
  }
  std::atomic<bool> silent{false};
  std::atomic<int> interests{0};

 private:
  std::mutex mu_;
  std::map<ChunkId, chunk::ChunkContent> contents_;
};

// Between the stack and the manager: drops the chunk raw data a test wants
// lost (a receiver gone silent).
class RawGate final : public tunnel::ChunkRawDataHandler {
 public:
  HalvoResult<void> on_raw_data(std::span<const uint8_t> data,
                                const std::shared_ptr<tunnel::TunnelContainer>& container) override {
    if (drop.load()) return tolm_base::halvo_ok();
    auto m = manager.lock();
    if (!m) return HalvoError(HalvoErrorCode::NotFound, "channel not exists");
    return m->on_raw_data(data, container);
  }
  std::weak_ptr<ChannelManager> manager;
  std::atomic<bool> drop{false};
};

struct NdnPeer {
  const Identity* id = nullptr;
  std::shared_ptr<types::ManualScheduler> scheduler;
  std::shared_ptr<interface::NetManager> net;
  std::shared_ptr<RawGate> gate = std::make_shared<RawGate>();
  stack::YroStackRef stack;
  std::shared_ptr<ChannelManager> manager;
  std::shared_ptr<ServingHandler> handler = std::make_shared<ServingHandler>();
  std::shared_ptr<ChannelTicker> ticker;
  std::shared_ptr<stream::StreamManagerImpl> streams =
      stream::StreamManagerImpl::create(tunnel::builder::make_stack_stream_builders());
  // Streams to vport 84 are accepted here.
  std::optional<stream::StreamListenerGuard> listener;

  Endpoint udp() const { return net->listener().udp().front().local(); }
  Endpoint tcp() const { return net->listener().tcp().front().local(); }
  tunnel::TunnelManager& tunnels() const { return stack->tunnel_manager(); }
  ~NdnPeer() {
    if (ticker) ticker->stop();
    if (manager) manager->close();
    if (net) {
      for (const auto& u : net->listener().udp()) u.stop();
      for (const auto& t : net->listener().tcp()) t.stop();
    }
  }
};

// `keys_clock`: the key store's wall clock (the system's when none).
inline std::unique_ptr<NdnPeer> open_ndn_peer(tolm_yro::test::IoThreads& io, const Identity& id,
                                              stack::YroStackConfig config = {},
                                              std::shared_ptr<const types::WallClock> keys_clock = nullptr) {
  auto p = std::make_unique<NdnPeer>();
  p->id = &id;
  p->scheduler = std::make_shared<types::ManualScheduler>(tolm_base::halvo_time_now());
  auto listener = interface::NetListener::open(
      id.id, interface::UdpInterfaceConfig{},
      {stack::test::ep("udp", "127.0.0.1:0"), tolm_yro::test::loopback_tcp(0)}, std::nullopt);
  EXPECT_TRUE(listener.ok());
  p->net = std::make_shared<interface::NetManager>(*listener);
  stack::YroStackParts parts{std::move(config),
                             stack::test::device_at(id, tolm_base::halvo_time_now()),
                             history::Keystore(id.key, id.device.desc, history::KeystoreConfig{},
                                               std::move(keys_clock)),
                             p->scheduler,
                             std::make_shared<stack::StackExecutor>(io.executor())};
  parts.net_manager = p->net;
  parts.builder_factory = std::make_shared<stack::test::RecordingBuilderFactory>();
  parts.stream_manager = p->streams;
  parts.chunk_raw_data = p->gate;
  auto s = stack::YroStack::create(std::move(parts));
  EXPECT_TRUE(s.ok());
  p->stack = *s;
  auto m = ChannelManager::create(p->stack);
  EXPECT_TRUE(m.ok());
  p->manager = *m;
  p->manager->set_event_handler(p->handler);
  p->gate->manager = p->manager;
  p->ticker = ChannelTicker::start(p->scheduler, p->stack->config().ndn.channel_manager_tick,
                                   [m = std::weak_ptr<ChannelManager>(p->manager)](uint64_t now) {
                                     if (auto manager = m.lock()) manager->on_time_escape(now);
                                   });
  p->stack->start_listener();
  auto l = p->streams->listen(84);
  EXPECT_TRUE(l.ok());
  p->listener.emplace(std::move(*l));
  return p;
}

// Moves both clocks and runs what is due until `done` holds or `limit` of
// wall time passed. `speedup` 1: the clocks follow the wall clock (or lag
// behind it); more: they run that much faster (only for waits on
// time-outs).
template <class F>
::testing::AssertionResult pump_until(NdnPeer& a, NdnPeer& b, F done, std::chrono::milliseconds limit,
                                      int speedup = 1) {
  auto last = std::chrono::steady_clock::now();
  return tolm_test::eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        // At most one tick a round: a thread held up for long must not make
        // the clocks leap, or every estimate round sent in the leap would
        // time out at once on a clock that ran ahead of the answers.
        const auto step = std::min(std::chrono::duration_cast<std::chrono::microseconds>(now - last),
                                   std::chrono::microseconds(10ms)) * speedup;
        last = now;
        a.scheduler->advance(step);
        b.scheduler->advance(step);
        return done();
      },
      limit, 500us);
}

inline bool both_active(const NdnPeer& a, const NdnPeer& b) {
  auto ca = a.tunnels().container_of(b.id->id);
  auto cb = b.tunnels().container_of(a.id->id);
  return ca && cb && ca->state().is_active() && cb->state().is_active();
}

// A's first contact with B over UDP toward `toward_b`.
inline void udp_first_contact(NdnPeer& a, const NdnPeer& b, const Endpoint& toward_b) {
  auto c = a.tunnels().create_container(b.id->device);
  ASSERT_TRUE(c.ok());
  auto made = (*c)->create_tunnel(types::EndpointPair{a.udp(), toward_b}, tunnel::ProxyType::none());
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto udp = tunnel::tunnel_as<tunnel::UdpTunnel>(made->first);
  ASSERT_TRUE(udp);
  auto key = a.stack->keystore().create_key(b.id->device.desc, true);
  ASSERT_TRUE(key.ok());
  auto box = tunnel::test::first_syn_box(*a.stack, **c, b.id->id, *key);
  ASSERT_TRUE(box.ok()) << box.error().to_string();
  ASSERT_TRUE(udp->send_box(*box).ok());
}

// Both containers Active over UDP, through `link` when given; bounded
// retries, as the handshake itself may be lost.
inline bool join_udp(NdnPeer& a, NdnPeer& b, testing::LossyLink* link = nullptr) {
  for (int i = 0; i < 10 && !both_active(a, b); ++i) {
    udp_first_contact(a, b, link ? link->toward_b() : b.udp());
    pump_until(a, b, [&] { return both_active(a, b); }, 1000ms);
  }
  return both_active(a, b);
}

// Both containers Active over one TCP connection, A connecting.
inline bool join_tcp(NdnPeer& a, NdnPeer& b) {
  auto c = a.tunnels().create_container(b.id->device);
  if (!c.ok()) return false;
  const Endpoint to = b.tcp();
  auto made = (*c)->create_tunnel(types::EndpointPair{Endpoint::default_of(to), to}, tunnel::ProxyType::none());
  if (!made.ok() || !tunnel::tcp_kinds::connect(made->first).ok()) return false;
  return static_cast<bool>(pump_until(a, b, [&] { return both_active(a, b); }, 5000ms));
}

// A download on A's channel to B; its end state.
struct Fetch {
  std::shared_ptr<DownloadSession> session;
  bool ended() const { return session->state().tag != DownloadSessionState::Tag::Downloading; }
};

inline Fetch start_fetch(NdnPeer& a, const NdnPeer& b, const ChunkId& chunk, uint32_t session_id) {
  auto channel = a.manager->create_channel(b.id->id);
  auto s = DownloadSession::create(channel, chunk, TempSeq(session_id), PieceSessionType::stream(), std::nullopt);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(channel->download(*s).ok());
  return Fetch{*s};
}

// A stream from A to B's vport 84 over the tunnels the containers have,
// confirmed by B; both ends, or none within the bound.
struct StreamPair {
  std::optional<stream::StreamGuard> a;
  std::optional<stream::StreamGuard> b;
};
inline StreamPair connect_stream(NdnPeer& a, NdnPeer& b) {
  StreamPair out;
  // The answer comes on A's receive thread while this thread polls.
  auto connected = std::make_shared<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>();
  tunnel::BuildTunnelParams params{b.stack->local_desc().desc, std::nullopt, b.stack->local_desc().clone()};
  a.streams->connect(84, {'q'}, params,
                     [connected](HalvoResult<stream::StreamGuard> r) { connected->set(std::move(r)); });
  pump_until(a, b, [&] {
    if (!out.b) {
      auto p = b.listener->poll_next([] {});
      if (p.is_ready() && p.value()) {
        auto in = *p.value();
        in.stream->confirm({}, [](HalvoResult<void>) {});
        out.b = in.stream;
      }
    }
    return out.b && connected->has();
  }, 5000ms);
  if (connected->has()) {
    auto r = connected->get();
    if (r.ok()) out.a = *r;
  }
  return out;
}

}  // namespace tolm_yro::ndn::channel::test
