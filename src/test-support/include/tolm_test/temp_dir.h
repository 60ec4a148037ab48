#pragma once
// A private directory under the temp directory, removed with
// everything in it when the object goes away.

#include <filesystem>

namespace tolm_test {

class TestTempDir {
 public:
  TestTempDir();
  ~TestTempDir();
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolm_test
