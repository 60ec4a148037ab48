#pragma once
// Files of the owner tests' folders: data of a seeded pattern, bytes read back.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace local_zel_revev::owner::test {

inline void write_file(const std::filesystem::path& p, size_t n, uint8_t seed) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  for (size_t i = 0; i < n; ++i) out.put(static_cast<char>(seed + i * 31 + (i >> 10)));
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace local_zel_revev::owner::test
