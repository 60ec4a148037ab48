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
// BM_ChunkDownloadsPeakMemory: 32 concurrent downloads of distinct 4 MiB
// chunks; the growth of the process's peak resident set over what it held
// before, against their total size (goal <= 3).
//
// TOLM_BENCH_CHUNK_MIB and TOLM_BENCH_CHUNK_COUNT shorten the smoke run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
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
#include "tolm_yro/ndn/chunk_raw_data.h"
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
  std::shared_ptr<ndn::ChunkRawDataRelay> relay = std::make_shared<ndn::ChunkRawDataRelay>();
  stack::YroStackRef stack;
  std::shared_ptr<ChannelManager> manager;
  std::shared_ptr<Serving> serving = std::make_shared<Serving>();
  std::shared_ptr<ChannelTicker> ticker;
  std::optional<stream::StreamListenerGuard> listener;

  ChannelSide(ChannelIo& io, uint8_t seed, stack::YroStackConfig config) : me(yro_bench::make_unsigned_identity(seed)) {
    me.device = channel_signed_device(me, {});
    auto l = interface::NetListener::open(me.id, interface::UdpInterfaceConfig{}, {yro_bench::loopback(), loopback_tcp()},
                                          std::nullopt);
    net = std::make_shared<interface::NetManager>(*l);
    stack::YroStackParts parts{std::move(config), me.device.clone(),
                               history::Keystore(me.key, me.device.desc, history::KeystoreConfig{}, nullptr)};
    parts.executor = std::make_shared<stack::StackExecutor>(io.ctx.get_executor());
    parts.net_manager = net;
    parts.stream_manager = streams;
    parts.chunk_raw_data = relay;
    stack = *stack::YroStack::create(std::move(parts));
    manager = *ChannelManager::create(stack);
    manager->set_event_handler(serving);
    relay->set(manager);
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

bool join_udp(ChannelSide& a, ChannelSide& b) {
  auto c = a.stack->tunnel_manager().create_container(b.me.device);
  if (!c.ok()) return false;
  auto made = (*c)->create_tunnel(types::EndpointPair{a.udp(), b.udp()}, tunnel::ProxyType::none());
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

bool plain_tcp(uint64_t bytes) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l, 1) != 0) return false;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  int s = ::accept(l, nullptr, nullptr);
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
