#pragma once
// Chunk files mapped into memory: MMapChunk read-only, MMapChunkMut
// read-write. open() and create() do blocking file work: call them on the
// blocking pool. The file descriptor is closed once the mapping exists (a
// staged writer keeps it until it publishes the file).

#include <filesystem>
#include <memory>
#include <optional>

#include "tolm_chunk_lib/chunk.h"

namespace tolm_chunk_lib::mmap_chunk {

using chunk::ConstBytes;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// A shared mapping of a whole file; unmapped on destruction. An empty file
// has an empty mapping (nothing is mapped).
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, size_t size) : addr_(addr), size_(size) {}
  Mapping(Mapping&& o) noexcept : addr_(o.addr_), size_(o.size_) { o.addr_ = nullptr; o.size_ = 0; }
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { release(); }

  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return size_; }
  void release();

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

class MMapChunk final : public Chunk {
 public:
  // Maps the whole file read-only; len is the valid length when given
  // (capped at the file's length).
  static HalvoResult<std::unique_ptr<MMapChunk>> open(const std::filesystem::path& path,
                                                      std::optional<uint32_t> len);

  ConstBytes as_slice() const override { return {map_.data(), map_.size()}; }
  ChunkMeta get_meta() const override;
  uint64_t len() const override { return map_.size(); }
  std::vector<uint8_t> into_vec() && override;
  const std::filesystem::path& path() const { return path_; }

 protected:
  uint64_t data_len() const override { return len_; }

 private:
  MMapChunk(std::filesystem::path path, Mapping map, uint64_t len)
      : path_(std::move(path)), map_(std::move(map)), len_(len) {}
  std::filesystem::path path_;
  Mapping map_;
  uint64_t len_;
};

class MMapChunkMut final : public ChunkMut {
 public:
  // Opens or creates the file, makes it at least size bytes long and maps its
  // first size bytes read-write. A longer file is never cut: another reader
  // may have it mapped, and cutting a mapped file kills that reader. The data
  // length is data_len, or the file's length, capped at size.
  static HalvoResult<std::unique_ptr<MMapChunkMut>> create(const std::filesystem::path& path, uint64_t size,
                                                           std::optional<uint64_t> data_len);
  // A writer for a new chunk file that appears at final_path only when it is
  // complete: the bytes go to a hidden temporary file beside it, and the
  // flush() after the last byte was written syncs it and renames it into
  // place. Dropped before that, the temporary file is removed. The file's
  // blocks are reserved here, so a full disk fails this call (Failed) and
  // never a write into the mapping. `new_dirs` (from create_dirs) have their
  // parents synced once the file is published.
  static HalvoResult<std::unique_ptr<MMapChunkMut>> create_staged(const std::filesystem::path& final_path,
                                                                  uint64_t size,
                                                                  std::vector<std::filesystem::path> new_dirs = {});
  ~MMapChunkMut() override;

  ConstBytes as_slice() const override { return {map_.data(), map_.size()}; }
  ChunkMeta get_meta() const override;
  uint64_t len() const override { return len_; }
  std::vector<uint8_t> into_vec() && override;

  HalvoResult<void> reset() override;
  HalvoResult<size_t> write(ConstBytes data) override;
  HalvoResult<void> flush() override;

  const std::filesystem::path& path() const { return path_; }
  bool published() const { return final_path_.empty(); }

 protected:
  uint64_t data_len() const override { return len_; }

 private:
  MMapChunkMut(std::filesystem::path path, Mapping map, uint64_t len)
      : path_(std::move(path)), map_(std::move(map)), len_(len) {}
  std::filesystem::path path_;
  Mapping map_;
  uint64_t len_;
  // Staged writers only: the open temporary file and where it goes.
  int fd_ = -1;
  std::filesystem::path final_path_;
  std::vector<std::filesystem::path> new_dirs_;
};

}  // namespace tolm_chunk_lib::mmap_chunk

namespace tolm_chunk_lib {
using mmap_chunk::MMapChunk;
using mmap_chunk::MMapChunkMut;
}  // namespace tolm_chunk_lib
