/*
 * Connects file tasks to the transport's own chunk transfer. A start goes to the host's download
 * code, and the task that comes back is wrapped in a handle that translates its state and forwards
 * pause and cancel. The cache and tracker handles come from the same host's chunk manager.
 */
#include "tolm_mini/trans/yro_trans_stack.h"

#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/download_context.h"
#include "tolm_yro/ndn/download/task_root.h"

namespace tolm_mini::trans {

namespace download = tolm_yro::ndn::download;

namespace {

// The transport's task behind the file task's handle.
class YroFileDownload final : public FileDownload {
 public:
  explicit YroFileDownload(std::shared_ptr<download::DownloadTask> task) : task_(std::move(task)) {}

  FileDownloadState state() const override {
    const auto s = task_->state();
    switch (s.tag) {
      case download::DownloadTaskState::Tag::Downloading:
        return FileDownloadState::downloading(s.speed, s.progress);
      case download::DownloadTaskState::Tag::Paused:
        // A paused task reports speed 0 but keeps its progress and carries no error.
        return {FileDownloadState::Kind::Paused, 0, s.progress, {}};
      case download::DownloadTaskState::Tag::Error:
        return FileDownloadState::failed(s.code);
      // Leaves the switch for the return below it, which also gives the function a value on its
      // last path.
      case download::DownloadTaskState::Tag::Finished:
        break;
    }
    return FileDownloadState::finished();
  }
  Task<void> pause() override { co_return task_->pause(); }
  Task<void> cancel() override { co_return task_->cancel(); }

 private:
  // Shared ownership keeps the transport's task alive for as long as the file task holds this
  // handle.
  std::shared_ptr<download::DownloadTask> task_;
};

}  // namespace

Task<std::shared_ptr<FileDownload>> YroTransStack::download_file(
    File file, std::optional<std::string> referer, std::vector<DeviceId> sources,
    std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> writers) {
  auto context = download::DownloadContext::from_devices(std::move(referer), std::move(sources));
  // A failed start returns its error from here, so no handle is made for it.
  HALVO_CO_TRY(auto task, co_await download::download_file(host_, std::move(file), std::nullopt, std::move(context),
                                                           std::move(writers)));
  co_return std::shared_ptr<FileDownload>(std::make_shared<YroFileDownload>(std::move(task)));
}

std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> YroTransStack::ndc() const {
  return host_->chunk_manager().ndc().clone_handle();
}

std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> YroTransStack::tracker() const {
  return host_->chunk_manager().tracker().clone_handle();
}

}  // namespace tolm_mini::trans
