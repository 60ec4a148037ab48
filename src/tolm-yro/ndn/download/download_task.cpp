/*
 * Gives a task state its text and supplies the defaults for tasks without children.
 */
#include "tolm_yro/ndn/download/download_task.h"

#include <fmt/format.h>

namespace tolm_yro::ndn::download {

std::string DownloadTaskState::debug_string() const {
  switch (tag) {
    case Tag::Downloading: return fmt::format("Downloading({}, {})", speed, progress);
    case Tag::Paused: return "Paused";
    case Tag::Error: return "Error(" + code.debug_string() + ")";
    case Tag::Finished: return "Finished";
  }
  // Reached just by a value outside the listed tags.
  return "Unknown";
}

HalvoResult<void> DownloadTask::add_task(std::optional<std::string>, std::shared_ptr<DownloadTask>) {
  return tolm_base::HalvoError(HalvoErrorCode::NotSupport, "no implement");
}

// Even the empty path finds nothing here, while a group answers that one with itself.
std::shared_ptr<DownloadTask> DownloadTask::sub_task(const std::string&) { return nullptr; }

}  // namespace tolm_yro::ndn::download
