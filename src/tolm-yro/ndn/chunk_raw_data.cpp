/*
 * Passes raw channel data on to a handler that is set separately and held weakly, so the relay
 * does not keep it alive.
 */
#include "tolm_yro/ndn/chunk_raw_data.h"

namespace tolm_yro::ndn {

void ChunkRawDataRelay::set(std::weak_ptr<ChunkRawDataHandler> target) {
  std::lock_guard guard(mu_);
  target_ = std::move(target);
}

tolm_base::HalvoResult<void> ChunkRawDataRelay::on_raw_data(std::span<const uint8_t> data,
                                                            const std::shared_ptr<tunnel::TunnelContainer>& container) {
  std::shared_ptr<ChunkRawDataHandler> target;
  {
    std::lock_guard guard(mu_);
    target = target_.lock();
  }
  // A target that was not set and one that has expired look the same here. The handler runs
  // outside `mu_`, kept alive by the local pointer.
  if (!target) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "channel not exists");
  return target->on_raw_data(data, container);
}

}  // namespace tolm_yro::ndn
