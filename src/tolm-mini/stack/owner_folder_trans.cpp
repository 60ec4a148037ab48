/*
 * Serves a file's chunks from an owner's local folder behind the interface of a transfer stack.
 * download_file tracks the file, starts run_download detached on the caller's executor and hands
 * back a FolderDownload without waiting for the data. The job splits the folder's data, matches
 * the pieces to the wanted chunks by id and pushes each chunk to the writers in the file's order.
 * Job and caller share the FolderDownload: the job reports progress and the end through it under a
 * mutex, and holds it weakly, so dropping it ends the job.
 */
#include "tolm_mini/stack/owner_folder_trans.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "tolm_mini/stack/owner_folder.h"

namespace tolm_mini::stack {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using trans::FileDownloadState;

namespace {

constexpr std::string_view kDownloadTarget = "tolm_mini::stack::owner_folder_trans";
// The in-memory cache's bound: far past the chunks of any contract here.
constexpr uint64_t kMemEntries = 1'000'000;

class FolderDownload final : public trans::FileDownload {
 public:
  explicit FolderDownload(uint64_t total) : total_(total) {}

  FileDownloadState state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Neither reaches the job, which looks instead at whether the download is still held and at the
  // stopped flag.
  trans::Task<void> pause() override { co_return tolm_base::halvo_ok(); }
  trans::Task<void> cancel() override { co_return tolm_base::halvo_ok(); }

  void progress(uint64_t done, uint32_t speed) {
    std::lock_guard lock(mu_);
    // A total of 0 would divide by zero, so it reads as 0 percent; 3 bytes of 4 give 75.
    const float p = total_ == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) * 100.0 / static_cast<double>(total_));
    state_ = FileDownloadState::downloading(speed, p);
  }
  void end(FileDownloadState s) {
    std::lock_guard lock(mu_);
    state_ = s;
  }

 private:
  const uint64_t total_;
  mutable std::mutex mu_;
  FileDownloadState state_ = FileDownloadState::downloading(0, 0);
};

using Writers = std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>>;

// The arguments come by value because the coroutine is detached and outlives the call that started
// it; weak lets it see that nobody holds the download any more.
asio::awaitable<void> run_download(std::weak_ptr<FolderDownload> weak, fs::path folder,
                                   std::vector<tolm_base::ChunkId> chunks, std::shared_ptr<Writers> writers,
                                   std::shared_ptr<std::atomic<bool>> stopped, std::string file_text) {
  // Each writer learns of the failure; what its err returns is dropped so that the rest are still
  // told.
  auto fail = [&](const HalvoError& e) -> asio::awaitable<void> {
    TOLM_ERROR(kDownloadTarget, "download of file {} from the owner folder failed: {}", file_text, e.to_string());
    for (auto& w : *writers) (void)co_await w->err(e.code());
    if (auto d = weak.lock()) d->end(FileDownloadState::failed(e.code()));
  };
  uint32_t chunk_size = 0;
  // The length the data is to be cut with is not passed along, so the longest chunk stands for it:
  // lengths 4, 4 and 3 give 4. Another length would move the boundaries, and the ids would not
  // match.
  for (const auto& c : chunks) chunk_size = std::max(chunk_size, c.len());
  std::map<tolm_base::ChunkId, owner_folder::DataPiece> by_id;
  if (chunk_size > 0) {
    auto split = [folder, chunk_size] { return owner_folder::split_data(folder, chunk_size); };
    auto pieces = co_await tolm_asio::run_blocking(std::move(split));
    if (!pieces.ok()) co_return co_await fail(pieces.error());
    // Equal chunks share one entry, whose piece serves each place the chunk has in the file.
    for (auto& p : *pieces) by_id.emplace(p.id, std::move(p));
  }
  uint64_t done = 0;
  for (const auto& chunk : chunks) {
    // Looked at once per chunk, so a chunk already being read is still written; leaving here calls
    // neither finish nor err on the writers.
    if (weak.expired() || stopped->load()) co_return;
    auto found = by_id.find(chunk);
    if (found == by_id.end()) {
      co_return co_await fail(HalvoError(HalvoErrorCode::NotFound,
                                         fmt::format("chunk {} is not in the data of owner folder {}",
                                                     chunk.to_string(), folder.string())));
    }
    auto piece = found->second;
    auto read = [piece] { return owner_folder::read_piece(piece); };
    auto bytes = co_await tolm_asio::run_blocking(std::move(read));
    if (!bytes.ok()) co_return co_await fail(bytes.error());
    tolm_yro::ndn::chunk::ChunkContent content(std::move(*bytes));
    for (auto& w : *writers) {
      auto written = co_await w->write(chunk, content);
      if (!written.ok()) co_return co_await fail(written.error());
    }
    done += chunk.len();
    if (auto d = weak.lock()) d->progress(done, 0);
  }
  for (auto& w : *writers) {
    auto finished = co_await w->finish();
    if (!finished.ok()) co_return co_await fail(finished.error());
  }
  TOLM_INFO(kDownloadTarget, "download of file {} from the owner folder finished: {} chunks", file_text,
            chunks.size());
  if (auto d = weak.lock()) d->end(FileDownloadState::finished());
}

}  // namespace

OwnerFolderTransStack::OwnerFolderTransStack(fs::path folder, std::shared_ptr<std::atomic<bool>> stopped)
    : folder_(std::move(folder)), stopped_(std::move(stopped)), mem_(tolm_yro::ndn::utils::MemTrackerSettings{kMemEntries}) {}

std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> OwnerFolderTransStack::ndc() const {
  return mem_.clone_as_ndc();
}

std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> OwnerFolderTransStack::tracker() const {
  return mem_.clone_as_tracker();
}

// sources is only counted for the log, since the bytes come from the folder.
trans::Task<std::shared_ptr<trans::FileDownload>> OwnerFolderTransStack::download_file(
    tolm_base::File file, std::optional<std::string>, std::vector<tolm_base::DeviceId> sources, Writers writers) {
  auto cache = ndc();
  HALVO_CO_CHECK(co_await trans::track_file(*cache, file));
  HALVO_CO_TRY(tolm_base::ObjectId file_id, file.desc.calculate_id());
  const auto* list = file.body->content.chunk_list.inner_chunk_list();
  std::vector<tolm_base::ChunkId> chunks = *list;
  auto download = std::make_shared<FolderDownload>(file.desc.desc_content.len);
  TOLM_INFO(kDownloadTarget, "download of file {} ({} chunks) from the owner folder for {} sources",
            file_id.to_string(), chunks.size(), sources.size());
  auto shared_writers = std::make_shared<Writers>(std::move(writers));
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_download(download, folder_, std::move(chunks), std::move(shared_writers), stopped_,
                              file_id.to_string()),
                 asio::detached);
  co_return std::shared_ptr<trans::FileDownload>(std::move(download));
}

}  // namespace tolm_mini::stack
