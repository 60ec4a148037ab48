// Chunk cache throughput: a sustained put of 4 MiB chunks, the get of a
// chunk read to its last byte, and the start-up directory scan over many
// chunk files, each beside its reference run on the same file system in the
// same run (bench_ref.h counters; ratio = reference time / own time):
//   put   `dd if=/dev/zero of=<dir>/f bs=4M count=<chunks> conv=fsync`
//   get   pread of the same chunk file into a buffer, every byte summed
//         the same way (what `dd if=<file> of=/dev/null bs=4M` does from a
//         warm page cache)
//   scan  `du -sb` of the same tree
//   TOLM_BENCH_DIR=<dir> build/release/bench/chunk_cache_bench
// TOLM_BENCH_PUT_CHUNKS sets the chunks of one put round (256 by default, so
// a round writes 1 GiB); TOLM_BENCH_SCAN_FILES the files of the scan (10000
// by default, so the smoke run stays short; measure with 100000);
// TOLM_BENCH_KEEP=1 leaves the trees behind.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <numeric>
#include <unordered_set>

#include "bench_ref.h"
#include "chunk_cache/single_disk_chunk_cache.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using chunk_cache::ChunkType;
using chunk_cache::SingleDiskChunkCache;
using tolm_chunk_lib::ChunkId;

constexpr size_t kCacheChunk = 4 << 20;

// A scratch directory, removed at exit.
struct BenchDir {
  tolm_test::TestTempDir dir{std::getenv("TOLM_BENCH_DIR") ? fs::path(std::getenv("TOLM_BENCH_DIR")) : fs::path()};
  const fs::path& path = dir.path();
  BenchDir() {
    // TOLM_BENCH_KEEP=1 leaves the tree for du to measure.
    const char* keep = std::getenv("TOLM_BENCH_KEEP");
    if (keep && std::string_view(keep) == "1") dir.keep();
  }
};

const fs::path& bench_root() {
  static BenchDir dir;
  return dir.path;
}

// Ids for benchmark data: the cache names files by id and does not hash the
// content, so an id from a counter keeps SHA-256 of 4 MiB out of the timing.
ChunkId bench_id(uint64_t n, uint32_t len) {
  auto h = tolm_chunk_lib::hash_data({reinterpret_cast<const uint8_t*>(&n), sizeof n});
  return tolm_chunk_lib::chunk_id_new(h, len);
}

uint64_t env_count(const char* name, uint64_t fallback) {
  const char* env = std::getenv(name);
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

// CPU seconds (user and system) that finished children used so far.
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Wall seconds of a shell command, or a negative number when it fails; the
// CPU seconds it used go to *cpu when given.
double command_seconds(const std::string& cmd, double* cpu = nullptr) {
  int rc = 0;
  const double c0 = children_cpu_seconds();
  const double t = bench_ref::seconds_of([&] { rc = std::system(cmd.c_str()); });
  if (cpu != nullptr) *cpu = children_cpu_seconds() - c0;
  return rc == 0 ? t : -1;
}

// Rounds of: a put of `chunks` fresh chunks, then dd writing the same number
// of bytes with one sync at the end. Both start from an empty directory; the
// files go between rounds. The argument is the number of puts in flight:
// 1 is one chunk after another; more is how the daemon writes, each chunk
// on a blocking-pool thread of its own as the transfers of several
// contracts deliver them. Every put is durable when it returns (file sync,
// rename, directory sync), so the kernel can only share journal commits
// between puts that overlap; dd makes one commit for the whole round.
void BM_PutChunk4MiBSustained(benchmark::State& state) {
  const uint64_t chunks = env_count("TOLM_BENCH_PUT_CHUNKS", 256);
  const auto in_flight = static_cast<unsigned>(state.range(0));
  const fs::path dir = bench_root() / "put";
  std::vector<uint8_t> data(kCacheChunk, 0x5a);
  tolm_chunk_lib::MemRefChunk chunk(data);
  std::vector<double> own;
  std::vector<double> ref;
  uint64_t n = 0;
  for (auto _ : state) {
    SingleDiskChunkCache cache(dir);
    const uint64_t first = n;
    std::atomic<uint64_t> next{first};
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::string error;
    auto writer = [&] {
      while (!failed.load()) {
        const uint64_t i = next.fetch_add(1);
        if (i >= first + chunks) break;
        auto r = cache.put_chunk_sync(bench_id(i, kCacheChunk), chunk);
        if (!r) {
          std::lock_guard lock(error_mu);
          if (!failed.exchange(true)) error = r.error().msg();
        }
      }
    };
    own.push_back(bench_ref::seconds_of([&] {
      std::vector<std::thread> writers;
      for (unsigned w = 1; w < in_flight; ++w) writers.emplace_back(writer);
      writer();
      for (auto& t : writers) t.join();
    }));
    n = first + chunks;
    state.PauseTiming();
    if (failed) state.SkipWithError(error.c_str());
    for (uint64_t i = first; i < n; ++i) (void)cache.remove_chunk_sync(bench_id(i, kCacheChunk));
    const fs::path f = dir / "dd.bin";
    const double dd = command_seconds("dd if=/dev/zero of=" + quoted(f) + " bs=4M count=" +
                                      std::to_string(chunks) + " conv=fsync status=none");
    std::error_code ec;
    fs::remove(f, ec);
    if (dd < 0) state.SkipWithError("dd failed");
    ref.push_back(dd);
    state.ResumeTiming();
    if (failed) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * kCacheChunk));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["in_flight"] = static_cast<double>(in_flight);
  const double per_chunk = 1e9 / static_cast<double>(chunks);
  bench_ref::report(state, bench_ref::median(own) * per_chunk, bench_ref::median(ref) * per_chunk);
}
BENCHMARK(BM_PutChunk4MiBSustained)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Every byte of the chunk, as a consumer that reads it does.
uint64_t sum_bytes(std::span<const uint8_t> s) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    sum += w;
  }
  for (; i < s.size(); ++i) sum += s[i];
  return sum;
}

void BM_GetChunk4MiB(benchmark::State& state) {
  SingleDiskChunkCache cache(bench_root() / "get");
  std::vector<uint8_t> data(kCacheChunk, 0xa5);
  tolm_chunk_lib::MemRefChunk chunk(data);
  auto id = bench_id(~uint64_t{0}, kCacheChunk);
  (void)cache.put_chunk_sync(id, chunk);
  auto type = state.range(0) == 0 ? ChunkType::Mem : ChunkType::MMap;
  bool failed = false;
  auto own = [&] {
    auto got = cache.get_chunk_sync(id, type);
    if (!got) {
      if (!failed) state.SkipWithError(got.error().msg().c_str());
      failed = true;
      return;
    }
    benchmark::DoNotOptimize(sum_bytes((*got)->as_slice()));
  };
  for (auto _ : state) {
    own();
    if (failed) break;
  }
  state.SetLabel(type == ChunkType::Mem ? "mem" : "mmap");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCacheChunk));
  if (failed) return;
  const fs::path file = cache.chunk_file_path(id);
  std::vector<uint8_t> buf(kCacheChunk);
  auto ref = [&] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (fd >= 0 && got < buf.size()) {
      const ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(sum_bytes(std::span<const uint8_t>(buf.data(), got)));
  };
  bench_ref::compare(state, own, ref, 7);
}
BENCHMARK(BM_GetChunk4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rounds of the scan and of `du -sb` on the same tree, one after the other.
void BM_ScanPath(benchmark::State& state) {
  const uint64_t files = env_count("TOLM_BENCH_SCAN_FILES", 10000);
  SingleDiskChunkCache cache(bench_root() / "scan");
  // The tree of a cache holding that many chunk files, written plainly (a
  // put syncs every file, which would make the set-up take minutes).
  const std::string data(100, 'x');
  std::unordered_set<std::string> made;
  for (uint64_t n = 0; n < files; ++n) {
    fs::path p = cache.chunk_file_path(bench_id(n, 100));
    if (made.insert(p.parent_path().native()).second) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  std::vector<double> own;
  std::vector<double> ref;
  std::vector<double> own_cpu;
  std::vector<double> ref_cpu;
  const std::string du = "du -sb " + quoted(cache.root()) + " >/dev/null";
  for (auto _ : state) {
    tolm_base::HalvoResult<uint64_t> r = uint64_t{0};
    const double c0 = bench_ref::thread_cpu_seconds();
    own.push_back(bench_ref::seconds_of([&] { r = SingleDiskChunkCache::scan_path_sync(cache.root()); }));
    own_cpu.push_back(bench_ref::thread_cpu_seconds() - c0);
    if (!r || *r != files * 100) state.SkipWithError("scan gave a wrong total");
    state.PauseTiming();
    double cpu = 0;
    const double t = command_seconds(du, &cpu);
    if (t < 0) state.SkipWithError("du failed");
    ref.push_back(t);
    ref_cpu.push_back(cpu);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files);
  // Wall time beside du's, and the CPU time (user and system) of each, which
  // the load of a shared machine does not stretch.
  bench_ref::report(state, bench_ref::median(own) * 1e9, bench_ref::median(ref) * 1e9);
  const double oc = bench_ref::median(own_cpu);
  const double rc = bench_ref::median(ref_cpu);
  state.counters["own_cpu_ns"] = oc * 1e9;
  state.counters["ref_cpu_ns"] = rc * 1e9;
  state.counters["cpu_ratio"] = oc > 0 ? rc / oc : 0;
}
BENCHMARK(BM_ScanPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
