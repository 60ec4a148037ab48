#include "tolm_chunk_lib/mmap_chunk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/file_util.h"

namespace tolm_chunk_lib::mmap_chunk {

namespace {

constexpr std::string_view kTarget = "tolm_chunk_lib::mmap_chunk";
namespace fs = std::filesystem;
using file_util::lossy_text;

// Logs a chunk-file failure and returns it as Failed.
HalvoError failed(HalvoError e) {
  TOLM_ERROR(kTarget, "{}", e.msg());
  return file_util::recode(std::move(e), HalvoErrorCode::Failed);
}

// A whole-file shared mapping; on failure the error number is in err.
std::optional<Mapping> map_fd(int fd, size_t size, bool writable, int& err) {
  if (size == 0) return Mapping();
  void* addr = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    err = errno;
    return std::nullopt;
  }
  return Mapping(addr, size);
}

// Allocates the blocks of [from, to); 0 or the error number. A file system
// without allocation support falls back to writing zeros (posix_fallocate
// does that itself), which reserves the blocks just the same.
int reserve(int fd, uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  int err;
  do {
    err = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (err == EINTR);
  return err;
}

}  // namespace

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    release();
    addr_ = o.addr_;
    size_ = o.size_;
    o.addr_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void Mapping::release() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
}

HalvoResult<std::unique_ptr<MMapChunk>> MMapChunk::open(const fs::path& path, std::optional<uint32_t> len) {
  TOLM_INFO(kTarget, "MMapChunk open {}", lossy_text(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(TOLM_FILE_ERROR(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failed(TOLM_FILE_ERROR_S(err, "get", path, " meta"));
  }
  int map_err = 0;
  auto map = map_fd(fd, static_cast<size_t>(st.st_size), false, map_err);
  ::close(fd);
  if (!map) return failed(TOLM_FILE_ERROR_S(map_err, "map file", path, " read only"));
  uint64_t size = map->size();
  uint64_t valid = len ? std::min<uint64_t>(size, *len) : size;
  TOLM_INFO(kTarget, "MMapChunk open {} success", lossy_text(path));
  return std::unique_ptr<MMapChunk>(new MMapChunk(path, std::move(*map), valid));
}

ChunkMeta MMapChunk::get_meta() const {
  return MMapChunkMeta{lossy_text(path_), static_cast<uint32_t>(len_)};
}

std::vector<uint8_t> MMapChunk::into_vec() && {
  std::vector<uint8_t> out(map_.data(), map_.data() + map_.size());
  map_.release();
  len_ = 0;
  pos_ = 0;
  return out;
}

HalvoResult<std::unique_ptr<MMapChunkMut>> MMapChunkMut::create(const fs::path& path, uint64_t size,
                                                                 std::optional<uint64_t> data_len) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failed(TOLM_FILE_ERROR(errno, "open", path));
  auto close_fail = [&](int err, std::string_view step, std::string suffix) {
    ::close(fd);
    return failed(TOLM_FILE_ERROR_S(err, step, path, suffix));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return close_fail(errno, "get", " meta");
  uint64_t current = data_len ? *data_len : static_cast<uint64_t>(st.st_size);
  if (static_cast<uint64_t>(st.st_size) < size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return close_fail(errno, "set file", fmt::format("  len {}", size));
    }
    // The new length is a hole: writing into it through the mapping on a
    // full disk is a SIGBUS, so the blocks are reserved now, as an error.
    if (int err = reserve(fd, st.st_size, size); err != 0) {
      return close_fail(err, "reserve file", fmt::format("  len {}", size));
    }
  }
  int map_err = 0;
  auto map = map_fd(fd, static_cast<size_t>(size), true, map_err);
  ::close(fd);
  if (!map) return failed(TOLM_FILE_ERROR_S(map_err, "create file", path, " map"));
  return std::unique_ptr<MMapChunkMut>(new MMapChunkMut(path, std::move(*map), std::min(current, size)));
}

HalvoResult<std::unique_ptr<MMapChunkMut>> MMapChunkMut::create_staged(const fs::path& final_path,
                                                                       uint64_t size,
                                                                       std::vector<fs::path> new_dirs) {
  fs::path tmp = file_util::temp_path_for(final_path);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failed(TOLM_FILE_ERROR(errno, "open", tmp));
  auto fail = [&](int err, std::string_view step, std::string suffix) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(TOLM_FILE_ERROR_S(err, step, tmp, suffix));
  };
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail(errno, "set file", fmt::format("  len {}", size));
  }
  // A sized file is a hole until written, and the writes go through the
  // mapping: on a full disk the kernel's answer to them is SIGBUS. Reserving
  // the blocks first turns a full disk into ENOSPC here.
  if (int err = reserve(fd, 0, size); err != 0) return fail(err, "reserve file", fmt::format("  len {}", size));
  int map_err = 0;
  auto map = map_fd(fd, static_cast<size_t>(size), true, map_err);
  if (!map) return fail(map_err, "create file", " map");
  std::unique_ptr<MMapChunkMut> out(new MMapChunkMut(tmp, std::move(*map), 0));
  out->fd_ = fd;
  out->final_path_ = final_path;
  out->new_dirs_ = std::move(new_dirs);
  return out;
}

MMapChunkMut::~MMapChunkMut() {
  map_.release();
  if (fd_ >= 0) ::close(fd_);
  if (!final_path_.empty()) ::unlink(path_.c_str());
}

ChunkMeta MMapChunkMut::get_meta() const {
  return MMapChunkMeta{lossy_text(path_), static_cast<uint32_t>(len_)};
}

std::vector<uint8_t> MMapChunkMut::into_vec() && {
  std::vector<uint8_t> out(map_.data(), map_.data() + len_);
  map_.release();
  len_ = 0;
  pos_ = 0;
  return out;
}

HalvoResult<void> MMapChunkMut::reset() {
  pos_ = 0;
  len_ = 0;
  return {};
}

HalvoResult<size_t> MMapChunkMut::write(ConstBytes data) {
  // A position past the mapping (a seek from the start can put it there)
  // writes nothing.
  if (pos_ >= map_.size()) return size_t{0};
  size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), map_.size() - pos_));
  if (n > 0) std::memcpy(map_.data() + pos_, data.data(), n);
  pos_ += n;
  len_ = std::max(len_, pos_);
  return n;
}

HalvoResult<void> MMapChunkMut::flush() {
  if (map_.size() > 0 && ::msync(map_.data(), map_.size(), MS_SYNC) != 0) {
    std::string text = fmt::format("flush err {} (os error {})", std::strerror(errno), errno);
    TOLM_ERROR(kTarget, "{}", text);
    return HalvoError(HalvoErrorCode::Failed, std::move(text));
  }
  if (final_path_.empty() || len_ < map_.size()) return {};
  // Complete: make it durable, then visible.
  if (::fsync(fd_) != 0) return failed(TOLM_FILE_ERROR(errno, "sync", path_));
  if (::rename(path_.c_str(), final_path_.c_str()) != 0) {
    return failed(TOLM_FILE_ERROR(errno, "rename", final_path_));
  }
  ::close(fd_);
  fd_ = -1;
  path_ = std::move(final_path_);
  final_path_.clear();
  HALVO_CHECK(file_util::sync_dir(path_.parent_path()));
  auto dirs = std::move(new_dirs_);
  new_dirs_.clear();
  return file_util::sync_parents(dirs);
}

}  // namespace tolm_chunk_lib::mmap_chunk
