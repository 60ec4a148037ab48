// Chunk cache throughput: put and get of 4 MiB chunks through the
// single-directory cache, and the start-up directory scan over many chunk
// files. Compare by hand with dd and du -sb on the same file system:
//   TOLM_BENCH_DIR=<dir> build/release/bench/chunk_cache_bench
//   dd if=/dev/zero of=<dir>/f bs=4M count=128 conv=fsync     (one sync at the end)
//   dd if=/dev/zero of=<dir>/f bs=4M count=128 oflag=dsync    (a sync per block, as a put)
//   dd if=<dir>/f of=/dev/null bs=4M
//   TOLM_BENCH_KEEP=1 ... then du -sb <dir>/chunk-cache-bench-*/scan
// TOLM_BENCH_SCAN_FILES sets the number of files of the scan: 10000 by
// default, so the smoke run stays short; measure with 100000.
//
// Release build on an 8-core VM, ext4 on a virtual disk, machine shared and
// loaded (load 10-15), so the figures spread:
//   put (fsync per chunk)   7-17 ms/chunk, 240-550 MB/s
//   dd conv=fsync           240-380 MB/s;  dd oflag=dsync 175-545 MB/s
//   get, page cache warm    mem 3.6-12 GB/s, mmap 6.8-9.6 GB/s; dd read 4.5-15 GB/s
//   scan of 10^5 files      7.6 s (the tree has 202,907 directories: nearly
//                           every file has a leaf directory of its own)
//   du -sb of that tree     6.9-7.2 s
// The put keeps pace with dd, which writes from one buffer without the
// temporary file, rename and directory sync; the scan is within 10 % of du.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <unordered_set>

#include "chunk_cache/single_disk_chunk_cache.h"
#include "tolm_chunk_lib/mem_chunk.h"

namespace {

namespace fs = std::filesystem;
using chunk_cache::ChunkType;
using chunk_cache::SingleDiskChunkCache;
using tolm_chunk_lib::ChunkId;

constexpr size_t kChunk = 4 << 20;

// A scratch directory, removed at exit.
struct BenchDir {
  fs::path path;
  BenchDir() {
    const char* env = std::getenv("TOLM_BENCH_DIR");
    fs::path base = env ? fs::path(env) : fs::temp_directory_path();
    std::string tmpl = (base / "chunk-cache-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    // TOLM_BENCH_KEEP=1 leaves the tree for du to measure.
    const char* keep = std::getenv("TOLM_BENCH_KEEP");
    if (keep && std::string_view(keep) == "1") return;
    std::error_code ec;
    fs::remove_all(path, ec);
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

void BM_PutChunk4MiB(benchmark::State& state) {
  SingleDiskChunkCache cache(bench_root() / "put");
  std::vector<uint8_t> data(kChunk, 0x5a);
  tolm_chunk_lib::MemRefChunk chunk(data);
  uint64_t n = 0;
  for (auto _ : state) {
    auto id = bench_id(n++, kChunk);
    auto r = cache.put_chunk_sync(id, chunk);
    if (!r) state.SkipWithError(r.error().msg().c_str());
    state.PauseTiming();
    (void)cache.remove_chunk_sync(id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_PutChunk4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetChunk4MiB(benchmark::State& state) {
  SingleDiskChunkCache cache(bench_root() / "get");
  std::vector<uint8_t> data(kChunk, 0xa5);
  tolm_chunk_lib::MemRefChunk chunk(data);
  auto id = bench_id(~uint64_t{0}, kChunk);
  (void)cache.put_chunk_sync(id, chunk);
  auto type = state.range(0) == 0 ? ChunkType::Mem : ChunkType::MMap;
  for (auto _ : state) {
    auto got = cache.get_chunk_sync(id, type);
    if (!got) {
      state.SkipWithError(got.error().msg().c_str());
      break;
    }
    // Touch every page so a mapping is read as well.
    auto s = (*got)->as_slice();
    uint64_t sum = 0;
    for (size_t i = 0; i < s.size(); i += 4096) sum += s[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(type == ChunkType::Mem ? "mem" : "mmap");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_GetChunk4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanPath(benchmark::State& state) {
  const char* env = std::getenv("TOLM_BENCH_SCAN_FILES");
  const uint64_t files = env ? std::strtoull(env, nullptr, 10) : 10000;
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
  for (auto _ : state) {
    auto r = SingleDiskChunkCache::scan_path_sync(cache.root());
    if (!r || *r != files * 100) state.SkipWithError("scan gave a wrong total");
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ScanPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
