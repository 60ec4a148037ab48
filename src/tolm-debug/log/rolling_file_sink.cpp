/*
 * Writes log records to one current file and, once its size reaches the limit, renames it to a
 * numbered file and starts a new one. Writing, flushing and rotating run under the sink mutex of
 * base_sink, while one background thread does the timed flushes and deletes surplus files. The two
 * sides meet through clean_mu_, which guards the clean-up request and the stop flag, and through
 * an atomic flag for unflushed data. Earlier runs are recognised by file name alone, then checked
 * against the live processes before their files may be deleted.
 */
#include "log/rolling_file_sink.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

namespace tolm_debug::log {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kCurrent = "_rCURRENT.log";
constexpr std::chrono::seconds kCleanRetry{1};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "zel-revev_yro_" of "zel-revev_yro_4242"; empty when the base does not end
// in a pid.
std::string run_family_of(const std::string& base) {
  const size_t us = base.rfind('_');
  if (us == std::string::npos || !all_digits(std::string_view(base).substr(us + 1))) return {};
  return base.substr(0, us + 1);
}

// The pid of an earlier run's file "<family><pid>_r<counter or CURRENT>.log",
// none for any other name.
std::optional<pid_t> earlier_run_pid(std::string_view name, std::string_view family) {
  if (family.empty() || name.size() <= family.size() || name.substr(0, family.size()) != family) return std::nullopt;
  name.remove_prefix(family.size());
  const size_t r = name.find("_r");
  // Once the name is known to end in ".log", which holds no "_r", r + 2 is at most size - 4, so
  // the length of the counter cannot wrap below zero. "4242_r00003.log" gives r = 4 and a counter
  // of 15 - 4 - 6 = 5 characters.
  if (r == std::string_view::npos || name.size() < 4 || name.substr(name.size() - 4) != ".log") return std::nullopt;
  const std::string_view pid_text = name.substr(0, r);
  const std::string_view counter = name.substr(r + 2, name.size() - 4 - (r + 2));
  if (!all_digits(pid_text) || (counter != "CURRENT" && (counter.size() < 5 || !all_digits(counter))))
    return std::nullopt;
  pid_t pid = 0;
  auto [p, err] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // A pid too large for pid_t is an error here, and 0 is refused because kill(0, ...) would
  // address the caller's own process group.
  if (err != std::errc() || p != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Whether `pid` is a running process of the program whose files begin with
// `family`: its files are its own to rotate. A pid that another program took
// over since counts as gone; one whose program cannot be read as running.
bool run_still_going(pid_t pid, std::string_view family) {
  // Signal 0 delivers nothing and only tests that the pid exists; EPERM means that it does, under
  // another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  if (!in) return true;
  std::string arg0;
  std::getline(in, arg0, '\0');
  const std::string stem = fs::path(arg0).stem().string();
  // The separator is part of the comparison: a stem "zel-revev" must match "zel-revev_", so a
  // program called "zel" does not pass for it. An empty command line, as a zombie has, counts as
  // gone.
  return !stem.empty() && family.substr(0, stem.size() + 1) == stem + "_";
}

}  // namespace

// Numbering resumes above the highest counter present, so 3 and 7 on disk give 8. The thread
// starts last: it uses the members set before it, and an open that throws leaves no thread to
// join.
RollingFileSink::RollingFileSink(fs::path dir, std::string base, uint64_t max_size,
                                 uint32_t max_count)
    : dir_(std::move(dir)), base_(std::move(base)), max_size_(max_size), max_count_(max_count),
      run_family_(run_family_of(base_)) {
  std::vector<uint64_t> present = rotated_counters();
  next_counter_ = present.empty() ? 0 : present.back() + 1;
  file_.open(current_path().string(), false);
  open_ = true;
  size_ = file_.size();
  clean_pending_ = true;  // leftovers of the earlier runs
  cleaner_ = std::thread([this] { background_loop_(); });
}

RollingFileSink::~RollingFileSink() {
  {
    std::lock_guard lock(clean_mu_);
    stopping_ = true;
  }
  clean_cv_.notify_one();
  // The join must happen here, while the object is still whole, because the thread's last round
  // calls flush() and reads the members.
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

// Collects this run's counters in ascending order. The result is false when the directory could
// not be read, and out may then hold only part of them, so an empty list alone does not mean that
// there are no files.
bool RollingFileSink::list_rotated_(std::vector<uint64_t>& out) const {
  std::error_code ec;
  const std::string prefix = base_ + "_r";
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // At least five digits and ".log" must follow the prefix. Padding is only a minimum, so
    // counter 100000 has six digits and is accepted too.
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
  // Noted before the attempt, so that a failed open also starts the one-second pause in sink_it_.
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

// Runs with the sink mutex held by base_sink. The size is checked after the write, so a record is
// never split and a file may pass the limit by part of its last record: at 95 of 100 bytes, a
// 10-byte record makes 105 and then rotates.
void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!open_) {
    if (std::chrono::steady_clock::now() - last_open_attempt_ < std::chrono::seconds(1)) return;
    if (!reopen_(false)) return;
  }
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  file_.write(buf);
  size_ += buf.size();
  // What goes wrong is what a killed process must not lose.
  if (msg.level >= spdlog::level::warn && msg.level != spdlog::level::off) {
    file_.flush();
  } else {
    unflushed_ = true;
  }
  if (size_ >= max_size_) rotate_();
}

void RollingFileSink::flush_() {
  if (open_) file_.flush();
}

void RollingFileSink::rotate_() {
  file_.close();
  std::error_code ec;
  unflushed_ = false;  // the close flushed
  fs::rename(current_path(), rotated_path(next_counter_), ec);
  if (ec) {
    // Keep writing the current file; the next size check tries again.
    std::fprintf(stderr, "rotate log file failed! file=%s, err=%s\n",
                 current_path().string().c_str(), ec.message().c_str());
    // Counting from zero puts the next rename off until another max_size_ bytes are written,
    // instead of trying at each record.
    if (reopen_(false)) size_ = 0;
    return;
  }
  // Advanced only after a successful rename, so a failed one uses up no number.
  ++next_counter_;
  reopen_(true);
  {
    std::lock_guard lock(clean_mu_);
    clean_pending_ = true;
    next_clean_ = {};  // a rotation asks at once, also while a retry waits
  }
  clean_cv_.notify_one();
}

void RollingFileSink::background_loop_() {
  std::unique_lock lock(clean_mu_);
  for (;;) {
    clean_cv_.wait_for(lock, kFlushEvery, [this] {
      return stopping_ || (clean_pending_ && std::chrono::steady_clock::now() >= next_clean_);
    });
    const bool stopping = stopping_;
    const bool clean = clean_pending_ && (stopping || std::chrono::steady_clock::now() >= next_clean_);
    if (clean) clean_pending_ = false;
    // The lock must be released before flush(): rotate_ takes clean_mu_ while holding the sink
    // mutex, and taking them here in the opposite order could deadlock.
    lock.unlock();
    // Cleared before the flush, so a record written afterwards sets it again and is picked up in
    // the next round.
    if (unflushed_.exchange(false)) {
      try {
        flush();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "flush log file failed! %s\n", e.what());
      }
    }
    const bool done = !clean || clean_once_();
    lock.lock();
    if (stopping) return;
    // A listing or deletion that failed leaves too many files behind:
    // again in a second, sooner when another rotation asks.
    if (!done && !clean_pending_) {
      clean_pending_ = true;
      next_clean_ = std::chrono::steady_clock::now() + kCleanRetry;
    }
  }
}

bool RollingFileSink::list_earlier_runs_(std::vector<fs::path>& out) const {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The trailing "_" matters: with base "x_42" this skips "x_42_r00001.log" but not
    // "x_421_r00001.log". This run's rotated files are counted by list_rotated_.
    if (name.compare(0, base_.size() + 1, base_ + "_") == 0) continue;  // this run's
    const auto pid = earlier_run_pid(name, run_family_);
    if (pid && !run_still_going(*pid, run_family_)) out.push_back(it->path());
  }
  return !ec;
}

// The current file is not counted. With max_count_ 3, four rotated files of this run and two of
// earlier runs make an excess of 3, and the three oldest go.
bool RollingFileSink::clean_once_() {
  std::vector<uint64_t> present;
  std::vector<fs::path> earlier;
  if (fail_listing_ || !list_rotated_(present) || !list_earlier_runs_(earlier)) return false;
  if (present.size() + earlier.size() <= max_count_) return true;
  // Oldest first: by the time of the last write, this run's files by their
  // counter among themselves.
  struct Candidate {
    fs::file_time_type time;
    uint64_t counter;
    fs::path path;
  };
  std::vector<Candidate> all;
  auto time_of = [](const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    // A file whose time cannot be read sorts as the oldest.
    return ec ? fs::file_time_type::min() : t;
  };
  for (uint64_t c : present) all.push_back({time_of(rotated_path(c)), c, rotated_path(c)});
  for (auto& p : earlier) all.push_back({time_of(p), 0, std::move(p)});
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.time, a.counter, a.path) < std::tie(b.time, b.counter, b.path);
  });
  const size_t excess = all.size() - max_count_;
  bool done = true;
  for (size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    // Removing a file that is already gone sets no error. After a real failure the loop still
    // tries the rest, and the false result brings a retry.
    fs::remove(all[i].path, ec);
    done = done && !ec;
  }
  return done;
}

}  // namespace tolm_debug::log
