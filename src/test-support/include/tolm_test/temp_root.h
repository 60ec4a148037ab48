#pragma once
// A scratch root for this process in place of /tolm, for the tests and
// benchmarks of what keeps files under the root (device files, logs, app
// data). The product only takes a root it is given (set_root_for_test);
// the folder is made here.

#include <filesystem>

#include "tolm_base/base/result.h"

namespace tolm_test {

// On the first call makes a private folder under the temp directory this
// process's root, removed with everything in it at exit; returns the root in
// use, the same one on every call. Fails with ErrorState when the process
// already uses another root.
[[nodiscard]] tolm_base::HalvoResult<std::filesystem::path> use_temp_root();

}  // namespace tolm_test
