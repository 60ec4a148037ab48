#pragma once
// The file downloads of the local object stack: the transfer tasks' view of
// the transport, with an owner folder in place of the network. A download
// records the file's chunks in an in-memory cache and tracker, then reads
// each chunk of the File's list from the folder's data (cut at the largest
// chunk length the list names, the contract's chunk size) and hands it to
// the task's writers, one chunk after another. It ends at its next chunk
// when its last handle is dropped or the stack stops.

#include <atomic>
#include <filesystem>
#include <memory>

#include "tolm_mini/trans/trans_stack.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"

namespace tolm_mini::stack {

class OwnerFolderTransStack final : public trans::TransStack {
 public:
  OwnerFolderTransStack(std::filesystem::path folder, std::shared_ptr<std::atomic<bool>> stopped);

  trans::Task<std::shared_ptr<trans::FileDownload>> download_file(
      tolm_base::File file, std::optional<std::string> referer, std::vector<tolm_base::DeviceId> sources,
      std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> writers) override;
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc() const override;
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker() const override;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  tolm_yro::ndn::utils::MemTracker mem_;
};

}  // namespace tolm_mini::stack
