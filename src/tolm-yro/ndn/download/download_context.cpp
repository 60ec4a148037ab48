/*
 * Keeps the sources a chunk can be downloaded from and merges the lists of several contexts into
 * one answer. Each context guards its list with its own lock; the merge takes the outer lock first
 * and then one context's lock at a time.
 */
#include "tolm_yro/ndn/download/download_context.h"

#include <mutex>

namespace tolm_yro::ndn::download {

DownloadContext::DownloadContext(std::optional<std::string> referer, std::vector<DownloadSource> sources)
    : referer_(std::move(referer)), sources_(std::move(sources)) {}

// Sources made here carry no object id and no referer, so the merge below offers them for any
// object and fills in the context's referer.
std::shared_ptr<DownloadContext> DownloadContext::from_devices(std::optional<std::string> referer,
                                                               std::vector<DeviceId> devices) {
  std::vector<DownloadSource> sources;
  sources.reserve(devices.size());
  for (auto& d : devices) sources.push_back(DownloadSource{std::move(d), PieceSessionType::stream(), {}, {}});
  return std::make_shared<DownloadContext>(std::move(referer), std::move(sources));
}

void DownloadContext::add_source(DownloadSource source) {
  std::unique_lock guard(lock_);
  sources_.push_back(std::move(source));
}

std::vector<DownloadSource> DownloadContext::sources() const {
  std::shared_lock guard(lock_);
  // A copy, so the caller can walk it without the lock.
  return sources_;
}

void MultiDownloadContext::add_context(std::shared_ptr<DownloadContext> context) {
  std::unique_lock guard(lock_);
  contexts_.push_back(std::move(context));
}

size_t MultiDownloadContext::len() const {
  std::shared_lock guard(lock_);
  return contexts_.size();
}

std::vector<DownloadSource> MultiDownloadContext::sources(const ObjectId& object_id, size_t limit) const {
  std::vector<DownloadSource> out;
  // The limit is checked after a source was added, so without this line a limit of 0 would give
  // one source.
  if (limit == 0) return out;
  std::shared_lock guard(lock_);
  for (const auto& context : contexts_) {
    std::shared_lock inner(context->lock_);
    for (const auto& s : context->sources_) {
      // A source without an object id fits every object.
      if (s.object_id && *s.object_id != object_id) continue;
      DownloadSource copy = s;
      // Filled in on the copy; the stored source keeps its empty referer.
      if (!copy.referer) copy.referer = context->referer_;
      out.push_back(std::move(copy));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace tolm_yro::ndn::download
