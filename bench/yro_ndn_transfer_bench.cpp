// Chunk transfer between two stacks on loopback, and the NDN part's
// per-second work, each beside its reference in the same run:
// - file: a file of TOLM_BENCH_NDN_CHUNKS (25) chunks of 4 MiB on A, fetched
//   on B by download_chunk of each chunk in turn into memory plus one write
//   and fsync of the bytes, then, once both stacks have let go of the
//   chunks' views, by download_file into a LocalChunkListWriter (tracking,
//   views, tasks, the writer's syncs); wall clock, since both run on the
//   stacks' threads; goal ratio >= 0.8. Each task is drained once as soon
//   as it is made, as a file task starts its chunks, so neither waits for
//   the task root's 1 s tick. Each round moves new bytes.
// - recycle: ChunkManager::recycle (one slice of the map, as each tick
//   does) over 100000 held views beside copying the handles of a map of the
//   same size; goal own_ms <= 2.
// - tick: NdnStack::on_time_escape with 1000 idle channels beside copying
//   the handles of a map of 1000 channels; goal own_ms <= 2.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_ref.h"
#include "yro_bench_identity.h"
#include "yro_bench_io.h"

#include "tolm_base/log/log.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/channel_manager.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"
#include "tolm_yro/assembly/open.h"

namespace {

using namespace tolm_yro;
using Clock = std::chrono::steady_clock;
using tolm_base::ChunkId;
using tolm_yro::stack::StackGuard;

// Measures chunk transfer between two real stacks in one process, and the periodic work of the
// chunk manager and of a stack with many idle channels. A Rig owns both stacks, their I/O context
// and a temp folder; the benchmark thread starts coroutines on that context and blocks for their
// results. For a transfer, side A writes and records a file, then side B fetches it twice, with
// the views dropped in between so that the second fetch cannot reuse the first. The recycling
// benchmark needs no network and puts a stub host and an empty store around a ChunkManager. Broken
// steps end the process through one exit that first removes the temp folders.
constexpr uint32_t kChunkLen = 4 << 20;

// The rigs' temp folders (a few hundred MB each), removed on every way out:
// a rig's end, a failure below, an escaping exception.
std::vector<std::filesystem::path>& temp_dirs() {
  // A local static is built on the first call, so the list is usable from whichever place asks
  // first, the terminate handler included.
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}
void remove_temp_dirs() {
  for (const auto& d : temp_dirs()) {
    // The error_code overload reports failure without throwing. This also runs on the way to
    // abort(), where one folder that cannot be removed must not keep the others from being tried.
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  temp_dirs().clear();
}
// abort() runs no destructors, so a Rig's TestTempDir would leave its folder behind; the folders
// are therefore removed by hand first.
[[noreturn]] void die(const char* why) {
  std::fprintf(stderr, "yro_ndn_transfer_bench: %s\n", why);
  remove_temp_dirs();
  std::abort();
}
// The variable exists for its initializer, which installs the handler during static
// initialization, before any benchmark runs.
const bool kCleanOnTerminate = [] {
  std::set_terminate([] { die("terminate"); });
  return true;
}();

size_t ndn_env_or(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  // A set variable gives at least 1, so "0" and text that is not a number both become 1, and there
  // is always a chunk and a round to measure.
  return v ? std::max<size_t>(1, std::strtoul(v, nullptr, 10)) : fallback;
}

template <class T>
T await(yro_bench::Io& io, boost::asio::awaitable<T> a) {
  // The coroutine runs on io.ctx while the calling thread blocks. This must not be called from a
  // thread that runs io.ctx, or the wait could hold up the very work it waits for. get() rethrows
  // an exception that left the coroutine.
  auto f = boost::asio::co_spawn(io.ctx, std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) die("a step took more than 60 s");
  return f.get();
}

// A xorshift generator that fills eight bytes a step. The + 1 keeps seed 0 from giving state 0,
// which xorshift never leaves. When n is not a multiple of 8 the last n % 8 bytes stay zero;
// kChunkLen has no such tail.
std::vector<uint8_t> ndn_bytes_of(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

// Two opened stacks, A and B, with what they run on. Member order matters: a and b come last and
// so are destroyed first, while io and tmp, declared before them, outlive them. dir refers to
// tmp's path and must stay below tmp.
struct Rig {
  yro_bench::Io io;
  // Removed after the stacks that write into it are gone.
  tolm_test::TestTempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  yro_bench::Identity a_id = yro_bench::make_unsigned_identity(11);
  yro_bench::Identity b_id = yro_bench::make_unsigned_identity(12);
  std::optional<StackGuard> a, b;

  StackGuard open(const yro_bench::Identity& id, std::vector<tolm_base::Device> known) {
    auto params = stack::StackOpenParams::new_params();
    params.known_devices = std::move(known);
    auto device = id.device.clone();
    auto ep = yro_bench::loopback();
    ep.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
    // The device's endpoint list is replaced by this single loopback endpoint before the stack is
    // opened with it.
    device.body->content.endpoints = {ep};
    auto r = await(io, stack::YroStackOpen::open(std::move(device), id.key, std::move(params)));
    if (!r.ok()) die("a stack did not open");
    return *r;
  }
  Rig() {
    // Registered before the stacks open, because open() may end in die(), which removes just the
    // folders on this list.
    temp_dirs().push_back(dir);
    a = open(a_id, {});
    // A is opened first since B is given A's description as a known device. A gets no such list,
    // so it starts without B's description from here.
    b = open(b_id, {(*a)->local_desc().clone()});
  }
  ~Rig() {
    // Each stack is taken down in the same order: the listener stops, the NDN part closes, and
    // only then is the guard released and emptied.
    for (auto* g : {&a, &b}) {
      (*g)->stack()->net_manager()->listener().stop();
      (*g)->ndn()->close();
      g->value().release_for_test();
      g->reset();
    }
    // Only the entry goes here; the folder itself is removed by tmp, whose destructor runs after
    // this body.
    std::erase(temp_dirs(), dir);
  }
  std::shared_ptr<ndn::NdnStack> ndn(const StackGuard& g) { return g.ndn(); }

  // `count` chunks of new bytes as one file on A, its chunks recorded there.
  tolm_base::File put_file(size_t count, uint32_t seed, const std::filesystem::path& path) {
    std::vector<ChunkId> chunks;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t i = 0; i < count; ++i) {
      // Chunk i of a file is seeded with seed * 1000 + i, so seed 2 uses 2000 to 2024 for 25
      // chunks and seed 3 starts at 3000. Files of different seeds share no chunk seed while count
      // stays at 1000 or less.
      auto c = ndn_bytes_of(kChunkLen, seed * 1000 + uint32_t(i));
      chunks.push_back(*ChunkId::calculate(c));
      if (::write(fd, c.data(), c.size()) != ssize_t(c.size())) die("the source file was not written");
    }
    ::close(fd);
    auto file = tolm_base::new_file(tolm_base::ObjectId(), uint64_t(count) * kChunkLen, tolm_base::HashValue{},
                                    tolm_base::ChunkList{tolm_base::objects::file::ChunkInList{chunks}})
                    .build();
    auto part = ndn(*a);
    if (!await(io, part->chunk_manager().track_file(file)).ok()) die("the file was not tracked");
    auto layout = *ndn::utils::ChunkListLayout::from_file(file);
    // This writer writes nothing: the bytes are already at path. It is used for track_chunk_at,
    // which records where each chunk of the layout lies in that file.
    ndn::utils::LocalChunkListWriter w(io.ctx.get_executor(), path, layout, part->chunk_manager().ndc(),
                                       part->chunk_manager().tracker());
    for (size_t i = 0; i < layout->chunks.size(); ++i) {
      if (!await(io, w.track_chunk_at(layout->chunks[i], i)).ok()) die("a chunk was not tracked");
    }
    return file;
  }

  // Until neither stack keeps a view of the chunks (the next fetch goes
  // over the wire and A reads its file again).
  void forget(const std::vector<ChunkId>& chunks) {
    // At most 1000 passes with 10 ms sleeps, about 10 s and the passes' own time. Many passes may
    // be needed because one recycle() call handles only a slice of the map. Both stacks are
    // recycled in each pass, and one view found on either side means another pass.
    for (int i = 0; i < 1000; ++i) {
      bool held = false;
      for (auto* g : {&a, &b}) {
        auto part = ndn(**g);
        part->chunk_manager().recycle(part->now());
        for (const auto& c : chunks) held = held || part->chunk_manager().find_view(c) != nullptr;
      }
      if (!held) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the chunks' views were kept");
  }
};

// Made, then drained once at once, as a file task starts its chunks.
std::shared_ptr<ndn::download::DownloadTask> started(
    tolm_base::HalvoResult<std::shared_ptr<ndn::download::DownloadTask>> task) {
  // A start that failed carries no task, so it ends the run before the result is dereferenced.
  if (!task.ok()) die("a download did not start");
  (void)(*task)->on_drain(ndn::download::kDrainQuota);
  return *task;
}

// Polls the state every millisecond for up to 120 s. False means either that the task ended some
// other way, which is printed, or that time ran out. Each wait can add about a millisecond, which
// the chunk-by-chunk side pays once per chunk and the file side once.
bool wait_finished(const std::shared_ptr<ndn::download::DownloadTask>& task) {
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end) {
    const auto s = task->state();
    // Finished is tested before ended(), so what reaches the next test is an end without success.
    if (s.tag == ndn::download::DownloadTaskState::Tag::Finished) return true;
    if (s.ended()) {
      std::fprintf(stderr, "yro_ndn_transfer_bench: the task ended %s\n", s.debug_string().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Takes each chunk into memory.
class MemorySink final : public ndn::chunk::ChunkSink {
 public:
  explicit MemorySink(std::shared_ptr<std::vector<ndn::chunk::ChunkContent>> out) : out_(std::move(out)) {}
  std::string to_string() const override { return "MemorySink"; }
  std::unique_ptr<ndn::chunk::ChunkSink> clone_as_writer() const override {
    // The clone shares the output vector, so content written through a clone lands where the
    // caller looks for it.
    return std::make_unique<MemorySink>(out_);
  }
  ndn::chunk::Task<void> write(ChunkId, ndn::chunk::ChunkContent content) override {
    // Contents are kept in order of arrival and the id is dropped. The order matches the file only
    // because the caller waits for each chunk before asking for the next.
    out_->push_back(std::move(content));
    co_return tolm_base::halvo_ok();
  }
  ndn::chunk::Task<void> finish() override { co_return tolm_base::halvo_ok(); }
  ndn::chunk::Task<void> err(tolm_base::HalvoErrorCode) override { co_return tolm_base::halvo_ok(); }

 private:
  std::shared_ptr<std::vector<ndn::chunk::ChunkContent>> out_;
};

void BM_FileDownloadBesideChunksIntoMemory(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Error);
  const size_t chunks = ndn_env_or("TOLM_BENCH_NDN_CHUNKS", 25);
  const size_t rounds = ndn_env_or("TOLM_BENCH_NDN_ROUNDS", 2);
  Rig rig;
  uint32_t seed = 1;
  // The first contact (tunnel, channel) outside the timing.
  const auto from = ndn::download::DownloadContext::from_devices(std::nullopt, {(*rig.a)->local_device_id()});
  auto part = rig.ndn(*rig.b);
  {
    // Seed 99999 lies far from the measured seeds, which start at 2, so this warm-up chunk is none
    // of the chunks timed later.
    const auto warm = rig.put_file(1, 99999, rig.dir / "warm");
    std::vector<std::unique_ptr<ndn::chunk::ChunkSink>> none;
    auto task = started(await(rig.io, ndn::download::download_chunk(
                                          part, warm.body->content.chunk_list.inner_chunk_list()->front(),
                                          std::nullopt, from, std::move(none))));
    if (!wait_finished(task)) die("the first chunk did not arrive");
  }
  for (auto _ : state) {
    std::vector<double> own, ref;
    for (size_t r = 0; r < rounds; ++r) {
      ++seed;
      const auto file = rig.put_file(chunks, seed, rig.dir / ("a-" + std::to_string(seed)));
      const auto& list = *file.body->content.chunk_list.inner_chunk_list();
      // The chunks one by one into memory, then one write and sync.
      const auto plain = rig.dir / ("c-" + std::to_string(seed));
      // The reference goes first in each round. The memory copies belong to the timed lambda and
      // are freed when it returns, before the views are checked for.
      ref.push_back(bench_ref::seconds_of([&] {
        auto got = std::make_shared<std::vector<ndn::chunk::ChunkContent>>();
        for (const auto& c : list) {
          std::vector<std::unique_ptr<ndn::chunk::ChunkSink>> writers;
          writers.push_back(std::make_unique<MemorySink>(got));
          auto task = started(
              await(rig.io, ndn::download::download_chunk(part, c, std::nullopt, from, std::move(writers))));
          if (!wait_finished(task)) die("a chunk did not arrive");
        }
        const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (const auto& c : *got) {
          if (::write(fd, c.bytes().data(), c.size()) != ssize_t(c.size())) die("the chunks were not written");
        }
        ::fsync(fd);
        ::close(fd);
      }));
      // Outside both timings, so waiting for the views to go is charged to neither side.
      rig.forget(list);
      // The same file by the file task.
      const auto target = rig.dir / ("b-" + std::to_string(seed));
      own.push_back(bench_ref::seconds_of([&] {
        std::vector<std::unique_ptr<ndn::chunk::ChunkSink>> writers;
        writers.push_back(std::make_unique<ndn::utils::LocalChunkListWriter>(
            rig.io.ctx.get_executor(), target, *ndn::utils::ChunkListLayout::from_file(file),
            part->chunk_manager().ndc(), part->chunk_manager().tracker()));
        auto task = started(
            await(rig.io, ndn::download::download_file(part, file, std::nullopt, from, std::move(writers))));
        if (!wait_finished(task)) die("the file did not arrive");
      }));
      // The fetched copies go after each round, but A's source files stay until the Rig ends: 100
      // MiB a round with 25 chunks.
      std::filesystem::remove(target);
      std::filesystem::remove(plain);
    }
    const double o = bench_ref::median(own), f = bench_ref::median(ref);
    bench_ref::report(state, o * 1e9, f * 1e9);
    // Chunks are 4 MiB each, so 25 chunks in 0.5 s give 25 * 4 / 0.5 = 200 MiB/s.
    state.counters["own_MiB_s"] = double(chunks) * 4 / o;
    state.counters["ref_MiB_s"] = double(chunks) * 4 / f;
  }
}
BENCHMARK(BM_FileDownloadBesideChunksIntoMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A host without channels or network, for the chunk manager alone.
class QuietHost final : public ndn::NdnHost {
 public:
  QuietHost(boost::asio::io_context& ioc, std::shared_ptr<types::ManualScheduler> clock)
      : ioc_(ioc), clock_(std::move(clock)) {}
  const tolm_base::DeviceId& local_device_id() const override { return local_; }
  const stack::NdnConfig& ndn_config() const override { return config_; }
  boost::asio::any_io_executor executor() const override { return ioc_.get_executor(); }
  // Time comes from the manual scheduler and does not follow the wall clock.
  uint64_t now() const override { return clock_->now(); }
  tolm_base::HalvoResult<std::shared_ptr<ndn::channel::Channel>> create_channel(const tolm_base::DeviceId&) override {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotSupport, "no channels here");
  }
  ndn::chunk::ChunkManager& chunk_manager() const override { return *manager; }
  ndn::download::NdnTaskRoot& task_root() const override { die("no task root here"); }
  // Set after construction, because the ChunkManager's constructor itself takes the host.
  // chunk_manager() dereferences it, so it must be set before anything asks for the manager.
  std::shared_ptr<ndn::chunk::ChunkManager> manager;

 private:
  boost::asio::io_context& ioc_;
  std::shared_ptr<types::ManualScheduler> clock_;
  tolm_base::DeviceId local_;
  stack::NdnConfig config_;
};

// A store that has no chunk: exists() is false and get() gives NotFound, so the views made over it
// find no stored bytes here.
class EmptyStore final : public ndn::chunk::ChunkStore {
 public:
  std::unique_ptr<ndn::chunk::ChunkStore> clone_as_reader() const override { return std::make_unique<EmptyStore>(); }
  boost::asio::awaitable<bool> exists(ChunkId) override { co_return false; }
  ndn::chunk::Task<ndn::chunk::ChunkContent> get(ChunkId) override {
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "chunk not exists");
  }
};

// Creates n views with distinct ids and returns their handles. The index is copied in from byte 8,
// so no two ids are equal. The manager is taken by reference and must outlive the coroutine.
boost::asio::awaitable<std::vector<std::shared_ptr<ndn::chunk::ChunkView>>> make_views(ndn::chunk::ChunkManager& m,
                                                                                       size_t n) {
  std::vector<std::shared_ptr<ndn::chunk::ChunkView>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::array<uint8_t, 32> b{};
    b[0] = 0x5C;
    std::memcpy(b.data() + 8, &i, sizeof i);
    out.push_back(co_await m.create_view(ChunkId(b)));
  }
  co_return out;
}

void BM_RecycleOf100000Views(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Error);
  boost::asio::io_context ioc;
  auto clock = std::make_shared<types::ManualScheduler>(13'000'000'000'000'000ull);
  auto host = std::make_shared<QuietHost>(ioc, clock);
  auto mem = std::make_shared<ndn::utils::MemTracker>(ndn::utils::MemTrackerSettings{10});
  host->manager = std::make_shared<ndn::chunk::ChunkManager>(host, tolm_base::DeviceId(), mem->clone_as_ndc(),
                                                             mem->clone_as_tracker(), std::make_unique<EmptyStore>());
  auto fut = boost::asio::co_spawn(ioc, make_views(*host->manager, 100000), boost::asio::use_future);
  // Runs the coroutine on this thread until it is done, so the future is ready when get() is
  // called.
  ioc.run();
  // These handles keep the views in use for the whole measurement; without them recycle() would be
  // free to drop views and later rounds would walk a smaller map.
  const auto held = fut.get();
  std::map<ChunkId, std::shared_ptr<ndn::chunk::ChunkView>> bare;
  for (const auto& v : held) bare.emplace(v->chunk(), v);
  for (auto _ : state) {
    const auto m = bench_ref::alternate(
        [&] { host->manager->recycle(clock->now()); },
        [&] {
          std::vector<std::shared_ptr<ndn::chunk::ChunkView>> copy;
          copy.reserve(bare.size());
          for (const auto& [id, v] : bare) copy.push_back(v);
          benchmark::DoNotOptimize(copy.data());
        },
        5);
    bench_ref::report(state, m.own_ns, m.ref_ns);
    state.counters["own_ms"] = m.own_ns / 1e6;
  }
  // Confirms that the rounds timed a full map.
  if (host->manager->view_count() != 100000) die("held views were recycled");
}
BENCHMARK(BM_RecycleOf100000Views)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NdnTickWith1000Channels(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Error);
  Rig rig;
  auto part = rig.ndn(*rig.a);
  std::map<tolm_base::DeviceId, std::shared_ptr<ndn::channel::Channel>> bare;
  for (uint32_t i = 0; i < 1000; ++i) {
    std::array<uint8_t, 16> u{};
    // The counter goes into the unique id, so each of the 1000 devices has a different description
    // and the map gets 1000 entries.
    std::memcpy(u.data(), &i, sizeof i);
    auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                 tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)},
                 tolm_base::DeviceBodyContent{})
                 .build();
    // The key is part of the description, so it is set before the device id is computed from it.
    // All these devices carry A's public key; the unique id tells them apart.
    d.desc.public_key = *rig.a_id.key.public_key();
    const auto id = *tolm_base::device_id(d.desc);
    bare.emplace(id, *part->create_channel(id));
  }
  uint64_t now = part->now();
  for (auto _ : state) {
    const auto m = bench_ref::alternate(
        [&] { part->on_time_escape(now += 10'000); },
        [&] {
          std::vector<std::shared_ptr<ndn::channel::Channel>> copy;
          copy.reserve(bare.size());
          for (const auto& [id, c] : bare) copy.push_back(c);
          benchmark::DoNotOptimize(copy.data());
        },
        5);
    bench_ref::report(state, m.own_ns, m.ref_ns);
    state.counters["own_ms"] = m.own_ns / 1e6;
  }
}
BENCHMARK(BM_NdnTickWith1000Channels)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
