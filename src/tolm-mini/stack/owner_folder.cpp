/*
 * Cuts the data of an owner's folder into chunks and keeps objects beside it as files. The files
 * under data are taken as one run of bytes in a fixed order; split_data describes pieces of that
 * run as spans of files with a chunk id and does not keep the bytes. read_piece later loads a
 * piece through those spans and checks it against its id, so a changed file is noticed. Each
 * object is a file named by its id, found by read_object and put in place by write_object.
 */
#include "tolm_mini/stack/owner_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "tolm_base/objects/object_file.h"

namespace tolm_mini::stack::owner_folder {

namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

fs::path objects_dir(const fs::path& folder) { return folder / "objects"; }
fs::path data_dir(const fs::path& folder) { return folder / "data"; }
fs::path posted_dir(const fs::path& folder) { return folder / "posted"; }
fs::path object_path(const fs::path& folder, const ObjectId& id) { return objects_dir(folder) / id.to_string(); }

// Lists the regular files at any depth under data, sorted; a folder with no data directory gives
// an empty list, not an error.
HalvoResult<std::vector<fs::path>> data_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path dir = data_dir(folder);
  if (!fs::is_directory(dir, ec)) return files;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return HalvoError::from_io(ec, "owner_folder::data_files/list " + dir.string());
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_regular_file(e2)) files.push_back(entry.path());
  }
  // Chunk boundaries run across files, so the order must be the same on each call or the chunk ids
  // change. Whole relative paths are compared as text: a.txt comes before a/b, since '.' sorts
  // below '/'.
  std::sort(files.begin(), files.end(), [&dir](const fs::path& a, const fs::path& b) {
    return a.lexically_relative(dir).generic_string() < b.lexically_relative(dir).generic_string();
  });
  return files;
}

namespace {

// Reads len bytes at offset; fewer is InvalidData (the file shrank).
HalvoResult<void> read_at(const fs::path& file, uint64_t offset, uint8_t* out, size_t len) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HalvoError::from_errno(errno, "open " + file.string());
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is kept first.
      int e = errno;
      ::close(fd);
      return HalvoError::from_errno(e, "read " + file.string());
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done < len) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("owner_folder::read_piece/file error: {} ends before byte {}", file.string(),
                                  offset + len));
  }
  return tolm_base::halvo_ok();
}

}  // namespace

// Fills a piece across file ends until it holds chunk_size bytes; only the last may be shorter.
// With files of 5 and 6 bytes and a chunk_size of 4, the pieces are 4 bytes of the first, then its
// last byte with 3 of the second, then the remaining 3. Empty files add no span.
HalvoResult<std::vector<DataPiece>> split_data(const fs::path& folder, uint32_t chunk_size) {
  if (chunk_size == 0) {
    return HalvoError(HalvoErrorCode::InvalidParam, "owner_folder::split_data/chunk_size error: 0");
  }
  HALVO_TRY(auto files, data_files(folder));
  std::vector<DataPiece> pieces;
  DataPiece current;
  for (const auto& file : files) {
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    if (ec) return HalvoError::from_io(ec, "owner_folder::split_data/size " + file.string());
    uint64_t at = 0;
    while (at < size) {
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(size - at, chunk_size - current.len));
      current.spans.push_back({file, at, take});
      current.len += take;
      at += take;
      if (current.len == chunk_size) {
        pieces.push_back(std::move(current));
        current = DataPiece{};
      }
    }
  }
  if (current.len > 0) pieces.push_back(std::move(current));
  // The ids come in a second pass that holds the bytes of one piece at a time, not the whole
  // folder.
  for (auto& piece : pieces) {
    std::vector<uint8_t> bytes(piece.len);
    size_t at = 0;
    for (const auto& span : piece.spans) {
      HALVO_CHECK(read_at(span.file, span.offset, bytes.data() + at, span.len));
      at += span.len;
    }
    HALVO_TRY(piece.id, ChunkId::calculate(bytes));
  }
  return pieces;
}

HalvoResult<std::vector<uint8_t>> read_piece(const DataPiece& piece) {
  std::vector<uint8_t> bytes(piece.len);
  size_t at = 0;
  for (const auto& span : piece.spans) {
    HALVO_CHECK(read_at(span.file, span.offset, bytes.data() + at, span.len));
    at += span.len;
  }
  // The read can succeed on a file edited since split_data, so the id is calculated again and
  // compared before the bytes go out.
  HALVO_TRY(ChunkId id, ChunkId::calculate(bytes));
  if (id != piece.id) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("owner_folder::read_piece/data error: the bytes of chunk {} changed on disk",
                                  piece.id.to_string()));
  }
  return bytes;
}

HalvoResult<std::optional<std::vector<uint8_t>>> read_object(const fs::path& folder, const ObjectId& id) {
  const fs::path p = object_path(folder, id);
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::optional<std::vector<uint8_t>>();
  std::vector<uint8_t> raw;
  HALVO_CHECK(tolm_base::objects::object_file::read_file_into(p.string(), raw));
  return std::optional<std::vector<uint8_t>>(std::move(raw));
}

// Writes to a .tmp file beside the target and then renames it, so a reader does not find a
// half-written object under the id. dir is the directory itself, such as objects_dir gives, where
// read_object takes the folder.
HalvoResult<void> write_object(const fs::path& dir, const ObjectId& id, const std::vector<uint8_t>& raw) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return HalvoError::from_io(ec, "owner_folder::write_object/mkdir " + dir.string());
  const fs::path final_path = dir / id.to_string();
  const fs::path tmp = dir / (id.to_string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return HalvoError::from_errno(errno, "create " + tmp.string());
  size_t done = 0;
  while (done < raw.size()) {
    ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return HalvoError::from_errno(e, "write " + tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this must pass before the rename.
  if (::close(fd) != 0) return HalvoError::from_errno(errno, "close " + tmp.string());
  fs::rename(tmp, final_path, ec);
  if (ec) return HalvoError::from_io(ec, "owner_folder::write_object/rename " + final_path.string());
  return tolm_base::halvo_ok();
}

}  // namespace tolm_mini::stack::owner_folder
