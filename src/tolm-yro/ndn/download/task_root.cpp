/*
 * Roots the download and upload task trees and starts chunk and file downloads in the first. A
 * download has the chunk manager track its chunk or file, lets group_by_path find or make the
 * owning group, then creates the task and adds it there under the leaf name. A context given by
 * the caller is used throughout, otherwise the owner's is taken. The periodic tick refreshes the
 * speeds of both trees and drains the download tree.
 */
#include "tolm_yro/ndn/download/task_root.h"

#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/chunk_task.h"
#include "tolm_yro/ndn/download/file_task.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"

namespace tolm_yro::ndn::download {

using tolm_base::HalvoError;

HalvoResult<std::unique_ptr<NdnTaskRoot>> NdnTaskRoot::create(uint32_t drain_quota,
                                                             const stack::SpeedHistorySettings& settings,
                                                             uint64_t now) {
  HALVO_TRY(auto download, DownloadGroup::create(settings, 0, std::make_shared<DownloadContext>(), now));
  HALVO_TRY(auto upload, UploadGroup::create(settings, 0, now));
  return std::unique_ptr<NdnTaskRoot>(new NdnTaskRoot(drain_quota, settings, std::move(download), std::move(upload)));
}

void NdnTaskRoot::on_time_escape(uint64_t now) {
  (void)download_->calc_speed(now);
  (void)download_->on_drain(drain_quota_);
  (void)upload_->calc_speed(now);
}

// Splits path at each "::" and returns the parent group with the leaf name. For a::b::c the parts
// are a, b and c: the owner is group a::b, made if absent, and c is handed back for the caller to
// add its task under.
HalvoResult<std::pair<std::shared_ptr<DownloadTask>, std::optional<std::string>>> group_by_path(
    NdnHost& host, const std::optional<std::string>& path, std::shared_ptr<DownloadContext> context) {
  const auto& root = host.task_root().download();
  // Without a path the task goes straight under the root, and the empty optional makes the caller
  // add it unnamed.
  if (!path || path->empty()) return std::make_pair(std::shared_ptr<DownloadTask>(root), std::optional<std::string>());
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = path->find("::", from);
    parts.push_back(path->substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  if (parts.empty()) return HalvoError(tolm_base::HalvoErrorCode::InvalidInput, "invalid group path");
  std::string leaf = std::move(parts.back());
  parts.pop_back();
  std::string parent_path;
  for (size_t i = 0; i < parts.size(); ++i) parent_path += (i ? "::" : "") + parts[i];
  if (auto found = root->sub_task(parent_path)) return std::make_pair(found, std::optional<std::string>(leaf));
  std::shared_ptr<DownloadTask> current = root;
  // Walks down from the root and makes only what is absent: with a present, a::b adds just b
  // inside it. A failure returns at once, and groups added before it stay in the tree.
  for (const auto& part : parts) {
    if (auto child = current->sub_task(part)) {
      current = std::move(child);
      continue;
    }
    // Without a given context a new group inherits that of the group above it.
    auto made = DownloadGroup::create(host.task_root().speed_settings(), 0, context ? context : current->context(),
                                      host.now());
    if (!made.ok()) return std::move(made).error();
    std::shared_ptr<DownloadTask> group = *made;
    HALVO_CHECK(current->add_task(part, group));
    current = std::move(group);
  }
  return std::make_pair(current, std::optional<std::string>(leaf));
}

chunk::Task<std::shared_ptr<DownloadTask>> download_chunk(std::shared_ptr<NdnHost> host, ChunkId chunk,
                                                         std::optional<std::string> group_path,
                                                         std::shared_ptr<DownloadContext> context,
                                                         std::vector<std::unique_ptr<chunk::ChunkSink>> writers) {
  HALVO_CO_CHECK(co_await host->chunk_manager().track_chunk(chunk));
  HALVO_CO_TRY(auto owner, group_by_path(*host, group_path, context));
  if (!context) context = owner.first->context();
  std::vector<std::unique_ptr<chunk::RangeChunkSink>> sinks;
  sinks.reserve(writers.size());
  // ChunkTask takes range sinks, so each writer is wrapped; download_file hands its writers on
  // unwrapped.
  for (auto& w : writers) sinks.push_back(std::make_unique<chunk::RangeSinkAdapter>(std::move(w)));
  std::shared_ptr<DownloadTask> task = ChunkTask::create(host, chunk, std::nullopt, std::move(context), sinks);
  HALVO_CO_CHECK(owner.first->add_task(owner.second, task));
  co_return task;
}

chunk::Task<std::shared_ptr<DownloadTask>> download_file(std::shared_ptr<NdnHost> host, tolm_base::File file,
                                                        std::optional<std::string> group_path,
                                                        std::shared_ptr<DownloadContext> context,
                                                        std::vector<std::unique_ptr<chunk::ChunkSink>> writers) {
  HALVO_CO_CHECK(co_await host->chunk_manager().track_file(file));
  // A file without a body or chunk list is refused here, before group_by_path can add groups for
  // it.
  HALVO_CO_TRY(auto layout, utils::ChunkListLayout::from_file(file));
  HALVO_CO_TRY(auto owner, group_by_path(*host, group_path, context));
  if (!context) context = owner.first->context();
  // The layout holds its own copy of the chunk list, so moving file in the same call leaves
  // layout->chunks intact.
  HALVO_CO_TRY(std::shared_ptr<DownloadTask> task,
               FileTask::create(host, std::move(file), layout->chunks, std::move(context), writers));
  HALVO_CO_CHECK(owner.first->add_task(owner.second, task));
  co_return task;
}

}  // namespace tolm_yro::ndn::download
