#pragma once
// NdnEventHandler: the stack's policy for what nobody on this device asked
// for: a new Interest (serve the chunk or answer why not) and a piece for a
// session this device does not know.

#include <memory>

#include "tolm_yro/ndn/channel/packages.h"

namespace tolm_yro::ndn::channel {

class Channel;
class DownloadSession;

class NdnEventHandler {
 public:
  virtual ~NdnEventHandler() = default;
  // Runs on a task of its own; it registers an upload session with
  // Channel::upload or answers with Channel::send_resp_interest.
  virtual void on_newly_interest(const Interest& interest, const std::shared_ptr<Channel>& channel) = 0;
  // The session that takes the piece, or why none does.
  [[nodiscard]] virtual HalvoResult<std::shared_ptr<DownloadSession>> on_unknown_piece_data(
      const PieceData& piece, const std::shared_ptr<Channel>& channel) = 0;
};

}  // namespace tolm_yro::ndn::channel
