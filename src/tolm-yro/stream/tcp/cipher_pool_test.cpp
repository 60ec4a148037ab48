#include "stream/tcp/cipher_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolm_yro::stream::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every part runs exactly once, whatever the pool, and a part the caller
// holds back until another thread took one shows the workers join in.
TEST(CipherPoolTest, EveryPartRunsOnceAndWorkersTakeSome) {
  struct Case {
    size_t workers;
    size_t parts;
  };
  for (const Case c : std::vector<Case>{{0, 0}, {0, 1}, {0, 9}, {1, 1}, {1, 2}, {3, 2}, {3, 9}, {2, 100}}) {
    CipherPool pool(c.workers);
    std::vector<std::atomic<int>> runs(c.parts);
    std::mutex mu;
    std::set<std::thread::id> threads;
    const auto me = std::this_thread::get_id();
    std::atomic<bool> other{false};
    pool.run(c.parts, [&](size_t i) {
      ++runs[i];
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      if (std::this_thread::get_id() != me) other = true;
      // The caller's first part waits (bounded) for a worker's.
      if (i == 0 && c.workers > 0 && c.parts > 1) {
        const auto until = Clock::now() + 5s;
        while (!other && Clock::now() < until) std::this_thread::sleep_for(100us);
      }
    });
    for (size_t i = 0; i < c.parts; ++i) EXPECT_EQ(runs[i].load(), 1) << c.workers << " workers, part " << i;
    EXPECT_EQ(other.load(), c.workers > 0 && c.parts > 1) << c.workers << " workers, " << c.parts << " parts";
    EXPECT_LE(threads.size(), c.workers + 1);
  }
}

// A shutdown while jobs run leaves each of them with all its parts run
// once: the callers finish what no worker took. Later jobs run on their
// callers.
TEST(CipherPoolTest, AShutdownWhileJobsRunFinishesThem) {
  CipherPool pool(2);
  constexpr size_t kJobs = 4;
  constexpr size_t kParts = 40;
  std::vector<std::vector<std::atomic<int>>> runs;
  for (size_t j = 0; j < kJobs; ++j) runs.emplace_back(kParts);
  std::atomic<size_t> started{0};
  std::vector<std::thread> callers;
  for (size_t j = 0; j < kJobs; ++j)
    callers.emplace_back([&, j] {
      pool.run(kParts, [&, j](size_t i) {
        ++started;
        ++runs[j][i];
        std::this_thread::sleep_for(200us);
      });
    });
  const auto until = Clock::now() + 5s;
  while (started < kJobs && Clock::now() < until) std::this_thread::sleep_for(100us);
  pool.shutdown();
  for (auto& t : callers) t.join();
  for (size_t j = 0; j < kJobs; ++j)
    for (size_t i = 0; i < kParts; ++i) EXPECT_EQ(runs[j][i].load(), 1) << "job " << j << " part " << i;
  EXPECT_FALSE(pool.helps());
  std::vector<std::thread::id> after(3);
  pool.run(3, [&after](size_t i) { after[i] = std::this_thread::get_id(); });
  for (const auto& id : after) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace tolm_yro::stream::tcp
