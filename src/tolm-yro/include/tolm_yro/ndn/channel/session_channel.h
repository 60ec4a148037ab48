#pragma once
// What an upload or download session needs of the channel it runs on: the
// configuration copied into the channel, the clock, the remote, the package
// sends and the sequence source. The channel implements it; the session tests
// hand in a fake that records what is sent, under a manual clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tolm_yro/ndn/channel/channel_log.h"
#include "tolm_yro/ndn/channel/packages.h"
#include "tolm_yro/stack/yro_stack_config.h"

namespace tolm_yro::ndn::channel {

class SessionChannel {
 public:
  virtual ~SessionChannel() = default;

  // The stack's ndn settings, copied when the channel was made.
  virtual const stack::NdnConfig& ndn_config() const = 0;
  // The transport time (microseconds since 1601-01-01).
  virtual uint64_t now() const = 0;
  virtual const DeviceId& remote() const = 0;
  // Channel{local:<id>, remote:<id>}
  virtual std::string to_string() const = 0;
  // Never 0.
  virtual TempSeq gen_seq() = 0;
  // Sends never fail to their caller: a lost package is the session's to
  // resend by its own timers.
  virtual void send_interest(const Interest& interest) = 0;
  virtual void send_resp_interest(const RespInterest& resp) = 0;
  virtual void send_piece_control(const PieceControl& control) = 0;
  // A download that starts on a dead channel lets it come alive again.
  virtual void reset_dead() = 0;
  // The channel's average download speed shared among its active downloads
  // and the one that starts.
  virtual uint32_t initial_download_speed() const = 0;
  // Runs `work` later on the channel's scheduler, never inline: what a
  // receive thread hands off (a chunk's hash) so the next bytes are read.
  virtual void post_work(std::function<void()> work) = 0;
  // The limiters of the lines a remote makes; a channel's are its stack's.
  virtual ChannelLogLimits& log_limits() { return *log_limits_; }

 private:
  std::shared_ptr<ChannelLogLimits> log_limits_ = std::make_shared<ChannelLogLimits>();
};

}  // namespace tolm_yro::ndn::channel
