#pragma once
// A chunk channel behind a fake tunnel on a manual clock, for the targets
// that feed its receive paths: it serves one small chunk to anyone who asks
// and has a download of its own running, so pieces, controls and answers
// find sessions in every state. An input is a list of records, each a kind
// byte and a length byte then that many bytes: kind & 3 is 0 a datagram of
// vport 1 without a sequence, 1 one with a sequence (its first 4 bytes), 2
// raw data, 3 a tick of (the byte after the length) × 10 ms.
//
// What every input must leave: no crash, no session left past the caps,
// and the channel still answering its ticks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/download_session.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/tunnel/tunnel.h"
#include "tolm_yro/types/scheduler.h"

namespace yro_fuzz_channel {

using namespace tolm_yro::ndn::channel;
using tolm_base::HalvoResult;

class RawTunnel final : public tolm_yro::tunnel::Tunnel {
 public:
  std::string to_string() const override { return "FuzzTunnel"; }
  tolm_base::Endpoint local() const override { return {}; }
  tolm_base::Endpoint remote() const override { return {}; }
  tolm_yro::tunnel::TunnelState state() const override { return tolm_yro::tunnel::TunnelState::active(5); }
  tolm_yro::tunnel::ProxyType proxy() const override { return tolm_yro::tunnel::ProxyType::none(); }
  HalvoResult<void> send_package(tolm_yro::protocol::DynamicPackage) override { return tolm_base::halvo_ok(); }
  size_t raw_data_header_len() const override { return 8; }
  HalvoResult<size_t> send_raw_data(std::span<uint8_t> buf) override { return buf.size(); }
  bool ptr_eq(const tolm_yro::tunnel::DynamicTunnel& other) const override { return other.get() == this; }
  void retain_keeper() override {}
  void release_keeper() override {}
  void reset() override {}
  size_t mtu() const override { return 1472; }
};

// Accounts nothing, sends a piece a tick: the channel's own paths do the rest.
class FakeChannelTunnel final : public ChannelTunnel, public std::enable_shared_from_this<FakeChannelTunnel> {
 public:
  FakeChannelTunnel(std::weak_ptr<Channel> channel, tolm_yro::tunnel::DynamicTunnel raw)
      : channel_(std::move(channel)), raw_(std::move(raw)) {}
  std::string to_string() const override { return "FakeChannelTunnel"; }
  std::shared_ptr<ChannelTunnel> clone_as_tunnel() override { return shared_from_this(); }
  tolm_yro::tunnel::TunnelState state() const override { return raw_->state(); }
  bool raw_ptr_eq(const tolm_yro::tunnel::DynamicTunnel& raw) const override { return raw_->ptr_eq(raw); }
  uint64_t active_timestamp() const override { return 5; }
  uint64_t start_at() const override { return 0; }
  HalvoResult<void> on_interest(const Interest&) override { return tolm_base::halvo_ok(); }
  void send_piece_control(const PieceControl& control) override {
    (void)control.split_send(8, [](std::span<uint8_t> buf) -> HalvoResult<size_t> { return buf.size(); });
  }
  HalvoResult<void> on_piece_data(const PieceData&) override { return tolm_base::halvo_ok(); }
  HalvoResult<void> on_resp_estimate(const RespEstimate&) override { return tolm_base::halvo_ok(); }
  HalvoResult<void> on_piece_control(const PieceControl&) override { return tolm_base::halvo_ok(); }
  HalvoResult<void> on_time_escape(uint64_t) override {
    auto channel = channel_.lock();
    std::vector<uint8_t> buf(kPackageBufferLen - 8);
    if (channel) (void)channel->next_piece(buf);
    return tolm_base::halvo_ok();
  }

 private:
  std::weak_ptr<Channel> channel_;
  tolm_yro::tunnel::DynamicTunnel raw_;
};

class Handler final : public NdnEventHandler {
 public:
  explicit Handler(tolm_yro::ndn::chunk::ChunkContent content) : content_(std::move(content)) {}
  void on_newly_interest(const Interest& interest, const std::shared_ptr<Channel>& channel) override {
    auto s = UploadSession::create(channel, interest.session_id, interest.prefer_type, interest.chunk);
    s->start(content_);
    (void)channel->upload(s);
  }
  HalvoResult<std::shared_ptr<DownloadSession>> on_unknown_piece_data(const PieceData&,
                                                                      const std::shared_ptr<Channel>&) override {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "session not found");
  }

 private:
  tolm_yro::ndn::chunk::ChunkContent content_;
};

class Stack final : public ChannelStack {
 public:
  explicit Stack(std::shared_ptr<tolm_yro::types::ManualScheduler> scheduler)
      : scheduler_(std::move(scheduler)), handler_(std::make_shared<Handler>(content())) {
    limits_.max_sessions_per_channel = 8;
    limits_.max_sessions_total = 8;
  }
  static tolm_yro::ndn::chunk::ChunkContent content() {
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    return tolm_yro::ndn::chunk::ChunkContent(std::move(bytes));
  }
  const DeviceId& local() const override { return local_; }
  const tolm_yro::stack::NdnConfig& ndn_config() const override { return config_; }
  const UploadLimits& upload_limits() const override { return limits_; }
  std::shared_ptr<tolm_yro::types::Scheduler> scheduler() const override { return scheduler_; }
  void send_datagram(std::span<const uint8_t>, tolm_yro::datagram::DatagramOptions&, const DeviceId&) override {}
  HalvoResult<tolm_yro::tunnel::DynamicTunnel> default_tunnel(const DeviceId&) override { return raw_; }
  HalvoResult<std::shared_ptr<ChannelTunnel>> new_tunnel(const std::shared_ptr<Channel>& owner,
                                                         const tolm_yro::tunnel::DynamicTunnel& raw) override {
    return std::shared_ptr<ChannelTunnel>(std::make_shared<FakeChannelTunnel>(owner, raw));
  }
  void mark_tunnel_dead(const DeviceId&, uint64_t, uint64_t) override {}
  std::shared_ptr<NdnEventHandler> event_handler() const override { return handler_; }
  uint32_t total_upload_sessions() const override { return channel ? channel->upload_session_count() : 0; }

  std::shared_ptr<Channel> channel;

 private:
  std::shared_ptr<tolm_yro::types::ManualScheduler> scheduler_;
  DeviceId local_;
  tolm_yro::stack::NdnConfig config_;
  UploadLimits limits_;
  tolm_yro::tunnel::DynamicTunnel raw_ = std::make_shared<RawTunnel>();
  std::shared_ptr<Handler> handler_;
};

// Runs one input against a fresh channel; `kinds` is the mask of record
// kinds the target takes (others are skipped), so each target keeps to
// its receive path but still moves the clock.
inline void run(const uint8_t* data, size_t size, unsigned kinds) {
  auto scheduler = std::make_shared<tolm_yro::types::ManualScheduler>(13'000'000'000'000'000ull);
  auto stack = std::make_shared<Stack>(scheduler);
  auto history = *tolm_yro::ndn::SpeedHistory::create(0, stack->ndn_config().speed_history, scheduler->now());
  auto channel = Channel::create(stack, DeviceId(), history, history);
  stack->channel = channel;
  const auto content = Stack::content();
  const ChunkId chunk = *ChunkId::calculate(content.bytes());
  if (auto s = DownloadSession::create(channel, chunk, TempSeq(7), PieceSessionType::stream(), std::nullopt); s.ok())
    (void)channel->download(*s);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at] & 3;
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    std::span<const uint8_t> body(data + at + 2, len);
    at += 2 + len;
    if (kind == 3) {
      scheduler->advance(std::chrono::milliseconds(10) * (body.empty() ? 1 : body[0]));
      channel->on_time_escape(scheduler->now());
      continue;
    }
    if (((kinds >> kind) & 1) == 0) continue;
    if (kind == 2) {
      (void)channel->on_raw_data(body);
    } else {
      tolm_yro::datagram::ReceivedDatagram d;
      d.from_vport = kChannelVport;
      if (kind == 1 && body.size() >= 4) {
        d.sequence = TempSeq(uint32_t{body[0]} << 24 | uint32_t{body[1]} << 16 | uint32_t{body[2]} << 8 | body[3]);
        body = body.subspan(4);
      }
      d.data.assign(body.begin(), body.end());
      (void)channel->on_datagram(d);
    }
    scheduler->run_due();
  }
  scheduler->advance(std::chrono::seconds(1));
  channel->on_time_escape(scheduler->now());
  // The upload gate holds: never more sessions than the cap.
  if (channel->upload_session_count() > stack->upload_limits().max_sessions_per_channel) std::abort();
  channel->close();
  stack->channel.reset();
}

}  // namespace yro_fuzz_channel
