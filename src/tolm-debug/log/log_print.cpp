/*
 * Sends a line to standard output and flushes it, or hands it to the newest live capture instead.
 * Captures form a chain through `previous_` under one mutex, so they must be destroyed in the
 * reverse order of their creation.
 */
#include "tolm_debug/log/log_print.h"

#include <cstdio>

namespace tolm_debug::log {
namespace {

std::mutex g_capture_mu;
ScopedPrintCapture* g_capture = nullptr;

}  // namespace

void print_line(std::string_view line) {
  {
    // Held through append(), because the capture's destructor takes the same mutex and so cannot
    // finish while a line is being stored.
    std::lock_guard lock(g_capture_mu);
    if (g_capture != nullptr) {
      g_capture->append(line);
      return;
    }
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ScopedPrintCapture::ScopedPrintCapture() {
  std::lock_guard lock(g_capture_mu);
  previous_ = g_capture;
  g_capture = this;
}

ScopedPrintCapture::~ScopedPrintCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capture = previous_;
}

void ScopedPrintCapture::append(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> ScopedPrintCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool ScopedPrintCapture::contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void ScopedPrintCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace tolm_debug::log
