#pragma once
// ChannelTunnel: a channel's piece link, a wrapper around one active raw
// tunnel of the remote's container. It paces the pieces it asks the channel
// for, accounts for what arrives before the channel hands it on, and sends
// the download sessions' controls as raw data. Its UDP and TCP kinds build
// on this interface; a channel holds one at a time while Active.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tolm_yro/ndn/channel/packages.h"
#include "tolm_yro/tunnel/tunnel.h"

namespace tolm_yro::ndn::channel {

class Channel;

// What a channel tunnel asks its channel for: the next piece of its upload
// sessions in turn, a whole PieceData written at the start of `buf`; 0 when
// no session has one.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  virtual size_t next_piece(std::span<uint8_t> buf) = 0;
  // What went out up to `sent_at` arrived: `answered` when the remote said
  // so itself (the answer to an estimate sequence of a round sent then),
  // not when a link acknowledged by its own transport says so before each
  // fill.
  virtual void on_pieces_delivered(uint64_t sent_at, bool answered) {
    (void)sent_at;
    (void)answered;
  }
};

class ChannelTunnel {
 public:
  virtual ~ChannelTunnel() = default;

  // <channel> {tunnel:<raw tunnel>}
  virtual std::string to_string() const = 0;
  virtual std::shared_ptr<ChannelTunnel> clone_as_tunnel() = 0;
  // The raw tunnel's.
  virtual tunnel::TunnelState state() const = 0;
  virtual bool raw_ptr_eq(const tunnel::DynamicTunnel& raw) const = 0;
  // The remote timestamp of the raw tunnel's Active state when this was made.
  virtual uint64_t active_timestamp() const = 0;
  virtual uint64_t start_at() const = 0;
  // An Interest for an upload session that exists; an error stops it there.
  [[nodiscard]] virtual HalvoResult<void> on_interest(const Interest& interest) = 0;
  virtual void send_piece_control(const PieceControl& control) = 0;
  // Each errors stops the package before the channel sees it.
  [[nodiscard]] virtual HalvoResult<void> on_piece_data(const PieceData& piece) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_resp_estimate(const RespEstimate& estimate) = 0;
  [[nodiscard]] virtual HalvoResult<void> on_piece_control(const PieceControl& control) = 0;
  // The channel tick: send pieces, run the link's timers. An error: the link
  // broke.
  [[nodiscard]] virtual HalvoResult<void> on_time_escape(uint64_t now) = 0;
  // An upload session with pieces joined: a link that sends between ticks
  // may start now rather than on the next tick; by default it waits for it.
  virtual void on_pieces_ready() {}
};

// The channel tunnel over an active raw tunnel: a UdpChannelTunnel over a
// UdpTunnel, a TcpChannelTunnel over a TcpTunnel; ErrorState "tunnel's
// dead" for a raw tunnel that is not active (or of neither kind).
[[nodiscard]] HalvoResult<std::shared_ptr<ChannelTunnel>> new_channel_tunnel(const std::shared_ptr<Channel>& channel,
                                                                             const tunnel::DynamicTunnel& raw);

}  // namespace tolm_yro::ndn::channel
