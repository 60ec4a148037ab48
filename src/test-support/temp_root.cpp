#include "tolm_test/temp_root.h"

#include <mutex>

#include "tolm_test/temp_dir.h"
#include "tolm_util/util/path_util.h"

namespace tolm_test {

tolm_base::HalvoResult<std::filesystem::path> use_temp_root() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Made on first use and gone at exit, with what the process wrote in it.
  static TestTempDir root;
  HALVO_CHECK(tolm_util::util::set_root_for_test(root.path()));
  return tolm_util::util::get_tolm_root();
}

}  // namespace tolm_test
