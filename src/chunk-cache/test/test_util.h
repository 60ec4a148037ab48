/*
 * Helpers that make repeatable chunks and read, write and identify files for the chunk-cache
 * tests.
 */
#pragma once
// Shared bits of the chunk-cache tests: temporary directories and chunks.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tolm_chunk_lib/ids.h"
#include "tolm_test/temp_dir.h"

namespace chunk_cache::test {

namespace fs = std::filesystem;

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

using TempDir = tolm_test::TestTempDir;

struct TestChunk {
  tolm_chunk_lib::ChunkId id;
  std::vector<uint8_t> data;
};

// The same len and seed give the same bytes and therefore the same id; a test that needs distinct
// chunks must vary one of them.
inline TestChunk make_chunk(size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  TestChunk c;
  c.data.resize(len);
  for (auto& b : c.data) b = static_cast<uint8_t>(rng());
  c.id = tolm_chunk_lib::chunk_id_calculate(c.data);
  return c;
}

// A file that cannot be opened yields an empty vector, just as an empty file does.
inline std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Returns 0 when stat fails, so check for 0 before comparing two results.
inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace chunk_cache::test
