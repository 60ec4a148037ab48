#pragma once
// A private directory under the temp directory (or under a folder the
// caller names), removed with everything in it when the object goes away
// unless it was told to keep it.

#include <filesystem>

namespace tolm_test {

class TestTempDir {
 public:
  // Under `parent` when it is not empty.
  explicit TestTempDir(const std::filesystem::path& parent = {});
  ~TestTempDir();
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory behind, for a benchmark whose tree is measured
  // after it ran.
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace tolm_test
