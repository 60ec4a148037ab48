#pragma once
// A size-rotated log file: <base>_rCURRENT.log is written; when it reaches
// the size limit it is renamed <base>_r<counter>.log (five digits, one above
// the highest present) and a new current file begins. Rotated files beyond
// the count limit are deleted, oldest first, on a background thread; a
// clean-up that cannot list or delete (out of descriptors, say) is tried
// again every second until the count holds.
//
// A base that ends in "_<pid>" names one run of a program: the files of the
// earlier runs (the same base with another pid whose process is gone,
// rotated or left current) count towards the limit too, so that restarts
// and a crash loop do not pile up file sets that no run removes.
//
// Records reach the file at once from WARN up, the others within a second
// (the same background thread flushes), so a killed process loses at most
// the last second of its quieter records.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace tolm_debug::log {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (appends to) the current file, creating the directory. Throws
  // spdlog::spdlog_ex when the file cannot be opened.
  RollingFileSink(std::filesystem::path dir, std::string base, uint64_t max_size,
                  uint32_t max_count);
  // Finishes any pending clean-up before returning.
  ~RollingFileSink() override;

  std::filesystem::path current_path() const;
  std::filesystem::path rotated_path(uint64_t counter) const;
  // The counters of the rotated files present, ascending.
  std::vector<uint64_t> rotated_counters() const;
  // While set, the clean-up's listing fails, as it does out of descriptors.
  void fail_cleanup_listing_for_test(bool fail) { fail_listing_ = fail; }

  // How long a record below WARN may stay in the buffer.
  static constexpr std::chrono::seconds kFlushEvery{1};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate_();
  // Opens the current file; on failure the sink stays closed, drops records
  // and tries again at most once a second.
  bool reopen_(bool truncate);
  // The flushes and the clean-ups.
  void background_loop_();
  // False when the directory could not be listed or a file not deleted.
  bool clean_once_();
  bool list_rotated_(std::vector<uint64_t>& out) const;
  // The files of earlier runs of the same program (see above); false when
  // the directory could not be listed.
  bool list_earlier_runs_(std::vector<std::filesystem::path>& out) const;

  const std::filesystem::path dir_;
  const std::string base_;
  const uint64_t max_size_;
  const uint32_t max_count_;
  // The base without its pid ("zel-revev_yro_" of "zel-revev_yro_4242"),
  // empty when the base names no run.
  std::string run_family_;
  spdlog::details::file_helper file_;
  uint64_t size_ = 0;
  uint64_t next_counter_ = 0;
  bool open_ = false;
  std::chrono::steady_clock::time_point last_open_attempt_{};

  std::mutex clean_mu_;
  std::condition_variable clean_cv_;
  bool clean_pending_ = false;
  std::chrono::steady_clock::time_point next_clean_{};
  bool stopping_ = false;
  std::atomic<bool> unflushed_{false};
  std::atomic<bool> fail_listing_{false};
  std::thread cleaner_;
};

}  // namespace tolm_debug::log
