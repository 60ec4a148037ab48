/*
 * Builds the channel's own tunnel over a transport tunnel, choosing the implementation by the
 * transport's concrete type. The raw tunnel must first pass wrap_active, whose error goes back to
 * the caller; its remote timestamp is handed to the new tunnel.
 */
#include "tolm_yro/ndn/channel/tunnel/channel_tunnel.h"

#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/tunnel/tcp_channel_tunnel.h"
#include "tolm_yro/ndn/channel/tunnel/udp_channel_tunnel.h"
#include "tolm_yro/tunnel/tcp.h"
#include "tolm_yro/tunnel/udp.h"

namespace tolm_yro::ndn::channel {

HalvoResult<std::shared_ptr<ChannelTunnel>> new_channel_tunnel(const std::shared_ptr<Channel>& channel,
                                                               const tunnel::DynamicTunnel& raw) {
  HALVO_TRY(tunnel::ActiveTunnel active, tunnel::wrap_active(raw));
  // The weak pointer lets the tunnel reach the channel for pieces without owning it, so this link
  // cannot form an ownership cycle.
  const std::weak_ptr<PieceSource> pieces = std::static_pointer_cast<PieceSource>(channel);
  if (auto udp = tunnel::tunnel_as<tunnel::UdpTunnel>(active.tunnel)) {
    return std::shared_ptr<ChannelTunnel>(UdpChannelTunnel::create(pieces, channel->to_string(),
                                                                   channel->ndn_config().channel,
                                                                   channel->ndn_config().channel_manager_tick,
                                                                   channel->scheduler(), udp,
                                                                   active.remote_timestamp));
  }
  if (auto tcp = tunnel::tunnel_as<tunnel::TcpTunnel>(active.tunnel)) {
    return std::shared_ptr<ChannelTunnel>(
        TcpChannelTunnel::create(pieces, channel->to_string(), channel->now(), tcp, active.remote_timestamp,
                                 channel->scheduler(), channel->log_limits_handle()));
  }
  // Reached when the active tunnel is neither UDP nor TCP; callers get an error, not a null
  // tunnel.
  return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
}

}  // namespace tolm_yro::ndn::channel
