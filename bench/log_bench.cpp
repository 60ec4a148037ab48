// The process logger: records per second into a file at debug level, and the
// cost of a record the facade filters out.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "tolm_base/log/log.h"
#include "tolm_debug/log/log_print.h"
#include "tolm_debug/log/tolm_log.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/temp_root.h"
#include "tolm_util/util/path_util.h"

namespace {

using tolm_debug::log::TolmLogger;

constexpr std::string_view kTarget = "zel_rivo_revev::bench";

// Installs a file-only logger at debug level once for the whole program.
void ensure_logger() {
  static bool ready = [] {
    if (!tolm_test::use_temp_root().ok()) std::abort();
    static tolm_test::TestTempDir dir;
    tolm_debug::log::ScopedPrintCapture quiet;
    TolmLogger l(tolm_util::util::kRevevServiceName);
    l.config().log_dir = dir.path();
    l.level("debug").console("off");
    auto d = l.load_config_with(nullptr);
    if (!d.ok()) std::abort();
    TolmLogger::start(*d);
    return true;
  }();
  benchmark::DoNotOptimize(ready);
}

void BM_LogDebugRecordToFile(benchmark::State& state) {
  ensure_logger();
  int64_t i = 0;
  for (auto _ : state) {
    TOLM_DEBUG(kTarget, "challenge answered: order={}, bytes={}", i, i * 4096);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDebugRecordToFile);

void BM_LogFilteredTraceRecord(benchmark::State& state) {
  ensure_logger();
  int64_t i = 0;
  for (auto _ : state) {
    TOLM_TRACE(kTarget, "never formatted: {}", i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFilteredTraceRecord);

}  // namespace
