#pragma once
// The file task's transport: the
// downloads of the stack's chunk-transfer part (download_file over its NDN
// host, a context of the referer and the source devices, no group: the
// root), and its chunk manager's cache and tracker.

#include <memory>

#include "tolm_mini/trans/trans_stack.h"
#include "tolm_yro/ndn/ndn_host.h"

namespace tolm_mini::trans {

class YroTransStack final : public TransStack {
 public:
  explicit YroTransStack(std::shared_ptr<tolm_yro::ndn::NdnHost> host) : host_(std::move(host)) {}

  Task<std::shared_ptr<FileDownload>> download_file(
      File file, std::optional<std::string> referer, std::vector<DeviceId> sources,
      std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> writers) override;
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc() const override;
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker() const override;

 private:
  std::shared_ptr<tolm_yro::ndn::NdnHost> host_;
};

}  // namespace tolm_mini::trans
