#include "tolm_yro/ndn/chunk_raw_data.h"

namespace tolm_yro::ndn {

tolm_base::HalvoResult<void> UnbuiltChunkRawDataHandler::on_raw_data(
    std::span<const uint8_t>, const std::shared_ptr<tunnel::TunnelContainer>&) {
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotSupport, "chunk channels not built");
}

}  // namespace tolm_yro::ndn
