// The local chunk store and the chunk list writer against plain file work in
// the same run, wall clock (their file work runs on the blocking pool, which
// the thread's CPU clock would not see), medians over alternating rounds:
//   LocalChunkStore::get of a 4 MiB chunk (read + id check) vs a plain read of
//     the same file plus OpenSSL's SHA-256 of the same bytes (goal >= 0.8)
//   LocalChunkListWriter writing a 64 MiB file of 4 MiB chunks vs plain
//     sequential writes of the same bytes with a sync after each chunk
//     (goal >= 0.8)
// ratio = reference time / own time. TOLM_BENCH_CHUNK_KIB and
// TOLM_BENCH_LIST_CHUNKS shrink the work for the smoke run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ref.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"
#include "tolm_yro/ndn/utils/local_chunk_store.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"

namespace {

using tolm_base::ChunkId;
using tolm_yro::ndn::chunk::ChunkContent;
using namespace tolm_yro::ndn::utils;
namespace nd = tolm_util::cache::ndc_store;
namespace trk = tolm_util::cache::tracker_cache;

// Times two pieces of chunk code against hand-written system calls doing the same file work,
// inside one process run. Each benchmark makes its bytes and chunk ids first, records the chunks
// in a MemTracker through coroutines, then hands an own and a reference callable to the
// alternating timer. Coroutines are driven to completion on the calling thread, so a timed call
// ends only when its work has ended. A shared flag collects failures from the timed bodies and is
// checked once the figures are in. Sizes come from the environment, where a value that is not a
// number reads as 0.
size_t chunk_store_env_or(const char* name, size_t dflt) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : dflt;
}

// A linear congruential generator of which only the top byte of each state is kept. It is
// deterministic: the same length and seed give the same bytes, hence the same chunk id on each
// run.
std::vector<uint8_t> bytes_of(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

template <class F>
void chunk_store_run(boost::asio::io_context& ioc, F f) {
  // run() leaves the context stopped once it is out of work. Without restart() the next run()
  // would return at once and the timed body would measure nothing.
  ioc.restart();
  boost::asio::co_spawn(ioc, std::move(f), boost::asio::detached);
  ioc.run();
}

// Own and reference alternately, `rounds` times each: the medians in ns.
template <class Own, class Ref>
bench_ref::Medians alternate_wall(Own&& own, Ref&& ref, int rounds) {
  std::vector<double> o, r;
  // Taking turns lets a slow spell of the machine, or a warming page cache, fall on both sides
  // instead of on one.
  for (int i = 0; i < rounds; ++i) {
    o.push_back(bench_ref::seconds_of(own) * 1e9);
    r.push_back(bench_ref::seconds_of(ref) * 1e9);
  }
  return {bench_ref::median(o), bench_ref::median(r)};
}

void BM_LocalChunkStoreGet(benchmark::State& state) {
  const size_t len = chunk_store_env_or("TOLM_BENCH_CHUNK_KIB", 4096) * 1024;
  tolm_test::TestTempDir dir;
  const auto bytes = bytes_of(len, 1);
  const ChunkId id = *ChunkId::calculate(bytes);
  const std::string path = (dir.path() / "chunk").string();
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  MemTracker mem{MemTrackerSettings{1000}};
  auto ndc = mem.clone_as_ndc();
  auto tracker = mem.clone_as_tracker();
  boost::asio::io_context ioc;
  // The chunk is recorded as Ready and its position as the plain file written above, so the store
  // under test and the reference read the same file.
  chunk_store_run(ioc, [&]() -> boost::asio::awaitable<void> {
    nd::NdcInsertChunkRequest r{id, tolm_base::ChunkState::Ready, 0, std::nullopt, std::nullopt};
    (void)co_await ndc->insert_chunk(r);
    trk::TrackerAddPositionRequest a{id.to_string(), trk::TrackerPostion(trk::TrackerPostion::File{path}),
                                     trk::TrackerDirection::Store, 0};
    (void)co_await tracker->add_position(a);
  });
  LocalChunkStore store(*ndc, *tracker, 64ull << 20);
  bool ok = true;
  auto own = [&] {
    chunk_store_run(ioc, [&]() -> boost::asio::awaitable<void> {
      auto got = co_await store.get(id);
      // The size is compared too, so a short result counts as a failure. Once false, ok stays
      // false through the later rounds.
      ok = ok && got.ok() && got->size() == len;
    });
  };
  std::vector<uint8_t> buf(len);
  uint8_t digest[32];
  auto ref = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from done. End of file or an
    // error ends it, and the digest then covers just the bytes read.
    while (done < len) {
      const ssize_t n = ::pread(fd, buf.data() + done, len - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    unsigned int dl = 0;
    EVP_Digest(buf.data(), done, digest, &dl, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  };
  for (auto _ : state) {
    const auto m = alternate_wall(own, ref, 15);
    bench_ref::report(state, m.own_ns, m.ref_ns);
  }
  if (!ok) state.SkipWithError("get failed");
}
BENCHMARK(BM_LocalChunkStoreGet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LocalChunkListWriter(benchmark::State& state) {
  const size_t len = chunk_store_env_or("TOLM_BENCH_CHUNK_KIB", 4096) * 1024;
  const size_t count = chunk_store_env_or("TOLM_BENCH_LIST_CHUNKS", 16);
  tolm_test::TestTempDir dir;
  std::vector<std::vector<uint8_t>> parts;
  std::vector<ChunkId> ids;
  for (size_t i = 0; i < count; ++i) {
    // The seed differs for each chunk (7, 8, 9 and so on), so the chunks get different bytes and
    // ids.
    parts.push_back(bytes_of(len, static_cast<uint32_t>(i + 7)));
    ids.push_back(*ChunkId::calculate(parts.back()));
  }
  std::vector<ChunkContent> contents(parts.begin(), parts.end());
  auto layout = ChunkListLayout::from_chunks(ids);
  MemTracker mem{MemTrackerSettings{1000}};
  auto ndc = mem.clone_as_ndc();
  auto tracker = mem.clone_as_tracker();
  boost::asio::io_context ioc;
  chunk_store_run(ioc, [&]() -> boost::asio::awaitable<void> {
    for (auto id : ids) {
      nd::NdcInsertChunkRequest r{id, tolm_base::ChunkState::Pending, 0, std::nullopt, std::nullopt};
      (void)co_await ndc->insert_chunk(r);
    }
  });
  int round = 0;
  bool ok = true;
  auto own = [&] {
    // Both callables advance the same counter, so names never repeat: own0, ref1, own2, ref3. The
    // reference opens without O_TRUNC and relies on getting a fresh name.
    const auto path = dir.path() / ("own" + std::to_string(round++));
    chunk_store_run(ioc, [&]() -> boost::asio::awaitable<void> {
      LocalChunkListWriter w(ioc.get_executor(), path, layout, *ndc, *tracker);
      // The write stands left of && so that it still runs after an earlier failure; with ok first,
      // the remaining chunks would be skipped and the round would look fast.
      for (size_t i = 0; i < count; ++i) ok = (co_await w.write(ids[i], contents[i])).ok() && ok;
      ok = (co_await w.finish()).ok() && ok;
    });
    // Removal is inside the timed body here and in the reference, so its cost falls on both sides
    // and just one written file exists at a time.
    std::filesystem::remove(path);
  };
  auto ref = [&] {
    const auto path = (dir.path() / ("ref" + std::to_string(round++))).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (size_t i = 0; i < count; ++i) {
      // A short write is counted as a failure rather than continued.
      if (::write(fd, parts[i].data(), len) != static_cast<ssize_t>(len)) ok = false;
      if (::fsync(fd) != 0) ok = false;
    }
    ::close(fd);
    std::filesystem::remove(path);
  };
  for (auto _ : state) {
    const auto m = alternate_wall(own, ref, 5);
    bench_ref::report(state, m.own_ns, m.ref_ns);
  }
  if (!ok) state.SkipWithError("write failed");
}
BENCHMARK(BM_LocalChunkListWriter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
