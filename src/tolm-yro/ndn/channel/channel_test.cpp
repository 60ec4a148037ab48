/*
 * Tests Channel with its upload and download sessions, and TcpPiecePump, against fakes and a
 * manual clock, so no network or real waiting is involved. A FakeChannelStack lends the channel a
 * raw tunnel and builds FakeChannelTunnels, which record piece controls and, on a tick, pull
 * pieces out of the channel. With a Pipe, datagrams and raw bytes queue there with the side they
 * go to, and the test delivers them by hand to the other channel; with a null Pipe they go
 * nowhere. Tests advance the shared scheduler and tick the channels themselves through
 * on_time_escape. TearDown then ends the sessions and channels they leave behind.
 */
#include "tolm_yro/ndn/channel/channel.h"

#include <chrono>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/fake_session_channel.h"
#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/tunnel/tcp_channel_tunnel.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using test::kMs;
using test::kSec;
using test::kStart;
using chunk::test::make_chunk;
using chunk::test::piece_of;

// A raw tunnel that only says whether it is active.
class FakeRawTunnel final : public tunnel::Tunnel {
 public:
  std::string to_string() const override { return "FakeRawTunnel"; }
  tolm_base::Endpoint local() const override { return {}; }
  tolm_base::Endpoint remote() const override { return {}; }
  tunnel::TunnelState state() const override { return state_; }
  tunnel::ProxyType proxy() const override { return tunnel::ProxyType::none(); }
  HalvoResult<void> send_package(protocol::DynamicPackage) override { return tolm_base::halvo_ok(); }
  // The same 8 bytes that the fakes below leave out of their piece buffers and skip in split_send;
  // change them together.
  size_t raw_data_header_len() const override { return 8; }
  // Reports the whole buffer as sent and drops it. Bytes that should reach a peer go through the
  // Pipe instead.
  HalvoResult<size_t> send_raw_data(std::span<uint8_t> buf) override { return buf.size(); }
  // Identity, not equality: two raw tunnels in the same state still count as different.
  bool ptr_eq(const tunnel::DynamicTunnel& other) const override { return other.get() == this; }
  void retain_keeper() override {}
  void release_keeper() override {}
  void reset() override {}
  size_t mtu() const override { return 1472; }
  // Public so that a test could change it. The 77 is also what FakeChannelTunnel reports as its
  // active timestamp.
  tunnel::TunnelState state_ = tunnel::TunnelState::active(77);
};

// Raw data the channel tunnels of a pipe send each other, in order.
struct Pipe {
  std::deque<std::pair<int, std::vector<uint8_t>>> raw;  // (to side, bytes after the raw header)
  // Pairs of the receiving side and the datagram. It is kept apart from raw because the two enter
  // a channel by different calls, on_datagram and on_raw_data.
  std::deque<std::pair<int, datagram::ReceivedDatagram>> datagrams;
};

// The tunnel a channel gets from FakeChannelStack. It counts calls and keeps controls for the test
// to inspect, and sends only if it has a Pipe. It holds the channel weakly, so a tunnel kept by
// the stack does not keep its channel alive.
class FakeChannelTunnel final : public ChannelTunnel {
 public:
  FakeChannelTunnel(std::weak_ptr<Channel> channel, tunnel::DynamicTunnel raw, Pipe* pipe, int peer)
      : channel_(std::move(channel)), raw_(std::move(raw)), pipe_(pipe), peer_(peer) {}
  std::string to_string() const override { return "FakeChannelTunnel"; }
  // Empty until new_tunnel has set self, which can only happen once the shared_ptr exists.
  std::shared_ptr<ChannelTunnel> clone_as_tunnel() override { return self.lock(); }
  tunnel::TunnelState state() const override { return raw_->state(); }
  bool raw_ptr_eq(const tunnel::DynamicTunnel& raw) const override { return raw_->ptr_eq(raw); }
  uint64_t active_timestamp() const override { return 77; }
  uint64_t start_at() const override { return kStart; }
  HalvoResult<void> on_interest(const Interest&) override { return tolm_base::halvo_ok(); }
  // The control is recorded before the pipe is looked at, so tests without a peer can still check
  // what the channel wanted to send.
  void send_piece_control(const PieceControl& control) override {
    controls.push_back(control);
    if (!pipe_) return;
    (void)control.split_send(8, [&](std::span<uint8_t> buf) -> HalvoResult<size_t> {
      // split_send leaves 8 bytes in front for a raw header. They are cut off here because
      // on_raw_data takes the bytes that follow it, while the return value still counts the full
      // buffer.
      auto rest = buf.subspan(8);
      pipe_->raw.emplace_back(peer_, std::vector<uint8_t>(rest.begin(), rest.end()));
      return buf.size();
    });
  }
  HalvoResult<void> on_piece_data(const PieceData&) override { return tolm_base::halvo_ok(); }
  HalvoResult<void> on_resp_estimate(const RespEstimate&) override { return tolm_base::halvo_ok(); }
  HalvoResult<void> on_piece_control(const PieceControl&) override { return tolm_base::halvo_ok(); }
  // Plays the sending half of a tick: it first reports delivery, then takes pieces until the
  // channel has none or eight are queued. Without a pipe it only counts the tick, so the pieces
  // stay in their sessions.
  HalvoResult<void> on_time_escape(uint64_t now) override {
    ++ticks;
    auto channel = channel_.lock();
    if (!channel || !pipe_) return tick_result;
    channel->on_pieces_delivered(now, false);  // the pipe loses nothing
    // Up to 8 pieces a tick.
    for (int i = 0; i < 8; ++i) {
      // A fresh buffer for each piece, as it is moved into the pipe. next_piece returns the bytes
      // it wrote, or 0 when no session has anything to send, and the resize cuts off the unused
      // tail.
      std::vector<uint8_t> buf(kPackageBufferLen - 8);
      const size_t n = channel->next_piece(buf);
      if (n == 0) break;
      buf.resize(n);
      pipe_->raw.emplace_back(peer_, std::move(buf));
    }
    return tick_result;
  }

  void on_pieces_ready() override { ++pieces_ready; }

  // Weak, since a strong pointer to itself would keep the tunnel from ever being freed.
  std::weak_ptr<ChannelTunnel> self;
  std::vector<PieceControl> controls;
  int ticks = 0;
  int pieces_ready = 0;
  // Returned from either exit of the tick.
  HalvoResult<void> tick_result;

 private:
  std::weak_ptr<Channel> channel_;
  tunnel::DynamicTunnel raw_;
  // Not owned, and null in tests that need no peer.
  Pipe* pipe_;
  int peer_;
};

// Serves every Interest from one chunk's content.
class ServingHandler final : public NdnEventHandler {
 public:
  explicit ServingHandler(chunk::ChunkContent content) : content_(std::move(content)) {}
  // Answers an Interest with an upload session under the Interest's own id, which is how the
  // pieces find the download that asked. It starts the session before upload so that it joins with
  // pieces ready. The content is the same whatever chunk is named, so tests must ask for the chunk
  // they gave the handler.
  void on_newly_interest(const Interest& interest, const std::shared_ptr<Channel>& channel) override {
    ++interests;
    auto s = UploadSession::create(channel, interest.session_id, interest.prefer_type, interest.chunk);
    s->start(content_);
    (void)channel->upload(s);
  }
  // Declines to open a download for pieces nobody asked for. PiecesForUnknownSessions relies on
  // this refusal to see the uploader told to cancel.
  HalvoResult<std::shared_ptr<DownloadSession>> on_unknown_piece_data(const PieceData&,
                                                                      const std::shared_ptr<Channel>&) override {
    return HalvoError(HalvoErrorCode::NotFound, "no download");
  }
  int interests = 0;

 private:
  chunk::ChunkContent content_;
};

// One end of a conversation. The seed fixes the local device id, and side, 0 or 1, is its place in
// the Pipe, so whatever it sends is addressed to 1 - side. Config, limits, raw tunnel and handler
// are public for a test to set.
class FakeChannelStack final : public ChannelStack {
 public:
  FakeChannelStack(std::shared_ptr<types::ManualScheduler> scheduler, uint8_t seed, Pipe* pipe, int side)
      : scheduler_(std::move(scheduler)), local_(protocol::test::make_identity(seed).id), pipe_(pipe), side_(side) {}
  const DeviceId& local() const override { return local_; }
  const stack::NdnConfig& ndn_config() const override { return config; }
  const UploadLimits& upload_limits() const override { return limits; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }
  void send_datagram(std::span<const uint8_t> data, datagram::DatagramOptions& options,
                     const DeviceId&) override {
    // Counted before the pipe check, so a test without a peer can still prove that nothing was
    // sent.
    ++datagrams_sent;
    if (!pipe_) return;
    datagram::ReceivedDatagram d;
    // The receiver sees this stack's id as the source, so the peer's channel has to be made with
    // this stack's seed as its remote.
    d.source = local_;
    d.from_vport = kChannelVport;
    d.sequence = options.sequence;
    d.data.assign(data.begin(), data.end());
    pipe_->datagrams.emplace_back(1 - side_, std::move(d));
  }
  HalvoResult<tunnel::DynamicTunnel> default_tunnel(const DeviceId&) override {
    // Clearing raw is how a test takes the connection away.
    if (!raw) return HalvoError(HalvoErrorCode::NotFound, "no tunnel");
    return raw;
  }
  HalvoResult<std::shared_ptr<ChannelTunnel>> new_tunnel(const std::shared_ptr<Channel>& channel,
                                                         const tunnel::DynamicTunnel& r) override {
    // An inactive raw tunnel yields an error, never a channel tunnel.
    if (!r->state().is_active()) return HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
    auto t = std::make_shared<FakeChannelTunnel>(channel, r, pipe_, 1 - side_);
    t->self = t;
    // A strong reference, so a test can read the counters of tunnels[0] even after the channel has
    // let go of it.
    tunnels.push_back(t);
    return std::shared_ptr<ChannelTunnel>(t);
  }
  void mark_tunnel_dead(const DeviceId&, uint64_t, uint64_t) override { ++tunnel_dead_marks; }
  std::shared_ptr<NdnEventHandler> event_handler() const override { return handler; }
  // Reports the field a test may set, not a count of the sessions that exist.
  uint32_t total_upload_sessions() const override { return total_uploads; }

  stack::NdnConfig config;
  UploadLimits limits;
  std::shared_ptr<FakeRawTunnel> raw = std::make_shared<FakeRawTunnel>();
  std::vector<std::shared_ptr<FakeChannelTunnel>> tunnels;
  std::shared_ptr<NdnEventHandler> handler;
  uint32_t total_uploads = 0;
  int datagrams_sent = 0;
  int tunnel_dead_marks = 0;

 private:
  std::shared_ptr<types::ManualScheduler> scheduler_;
  DeviceId local_;
  Pipe* pipe_;
  int side_;
};

// Gives each test one manual scheduler, shared by its stacks so that both ends of a pipe agree on
// the time, and keeps the channels made for TearDown.
class ChannelTest : public ::testing::Test {
 protected:
  // remote_seed names the device at the other end. For two channels over a pipe the seeds cross:
  // stack 1 takes remote 2 and stack 2 takes remote 1. The channel starts with two speed histories
  // of its own, both from 0.
  std::shared_ptr<Channel> make_channel(const std::shared_ptr<FakeChannelStack>& stack, uint8_t remote_seed) {
    auto h1 = SpeedHistory::create(0, stack->config.speed_history, scheduler_->now());
    auto h2 = SpeedHistory::create(0, stack->config.speed_history, scheduler_->now());
    auto c = Channel::create(stack, protocol::test::make_identity(remote_seed).id, std::move(*h1), std::move(*h2));
    channels_.push_back(c);
    return c;
  }
  void TearDown() override {
    // Sessions and channels hold each other until the sessions end: end them.
    for (auto& c : channels_) c->mark_dead();
    // The channels are marked dead first because a dead channel's tick does not drive its tunnel,
    // and a Pipe local to the test body is already gone here. The time passed is 1000 seconds
    // ahead, well beyond the two minutes that ended sessions linger.
    for (auto& c : channels_) c->on_time_escape(scheduler_->now() + 1000 * kSec);
    // Moves the clock itself, so that timers still waiting on the scheduler come due too.
    scheduler_->advance(1000s);
  }
  datagram::ReceivedDatagram datagram_of(std::vector<uint8_t> data, std::optional<TempSeq> seq = TempSeq(9)) {
    datagram::ReceivedDatagram d;
    d.sequence = seq;
    d.data = std::move(data);
    return d;
  }
  // raw_encode returns the part of the buffer it did not use, so the encoded length is the
  // buffer's size less the rest's.
  std::vector<uint8_t> encode_datagram(const RespInterest& r) {
    std::vector<uint8_t> buf(kPackageBufferLen);
    datagram::DatagramOptions o;
    auto rest = r.raw_encode(buf, o);
    EXPECT_TRUE(rest.ok());
    buf.resize(buf.size() - rest->size());
    return buf;
  }
  // The same trimming for a control, giving the form on_raw_data takes, with no raw header in
  // front.
  std::vector<uint8_t> encode_raw(const PieceControl& c) {
    std::vector<uint8_t> buf(kPackageBufferLen);
    auto rest = c.raw_encode(buf);
    EXPECT_TRUE(rest.ok());
    buf.resize(buf.size() - rest->size());
    return buf;
  }

  std::shared_ptr<types::ManualScheduler> scheduler_ = std::make_shared<types::ManualScheduler>(kStart);
  std::vector<std::shared_ptr<Channel>> channels_;
};

TEST_F(ChannelTest, NextPieceTakesTheSessionsInTurn) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  auto channel = make_channel(stack, 2);
  std::vector<uint8_t> buf(kPackageBufferLen - 8);
  // With no sessions there is nothing to send, and the cursor stays where it was.
  EXPECT_EQ(channel->next_piece(buf), 0u);
  EXPECT_EQ(channel->upload_cursor_for_test(), 0u);
  auto c = make_chunk(3000);
  // Two sessions not started (nothing to send), the third with the chunk.
  for (uint32_t id : {1u, 2u, 3u}) {
    auto s = UploadSession::create(channel, TempSeq(id), PieceSessionType::stream(), c.id);
    if (id == 3) s->start(chunk::ChunkContent(c.data));
    ASSERT_TRUE(channel->upload(s).ok());
    ASSERT_TRUE(channel->upload(s).ok());  // once per id
  }
  EXPECT_EQ(channel->upload_session_count(), 3u);
  const size_t n = channel->next_piece(buf);
  ASSERT_GT(n, 0u);
  // The first byte is the command code, and raw_decode wants what follows it.
  auto piece = PieceData::raw_decode(ConstBytes(buf).first(n).subspan(1));
  ASSERT_TRUE(piece.ok());
  EXPECT_EQ(piece->session_id, TempSeq(3));
  // The sessions at positions 0 and 1 had nothing, the one at 2 gave the piece, and the cursor is
  // left just past it at 3.
  EXPECT_EQ(channel->upload_cursor_for_test(), 3u);
}

// A session that joins with pieces tells the active tunnel at once, so one
// that sends between ticks need not wait for the next; a repeated or
// canceled one does not, nor a channel without a tunnel.
TEST_F(ChannelTest, AnUploadSessionJoiningTellsTheTunnelItHasPieces) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  auto channel = make_channel(stack, 2);
  auto c = make_chunk(3000);
  auto started = [&](uint32_t id) {
    auto s = UploadSession::create(channel, TempSeq(id), PieceSessionType::stream(), c.id);
    s->start(chunk::ChunkContent(c.data));
    return s;
  };
  ASSERT_TRUE(channel->upload(started(1)).ok());  // no tunnel yet: the tick builds it
  // Asking for the tunnel is what builds it. The session that joined earlier is not announced
  // afterwards, hence the count of 0 below.
  ASSERT_TRUE(channel->tunnel());
  ASSERT_EQ(stack->tunnels.size(), 1u);
  EXPECT_EQ(stack->tunnels[0]->pieces_ready, 0);
  auto second = started(2);
  ASSERT_TRUE(channel->upload(second).ok());
  EXPECT_EQ(stack->tunnels[0]->pieces_ready, 1);
  // Session 2 is already in, so the call succeeds but changes nothing and the count stays at 1.
  ASSERT_TRUE(channel->upload(second).ok());
  // A session type other than stream is canceled by start, so it joins with no pieces to announce.
  auto canceled = UploadSession::create(channel, TempSeq(3), PieceSessionType::unknown(), c.id);
  canceled->start(chunk::ChunkContent(c.data));
  ASSERT_EQ(canceled->state().tag, UploadSessionState::Tag::Canceled);
  ASSERT_TRUE(channel->upload(canceled).ok());
  EXPECT_EQ(stack->tunnels[0]->pieces_ready, 1);
}

// A TCP tunnel's raw-data ring of a few slots, drained by hand.
class FakeRing final : public TcpPiecePump::Ring {
 public:
  explicit FakeRing(size_t slots) : slots_(slots) {}
  // An inactive ring is an error rather than full, so the pump can tell a dead tunnel from one
  // that has to wait.
  HalvoResult<bool> full() const override {
    if (!active) return HalvoError(HalvoErrorCode::ErrorState, "not active");
    return held.size() >= slots_;
  }
  // Takes exactly one frame per call and refuses when the slots are used up, so a pump that wrote
  // past the ring would get an error instead of growing it.
  HalvoResult<void> write(ConstBytes slots) override {
    if (slots.size() != TcpPiecePump::kFrameLen) return HalvoError(HalvoErrorCode::InvalidParam, "not one slot");
    if (held.size() >= slots_) return HalvoError(HalvoErrorCode::Pending, "full");
    held.emplace_back(slots.begin(), slots.end());
    return tolm_base::halvo_ok();
  }
  // The session id of each slot the writer takes, oldest first.
  std::vector<uint32_t> drain(size_t n) {
    std::vector<uint32_t> ids;
    for (; n > 0 && !held.empty(); --n) {
      const auto& slot = held.front();
      // The slot begins with its length as two bytes, high byte first: 0x05 and 0xB8 give 5 * 256
      // + 184 = 1464. The bytes past that length are padding, which the subspan leaves out along
      // with the command code.
      const size_t len = (size_t(slot[0]) << 8) | slot[1];
      auto piece = PieceData::raw_decode(ConstBytes(slot).subspan(2, len).subspan(1));
      EXPECT_TRUE(piece.ok());
      // 0 stands for a slot that did not decode. It keeps the result as long as the number of
      // slots taken, so a mismatch shows at the right place.
      ids.push_back(piece.ok() ? piece->session_id.value() : 0);
      held.pop_front();
    }
    return ids;
  }
  std::deque<std::vector<uint8_t>> held;
  bool active = true;

 private:
  size_t slots_;
};

TEST_F(ChannelTest, TheTcpPumpTopsTheRingUpWhenItHasRoomAndNeverPastIt) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  auto channel = make_channel(stack, 2);
  // Two sessions of five pieces each.
  auto c = make_chunk(5 * 1416);
  for (uint32_t id : {1u, 2u}) {
    auto s = UploadSession::create(channel, TempSeq(id), PieceSessionType::stream(), c.id);
    s->start(chunk::ChunkContent(c.data));
    ASSERT_TRUE(channel->upload(s).ok());
  }
  auto ring = std::make_shared<FakeRing>(4);
  auto pump = std::make_shared<TcpPiecePump>(channel, ring, scheduler_);

  // The tick's fill: the ring's four slots, the sessions in turn.
  ASSERT_TRUE(pump->fill().ok());
  ASSERT_EQ(ring->held.size(), 4u);
  // Filling a full ring is not an error; it just adds nothing.
  ASSERT_TRUE(pump->fill().ok());
  EXPECT_EQ(ring->held.size(), 4u);
  // 1416 bytes of chunk: the code, the 47-byte header and the data after
  // the slot's length, in a whole slot.
  const auto& first = ring->held.front();
  EXPECT_EQ(first.size(), 1472u);
  EXPECT_EQ((size_t(first[0]) << 8) | first[1], 1u + 47u + 1416u);
  // Takes 1, 2, 1 and leaves one slot, session 2's second piece.
  std::vector<uint32_t> order = ring->drain(3);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 1}));

  // Room between ticks: one fill queued however often the writer says so,
  // run on the scheduler, topping up to the ring's size and no further.
  const size_t before = scheduler_->pending();
  pump->on_room();
  pump->on_room();
  EXPECT_EQ(scheduler_->pending(), before + 1);
  // Still the one slot: on_room only queues the fill, and the ring changes when the scheduler runs
  // it.
  EXPECT_EQ(ring->held.size(), 1u);
  scheduler_->run_due();
  EXPECT_EQ(ring->held.size(), 4u);
  auto next = ring->drain(4);
  order.insert(order.end(), next.begin(), next.end());
  // Seven of the ten pieces have been taken by now, so this fill finds three left, 2, 1, 2, and
  // the ring ends one short of full.
  pump->on_room();
  scheduler_->run_due();
  next = ring->drain(4);
  order.insert(order.end(), next.begin(), next.end());
  // Every piece once, the sessions taking turns while both have pieces.
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
  // Both sessions are used up, so a queued fill with room to spare writes nothing.
  pump->on_room();
  scheduler_->run_due();
  EXPECT_TRUE(ring->held.empty());

  // A tunnel no longer active: the tick's fill reports it, the queued one
  // lets it be.
  ring->active = false;
  EXPECT_EQ(pump->fill().error().msg(), "not active");
  pump->on_room();
  // The fill did run, and its error went no further.
  EXPECT_GE(scheduler_->run_due(), 1u);
}

// Feeds the channel packages it must refuse or ignore. The calls are made while the table is
// built, in the order listed and on one channel, so a case could affect those after it; the loop
// then only compares results.
TEST_F(ChannelTest, ReceiveTable) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  auto channel = make_channel(stack, 2);
  struct Case {
    const char* name;
    HalvoResult<void> result;
    HalvoErrorCode code;
    const char* msg;
  };
  // An answer for session 9, which no download here has, naming another device to go to. It must
  // be accepted quietly and lead to nothing, as the datagram count and the state show further
  // down.
  RespInterest forged{TempSeq(9), make_chunk(10).id, HalvoErrorCode::NotConnected, protocol::test::make_identity(5).id,
                      std::string("r"), protocol::test::make_identity(6).id};
  PieceControl control{TempSeq(1), TempSeq(9), make_chunk(10).id, PieceControlCommand::Finish, {}, {}};
  auto pause = control;
  pause.command = PieceControlCommand::Pause;
  std::vector<uint8_t> cut = {0, 0};
  std::vector<Case> cases = {
      {"datagram byte 2", channel->on_datagram(datagram_of({2, 0, 0})), HalvoErrorCode::InvalidParam,
       "invalid channel command value"},
      {"raw tunnel code", channel->on_raw_data(std::vector<uint8_t>{0x01, 0, 0}), HalvoErrorCode::InvalidParam,
       "invalid channel command value"},
      {"forged NotConnected with to", channel->on_datagram(datagram_of(encode_datagram(forged))),
       HalvoErrorCode::Ok, ""},
      {"finish for no session", channel->on_raw_data(encode_raw(control)), HalvoErrorCode::NotFound,
       "session not found"},
      {"pause", channel->on_raw_data(encode_raw(pause)), HalvoErrorCode::NotImplement, "not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful result has no error to read, so these cases stop here.
    if (c.code == HalvoErrorCode::Ok) {
      EXPECT_TRUE(c.result.ok());
      continue;
    }
    ASSERT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.error().code(), c.code);
    EXPECT_EQ(c.result.error().msg(), c.msg);
  }
  // Two bytes are too few for a body. Only the failure is checked, not its code or message.
  auto short_body = channel->on_datagram(datagram_of(cut));
  EXPECT_FALSE(short_body.ok());
  // The forged answer sent nothing anywhere.
  EXPECT_EQ(stack->datagrams_sent, 0);
  EXPECT_EQ(channel->state_name(), "Active");

  // No tunnel: every package is refused.
  stack->raw = nullptr;
  // The same Finish got NotFound above. Now the missing tunnel is noticed before any session is
  // looked up.
  auto dead = channel->on_raw_data(encode_raw(control));
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(dead.error().msg(), "channel's dead");
}

// Pieces for sessions nobody here asked for keep no session: each id's
// uploader is told once to stop, a few a second at most, and a born-canceled
// session is never started.
TEST_F(ChannelTest, PiecesForUnknownSessionsKeepNoSessionAndAreAnsweredOnceEach) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  auto c = make_chunk(3000);
  stack->handler = std::make_shared<ServingHandler>(chunk::ChunkContent(c.data));
  auto channel = make_channel(stack, 2);
  // Encodes the same piece of the chunk under whatever session id is given, so the packages differ
  // only in who they claim to belong to.
  const auto raw_of = [&](uint32_t id) {
    std::vector<uint8_t> buf(kPackageBufferLen);
    auto rest = piece_of(c, 0, TempSeq(id)).raw_encode(buf);
    EXPECT_TRUE(rest.ok());
    buf.resize(buf.size() - rest->size());
    return buf;
  };
  tolm_base::log::ScopedCapture capture;
  constexpr uint32_t kPieces = 2000;
  for (uint32_t id = 1; id <= kPieces; ++id) {
    ASSERT_TRUE(channel->on_raw_data(raw_of(id)).ok());
    // Each id comes twice at the same instant. The repeat must not use up another answer, or the
    // ids checked below would not run on without gaps.
    ASSERT_TRUE(channel->on_raw_data(raw_of(id)).ok());
  }
  EXPECT_EQ(channel->download_session_count(), 0u);
  for (uint32_t id = 1; id <= kPieces; ++id) ASSERT_FALSE(channel->find_download(TempSeq(id)));
  ASSERT_EQ(stack->tunnels.size(), 1u);
  // Refers to the live list, so the later checks see controls added after this line. The stack
  // keeps the tunnel alive.
  const auto& controls = stack->tunnels[0]->controls;
  ASSERT_EQ(controls.size(), size_t(UnknownPieceAnswers::kPerSecond));
  for (size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i].command, PieceControlCommand::Cancel);
    // The clock stands still through the loop, so the first ids, from 1 up to kPerSecond, use up
    // the allowance and the rest go unanswered.
    EXPECT_EQ(controls[i].session_id, TempSeq(uint32_t(i + 1)));
  }
  // A second on: a few more, an id answered already not again.
  scheduler_->advance(1s);
  // Id 1 was answered a second ago and stays silent, while 2001 is new, so exactly one control is
  // added.
  ASSERT_TRUE(channel->on_raw_data(raw_of(1)).ok());
  ASSERT_TRUE(channel->on_raw_data(raw_of(kPieces + 1)).ok());
  ASSERT_EQ(controls.size(), size_t(UnknownPieceAnswers::kPerSecond) + 1);
  EXPECT_EQ(controls.back().session_id, TempSeq(kPieces + 1));
  EXPECT_FALSE(capture->contains("try start"));
  // No timer was left behind for any of the ids, so a flood of them does not fill the scheduler.
  EXPECT_EQ(scheduler_->pending(), 0u);
}

// A remote that opens upload sessions and never continues them leaves them
// canceled, to repeat their error if it asks again: each channel keeps at
// most its cap of them, all channels together the stack's, the oldest
// making room.
TEST_F(ChannelTest, CanceledUploadSessionsStayWithinTheirCaps) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  stack->limits.max_canceled_per_channel = 4;
  stack->limits.max_canceled_total = 6;
  auto c = make_chunk(3000);
  std::vector<std::shared_ptr<Channel>> channels = {make_channel(stack, 2), make_channel(stack, 3),
                                                    make_channel(stack, 4)};
  for (auto& channel : channels) {
    for (uint32_t id = 1; id <= 10; ++id) {
      // Not a stream: canceled as it starts.
      auto s = UploadSession::create(channel, TempSeq(id), PieceSessionType::unknown(), c.id);
      s->start(chunk::ChunkContent(c.data));
      ASSERT_TRUE(channel->upload(s).ok());
    }
  }
  // The first channel fills its own cap of 4, which leaves 2 of the stack's 6 for the second and
  // none for the third. Once the total is reached a channel gives up its own oldest, not
  // another's, so the first still has 4.
  EXPECT_EQ(channels[0]->canceled_upload_count(), 4u);
  EXPECT_EQ(channels[1]->canceled_upload_count(), 2u);
  EXPECT_EQ(channels[2]->canceled_upload_count(), 0u);
  EXPECT_EQ(stack->canceled_uploads().load(), 6u);
  EXPECT_TRUE(channels[0]->find_upload(TempSeq(10)));
  // Of ids 1 to 10 the last four, 7 to 10, remain.
  EXPECT_FALSE(channels[0]->find_upload(TempSeq(6)));
  // Those that expire free their room.
  for (auto& channel : channels) channel->on_time_escape(scheduler_->now() + 121 * kSec);
  EXPECT_EQ(stack->canceled_uploads().load(), 0u);
}

// What remotes make the channels write per package passes the stack's
// limiters, shared by every channel: a line a second of each kind, the next
// saying how many were held back.
TEST_F(ChannelTest, LinesRemotesMakePerPackagePassTheStacksLimiters) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  auto c = make_chunk(3000);
  stack->handler = std::make_shared<ServingHandler>(chunk::ChunkContent(c.data));
  std::vector<std::shared_ptr<Channel>> channels = {make_channel(stack, 2), make_channel(stack, 3)};
  tolm_base::log::ScopedCapture capture;
  constexpr uint32_t kInterests = 500;
  const auto interest_of = [&](uint32_t id) {
    std::vector<uint8_t> buf(kPackageBufferLen);
    datagram::DatagramOptions o;
    auto rest = Interest{TempSeq(id), c.id, PieceSessionType::stream(), {}, {}}.raw_encode(buf, o);
    EXPECT_TRUE(rest.ok());
    buf.resize(buf.size() - rest->size());
    // Carries the sequence that encoding left in the options instead of datagram_of's default of
    // 9.
    return datagram_of(std::move(buf), o.sequence);
  };
  for (uint32_t id = 1; id <= kInterests; ++id) {
    for (auto& channel : channels) ASSERT_TRUE(channel->on_datagram(interest_of(id)).ok());
  }
  // Runs what the Interests queued, so that lines written from there are counted as well.
  scheduler_->run_due();
  const auto count = [&](std::string_view text) {
    size_t n = 0;
    for (const auto& e : capture->entries()) n += e.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  const auto shown = [&] {
    size_t n = 0;
    for (const auto& e : capture->entries()) n += e.level <= tolm_base::log::LogLevel::Info ? 1 : 0;
    return n;
  };
  // One of each kind: the channel's tunnel, the Interests, the sessions.
  EXPECT_EQ(count(" got interest "), 1u);
  EXPECT_EQ(count("Active{tunnel:"), 1u);
  EXPECT_EQ(count(" started"), 1u);
  // Three in total means no other line at these levels slipped past the limiters.
  EXPECT_EQ(shown(), 3u);
  scheduler_->advance(1s);
  ASSERT_TRUE(channels[0]->on_datagram(interest_of(kInterests + 1)).ok());
  scheduler_->run_due();
  EXPECT_EQ(count(" got interest "), 2u);
  // Two channels with 500 Interests each make 1000 lines. One was written and 999 held back, and
  // the count spans both channels because they share the limiter.
  EXPECT_TRUE(capture->contains("suppressed=" + std::to_string(2 * kInterests - 1)));
}

TEST_F(ChannelTest, TwoChannelsOverAPipeMoveAChunk) {
  Pipe pipe;
  auto a_stack = std::make_shared<FakeChannelStack>(scheduler_, 1, &pipe, 0);
  auto b_stack = std::make_shared<FakeChannelStack>(scheduler_, 2, &pipe, 1);
  // Twenty whole ranges and 7 bytes, so the last range is a partial one.
  auto c = make_chunk(chunk::kRangeSize * 20 + 7);
  auto handler = std::make_shared<ServingHandler>(chunk::ChunkContent(c.data));
  b_stack->handler = handler;
  auto a = make_channel(a_stack, 2);
  auto b = make_channel(b_stack, 1);
  Channel* side[2] = {a.get(), b.get()};
  // Delivers until both queues are empty, datagrams before raw data, and runs due work after each
  // since that may queue more. Every item is popped before it is handed over, because the receiver
  // may push onto the same queue. The guard ends the loop if the two sides never stop answering
  // each other.
  auto pump = [&] {
    for (int guard = 0; guard < 10000 && (!pipe.raw.empty() || !pipe.datagrams.empty()); ++guard) {
      if (!pipe.datagrams.empty()) {
        auto [to, d] = std::move(pipe.datagrams.front());
        pipe.datagrams.pop_front();
        (void)side[to]->on_datagram(d);
      } else {
        auto [to, bytes] = std::move(pipe.raw.front());
        pipe.raw.pop_front();
        (void)side[to]->on_raw_data(bytes);
      }
      scheduler_->run_due();
    }
  };
  auto session = DownloadSession::create(a, c.id, TempSeq(5), PieceSessionType::stream(), std::nullopt);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(a->download(*session).ok());
  // Unlike upload, which accepts a repeated id, download reports it.
  auto again = a->download(*session);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "duplicated");
  pump();
  EXPECT_EQ(handler->interests, 1);
  EXPECT_EQ(b->upload_session_count(), 1u);
  // At most 100 ticks of 10 ms, one simulated second. A tick of b sends up to 8 pieces, and the
  // pump brings them to a and the controls back before the clock moves on.
  for (int tick = 0; tick < 100 && (*session)->state() == DownloadSessionState::downloading(); ++tick) {
    scheduler_->advance(10ms);
    a->on_time_escape(scheduler_->now());
    b->on_time_escape(scheduler_->now());
    pump();
  }
  ASSERT_EQ((*session)->state(), DownloadSessionState::finished());
  auto content = (*session)->take_chunk_content();
  ASSERT_TRUE(content);
  EXPECT_EQ(std::vector<uint8_t>(content->bytes().begin(), content->bytes().end()), c.data);
  // The Finish took the upload session out of the rotation.
  EXPECT_EQ(b->upload_session_count(), 0u);
  EXPECT_FALSE(b->find_upload(TempSeq(5)));
  // The finished download lingers twice the msl, then goes.
  scheduler_->advance(119s);
  // Still found after 119 seconds and gone at 121.
  EXPECT_TRUE(a->find_download(TempSeq(5)));
  scheduler_->advance(2s);
  EXPECT_FALSE(a->find_download(TempSeq(5)));
}

TEST_F(ChannelTest, InterestPastTheCapIsDroppedUntilTheCapFrees) {
  Pipe pipe;
  auto a_stack = std::make_shared<FakeChannelStack>(scheduler_, 1, &pipe, 0);
  auto b_stack = std::make_shared<FakeChannelStack>(scheduler_, 2, &pipe, 1);
  auto c = make_chunk(100);
  auto handler = std::make_shared<ServingHandler>(chunk::ChunkContent(c.data));
  b_stack->handler = handler;
  // With a cap of one, the session added below leaves no room for the Interest.
  b_stack->limits.max_sessions_per_channel = 1;
  auto a = make_channel(a_stack, 2);
  auto b = make_channel(b_stack, 1);
  // One session already served on B.
  auto busy = UploadSession::create(b, TempSeq(1), PieceSessionType::stream(), c.id);
  busy->start(chunk::ChunkContent(c.data));
  ASSERT_TRUE(b->upload(busy).ok());
  auto session = DownloadSession::create(a, c.id, TempSeq(5), PieceSessionType::stream(), std::nullopt);
  ASSERT_TRUE(a->download(*session).ok());
  auto deliver = [&] {
    while (!pipe.datagrams.empty()) {
      auto [to, d] = std::move(pipe.datagrams.front());
      pipe.datagrams.pop_front();
      // Only what is meant for B is delivered; anything addressed to A would be dropped.
      if (to == 1) (void)b->on_datagram(d);
      scheduler_->run_due();
    }
  };
  deliver();
  EXPECT_EQ(handler->interests, 0);  // dropped, unanswered
  EXPECT_EQ(b_stack->datagrams_sent, 0);
  EXPECT_TRUE(b->remove_upload(TempSeq(1)));
  // Nothing told A that its Interest was dropped, so the retry comes from its own wait: after 510
  // ms the tick sends it again, and this time B has room.
  scheduler_->advance(510ms);
  a->on_time_escape(scheduler_->now());  // the Interest goes again
  deliver();
  EXPECT_EQ(handler->interests, 1);
  EXPECT_EQ(b->upload_session_count(), 1u);
}

TEST_F(ChannelTest, AllDownloadsFailingKillsTheChannelAndADownloadRevivesIt) {
  auto stack = std::make_shared<FakeChannelStack>(scheduler_, 1, nullptr, 0);
  auto channel = make_channel(stack, 2);
  // Builds the tunnel up front, so that there is a tunnels[0] whose ticks can be checked.
  ASSERT_TRUE(channel->tunnel());
  auto c = make_chunk(10);
  auto s = DownloadSession::create(channel, c.id, TempSeq(5), PieceSessionType::stream(), std::nullopt);
  ASSERT_TRUE(channel->download(*s).ok());
  // With no pipe the Interest gets no answer, and just over five seconds is enough for the
  // download to time out.
  scheduler_->advance(5010ms);
  channel->on_time_escape(scheduler_->now());
  EXPECT_EQ(channel->state_name(), "Dead");
  EXPECT_EQ(stack->tunnel_dead_marks, 1);
  EXPECT_EQ(stack->tunnels[0]->ticks, 0);  // the tick ended at the income break
  channel->on_time_escape(scheduler_->now());
  EXPECT_EQ(stack->tunnels[0]->ticks, 0);  // a dead channel does not drive its tunnel
  auto next = DownloadSession::create(channel, c.id, TempSeq(6), PieceSessionType::stream(), std::nullopt);
  ASSERT_TRUE(channel->download(*next).ok());
  // A new download takes the channel out of Dead, but only to Unknown, as nothing has shown yet
  // that the remote is back.
  EXPECT_EQ(channel->state_name(), "Unknown");
}


// Whether the remote still answers is read off the sessions that still wait
// on it: one that ended and only stays to answer late pieces (two minutes)
// does not keep the channel alive beside one that timed out; one still
// waiting on its own interest does.
TEST_F(ChannelTest, OnlySessionsStillWaitingOnTheRemoteKeepTheChannelAlive) {
  struct Case {
    const char* name;
    bool other_ended;
    const char* state;
    int marks;
  };
  const Case cases[] = {
      {"beside a session that ended and stays", true, "Dead", 1},
      {"beside a session still waiting", false, "Active", 0},
  };
  // Raised twice per case, so the cases use different devices: 11 and 12, then 13 and 14.
  uint8_t seed = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto stack = std::make_shared<FakeChannelStack>(scheduler_, ++seed, nullptr, 0);
    auto channel = make_channel(stack, ++seed);
    ASSERT_TRUE(channel->tunnel());
    auto c = make_chunk(seed);
    auto other = DownloadSession::create(channel, c.id, TempSeq(7), PieceSessionType::stream(), std::nullopt);
    // An ended session has to be in the channel before it is canceled, because the case is about
    // one that stays there.
    if (k.other_ended) {
      ASSERT_TRUE(channel->download(*other).ok());
      (*other)->cancel_by_error(HalvoError(HalvoErrorCode::Interrupted, "task stopped"));
    }
    auto s = DownloadSession::create(channel, c.id, TempSeq(5), PieceSessionType::stream(), std::nullopt);
    ASSERT_TRUE(channel->download(*s).ok());
    scheduler_->advance(3s);
    if (!k.other_ended) {
      // Joins three seconds late, so at the tick it has waited 2.01 seconds and s 5.01. Its wait
      // runs from download, not from create, which is why it has not timed out.
      ASSERT_TRUE(channel->download(*other).ok());
    }
    scheduler_->advance(2010ms);
    channel->on_time_escape(scheduler_->now());
    // s times out in both cases, so the difference in the channel's state comes from the other
    // session alone.
    EXPECT_EQ((*s)->state(), DownloadSessionState::canceled(HalvoErrorCode::Timeout));
    EXPECT_EQ(channel->state_name(), k.state);
    EXPECT_EQ(stack->tunnel_dead_marks, k.marks);
  }
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
