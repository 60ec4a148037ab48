#pragma once
// Where a download may fetch from. A DownloadContext is shared by every task
// of one download: an optional referer and its sources, each a device with
// the piece coding to ask it for, a referer of its own and an optional
// object it is restricted to. A chunk's downloader serves every task that
// wants the chunk and keeps all their contexts (MultiDownloadContext).

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_base/objects/device.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_yro/ndn/channel/piece_session_type.h"

namespace tolm_yro::ndn::download {

using tolm_base::DeviceId;
using tolm_base::ObjectId;
using channel::PieceSessionType;

struct DownloadSource {
  DeviceId target;
  PieceSessionType codec_desc = PieceSessionType::stream();
  std::optional<std::string> referer;
  // Set: the source serves only this object.
  std::optional<ObjectId> object_id;
  friend bool operator==(const DownloadSource&, const DownloadSource&) = default;
};

class DownloadContext {
 public:
  explicit DownloadContext(std::optional<std::string> referer = std::nullopt,
                           std::vector<DownloadSource> sources = {});
  // One source per device, in order: Stream without parameters, no referer
  // or object of its own.
  static std::shared_ptr<DownloadContext> from_devices(std::optional<std::string> referer,
                                                       std::vector<DeviceId> devices);

  const std::optional<std::string>& referer() const { return referer_; }
  void add_source(DownloadSource source);
  std::vector<DownloadSource> sources() const;

 private:
  friend class MultiDownloadContext;
  const std::optional<std::string> referer_;
  mutable std::shared_mutex lock_;
  std::vector<DownloadSource> sources_;
};

class MultiDownloadContext {
 public:
  void add_context(std::shared_ptr<DownloadContext> context);
  // At most `limit` sources, contexts and their sources in order, skipping
  // those restricted to another object than `object_id`; a source without a
  // referer takes its context's.
  std::vector<DownloadSource> sources(const ObjectId& object_id, size_t limit) const;
  size_t len() const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<DownloadContext>> contexts_;
};

}  // namespace tolm_yro::ndn::download
