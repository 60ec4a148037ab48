// Chunk downloads through the chunk channels of two stacks on loopback
// (real interfaces, tunnels, channel managers on the stacks' own timers),
// beside a stream moving the same bytes over the same tunnel, in the same
// run: wall clock, alternating rounds, medians.
//
// BM_ChunkOverUdpChannel: a 64 MiB chunk over the UDP channel tunnel beside
// a package stream on the same UDP tunnel (ratio = chunk / stream, goal
// >= 0.5), plain kernel TCP on loopback moving the same bytes, and the
// window the channel's controller reached (sampled each 10 ms tick, in
// pieces and as the bytes a tick may put on the wire) with the delivery
// rate that paces the ticks: the default controller, and LEDBAT on its own
// row.
// BM_ChunkOverTcpChannel: the same over the TCP channel tunnel beside the
// project's TCP stream to the same remote (ratio, goal >= 0.5) and kernel
// TCP; with a raw-data ring eight times the default on its own row.
// BM_ChunkOnLossyLink: the chunk over each channel tunnel with seeded loss
// and an added delay, beside the same transfer loss-free (see below).
// BM_ChunkDownloadsPeakMemory: 32 concurrent downloads of distinct 4 MiB
// chunks; the growth of the process's peak resident set over what it held
// before, against their total size (goal <= 3).
//
// TOLM_BENCH_CHUNK_MIB, TOLM_BENCH_CHUNK_COUNT, TOLM_BENCH_LOSS_ROUNDS and
// TOLM_BENCH_LOSS_DELAYED (0: no delayed rows)
// shorten the smoke run.
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_ref.h"
#include "yro_bench_identity.h"

#include "tolm_base/crypto/signer.h"
#include "tolm_base/log/log.h"
#include "tolm_test/wake.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/ndn/channel/channel_manager.h"
#include "tolm_yro/ndn/channel/download_session.h"
#include "tolm_yro/ndn/channel/tunnel/udp_channel_tunnel.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_yro/tunnel/tcp_kinds.h"
#include "tolm_yro/tunnel/udp.h"

namespace {

using namespace std::chrono_literals;
using namespace tolm_yro;
using namespace tolm_yro::ndn::channel;
using tolm_base::Device;
using tolm_base::Endpoint;
using yro_bench::Identity;

uint64_t channel_env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

Endpoint loopback_tcp() {
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, *tolm_base::SocketAddr::from_str("127.0.0.1:0"));
}

Device channel_signed_device(const Identity& id, std::vector<Endpoint> endpoints) {
  Device d = id.device.clone();
  d.body->content.endpoints = std::move(endpoints);
  d.body->update_time = tolm_base::halvo_time_now();
  auto hash = d.body->raw_hash_value();
  d.signs.set_body_sign(*id.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource()));
  return d;
}

std::vector<uint8_t> pattern(size_t len, uint32_t seed) {
  std::vector<uint8_t> out(len);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

class Serving final : public NdnEventHandler {
 public:
  void add(const ndn::chunk::ChunkContent& c) {
    std::lock_guard g(mu_);
    contents_.emplace(*tolm_base::ChunkId::calculate(c.bytes()), c);
  }
  void on_newly_interest(const Interest& interest, const std::shared_ptr<Channel>& channel) override {
    std::optional<ndn::chunk::ChunkContent> content;
    {
      std::lock_guard g(mu_);
      auto it = contents_.find(interest.chunk);
      if (it != contents_.end()) content = it->second;
    }
    if (!content) return;
    auto s = UploadSession::create(channel, interest.session_id, interest.prefer_type, interest.chunk);
    s->start(*content);
    (void)channel->upload(s);
  }
  tolm_base::HalvoResult<std::shared_ptr<DownloadSession>> on_unknown_piece_data(
      const PieceData&, const std::shared_ptr<Channel>&) override {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "session not found");
  }

 private:
  std::mutex mu_;
  std::map<tolm_base::ChunkId, ndn::chunk::ChunkContent> contents_;
};

struct ChannelIo {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  ChannelIo() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~ChannelIo() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

struct ChannelSide {
  Identity me;
  std::shared_ptr<interface::NetManager> net;
  std::shared_ptr<stream::StreamManagerImpl> streams =
      stream::StreamManagerImpl::create(tunnel::builder::make_stack_stream_builders());
  stack::YroStackRef stack;
  std::shared_ptr<ChannelManager> manager;
  std::shared_ptr<Serving> serving = std::make_shared<Serving>();
  std::shared_ptr<ChannelTicker> ticker;
  std::optional<stream::StreamListenerGuard> listener;

  // `drop`, when given, decides for each datagram this side sends whether
  // it is lost.
  ChannelSide(ChannelIo& io, uint8_t seed, stack::YroStackConfig config, std::function<bool()> drop = nullptr)
      : me(yro_bench::make_unsigned_identity(seed)) {
    me.device = channel_signed_device(me, {});
    interface::UdpInterfaceConfig udp_config;
    if (drop) udp_config.sim_loss = 1;  // lost when the random byte is 0
    auto l = interface::NetListener::open(me.id, udp_config, {yro_bench::loopback(), loopback_tcp()}, std::nullopt);
    if (drop) {
      for (const auto& u : l->udp()) u.set_random_for_test([drop] { return drop() ? uint8_t{0} : uint8_t{255}; });
    }
    net = std::make_shared<interface::NetManager>(*l);
    stack::YroStackParts parts{std::move(config), me.device.clone(),
                               history::Keystore(me.key, me.device.desc, history::KeystoreConfig{}, nullptr)};
    parts.executor = std::make_shared<stack::StackExecutor>(io.ctx.get_executor());
    parts.net_manager = net;
    parts.stream_manager = streams;
    parts.scheduler = std::make_shared<types::ThreadScheduler>();
    manager = *ChannelManager::make(parts.config.ndn, parts.scheduler);
    parts.chunk_raw_data = manager;
    stack = *stack::YroStack::create(std::move(parts));
    if (!manager->open(stack).ok()) std::abort();
    manager->set_event_handler(serving);
    ticker = ChannelTicker::start(stack->scheduler(), stack->config().ndn.channel_manager_tick,
                                  [m = std::weak_ptr<ChannelManager>(manager)](uint64_t now) {
                                    if (auto mm = m.lock()) mm->on_time_escape(now);
                                  });
    stack->start_listener();
    listener.emplace(std::move(*streams->listen(84)));
  }
  ~ChannelSide() {
    ticker->stop();
    manager->close();
    for (const auto& u : net->listener().udp()) u.stop();
    for (const auto& t : net->listener().tcp()) t.stop();
  }
  Endpoint udp() const { return net->listener().udp().front().local(); }
  Endpoint tcp() const { return net->listener().tcp().front().local(); }
};

template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

bool both_active(const ChannelSide& a, const ChannelSide& b) {
  auto ca = a.stack->tunnel_manager().container_of(b.me.id);
  auto cb = b.stack->tunnel_manager().container_of(a.me.id);
  return ca && cb && ca->state().is_active() && cb->state().is_active();
}

// `toward_b`: where A reaches B (B's own endpoint unless a relay sits between).
bool join_udp(ChannelSide& a, ChannelSide& b, std::optional<Endpoint> toward_b = std::nullopt) {
  auto c = a.stack->tunnel_manager().create_container(b.me.device);
  if (!c.ok()) return false;
  auto made = (*c)->create_tunnel(types::EndpointPair{a.udp(), toward_b.value_or(b.udp())}, tunnel::ProxyType::none());
  if (!made.ok()) return false;
  auto udp = tunnel::tunnel_as<tunnel::UdpTunnel>(made->first);
  auto key = a.stack->keystore().create_key(b.me.device.desc, true);
  if (!udp || !key.ok()) return false;
  protocol::SynTunnel syn;
  syn.sequence = (*c)->generate_sequence();
  syn.to_device_id = b.me.id;
  syn.from_device_desc = a.stack->local_desc();
  syn.send_time = tolm_base::halvo_time_now();
  auto ex = protocol::Exchange::from_syn_tunnel(syn, key->key_encrypted, key->key.mix_key);
  if (!ex.sign(*a.stack->keystore().signer()).ok()) return false;
  protocol::PackageBox box(b.me.id, key->key);
  box.push(std::move(ex)).push(std::move(syn));
  if (!udp->send_box(box).ok()) return false;
  return wait_for([&] { return both_active(a, b); }, 5s);
}

bool join_tcp(ChannelSide& a, ChannelSide& b) {
  auto c = a.stack->tunnel_manager().create_container(b.me.device);
  if (!c.ok()) return false;
  const Endpoint to = b.tcp();
  auto made = (*c)->create_tunnel(types::EndpointPair{Endpoint::default_of(to), to}, tunnel::ProxyType::none());
  if (!made.ok() || !tunnel::tcp_kinds::connect(made->first).ok()) return false;
  return wait_for([&] { return both_active(a, b); }, 5s);
}

using tolm_test::Wake;

// A stream from A to B's vport 84, B's end confirmed: (A's end, B's end).
std::optional<std::pair<stream::StreamGuard, stream::StreamGuard>> connect_stream(ChannelSide& a, ChannelSide& b,
                                                                                  bool tcp) {
  Endpoint there = tcp ? b.tcp() : b.udp();
  there.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
  const Device primed = channel_signed_device(b.me, {there});
  tunnel::BuildTunnelParams params{primed.desc, std::nullopt, primed};
  std::mutex mu;
  std::optional<tolm_base::HalvoResult<stream::StreamGuard>> done;
  a.streams->connect(84, {'q'}, params, [&](tolm_base::HalvoResult<stream::StreamGuard> r) {
    std::lock_guard g(mu);
    done = std::move(r);
  });
  std::optional<stream::StreamGuard> accepted;
  const bool ok = wait_for([&] {
    if (!accepted) {
      auto p = b.listener->poll_next([] {});
      if (p.is_ready() && p.value()) {
        auto in = *p.value();
        in.stream->confirm({}, [](tolm_base::HalvoResult<void>) {});
        accepted = in.stream;
      }
    }
    std::lock_guard g(mu);
    return accepted && done.has_value();
  }, 5s);
  std::lock_guard g(mu);
  if (!ok || !done->ok()) return std::nullopt;
  return std::make_pair(**done, *accepted);
}

// `bytes` from the caller's end of the stream to the acceptor's (the
// acceptor's end is established by the caller's first bytes); true once all
// were read.
bool stream_move(const stream::StreamGuard& from, const stream::StreamGuard& to, uint64_t bytes) {
  std::atomic<bool> ok{true};
  std::thread writer([&] {
    std::vector<uint8_t> buf(64 * 1024, 0x5A);
    Wake wake;
    uint64_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (sent < bytes && std::chrono::steady_clock::now() < until) {
      auto p = from.poll_write(wake.waker(), std::span<const uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), bytes - sent)));
      if (p.is_error()) {
        ok = false;
        return;
      }
      if (p.is_ready()) {
        sent += p.value();
        continue;
      }
      wake.wait(until);
    }
    for (;;) {
      auto f = from.poll_flush(wake.waker());
      if (f.is_ready() || f.is_error() || std::chrono::steady_clock::now() >= until) break;
      wake.wait(until);
    }
  });
  std::vector<uint8_t> buf(64 * 1024);
  Wake wake;
  uint64_t got = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (got < bytes && std::chrono::steady_clock::now() < until) {
    auto p = to.poll_read(wake.waker(), std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), bytes - got)));
    if (p.is_error() || (p.is_ready() && p.value() == 0)) break;
    if (p.is_ready()) {
      got += p.value();
      continue;
    }
    wake.wait(until);
  }
  writer.join();
  return ok && got == bytes;
}

// A classic BPF filter on a socket that drops the given share of what it
// receives, by the kernel's random numbers (0: the filter is taken off).
bool attach_random_drop(int fd, double share) {
  if (share <= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
    return true;
  }
  const auto keep_below = static_cast<uint32_t>((1 - share) * 4294967295.0);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, keep_below, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0;
}

// The filter on every IPv4 TCP socket of this process: both ends of the
// stacks' TCP tunnels, which live here.
bool drop_on_every_tcp_socket(double share) {
  bool all = true;
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0, domain = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) continue;
    all = attach_random_drop(fd, share) && all;
  }
  return all;
}

// With a drop share, segments of at most 1,448 bytes, as on an Ethernet
// path (loopback's own 64 KiB segments would make a share of them a much
// smaller share of the bytes), in the lossy run and in its loss-free
// reference alike.
bool plain_tcp(uint64_t bytes, std::optional<double> drop_share = std::nullopt) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  if (drop_share) {
    const int mss = 1448;
    ::setsockopt(l, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l, 1) != 0) return false;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (drop_share) {
    const int mss = 1448;
    ::setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
  }
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  int s = ::accept(l, nullptr, nullptr);
  if (drop_share && *drop_share > 0 && !(attach_random_drop(c, *drop_share) && attach_random_drop(s, *drop_share))) {
    return false;
  }
  std::thread reader([s, bytes] {
    std::vector<uint8_t> buf(65536);
    uint64_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> buf(65536, 0x5A);
  uint64_t sent = 0;
  while (sent < bytes) {
    ssize_t n = ::send(c, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent), 0);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  reader.join();
  ::close(c);
  ::close(s);
  ::close(l);
  return sent == bytes;
}

std::vector<tolm_base::ChunkId> ids_of(const std::vector<ndn::chunk::ChunkContent>& chunks) {
  std::vector<tolm_base::ChunkId> ids;
  for (const auto& c : chunks) ids.push_back(*tolm_base::ChunkId::calculate(c.bytes()));
  return ids;
}

// B downloads each chunk from A at once (the way the stream's bytes go);
// true when every one finished with its bytes. The ids are the caller's, as
// a downloader knows them before it asks (hashing 64 MiB is no part of the
// transfer the stream is set beside). `cwnd` (pieces), when given, gets A's
// UDP channel tunnel's window every 10 ms meanwhile, and `rate` its
// delivery rate (pieces per second) once it has one.
bool download(ChannelSide& a, ChannelSide& b, const std::vector<ndn::chunk::ChunkContent>& chunks,
              const std::vector<tolm_base::ChunkId>& ids, uint32_t& next_session, std::vector<uint64_t>* cwnd = nullptr,
              std::vector<uint64_t>* rate = nullptr) {
  auto channel = b.manager->create_channel(a.me.id);
  std::vector<std::shared_ptr<DownloadSession>> sessions;
  for (const auto& id : ids) {
    auto s = DownloadSession::create(channel, id, TempSeq(++next_session), PieceSessionType::stream(), std::nullopt);
    if (!s.ok() || !channel->download(*s).ok()) return false;
    sessions.push_back(*s);
  }
  auto all_ended = [&] {
    return std::all_of(sessions.begin(), sessions.end(),
                       [](const auto& s) { return s->state().tag != DownloadSessionState::Tag::Downloading; });
  };
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!all_ended() && std::chrono::steady_clock::now() < until) {
    if (cwnd != nullptr) {
      if (auto peer = a.manager->channel_of(b.me.id)) {
        if (auto udp = std::dynamic_pointer_cast<UdpChannelTunnel>(peer->tunnel())) {
          const auto view = udp->send_view();
          cwnd->push_back(view.cwnd / UdpChannelTunnel::kPieceLen);
          if (rate != nullptr && view.delivery_rate > 0) rate->push_back(view.delivery_rate);
        }
      }
    }
    std::this_thread::sleep_for(cwnd != nullptr ? 10ms : 200us);
  }
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i]->state() != DownloadSessionState::finished()) return false;
    auto got = sessions[i]->take_chunk_content();
    if (!got || got->size() != chunks[i].size()) return false;
  }
  return true;
}

void chunk_beside_stream(benchmark::State& state, bool tcp, std::optional<stack::LedbatConfig> ledbat,
                         std::optional<uint64_t> ring_slots = std::nullopt) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
  const uint64_t bytes = channel_env_or("TOLM_BENCH_CHUNK_MIB", 64) << 20;
  stack::YroStackConfig config;
  if (ledbat) config.ndn.channel.cc.algorithm = *ledbat;
  if (ring_slots) config.tunnel.counts[1] = *ring_slots;
  ChannelIo io;
  ChannelSide a(io, 81, config);
  ChannelSide b(io, 82, config);
  if (!(tcp ? join_tcp(a, b) : join_udp(a, b))) {
    state.SkipWithError("tunnels did not become active");
    return;
  }
  auto streams = connect_stream(a, b, tcp);
  if (!streams) {
    state.SkipWithError("no stream");
    return;
  }
  std::vector<double> own, ref, kernel;
  std::vector<uint64_t> cwnd, rate;
  uint32_t session = 1000;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      std::vector<ndn::chunk::ChunkContent> chunk{ndn::chunk::ChunkContent(pattern(bytes, 100 + round))};
      a.serving->add(chunk[0]);
      const auto ids = ids_of(chunk);
      bool moved = true;
      own.push_back(
          bench_ref::seconds_of([&] { moved = download(a, b, chunk, ids, session, tcp ? nullptr : &cwnd, &rate); }));
      ref.push_back(bench_ref::seconds_of([&] { moved = stream_move(streams->first, streams->second, bytes) && moved; }));
      kernel.push_back(bench_ref::seconds_of([&] { moved = plain_tcp(bytes) && moved; }));
      if (!moved) {
        state.SkipWithError("bytes went missing");
        return;
      }
    }
  }
  const double own_rate = double(bytes) / bench_ref::median(own) / 1e6;
  const double ref_rate = double(bytes) / bench_ref::median(ref) / 1e6;
  state.counters["chunk_MBps"] = own_rate;
  state.counters["stream_MBps"] = ref_rate;
  state.counters["ratio"] = ref_rate > 0 ? own_rate / ref_rate : 0;
  state.counters["kernel_tcp_MBps"] = double(bytes) / bench_ref::median(kernel) / 1e6;
  if (!cwnd.empty()) {
    std::sort(cwnd.begin(), cwnd.end());
    state.counters["cwnd_pieces_median"] = double(cwnd[cwnd.size() / 2]);
    state.counters["cwnd_pieces_max"] = double(cwnd.back());
    // What the window lets out per 10 ms tick, as a rate.
    state.counters["cwnd_tick_MBps"] = double(cwnd[cwnd.size() / 2]) * 1416 / 0.010 / 1e6;
  }
  if (!rate.empty()) {
    // The delivery rate the answers showed, which paces each tick.
    std::sort(rate.begin(), rate.end());
    state.counters["delivery_MBps_median"] = double(rate[rate.size() / 2]) * 1416 / 1e6;
  }
}

void BM_ChunkOverUdpChannel(benchmark::State& state) { chunk_beside_stream(state, false, std::nullopt); }
BENCHMARK(BM_ChunkOverUdpChannel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkOverUdpChannelLedbat(benchmark::State& state) {
  stack::LedbatConfig ledbat;
  ledbat.min_cwnd = 2;
  ledbat.gain = 64;
  chunk_beside_stream(state, false, ledbat);
}
BENCHMARK(BM_ChunkOverUdpChannelLedbat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkOverTcpChannel(benchmark::State& state) { chunk_beside_stream(state, true, std::nullopt); }
BENCHMARK(BM_ChunkOverTcpChannel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A tick fills the tunnel's raw-data ring at most (tunnel.counts[1] slots,
// 1000 by default: about 1.5 MB a 10 ms tick): the same with eight times
// the ring shows how much of the gap that is.
void BM_ChunkOverTcpChannelRing8000(benchmark::State& state) { chunk_beside_stream(state, true, std::nullopt, 8000); }
BENCHMARK(BM_ChunkOverTcpChannelRing8000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- On a lossy link ----------------------------------------------------

// Seeded losses: the n-th datagram asked about is lost when a hash of the
// seed and n falls below the share, whichever thread asks.
class SeededDrops {
 public:
  explicit SeededDrops(uint64_t seed) : seed_(seed) {}
  void set_share(double share) { threshold_.store(static_cast<uint64_t>(share * 4294967296.0)); }
  bool drop() {
    uint64_t x = seed_ + 0x9E3779B97F4A7C15ull * (n_.fetch_add(1, std::memory_order_relaxed) + 1);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    const bool lost = (x >> 32) < threshold_.load(std::memory_order_relaxed);
    if (lost) dropped_.fetch_add(1, std::memory_order_relaxed);
    return lost;
  }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  const uint64_t seed_;
  std::atomic<uint64_t> n_{0};
  std::atomic<uint64_t> threshold_{0};
  std::atomic<uint64_t> dropped_{0};
};

sockaddr_in loopback_port(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A delay line between two UDP peers on loopback: what A sends to
// toward_b() reaches B from toward_a() `delay` later, and back, each
// datagram lost as `drops` has it. A thread a direction.
class DelayRelay {
 public:
  DelayRelay(uint16_t a_port, uint16_t b_port, std::chrono::microseconds delay, SeededDrops& drops)
      : delay_(delay), drops_(drops) {
    for (int& fd : fds_) {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      int buf = 64 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf));
      sockaddr_in addr = loopback_port(0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      socklen_t len = sizeof(addr);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      ports_.push_back(ntohs(addr.sin_port));
    }
    // fds_[0] is toward B (A sends there), fds_[1] toward A.
    threads_.emplace_back([this, b_port] { run(fds_[0], fds_[1], loopback_port(b_port)); });
    threads_.emplace_back([this, a_port] { run(fds_[1], fds_[0], loopback_port(a_port)); });
  }
  ~DelayRelay() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  Endpoint toward_b() const { return endpoint(ports_[0]); }
  Endpoint toward_a() const { return endpoint(ports_[1]); }

 private:
  static Endpoint endpoint(uint16_t port) {
    return Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, tolm_base::SocketAddr::v4({127, 0, 0, 1}, port));
  }
  void run(int in, int out, sockaddr_in to) {
    struct Held {
      std::chrono::steady_clock::time_point due;
      std::vector<uint8_t> bytes;
    };
    std::deque<Held> held;
    std::array<std::array<uint8_t, 2048>, 64> bufs{};
    std::array<iovec, 64> iov{};
    std::array<mmsghdr, 64> msgs{};
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        ::sendto(out, held.front().bytes.data(), held.front().bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to));
        held.pop_front();
      }
      int wait_ms = 5;
      if (!held.empty()) {
        wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count());
        wait_ms = std::clamp(wait_ms, 0, 5);
      }
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) continue;
      for (size_t i = 0; i < bufs.size(); ++i) {
        iov[i] = iovec{bufs[i].data(), bufs[i].size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(in, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
      const auto due = std::chrono::steady_clock::now() + delay_;
      for (int i = 0; i < n; ++i) {
        if (drops_.drop()) continue;
        held.push_back({due, std::vector<uint8_t>(bufs[i].data(), bufs[i].data() + msgs[i].msg_len)});
      }
    }
  }

  const std::chrono::microseconds delay_;
  SeededDrops& drops_;
  std::array<int, 2> fds_{};
  std::vector<uint16_t> ports_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// BM_ChunkOnLossyLink/<kind>/<ms each way>/<loss in 1/10000>: a 64 MiB
// chunk over the UDP channel tunnel with the default controller (kind 0)
// or LEDBAT (1), or over the TCP channel tunnel (2), with the given share of
// datagrams lost both ways, beside the same transfer loss-free in the same
// run, on the same stacks (alternating rounds, medians): ratio = lossy /
// loss-free. Without delay the stacks' own simulated loss drops each UDP
// datagram by a seeded draw; with a delay every datagram passes a delay
// line that drops by the same draw. TCP (the channel tunnel and kernel TCP
// beside it) loses by a BPF filter on its sockets, which drops by the
// kernel's random numbers; this kernel has no delay queue (netem), so TCP
// has no delayed rows and says so.
void chunk_on_lossy_link(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
  const int kind = static_cast<int>(state.range(0));
  const auto delay = std::chrono::milliseconds(state.range(1));
  const double share = static_cast<double>(state.range(2)) / 10000.0;
  const bool tcp = kind == 2;
  const uint64_t bytes = channel_env_or("TOLM_BENCH_CHUNK_MIB", 64) << 20;
  const uint64_t rounds = channel_env_or("TOLM_BENCH_LOSS_ROUNDS", 3);
  stack::YroStackConfig config;
  if (kind == 1) {
    stack::LedbatConfig ledbat;
    ledbat.min_cwnd = 2;
    ledbat.gain = 64;
    config.ndn.channel.cc.algorithm = ledbat;
  }
  SeededDrops drops(69);
  const bool simulated = !tcp && delay.count() == 0;
  auto drop = simulated ? std::function<bool()>([&drops] { return drops.drop(); }) : nullptr;
  ChannelIo io;
  ChannelSide a(io, 85, config, drop);
  ChannelSide b(io, 86, config, drop);
  std::optional<DelayRelay> relay;
  if (!tcp && !simulated) relay.emplace(a.udp().addr().port, b.udp().addr().port, delay, drops);
  const bool joined = tcp ? join_tcp(a, b) : join_udp(a, b, relay ? std::optional(relay->toward_b()) : std::nullopt);
  if (!joined) {
    state.SkipWithError("tunnels did not become active");
    return;
  }
  auto set_loss = [&](double s) {
    if (tcp) return drop_on_every_tcp_socket(s);
    drops.set_share(s);
    return true;
  };
  std::vector<double> lossy, clean, kernel_lossy, kernel_clean;
  uint64_t dropped = 0;
  uint32_t session = 20000;
  for (auto _ : state) {
    for (uint64_t round = 0; round < rounds; ++round) {
      std::vector<ndn::chunk::ChunkContent> chunk{ndn::chunk::ChunkContent(pattern(bytes, 300 + round))};
      a.serving->add(chunk[0]);
      const auto ids = ids_of(chunk);
      bool moved = set_loss(0);
      clean.push_back(bench_ref::seconds_of([&] { moved = download(a, b, chunk, ids, session) && moved; }));
      moved = set_loss(share) && moved;
      const uint64_t before = drops.dropped();
      lossy.push_back(bench_ref::seconds_of([&] { moved = download(a, b, chunk, ids, session) && moved; }));
      dropped += drops.dropped() - before;
      moved = set_loss(0) && moved;
      if (delay.count() == 0) {
        kernel_clean.push_back(bench_ref::seconds_of([&] { moved = plain_tcp(bytes, 0.0) && moved; }));
        kernel_lossy.push_back(bench_ref::seconds_of([&] { moved = plain_tcp(bytes, share) && moved; }));
      }
      if (!moved) {
        state.SkipWithError("bytes went missing");
        return;
      }
    }
  }
  const double lossy_rate = double(bytes) / bench_ref::median(lossy) / 1e6;
  const double clean_rate = double(bytes) / bench_ref::median(clean) / 1e6;
  state.counters["lossy_MBps"] = lossy_rate;
  state.counters["lossfree_MBps"] = clean_rate;
  state.counters["ratio"] = lossy_rate / clean_rate;
  if (!tcp) state.counters["lost_per_chunk"] = double(dropped) / double(rounds);
  if (!kernel_clean.empty()) {
    const double k_lossy = double(bytes) / bench_ref::median(kernel_lossy) / 1e6;
    const double k_clean = double(bytes) / bench_ref::median(kernel_clean) / 1e6;
    state.counters["kernel_lossy_MBps"] = k_lossy;
    state.counters["kernel_lossfree_MBps"] = k_clean;
    state.counters["kernel_ratio"] = k_lossy / k_clean;
  } else {
    state.SetLabel("kernel TCP left out: no delay queue (netem) on this kernel");
  }
  if (tcp) state.SetLabel("no delayed rows for TCP: no delay queue (netem) on this kernel");
}

void BM_ChunkOnLossyLink(benchmark::State& state) { chunk_on_lossy_link(state); }
BENCHMARK(BM_ChunkOnLossyLink)
    ->Apply([](benchmark::internal::Benchmark* b) {
      // The sanitized smoke run leaves the delayed rows out: its delay line's
      // thread, slowed by the sanitizers on a busy machine, held pieces past
      // the download's limits, and the smoke checks only that the rows run.
      const bool delayed = channel_env_or("TOLM_BENCH_LOSS_DELAYED", 1) != 0;
      for (int64_t kind : {0, 1, 2}) {
        for (int64_t ms : {0, 20}) {
          if (kind == 2 && ms > 0) continue;  // TCP is not delayed here (see above)
          if (ms > 0 && !delayed) continue;
          for (int64_t loss : {10, 100, 500}) b->Args({kind, ms, loss});
        }
      }
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Resident and peak resident set, in bytes.
std::pair<uint64_t, uint64_t> rss() {
  std::ifstream f("/proc/self/status");
  std::string key;
  uint64_t now = 0, peak = 0;
  while (f >> key) {
    uint64_t kb = 0;
    if (key == "VmRSS:" && f >> kb) now = kb * 1024;
    if (key == "VmHWM:" && f >> kb) peak = kb * 1024;
  }
  return {now, peak};
}

void BM_ChunkDownloadsPeakMemory(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
  const uint64_t count = channel_env_or("TOLM_BENCH_CHUNK_COUNT", 32);
  const uint64_t len = uint64_t{4} << 20;
  ChannelIo io;
  ChannelSide a(io, 83, {});
  ChannelSide b(io, 84, {});
  if (!join_udp(a, b)) {
    state.SkipWithError("tunnels did not become active");
    return;
  }
  std::vector<ndn::chunk::ChunkContent> chunks;
  for (uint64_t i = 0; i < count; ++i) {
    chunks.emplace_back(pattern(len, static_cast<uint32_t>(7 + i)));
    a.serving->add(chunks.back());
  }
  const auto ids = ids_of(chunks);
  uint32_t session = 5000;
  double growth = 0;
  for (auto _ : state) {
    // The peak is counted from here: the served bytes are already held.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto [before, unused] = rss();
    (void)unused;
    bool moved = false;
    const double secs = bench_ref::seconds_of([&] { moved = download(a, b, chunks, ids, session); });
    if (!moved) {
      state.SkipWithError("a download failed");
      return;
    }
    const auto [after, peak] = rss();
    (void)after;
    growth = double(peak > before ? peak - before : 0);
    state.counters["seconds"] = secs;
  }
  const double total = double(count * len);
  state.counters["peak_growth_MiB"] = growth / double(1 << 20);
  state.counters["total_MiB"] = total / double(1 << 20);
  state.counters["peak_ratio"] = growth / total;
}
BENCHMARK(BM_ChunkDownloadsPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
