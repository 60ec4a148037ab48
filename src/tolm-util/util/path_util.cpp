/*
 * Gives the process one root directory and creates per-service data directories beneath it. The
 * first get_tolm_root call picks the test root if one is set, else the default, tries to create it
 * and fixes the choice for later callers. A failed creation is logged and the path is returned
 * anyway, so callers can't take its existence for granted. set_root_for_test has to come before
 * that first call to have an effect.
 */
#include "tolm_util/util/path_util.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "tolm_base/log/log.h"

namespace tolm_util::util {
namespace {

constexpr std::string_view kTarget = "tolm_util::util::path_util";
namespace fs = std::filesystem;

struct RootState {
  std::mutex mu;
  std::atomic<bool> prepared{false};
  fs::path root;                     // written once, under mu, before prepared is set
  std::optional<fs::path> test_root;  // only ever set by test code
};

RootState& state() {
  static RootState s;
  return s;
}

// The I/O error as the rest of the system writes it.
std::string path_io_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

namespace detail {

void prepare_root(const fs::path& root) {
  std::error_code ec;
  if (fs::is_directory(root, ec)) return;
  ec.clear();
  fs::create_directories(root, ec);
  if (ec) {
    TOLM_ERROR(kTarget, "create tolm root dir failed! dir={}, err={}", root.string(), path_io_text(ec));
  }
}

fs::path make_app_data_dir(const fs::path& root, std::string_view service_name) {
  fs::path dir = root / "data" / "app" / fs::path(std::string(service_name));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    TOLM_ERROR(kTarget, "create app data dir failed! dir={}, err={}", dir.string(), path_io_text(ec));
  }
  return dir;
}

}  // namespace detail

fs::path default_tolm_root() { return fs::path("/tolm"); }

fs::path get_tolm_root() {
  RootState& s = state();
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // finished root and can read it without the lock.
  if (s.prepared.load(std::memory_order_acquire)) return s.root;
  std::lock_guard lock(s.mu);
  if (!s.prepared.load(std::memory_order_relaxed)) {
    fs::path root = s.test_root ? *s.test_root : default_tolm_root();
    // Concurrent first callers wait on the lock until this one is done.
    detail::prepare_root(root);
    s.root = std::move(root);
    s.prepared.store(true, std::memory_order_release);
  }
  return s.root;
}

fs::path get_app_data_dir(std::string_view service_name) {
  return detail::make_app_data_dir(get_tolm_root(), service_name);
}

tolm_base::HalvoResult<void> set_root_for_test(const fs::path& root) {
  RootState& s = state();
  std::lock_guard lock(s.mu);
  if (s.prepared.load(std::memory_order_relaxed)) {
    // Naming the root already in use counts as success; a different one is refused, because paths
    // may already have been handed out.
    if (s.root == root) return {};
    return tolm_base::HalvoError(
        tolm_base::HalvoErrorCode::ErrorState,
        "set_root_for_test: the root is already in use: " + s.root.string());
  }
  s.test_root = root;
  return {};
}

}  // namespace tolm_util::util
