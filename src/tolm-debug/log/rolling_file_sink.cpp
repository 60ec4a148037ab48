#include "log/rolling_file_sink.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace tolm_debug::log {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kCurrent = "_rCURRENT.log";

}  // namespace

RollingFileSink::RollingFileSink(fs::path dir, std::string base, uint64_t max_size,
                                 uint32_t max_count)
    : dir_(std::move(dir)), base_(std::move(base)), max_size_(max_size), max_count_(max_count) {
  std::vector<uint64_t> present = rotated_counters();
  next_counter_ = present.empty() ? 0 : present.back() + 1;
  file_.open(current_path().string(), false);
  open_ = true;
  size_ = file_.size();
  clean_pending_ = true;  // leftovers of an earlier run with the same name
  cleaner_ = std::thread([this] { clean_loop_(); });
}

RollingFileSink::~RollingFileSink() {
  {
    std::lock_guard lock(clean_mu_);
    stopping_ = true;
  }
  clean_cv_.notify_one();
  cleaner_.join();
}

fs::path RollingFileSink::current_path() const { return dir_ / (base_ + std::string(kCurrent)); }

fs::path RollingFileSink::rotated_path(uint64_t counter) const {
  return dir_ / fmt::format("{}_r{:05}.log", base_, counter);
}

std::vector<uint64_t> RollingFileSink::rotated_counters() const {
  std::vector<uint64_t> out;
  (void)list_rotated_(out);
  return out;
}

bool RollingFileSink::list_rotated_(std::vector<uint64_t>& out) const {
  std::error_code ec;
  const std::string prefix = base_ + "_r";
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + 5 + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - 4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    uint64_t n = 0;
    auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (err == std::errc() && p == digits.data() + digits.size()) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return !ec;
}

bool RollingFileSink::reopen_(bool truncate) {
  last_open_attempt_ = std::chrono::steady_clock::now();
  try {
    file_.open(current_path().string(), truncate);
  } catch (const spdlog::spdlog_ex& e) {
    open_ = false;
    std::fprintf(stderr, "open log file failed! %s\n", e.what());
    return false;
  }
  open_ = true;
  size_ = file_.size();
  return true;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!open_) {
    if (std::chrono::steady_clock::now() - last_open_attempt_ < std::chrono::seconds(1)) return;
    if (!reopen_(false)) return;
  }
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  file_.write(buf);
  size_ += buf.size();
  if (size_ >= max_size_) rotate_();
}

void RollingFileSink::flush_() {
  if (open_) file_.flush();
}

void RollingFileSink::rotate_() {
  file_.close();
  std::error_code ec;
  fs::rename(current_path(), rotated_path(next_counter_), ec);
  if (ec) {
    // Keep writing the current file; the next size check tries again.
    std::fprintf(stderr, "rotate log file failed! file=%s, err=%s\n",
                 current_path().string().c_str(), ec.message().c_str());
    if (reopen_(false)) size_ = 0;
    return;
  }
  ++next_counter_;
  reopen_(true);
  {
    std::lock_guard lock(clean_mu_);
    clean_pending_ = true;
  }
  clean_cv_.notify_one();
}

void RollingFileSink::clean_loop_() {
  std::unique_lock lock(clean_mu_);
  for (;;) {
    clean_cv_.wait(lock, [this] { return clean_pending_ || stopping_; });
    if (clean_pending_) {
      clean_pending_ = false;
      lock.unlock();
      const bool done = clean_once_();
      lock.lock();
      // A listing or deletion that failed leaves too many files behind:
      // again in a second, sooner when another rotation asks.
      if (!done && !stopping_) {
        clean_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return clean_pending_ || stopping_; });
        clean_pending_ = true;
      }
      continue;
    }
    if (stopping_) return;
  }
}

bool RollingFileSink::clean_once_() {
  std::vector<uint64_t> present;
  if (fail_listing_ || !list_rotated_(present)) return false;
  if (present.size() <= max_count_) return true;
  size_t excess = present.size() - max_count_;
  bool all = true;
  for (size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    fs::remove(rotated_path(present[i]), ec);
    all = all && !ec;
  }
  return all;
}

}  // namespace tolm_debug::log
