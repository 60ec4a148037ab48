#include "tolm_test/temp_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace tolm_test {

TestTempDir::TestTempDir(const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) base = "/tmp";
  std::string tmpl = (base / "tolm-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // A test that cannot get a scratch directory cannot run at all.
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TestTempDir::~TestTempDir() {
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tolm_test
