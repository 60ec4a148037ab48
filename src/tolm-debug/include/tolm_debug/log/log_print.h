#pragma once
// Plain lines on standard output, for what happens while the logger is being
// configured: no log record could be seen yet. Tests catch them instead.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolm_debug::log {

void print_line(std::string_view line);

// Test-only: while alive, print_line appends to this object instead of
// writing to standard output.
class ScopedPrintCapture {
 public:
  ScopedPrintCapture();
  ~ScopedPrintCapture();
  ScopedPrintCapture(const ScopedPrintCapture&) = delete;
  ScopedPrintCapture& operator=(const ScopedPrintCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains the text.
  bool contains(std::string_view text) const;
  void clear();

  void append(std::string_view line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  ScopedPrintCapture* previous_;
};

}  // namespace tolm_debug::log
