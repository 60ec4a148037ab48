/*
 * Keeps the debug transfer commands' files inside one folder and turns a local file into a chunk
 * id or an encoded File object. A path goes through confine first, which resolves and checks it;
 * the readers then hand the result to open_confined, which walks down from the folder's descriptor
 * and yields a ConfinedFile that closes itself. chunk_of_file holds the content in memory and
 * hashes it as one chunk, while file_of reads the descriptor twice, once for the chunk ids and
 * once for the whole-file hash. Failures in both readers come back as finished reply text, not as
 * errors.
 */
#include "debug/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <system_error>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/named_object_base.h"
#include "tolm_util/util/path_util.h"
#include "tolm_yro/ndn/utils/chunk_file_io.h"

namespace tolm_yro::debug::transfer {

namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

HalvoError refused(const std::string& text, const std::string& why) {
  return HalvoError(HalvoErrorCode::PermissionDenied, "debug path " + text + " refused: " + why);
}

// The path without a trailing empty element ("/a/b/" is "/a/b").
fs::path trimmed(fs::path p) {
  // The iterator of "/a/b/" ends in an empty element, which would spoil the element-by-element
  // comparison in confine. The root "/" also has an empty filename but no relative part, so it
  // stays as it is.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The folder as confine sees it: absolute, symlinks resolved.
HalvoResult<fs::path> canonical_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path root = trimmed(fs::weakly_canonical(fs::absolute(folder, ec), ec));
  if (ec) return HalvoError::from_io(ec, "debug folder " + folder.string());
  return root;
}

// Up to `len` bytes at `offset`, fewer only at the end of the file; -1 and
// errno on a failure.
ssize_t read_full(int fd, uint8_t* buf, size_t len, uint64_t offset) {
  return ndn::utils::read_at(*ndn::utils::ChunkFileIo::system(), fd, buf, len, static_cast<off_t>(offset));
}

}  // namespace

fs::path files_folder(const stack::YroStackConfig& config) {
  if (config.debug_folder) return fs::path(*config.debug_folder);
  return tolm_util::util::get_app_data_dir(tolm_util::util::kRevevServiceName) / "debug";
}

HalvoResult<fs::path> confine(const fs::path& folder, const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos)
    return HalvoError(HalvoErrorCode::InvalidParam, "debug path error: an empty path or one with a NUL byte");
  const fs::path given(text);
  // Refused on the raw text, before anything is resolved, so "x/../y" fails even where it would
  // stay inside the folder.
  for (const auto& part : given)
    if (part == "..") return refused(text, "a \"..\" component");
  std::error_code ec;
  HALVO_TRY(const fs::path root, canonical_folder(folder));
  // A relative text is taken from the process's working directory, not from the folder.
  // weakly_canonical resolves the part that exists and appends the rest, so a target still to be
  // created gets through.
  const fs::path real = trimmed(fs::weakly_canonical(fs::absolute(given, ec), ec));
  if (ec) return HalvoError::from_io(ec, "debug path " + text);
  // Compared by component, not by character: with root "/data/debug", the path "/data/debug2/x"
  // differs at "debug2" and is refused, though its string begins the same. A path equal to the
  // root runs out at the same moment and is refused too.
  auto [in_root, in_real] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (in_root != root.end() || in_real == real.end()) return refused(text, "not inside " + root.string());
  // What the canonical form left a symlink has no target; a write would
  // follow it.
  fs::path prefix;
  for (const auto& part : real) {
    prefix /= part;
    // symlink_status looks at the entry itself without following it. A component that does not
    // exist yet reports not_found, so a new file passes.
    if (fs::is_symlink(fs::symlink_status(prefix, ec))) return refused(text, "a symlink that resolves nowhere");
  }
  return real;
}

ConfinedFile::~ConfinedFile() {
  if (fd_ >= 0) ::close(fd_);
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one is taken over, and the source is
    // left at -1 so its destructor closes nothing. The self-check keeps an object from closing the
    // descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

HalvoResult<ConfinedFile> open_confined(const fs::path& folder, const fs::path& real) {
  HALVO_TRY(const fs::path root, canonical_folder(folder));
  // For root "/data/debug" and real "/data/debug/a/b" this is "a/b", the components opened one by
  // one below. A result that is empty or starts with ".." lies outside the root.
  const fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return refused(real.string(), "not inside " + root.string());
  int at = -1;
  do {
    at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (at < 0 && errno == EINTR);
  if (at < 0) return HalvoError::from_errno(errno, "debug folder " + root.string());
  ConfinedFile current(at);
  const auto last = std::prev(rel.end());
  for (auto part = rel.begin(); part != rel.end(); ++part) {
    // Non-blocking, so a FIFO in the file's place cannot hold the open.
    const int flags = part == last ? O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY
                                   : O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;
    int next = -1;
    do {
      next = ::openat(current.fd(), part->c_str(), flags);
    } while (next < 0 && errno == EINTR);
    if (next < 0) {
      // On Linux a symlink gives ELOOP under O_NOFOLLOW alone, but ENOTDIR when O_DIRECTORY is set
      // as well, so the last component and the folders before it report it differently.
      if (errno == ELOOP || errno == ENOTDIR) return refused(real.string(), "a symlink on the way");
      return HalvoError::from_errno(errno, "debug path " + real.string());
    }
    // The move assignment closes the parent folder's descriptor, which has served its purpose once
    // openat has returned; at most two are open at a time.
    current = ConfinedFile(next);
  }
  return current;
}

std::variant<ChunkId, std::string> chunk_of_file(const std::string& text, const fs::path& folder,
                                                 const fs::path& real, uint64_t max_len) {
  auto opened = open_confined(folder, real);
  if (!opened.ok()) {
    // confine accepts paths that do not exist, so a missing file first shows up here. Its reply
    // carries the text as the user typed it, not the resolved path.
    if (opened.error().code() == HalvoErrorCode::NotFound) return "file not exists: " + text + "\r\n";
    return "open file err: " + opened.error().to_string() + "\r\n";
  }
  const ConfinedFile& f = *opened;
  // The length a chunk id can carry, and the longest chunk this stack moves.
  const uint64_t cap = std::min<uint64_t>(max_len, std::numeric_limits<uint32_t>::max());
  struct stat st {};
  // Asked of the open descriptor, so the size belongs to the very file read below. It counts for
  // regular files alone; for other kinds the limit inside the loop does the work.
  if (::fstat(f.fd(), &st) != 0) return "read file err: " + os_text(errno) + "\r\n";
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > cap) {
    const HalvoError too_long(HalvoErrorCode::OutOfLimit, "put_chunk/local_path error: " + std::to_string(st.st_size) +
                                                              " bytes, a chunk holds at most " + std::to_string(cap));
    return "put chunk err: " + too_long.to_string() + "\r\n";
  }
  std::vector<uint8_t> content;
  uint8_t buf[65536];
  for (;;) {
    // The bytes gathered so far are the next offset. A short read marks the end: a file of exactly
    // 65536 bytes takes a second read that returns 0.
    const ssize_t n = read_full(f.fd(), buf, sizeof buf, content.size());
    if (n < 0) return "read file err: " + os_text(errno) + "\r\n";
    content.insert(content.end(), buf, buf + n);
    if (content.size() > cap) {
      // Grown while it was read.
      const HalvoError too_long(HalvoErrorCode::OutOfLimit,
                                "put_chunk/local_path error: a chunk holds at most " + std::to_string(cap) + " bytes");
      return "put chunk err: " + too_long.to_string() + "\r\n";
    }
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  // file_of has no such check: there an empty file gives an empty chunk list and a total of 0.
  if (content.empty()) return std::string("file size is zero\r\n");
  auto id = ChunkId::calculate(content);
  if (!id.ok()) return "put chunk err: " + id.error().to_string() + "\r\n";
  return *id;
}

std::variant<std::string, FileOfPath> file_of(const fs::path& folder, const fs::path& real) {
  auto opened = open_confined(folder, real);
  if (!opened.ok()) return "open file err: " + opened.error().to_string() + "\r\n";
  const int fd = opened->fd();
  std::vector<ChunkId> chunks;
  {
    std::vector<uint8_t> buf(kFileChunkLen);
    // Each round covers one chunk, the last one shorter: 25 MiB gives chunks of 10, 10 and 5 MiB.
    // With exactly 20 MiB the third read returns 0 bytes, adds no chunk and ends the loop.
    for (uint64_t at = 0;; at += kFileChunkLen) {
      std::fill(buf.begin(), buf.end(), uint8_t{0});
      const ssize_t n = read_full(fd, buf.data(), buf.size(), at);
      if (n < 0) return "read file err: " + os_text(errno) + "\r\n";
      const auto len = static_cast<size_t>(n);
      if (len > 0) {
        chunks.push_back(ChunkId::create(tolm_base::hash_data(std::span<const uint8_t>(buf.data(), len)),
                                         static_cast<uint32_t>(len)));
      }
      if (len < buf.size()) break;
    }
  }
  tolm_base::crypto::hash::Sha256 whole;
  uint64_t total = 0;
  {
    std::vector<uint8_t> piece(kHashPieceLen);
    for (;;) {
      // The second pass starts again at offset 0, which works on the same descriptor because reads
      // name their offset. total is both the next offset and, at the end, the length stored in the
      // File.
      const ssize_t n = read_full(fd, piece.data(), piece.size(), total);
      if (n < 0) return "hash file err: " + HalvoError::from_errno(errno).to_string() + "\r\n";
      whole.update(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
      total += static_cast<uint64_t>(n);
      if (static_cast<size_t>(n) < piece.size()) break;
    }
  }
  tolm_base::FileBodyContent body;
  body.chunk_list.value = tolm_base::objects::file::ChunkInList{std::move(chunks)};
  File file = tolm_base::NamedObjectBuilder<tolm_base::FileType>::create(
                  tolm_base::FileDescContent{total, whole.finish()}, std::move(body))
                  .owner(tolm_base::ObjectId())
                  .build();
  namespace raw = tolm_base::codec::raw;
  auto size = raw::measure(file);
  if (!size.ok()) return std::string("raw_measure err\r\n");
  std::vector<uint8_t> encoded(*size);
  auto rest = raw::encode(file, raw::MutBytes(encoded.data(), encoded.size()));
  // The buffer was sized by measure, so bytes left over mean the two disagree; they would
  // otherwise end up as trailing zeros in the file_id text.
  if (!rest.ok() || !rest->empty()) return std::string("raw_encode err\r\n");
  return FileOfPath{std::move(file), std::move(encoded)};
}

std::string file_id_text(const std::vector<uint8_t>& encoded) { return tolm_base::base::text::hex_encode(encoded); }

std::string chunk_finish_text(uint64_t size, uint64_t elapsed_ms) {
  const double cost = static_cast<double>(elapsed_ms) / 1000.0;
  // Megabits here are decimal while the size line divides by 1048576 and drops the remainder.
  // 104857600 bytes in 8000 ms show as 100 MB, 8.0 s and 104.9 Mbps; anything below 1048576 bytes
  // shows as 0 MB.
  const double speed = cost > 0 ? static_cast<double>(size) * 8 / cost / 1000000 : 0.0;
  char cost_text[32];
  char speed_text[32];
  std::snprintf(cost_text, sizeof cost_text, "%.1f", cost);
  std::snprintf(speed_text, sizeof speed_text, "%.1f", speed);
  return "download chunk finish.\r\nsize: " + std::to_string(size / 1048576) + " MB\r\ncost: " + cost_text +
         " s\r\nspeed: " + speed_text + " Mbps\r\n";
}

}  // namespace tolm_yro::debug::transfer
