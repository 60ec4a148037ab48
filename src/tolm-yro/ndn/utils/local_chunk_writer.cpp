/*
 * Stores one chunk's content in a local file and then makes it known to the cache. A write checks
 * the chunk id and length, hands the file work to a blocking thread, and only when that succeeds
 * marks the chunk Ready and adds the file's position. The chunk record must therefore exist in the
 * store before a write, or the tracking step fails with the file already in place. Copies of a
 * writer share one state block, and file calls go through an io object that tests can replace.
 */
#include "tolm_yro/ndn/utils/local_chunk_writer.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "tolm_asio/blocking.h"
#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"

namespace tolm_yro::ndn::utils {

namespace trk = tolm_util::cache::tracker_cache;
namespace nd = tolm_util::cache::ndc_store;
using chunk::ChunkContent;
using chunk::ChunkId;
using chunk::Task;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

namespace {

constexpr std::string_view kTarget = "tolm_yro::ndn::utils::local_chunk_writer";
// Names tried beside a temporary path that exists already.
constexpr int kTmpAttempts = 16;

// Every file failure passes through here, so it is logged once and comes back as IoError. The text
// goes in as an argument, not as the format, because it holds braces from the writer's name.
// Logging comes before the move, which empties msg.
HalvoError writer_io_failure(std::string msg) {
  TOLM_ERROR(kTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::IoError, std::move(msg));
}

}  // namespace

// Runs on the calling thread until done. With a temporary path, the content goes to a new file
// that is synced, closed and renamed over the target; without one, it is written straight into the
// target from offset 0.
HalvoResult<void> write_chunk_file_blocking(ChunkFileIo& io, const std::string& writer,
                                            const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& tmp_path,
                                            std::span<const uint8_t> content) {
  std::string target = path.string();
  std::string file = target;
  int fd = -1;
  if (tmp_path) {
    // Exclusive, so a file someone else made under the name (or a link placed
    // there) is never written through; a clash takes the next name.
    for (int i = 0; i < kTmpAttempts && fd < 0; ++i) {
      // For a temporary path t the names tried are t, t.1, t.2 and so on up to t.15.
      file = i == 0 ? tmp_path->string() : fmt::format("{}.{}", tmp_path->string(), i);
      fd = io.open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600);
      // Only a name clash is worth another try; other errors would come back under the next name
      // too.
      if (fd < 0 && errno != EEXIST) break;
    }
  } else {
    // There is no O_TRUNC, so a longer file keeps what lies past the content: 100 bytes over 150
    // leave the old bytes 100 to 149.
    fd = io.open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  }
  if (fd < 0) return writer_io_failure(fmt::format("{} open file failed for {}", writer, errno_text(errno)));

  // The unlink depends on tmp_path because without one, file is the target itself, which must
  // stay. Callers format errno into the message before the call, so the close and unlink here
  // can't change the reported cause.
  auto fail = [&](std::string msg) {
    io.close(fd);
    if (tmp_path) io.unlink(file.c_str());
    return writer_io_failure(std::move(msg));
  };
  if (write_at(io, fd, content.data(), content.size(), 0) != 0) {
    return fail(fmt::format("{} write chunk file failed for {}", writer, errno_text(errno)));
  }
  // The sync comes before the rename, so the target name isn't given to data that may not have
  // reached the disk.
  if (io.fsync(fd) != 0) return fail(fmt::format("{} flush chunk file failed for {}", writer, errno_text(errno)));
  // This path doesn't use fail, which would close the descriptor a second time.
  if (io.close(fd) != 0 && tmp_path) {
    const int err = errno;
    io.unlink(file.c_str());
    return writer_io_failure(fmt::format("{} write chunk file failed for {}", writer, errno_text(err)));
  }
  // The rename swaps the file in as one step, so a reader of the target sees what was there before
  // or the whole content.
  if (tmp_path && io.rename(file.c_str(), target.c_str()) != 0) {
    const int err = errno;
    io.unlink(file.c_str());
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return writer_io_failure(fmt::format("{} rename tmp file failed for {}", writer, errno_text(err)));
    }
  }
  return tolm_base::halvo_ok();
}

// State shared by a writer and its copies. The text is built once at construction and serves as
// the name in logs and errors.
struct LocalChunkWriter::Inner {
  std::filesystem::path path;
  std::optional<std::filesystem::path> tmp_path;
  ChunkId chunk;
  std::unique_ptr<nd::NdcStore> ndc;
  std::unique_ptr<trk::TrackerCache> tracker;
  std::shared_ptr<ChunkFileIo> io;
  std::string text;
};

LocalChunkWriter::LocalChunkWriter(std::filesystem::path path, std::optional<std::filesystem::path> tmp_path,
                                   ChunkId chunk, const nd::NdcStore& ndc, const trk::TrackerCache& tracker,
                                   std::shared_ptr<ChunkFileIo> io) {
  // Must be built before path is moved into Inner below.
  std::string text = fmt::format("LocalChunkWriter{{chunk:{}, path:{}}}", chunk, path.string());
  inner_ = std::make_shared<Inner>(Inner{std::move(path), std::move(tmp_path), chunk, ndc.clone_handle(),
                                         tracker.clone_handle(), io ? std::move(io) : ChunkFileIo::system(),
                                         std::move(text)});
}

// Puts the temporary file in the target's own directory, which keeps the rename within one file
// system. The path is copied, not moved, into the first argument because the others read it and
// argument order is not fixed.
LocalChunkWriter::LocalChunkWriter(std::filesystem::path path, ChunkId chunk, const nd::NdcStore& ndc,
                                   const trk::TrackerCache& tracker, std::shared_ptr<ChunkFileIo> io)
    : LocalChunkWriter(path,
                       path.parent_path() /
                           fmt::format("{}-{}", path.filename().string(), tolm_base::base::time::halvo_time_now()),
                       chunk, ndc, tracker, std::move(io)) {}

std::string LocalChunkWriter::to_string() const { return inner_->text; }

std::unique_ptr<chunk::ChunkSink> LocalChunkWriter::clone_as_writer() const {
  return std::make_unique<LocalChunkWriter>(*this);
}

const std::optional<std::filesystem::path>& LocalChunkWriter::tmp_path() const { return inner_->tmp_path; }

Task<void> LocalChunkWriter::write(ChunkId chunk, ChunkContent content) {
  auto inner = inner_;
  if (chunk != inner->chunk) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("{} write: chunk {} is not the writer's", inner->text, chunk));
  }
  if (content.size() != chunk.len()) {
    co_return HalvoError(HalvoErrorCode::InvalidData, fmt::format("{} write: content of {} bytes for a chunk of {}",
                                                                  inner->text, content.size(), chunk.len()));
  }
  // An empty chunk succeeds with no file, no state change and no position.
  if (chunk.len() == 0) co_return tolm_base::halvo_ok();
  // The job holds its own references to the state and content, so the blocking thread needs
  // nothing from this coroutine's frame.
  auto job = [inner, content] {
    return write_chunk_file_blocking(*inner->io, inner->text, inner->path, inner->tmp_path, content.bytes());
  };
  HALVO_CO_CHECK(co_await tolm_asio::run_blocking(std::move(job)));
  TOLM_INFO(kTarget, "{} writen chunk to file", inner->text);
  co_return co_await track();
}

// The state goes first: if the store doesn't know the chunk, no position is added. No expected
// state is given, so a chunk that is Ready already passes and a repeated write succeeds.
Task<void> LocalChunkWriter::track() const {
  auto inner = inner_;
  nd::NdcUpdateChunkStateRequest u{inner->chunk, tolm_base::ChunkState::Ready, std::nullopt};
  auto st = co_await inner->ndc->update_chunk_state(u);
  if (!st.ok()) {
    TOLM_ERROR(kTarget, "{} add to tracker failed for {}", inner->text, st.error().to_string());
    co_return std::move(st).error();
  }
  trk::TrackerAddPositionRequest add{inner->chunk.to_string(),
                                     trk::TrackerPostion(trk::TrackerPostion::File{inner->path.string()}),
                                     trk::TrackerDirection::Store, 0};
  auto added = co_await inner->tracker->add_position(add);
  // A position the tracker has already is where it should be.
  if (!added.ok() && added.error().code() != HalvoErrorCode::AlreadyExists) {
    TOLM_ERROR(kTarget, "{} add to tracker failed for {}", inner->text, added.error().to_string());
    co_return std::move(added).error();
  }
  co_return tolm_base::halvo_ok();
}

// Nothing is left to do here or in err, since write has finished or cleaned up its file before it
// returns.
Task<void> LocalChunkWriter::finish() { co_return tolm_base::halvo_ok(); }

Task<void> LocalChunkWriter::err(HalvoErrorCode) { co_return tolm_base::halvo_ok(); }

}  // namespace tolm_yro::ndn::utils
