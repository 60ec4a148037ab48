/*
 * Reads chunks from local files and accepts bytes only if their computed id equals the chunk asked
 * for. The lookup asks the tracker for positions and tries them in order until one yields good
 * content; a failed read also says whether the position is dead, and dead ones are removed from
 * the tracker while those with a possibly passing failure stay. File calls run as blocking jobs
 * that hold their own reference to the shared state and a buffer made beforehand. The existence
 * check uses the chunk record alone, not the files.
 */
#include "tolm_yro/ndn/utils/local_chunk_store.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"

namespace tolm_yro::ndn::utils {

namespace trk = tolm_util::cache::tracker_cache;
namespace nd = tolm_util::cache::ndc_store;
using tolm_base::ChunkState;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

namespace {

constexpr std::string_view kTarget = "tolm_yro::ndn::utils::local_chunk_store";

HalvoError store_io_failure(std::string msg) {
  TOLM_ERROR(kTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::IoError, std::move(msg));
}

// The file and offset a position names, none for kinds not read here.
struct FileAt {
  std::string path;
  uint64_t offset = 0;
};
// A whole file starts at 0; a range gives its begin, as the number of bytes to read comes from the
// chunk id and not from the range.
std::optional<FileAt> file_at(const trk::TrackerPostion& pos) {
  if (const auto* f = std::get_if<trk::TrackerPostion::File>(&pos.value())) return FileAt{f->path, 0};
  if (const auto* r = std::get_if<trk::TrackerPostion::FileRange>(&pos.value())) {
    return FileAt{r->range.path, r->range.range_begin};
  }
  return std::nullopt;
}

// The chunk's buffer, made on the awaiting thread, whose arena it goes back
// to: made on a pool thread and freed elsewhere, glibc maps a chunk's worth
// of fresh pages for nearly every read, and their faults cost a third of a
// 4 MiB read. Nothing is made for a length past the limit.
std::vector<uint8_t> caller_buffer(const ChunkId& chunk, uint64_t max_chunk_len) {
  std::vector<uint8_t> buf;
  if (chunk.len() <= max_chunk_len) buf.resize(chunk.len());
  return buf;
}

}  // namespace

// Starts with an empty buffer, which the shared routine grows to the chunk's length.
FileReadResult read_chunk_from_file_blocking(ChunkFileIo& io, const ChunkId& chunk, const std::string& path,
                                             uint64_t offset, uint64_t max_chunk_len) {
  return read_chunk_into_blocking(io, chunk, path, offset, max_chunk_len, {});
}

// buf may be empty or already sized. In the result, position_dead means the chunk cannot be had at
// this place, as opposed to a failure that may pass.
FileReadResult read_chunk_into_blocking(ChunkFileIo& io, const ChunkId& chunk, const std::string& path,
                                        uint64_t offset, uint64_t max_chunk_len, std::vector<uint8_t> buf) {
  const uint64_t len = chunk.len();
  TOLM_DEBUG(kTarget, "begin read {} from file {}", chunk, path);
  // The limit is checked before the file is opened, and the position is kept, since the refusal
  // says nothing about the file.
  if (len > max_chunk_len) {
    std::string msg = fmt::format("read chunk from file {} refused, chunk={}, len={} is past ndn.max_chunk_len {}",
                                  path, chunk, len, max_chunk_len);
    TOLM_ERROR(kTarget, "{}", msg);
    return {HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg)), false};
  }
  // Subtracts from the maximum instead of adding to the offset, as the sum could wrap: with len
  // 30, an offset 10 below the maximum is refused because the chunk's end would lie past it.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - len) {
    return {store_io_failure(fmt::format("seek file {} to offset {} failed for offset out of range", path, offset)), true};
  }
  const int fd = io.open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    const int err = errno;
    // Only a file that is not there is gone for good; EMFILE, EIO or a
    // permission may pass.
    const bool gone = err == ENOENT || err == ENOTDIR;
    return {store_io_failure(fmt::format("open file {} failed for {}", path, errno_text(err))), gone};
  }
  buf.resize(static_cast<size_t>(len));
  const ssize_t n = read_at(io, fd, buf.data(), buf.size(), static_cast<off_t>(offset));
  // Saved before close, which may set errno itself.
  const int err = errno;
  io.close(fd);
  if (n < 0) {
    return {store_io_failure(fmt::format("read chunk from file {} error, chunk={}, len={}, {}", path, chunk, len,
                                   errno_text(err))),
            false};
  }
  if (static_cast<uint64_t>(n) < len) {
    // Too short to hold the chunk: its bytes are not there, as good as changed.
    return {store_io_failure(fmt::format("read chunk from file {} error, chunk={}, len={}, early end of file after {} bytes",
                                   path, chunk, len, n)),
            true};
  }
  // The id covers the whole content, so one changed bit or a start one byte off is caught here.
  auto id = ChunkId::calculate(buf);
  if (!id.ok() || *id != chunk) {
    std::string msg = fmt::format("content in file {} not match chunk id", path);
    TOLM_ERROR(kTarget, "{}", msg);
    return {HalvoError(HalvoErrorCode::NotFound, std::move(msg)), true};
  }
  TOLM_DEBUG(kTarget, "read {} from file {}", chunk, path);
  return {ChunkContent(std::move(buf)), false};
}

// Shared by copies of the store and by running jobs.
struct LocalChunkStore::Inner {
  std::unique_ptr<nd::NdcStore> ndc;
  std::unique_ptr<trk::TrackerCache> tracker;
  uint64_t max_chunk_len = 0;
  std::shared_ptr<ChunkFileIo> io;
};

LocalChunkStore::LocalChunkStore(const nd::NdcStore& ndc, const trk::TrackerCache& tracker, uint64_t max_chunk_len,
                                 std::shared_ptr<ChunkFileIo> io)
    : inner_(std::make_shared<Inner>(Inner{ndc.clone_handle(), tracker.clone_handle(), max_chunk_len,
                                           io ? std::move(io) : ChunkFileIo::system()})) {}

std::unique_ptr<chunk::ChunkStore> LocalChunkStore::clone_as_reader() const {
  return std::make_unique<LocalChunkStore>(*this);
}

// False also when the lookup fails, so it does not prove that the chunk is absent.
boost::asio::awaitable<bool> LocalChunkStore::exists(ChunkId chunk) {
  nd::NdcGetChunkRequest q{0, chunk};
  auto got = co_await inner_->ndc->get_chunk(q);
  if (!got.ok()) {
    TOLM_ERROR(kTarget, "got chunk state {} from database failed for {}", chunk, got.error().to_string());
    co_return false;
  }
  co_return got->has_value() && (*got)->state == ChunkState::Ready;
}

Task<ChunkContent> LocalChunkStore::read_chunk_from_file(ChunkId chunk, std::filesystem::path path,
                                                         uint64_t offset) const {
  auto inner = inner_;
  // The buffer is made while the lambda is built, here on the awaiting thread; mutable lets the
  // job move it out.
  auto job = [inner, chunk, p = path.string(), offset, buf = caller_buffer(chunk, inner->max_chunk_len)]() mutable {
    return read_chunk_into_blocking(*inner->io, chunk, p, offset, inner->max_chunk_len, std::move(buf)).content;
  };
  co_return co_await tolm_asio::run_blocking(std::move(job));
}

// Returns NotFound when no position works, even if some failed for a passing reason and were kept,
// so a later call may succeed.
Task<ChunkContent> LocalChunkStore::get(ChunkId chunk) {
  auto inner = inner_;
  const std::string id = chunk.to_string();
  trk::TrackerGetPositionRequest q{id, trk::TrackerDirection::Store};
  HALVO_CO_TRY(auto positions, co_await inner->tracker->get_positions(q));
  if (positions.empty()) co_return HalvoError(HalvoErrorCode::NotFound, "chunk not exists");
  for (const auto& p : positions) {
    auto at = file_at(p.pos);
    if (!at) {
      TOLM_DEBUG(kTarget, "read {} skips tracker position {}, not a file", chunk, p.pos.debug_string());
      continue;
    }
    auto job = [inner, chunk, at = *at, buf = caller_buffer(chunk, inner->max_chunk_len)]() mutable {
      return read_chunk_into_blocking(*inner->io, chunk, at.path, at.offset, inner->max_chunk_len, std::move(buf));
    };
    auto r = co_await tolm_asio::run_blocking(std::move(job));
    if (r.content.ok()) co_return std::move(r.content);
    if (r.position_dead) {
      // positions is this call's own list, so removing the entry from the tracker does not disturb
      // the loop.
      trk::TrackerRemovePositionRequest rm{id, p.pos, trk::TrackerDirection::Store};
      (void)co_await inner->tracker->remove_position(rm);
    }
    TOLM_ERROR(kTarget, "read {} from tracker position {} failed for {}{}", chunk, p.pos.debug_string(),
               r.content.error().to_string(), r.position_dead ? "" : ", position kept");
    // The length belongs to the chunk, so other positions would be refused the same way.
    if (r.content.error().code() == HalvoErrorCode::OutOfLimit) co_return std::move(r.content).error();
  }
  TOLM_ERROR(kTarget, "read {} from all tracker position failed", chunk);
  co_return HalvoError(HalvoErrorCode::NotFound, "chunk not exists");
}

}  // namespace tolm_yro::ndn::utils
