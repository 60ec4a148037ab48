// What a stranger can make a stack do: a stack opened as the daemon opens it
// (the default configuration, chunk channels on vport 1, loopback) holding a
// chunk, and strangers made here, each a fresh secp256k1 key and device and a
// bare loopback socket that sends what it is given and answers nothing (it
// is drained only to count what reached it). Where an attacker would write a
// victim's address on its datagrams, the stranger's socket stands for the
// victim.
//
// BM_StrangerAmplification: a stranger sends its first box [Exchange,
// SynTunnel] and one Interest for the chunk, then answers nothing for
// TOLM_BENCH_STRANGER_MS (3000): the bytes the stack sent it against the
// bytes it sent (amplification, goal <= 3), beside what a proven peer's
// download of the same chunk got in the same run (the answer the Interest
// asks for; ratio = stranger's bytes / peer's).
//
// BM_StrangerChunkStateAfterIdle: what strangers leave on the chunk
// transfer. A stack (its datagrams, channel manager and key store, on a
// hand-moved clock) takes one Interest on vport 1 from each of
// TOLM_BENCH_STRANGERS (10000) device ids nobody knows, as fast as they
// come, then the idle period passes: the heap left per stranger (goal: 0
// beyond the bounded caches) beside the heap they held right after they
// sent (the reference, in the same round: ratio = left / held), the
// channels left, and the lines of info or above the stack wrote for them
// per 1000 stranger packets (goal <= 10).
//
// Figures of other things strangers make a stack do go here too, over the
// same StrangerHost and make_stranger.
#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tolm_yro_testing/stranger.h"
#include "yro_bench_identity.h"
#include "yro_bench_io.h"

#include "tolm_base/log/log.h"
#include "tolm_base/objects/unique_id.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/channel/channel_manager.h"
#include "tolm_yro/ndn/channel/download_session.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/ndn/utils/local_chunk_writer.h"
#include "tolm_yro/assembly/open.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/types/scheduler.h"

namespace {

using namespace std::chrono_literals;
using tolm_yro::stack::StackGuard;
using tolm_yro::testing::StrangerSocket;

uint64_t stranger_env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

template <class A>
auto stranger_run(yro_bench::Io& io, A awaitable) {
  auto f = boost::asio::co_spawn(io.ctx, std::move(awaitable), boost::asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) std::abort();
  return f.get();
}

// A stack opened as the daemon opens it, on a loopback UDP endpoint with a
// kernel port that its description names as a WAN endpoint (so a peer that
// knows the description reaches it).
class StrangerHost {
 public:
  StrangerHost(yro_bench::Io& io, uint8_t seed, std::vector<tolm_base::Device> known = {})
      : io_(io), id_(yro_bench::make_unsigned_identity(seed)), dir_(std::filesystem::temp_directory_path() /
                                                                    ("yro_stranger_bench_" + std::to_string(::getpid()) +
                                                                     "_" + std::to_string(seed))) {
    std::filesystem::create_directories(dir_);
    auto device = id_.device.clone();
    auto ep = yro_bench::loopback();
    ep.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
    device.body->content.endpoints = {ep};
    auto params = tolm_yro::stack::StackOpenParams::new_params();
    params.known_devices = std::move(known);
    auto opened = stranger_run(io_, tolm_yro::stack::YroStackOpen::open(std::move(device), id_.key, std::move(params)));
    if (!opened.ok()) std::abort();
    guard_.emplace(std::move(*opened));
  }
  ~StrangerHost() {
    std::weak_ptr<tolm_yro::stack::YroStack> weak = guard_->stack();
    guard_->stack()->net_manager()->listener().stop();
    guard_->ndn()->close();
    guard_->release_for_test();
    guard_.reset();
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const tolm_yro::stack::YroStack& stack() const { return **guard_; }
  const std::shared_ptr<tolm_yro::ndn::NdnStack>& ndn() const { return guard_->ndn(); }
  tolm_base::Endpoint udp() const { return stack().net_manager()->listener().udp().front().local(); }

  // Stores `bytes` as a chunk the stack serves; its id.
  tolm_base::ChunkId put_chunk(std::vector<uint8_t> bytes) {
    const auto id = *tolm_base::ChunkId::calculate(bytes);
    auto& chunks = ndn()->chunk_manager();
    if (!stranger_run(io_, chunks.track_chunk(id)).ok()) std::abort();
    tolm_yro::ndn::utils::LocalChunkWriter writer(dir_ / ("chunk-" + std::to_string(++chunks_)), std::nullopt, id,
                                                  chunks.ndc(), chunks.tracker());
    if (!stranger_run(io_, writer.write(id, tolm_yro::ndn::chunk::ChunkContent(std::move(bytes)))).ok()) std::abort();
    return id;
  }

 private:
  yro_bench::Io& io_;
  yro_bench::Identity id_;
  std::filesystem::path dir_;
  std::optional<StackGuard> guard_;
  int chunks_ = 0;
};

// A stranger: its own key and signed description, its socket, and once its
// first box went, the key the stack took from it.
struct BenchStranger {
  explicit BenchStranger(yro_bench::Identity identity)
      : id(std::move(identity)),
        desc(tolm_yro::testing::stranger_signed(id.key, id.device.clone(), tolm_base::halvo_time_now())) {}
  yro_bench::Identity id;
  tolm_base::Device desc;
  StrangerSocket socket;
  tolm_yro::history::MixAesKey key;
};

std::unique_ptr<BenchStranger> make_stranger(uint8_t seed) {
  auto s = std::make_unique<BenchStranger>(yro_bench::make_unsigned_identity(seed));
  if (!s->socket.ok()) std::abort();
  return s;
}

// Sends the stranger's first box to the host; true once something came back.
bool stranger_first_contact(BenchStranger& s, const StrangerHost& host) {
  auto first = tolm_yro::testing::stranger_first_box(s.id.key, s.desc, host.stack().local_desc());
  if (!first.ok() || !s.socket.send_to(first->bytes, host.udp())) return false;
  s.key = first->key;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (s.socket.received_datagrams() == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool stranger_send(BenchStranger& s, const StrangerHost& host, std::vector<tolm_yro::protocol::DynamicPackage> packages) {
  auto bytes = tolm_yro::testing::stranger_box_bytes(host.stack().local_device_id(), s.key, std::move(packages));
  return bytes.ok() && s.socket.send_to(*bytes, host.udp());
}

// The chunk downloaded by `peer` from `host` over its chunk channel: the
// bytes it got (0 when it did not finish within the wait).
uint64_t peer_download(const StrangerHost& peer, const StrangerHost& host, const tolm_base::ChunkId& chunk) {
  using namespace tolm_yro::ndn::channel;
  auto channel = peer.ndn()->channel_manager().create_channel(host.stack().local_device_id());
  auto session = DownloadSession::create(channel, chunk, tolm_yro::types::TempSeq(4242), PieceSessionType::stream(),
                                         std::nullopt);
  if (!session.ok() || !channel->download(*session).ok()) return 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while ((*session)->state().tag == DownloadSessionState::Tag::Downloading && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  auto got = (*session)->take_chunk_content();
  return got ? got->size() : 0;
}

void BM_StrangerAmplification(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Error);
  const auto window = std::chrono::milliseconds(stranger_env_or("TOLM_BENCH_STRANGER_MS", 3000));
  const size_t chunk_len = stranger_env_or("TOLM_BENCH_STRANGER_CHUNK_KIB", 4096) << 10;
  yro_bench::Io io;
  StrangerHost host(io, 61);
  StrangerHost peer(io, 62, {host.stack().local_desc().clone()});
  std::vector<uint8_t> bytes(chunk_len);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  const auto chunk = host.put_chunk(bytes);
  uint8_t seed = 100;
  for (auto _ : state) {
    auto s = make_stranger(++seed);
    if (!stranger_first_contact(*s, host)) {
      state.SkipWithError("no answer to the stranger's first box");
      return;
    }
    auto interest = tolm_yro::testing::stranger_interest(chunk, 77);
    if (!interest.ok() || !stranger_send(*s, host, {std::move(*interest)})) {
      state.SkipWithError("the stranger's Interest did not go");
      return;
    }
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
      s->socket.drain();
      std::this_thread::sleep_for(1ms);
    }
    const uint64_t got = s->socket.received_bytes();
    const uint64_t sent = s->socket.sent_bytes();
    const uint64_t answer = peer_download(peer, host, chunk);
    if (answer != chunk_len) {
      state.SkipWithError("the proven peer's download did not finish");
      return;
    }
    state.counters["stranger_sent_B"] = static_cast<double>(sent);
    state.counters["stranger_got_B"] = static_cast<double>(got);
    state.counters["stranger_datagrams"] = static_cast<double>(s->socket.received_datagrams());
    state.counters["amplification"] = sent > 0 ? static_cast<double>(got) / static_cast<double>(sent) : 0;
    state.counters["goal_max"] = 3;
    state.counters["peer_got_B"] = static_cast<double>(answer);
    state.counters["ratio"] = static_cast<double>(got) / static_cast<double>(answer);
  }
}


// ---- what strangers leave on the chunk transfer ----------------------------------

using namespace tolm_yro;
using tolm_base::log::LogLevel;

uint64_t heap_in_use() { return mallinfo2().uordblks; }

// Counts the records of info or above, and keeps none.
class CountingSink final : public tolm_base::log::Sink {
 public:
  bool enabled(LogLevel level, std::string_view) const override { return level <= LogLevel::Info; }
  void write(const tolm_base::log::Record& r) override {
    if (r.level <= LogLevel::Info && r.level != LogLevel::Off) lines.fetch_add(1);
  }
  std::atomic<uint64_t> lines{0};
};

// A device id of its own for each n, as a stranger that made up its device.
tolm_base::DeviceId stranger_device(uint32_t n, const tolm_base::crypto::PublicKey& key) {
  tolm_base::UniqueId::Bytes b{};
  std::memcpy(b.data(), &n, sizeof(n));
  b[8] = 0x67;
  tolm_base::DeviceDesc desc(tolm_base::DeviceDescContent{tolm_base::UniqueId(b)});
  desc.public_key = key;
  return *tolm_base::device_id(desc);
}

// The stack tried: its own scheduler, moved by hand.
struct TriedStack {
  yro_bench::Identity me = yro_bench::make_unsigned_identity(72);
  std::shared_ptr<types::ManualScheduler> scheduler =
      std::make_shared<types::ManualScheduler>(tolm_base::halvo_time_now());
  std::shared_ptr<interface::NetManager> net;
  stack::YroStackRef stack;
  std::shared_ptr<ndn::channel::ChannelManager> manager;
  std::shared_ptr<ndn::channel::ChannelTicker> ticker;

  TriedStack() {
    auto l = interface::NetListener::open(me.id, interface::UdpInterfaceConfig{}, {yro_bench::loopback()},
                                          std::nullopt);
    net = std::make_shared<interface::NetManager>(*l);
    // A tick of 100 ms: the idle period passes in a tenth of the turns, and
    // what a turn frees is the same.
    stack::YroStackConfig config;
    config.ndn.channel_manager_tick = 100ms;
    stack::YroStackParts parts{std::move(config), me.device.clone(),
                               history::Keystore(me.key, me.device.desc, history::KeystoreConfig{}, nullptr),
                               scheduler};
    parts.net_manager = net;
    stack = *stack::YroStack::create(std::move(parts));
    manager = *ndn::channel::ChannelManager::create(stack);
    ticker = ndn::channel::ChannelTicker::start(scheduler, stack->config().ndn.channel_manager_tick,
                                                [m = std::weak_ptr<ndn::channel::ChannelManager>(manager)](
                                                    uint64_t now) {
                                                  if (auto mm = m.lock()) mm->on_time_escape(now);
                                                });
  }
  ~TriedStack() {
    ticker->stop();
    manager->close();
    for (const auto& u : net->listener().udp()) u.stop();
  }

  // One Interest from each stranger, as their containers hand them in.
  void flood(const std::vector<tolm_base::DeviceId>& strangers) {
    auto vport = stack->datagram_manager().tunnel_of(ndn::channel::kChannelVport);
    std::array<uint8_t, 32> hash{};
    hash[0] = 9;
    const auto chunk = tolm_base::ChunkId::create(tolm_base::HashValue(hash), 1 << 20);
    for (size_t i = 0; i < strangers.size(); ++i) {
      std::vector<uint8_t> body(ndn::channel::kPackageBufferLen);
      datagram::DatagramOptions o;
      ndn::channel::Interest interest{types::TempSeq(uint32_t(i + 1)), chunk,
                                      ndn::channel::PieceSessionType::stream(), std::nullopt, std::nullopt};
      auto rest = interest.raw_encode(body, o);
      body.resize(body.size() - rest->size());
      protocol::Datagram d;
      d.to_vport = ndn::channel::kChannelVport;
      d.from_vport = ndn::channel::kChannelVport;
      d.sequence = o.sequence;
      d.data = tolm_base::codec::raw::TailedOwnedData(std::move(body));
      (void)vport->on_package(d, strangers[i], "stranger", false);
      // The manager reads a batch at a time off the scheduler.
      if (i % 50 == 49) scheduler->run_due();
    }
    scheduler->run_due();
  }
};

void BM_StrangerChunkStateAfterIdle(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(stranger_env_or("TOLM_BENCH_STRANGERS", 10000));
  TriedStack tried;
  std::vector<tolm_base::DeviceId> strangers;
  for (uint32_t i = 0; i < n; ++i) strangers.push_back(stranger_device(i, tried.me.device.desc.public_key));
  // The default idle period of a channel, and two seconds more.
  const auto idle = 122s;
  double left = 0;
  double held = 0;
  double lines = 0;
  double channels_left = 0;
  // One round before the figures, so what a first round builds for good
  // (the batches, the limiters, the allocator's pools) is in the base.
  tried.flood(strangers);
  tried.scheduler->advance(idle);
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    auto previous = tolm_base::log::current_sink();
    const LogLevel level = tolm_base::log::max_level();
    tolm_base::log::set_sink(sink);
    tolm_base::log::set_max_level(LogLevel::Info);
    const uint64_t before = heap_in_use();
    tried.flood(strangers);
    const uint64_t during = heap_in_use();
    lines = double(sink->lines.load()) * 1000 / double(n);
    tried.scheduler->advance(idle);
    const uint64_t after = heap_in_use();
    tolm_base::log::set_sink(previous);
    tolm_base::log::set_max_level(level);
    held = double(during > before ? during - before : 0) / n;
    left = double(after > before ? after - before : 0) / n;
    channels_left = double(tried.manager->channels().size());
  }
  state.counters["left_B_per_stranger"] = left;
  state.counters["held_B_per_stranger"] = held;
  state.counters["ratio"] = held > 0 ? left / held : 0;
  state.counters["channels_left"] = channels_left;
  state.counters["lines_per_1000"] = lines;
  std::printf("strangers %u: left %.1f B each after the idle period, %.1f B each held right after they sent "
              "(ratio %.3f, goal 0); %.0f channels left; %.1f lines per 1000 stranger packets (goal <= 10)\n",
              n, left, held, held > 0 ? left / held : 0, channels_left, lines);
}

}  // namespace

BENCHMARK(BM_StrangerAmplification)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrangerChunkStateAfterIdle)->Iterations(1)->Unit(benchmark::kMillisecond);
