#pragma once
// The task root of a stack's chunk-transfer part: the root download group,
// the root upload group and the quota the statistic tick offers the download
// root; the group path of a task; and the transport's way to start a chunk
// or file download into the tree (the debug stub and the object stack's
// transfers use it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/ndn/download/download_group.h"
#include "tolm_yro/ndn/download/upload_group.h"
#include "tolm_yro/ndn/ndn_host.h"

namespace tolm_yro::ndn::download {

using chunk::ChunkId;

inline constexpr uint32_t kDrainQuota = 100000;

class NdnTaskRoot {
 public:
  [[nodiscard]] static HalvoResult<std::unique_ptr<NdnTaskRoot>> create(uint32_t drain_quota,
                                                                       const stack::SpeedHistorySettings& settings,
                                                                       uint64_t now);

  const std::shared_ptr<DownloadGroup>& download() const { return download_; }
  const std::shared_ptr<UploadGroup>& upload() const { return upload_; }
  uint32_t drain_quota() const { return drain_quota_; }
  const stack::SpeedHistorySettings& speed_settings() const { return settings_; }
  // The statistic tick: the download root's speed and drain, the upload
  // root's speed.
  void on_time_escape(uint64_t now);

 private:
  NdnTaskRoot(uint32_t quota, stack::SpeedHistorySettings settings, std::shared_ptr<DownloadGroup> download,
              std::shared_ptr<UploadGroup> upload)
      : drain_quota_(quota), settings_(settings), download_(std::move(download)), upload_(std::move(upload)) {}
  const uint32_t drain_quota_;
  const stack::SpeedHistorySettings settings_;
  const std::shared_ptr<DownloadGroup> download_;
  const std::shared_ptr<UploadGroup> upload_;
};

// The group that holds the task of `path` (parts joined by "::") and the
// name to add it under; the groups on the way are made as needed, with
// `context` or their parent's. No path or an empty one: the root and no name.
[[nodiscard]] HalvoResult<std::pair<std::shared_ptr<DownloadTask>, std::optional<std::string>>> group_by_path(
    NdnHost& host, const std::optional<std::string>& path, std::shared_ptr<DownloadContext> context);

// Records the chunk, and adds its task under `group_path` (none: the root).
// No context: the owning group's.
chunk::Task<std::shared_ptr<DownloadTask>> download_chunk(std::shared_ptr<NdnHost> host, ChunkId chunk,
                                                         std::optional<std::string> group_path,
                                                         std::shared_ptr<DownloadContext> context,
                                                         std::vector<std::unique_ptr<chunk::ChunkSink>> writers);
// Records the file's chunks, and adds its file task likewise.
chunk::Task<std::shared_ptr<DownloadTask>> download_file(std::shared_ptr<NdnHost> host, tolm_base::File file,
                                                        std::optional<std::string> group_path,
                                                        std::shared_ptr<DownloadContext> context,
                                                        std::vector<std::unique_ptr<chunk::ChunkSink>> writers);

}  // namespace tolm_yro::ndn::download
