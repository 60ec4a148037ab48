#pragma once
// The chunk channels' handling of raw data: every raw datagram or raw TCP
// frame whose first byte is a command code other than Datagram and
// SessionData goes here with the container it came through: to the chunk
// channels' manager, which the stack holds from its making.

#include <memory>
#include <span>

#include "tolm_base/base/result.h"

namespace tolm_yro::tunnel {

class TunnelContainer;

class ChunkRawDataHandler {
 public:
  virtual ~ChunkRawDataHandler() = default;
  [[nodiscard]] virtual tolm_base::HalvoResult<void> on_raw_data(
      std::span<const uint8_t> data, const std::shared_ptr<TunnelContainer>& container) = 0;
};

}  // namespace tolm_yro::tunnel
