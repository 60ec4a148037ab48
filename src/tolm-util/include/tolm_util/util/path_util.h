#pragma once
// The process-wide root directory and the app-data directory of a service.
// Every file the daemon keeps outside MySQL and the chunk caches lives under
// the root: configuration, device lists, logs, panic logs, service data.

#include <filesystem>
#include <string_view>

#include "tolm_base/base/result.h"

namespace tolm_util::util {

// The one service name of the miner daemon: its app-data, log and panic
// directories are all named after it.
inline constexpr std::string_view kRevevServiceName = "zel-revev";

// "/tolm". Touches nothing, caches nothing.
std::filesystem::path default_tolm_root();

// The process-wide root, prepared (created with its parents) on the first
// call of the process; later calls only copy it. Never fails: a root that
// cannot be created is logged once and returned all the same.
std::filesystem::path get_tolm_root();

// <root>/data/app/<service_name>, created on every call. A directory that
// cannot be created is logged and the path is returned all the same.
std::filesystem::path get_app_data_dir(std::string_view service_name);

// Test-only: makes the root of this process `root` instead of /tolm. Must run
// before anything reads the root; fails with ErrorState once a different root
// is in use. Setting the same root again is fine.
[[nodiscard]] tolm_base::HalvoResult<void> set_root_for_test(const std::filesystem::path& root);

namespace detail {
// The steps behind get_tolm_root and get_app_data_dir, without the
// process-wide state.
void prepare_root(const std::filesystem::path& root);
std::filesystem::path make_app_data_dir(const std::filesystem::path& root,
                                        std::string_view service_name);
}  // namespace detail

}  // namespace tolm_util::util
