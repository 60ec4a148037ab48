#pragma once
// The chunk channels' handling of raw data: every raw datagram or raw TCP
// frame whose first byte is a command code other than Datagram and
// SessionData goes here with the container it came through: to the chunk
// channels' manager, through the relay the stack holds.

#include <memory>
#include <mutex>
#include <span>

#include "tolm_base/base/result.h"

namespace tolm_yro::tunnel {
class TunnelContainer;
}

namespace tolm_yro::ndn {

class ChunkRawDataHandler {
 public:
  virtual ~ChunkRawDataHandler() = default;
  [[nodiscard]] virtual tolm_base::HalvoResult<void> on_raw_data(
      std::span<const uint8_t> data, const std::shared_ptr<tunnel::TunnelContainer>& container) = 0;
};

// A stack's handler that forwards to one set after the stack exists (the
// chunk channels' manager is made from the stack), held weakly; without one,
// or once it is gone, there is no channel: NotFound "channel not exists", as
// the manager answers for a remote without one.
class ChunkRawDataRelay final : public ChunkRawDataHandler {
 public:
  void set(std::weak_ptr<ChunkRawDataHandler> target);
  tolm_base::HalvoResult<void> on_raw_data(std::span<const uint8_t> data,
                                           const std::shared_ptr<tunnel::TunnelContainer>& container) override;

 private:
  std::mutex mu_;
  std::weak_ptr<ChunkRawDataHandler> target_;
};

}  // namespace tolm_yro::ndn
