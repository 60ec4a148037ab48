// The HTTP slice and file routes' request targets: the path before any
// query, the slice route's start, end and file, and the range check against
// a file of some chunks, as the routes take them. Any target matches or not
// without fault; a slice keeps its file's path whole, its numbers are the
// decimal texts of the path (0 for any other text), and a range the routes
// accept lies inside the file.
//
// Input: 1 byte chunk count of the file, then the request target.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "zel_revev/http_cache/http_cache.h"

namespace {

uint64_t decimal_or_zero(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  const uint64_t chunks = data[0];
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view path = target.substr(0, target.find('?'));
  auto slice = zel_revev::http_cache::match_slice(path);
  constexpr std::string_view kPrefix = "/slice/";
  if (!slice) {
    // Only a path of the slice route's shape matches.
    if (path.substr(0, kPrefix.size()) == kPrefix) {
      std::string_view rest = path.substr(kPrefix.size());
      const size_t a = rest.find('/');
      if (a != std::string_view::npos && a > 0) {
        const size_t b = rest.find('/', a + 1);
        if (b != std::string_view::npos && b > a + 1) std::abort();
      }
    }
    return 0;
  }
  if (path.substr(0, kPrefix.size()) != kPrefix) std::abort();
  std::string_view rest = path.substr(kPrefix.size());
  const size_t a = rest.find('/');
  const size_t b = rest.find('/', a + 1);
  if (a == std::string_view::npos || a == 0 || b == std::string_view::npos || b == a + 1) std::abort();
  if (slice->start != decimal_or_zero(rest.substr(0, a))) std::abort();
  if (slice->end != decimal_or_zero(rest.substr(a + 1, b - a - 1))) std::abort();
  if (slice->file.empty() || slice->file[0] != '/' || slice->file.substr(1) != rest.substr(b + 1)) std::abort();
  // The routes' checks: an empty or reversed range, or one past the file,
  // is refused before any chunk is read.
  if (slice->end > slice->start && slice->end <= chunks) {
    if (slice->start >= chunks || slice->end - slice->start > chunks) std::abort();
  }
  return 0;
}
