#include "tolm_yro/ndn/channel/upload_session.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/fake_session_channel.h"
#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro/ndn/channel/upload_gate.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/ndn/chunk/piece_geometry.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using test::kMs;
using test::kSec;
using test::kStart;
using UploadState = UploadSessionState;

class UploadSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<UploadSession> started(uint32_t len, PieceSessionType type = PieceSessionType::stream()) {
    chunk_ = chunk::test::make_chunk(len);
    auto s = UploadSession::create(channel_, TempSeq(7), type, chunk_.id);
    s->start(chunk::ChunkContent(chunk_.data));
    return s;
  }
  // The index of the piece the session hands out now, or none.
  std::optional<uint32_t> next_index(UploadSession& s) {
    std::vector<uint8_t> buf(kPackageBufferLen - chunk::kRawDataHeaderRoom);
    auto n = s.next_piece(buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return std::nullopt;
    auto piece = PieceData::raw_decode(ConstBytes(buf).first(*n).subspan(1));
    EXPECT_TRUE(piece.ok());
    EXPECT_EQ(piece->session_id, TempSeq(7));
    return piece->desc.index;
  }
  PieceControl control(PieceControlCommand command) {
    PieceControl c;
    c.sequence = TempSeq(1);
    c.session_id = TempSeq(7);
    c.chunk = chunk_.id;
    c.command = command;
    return c;
  }
  void advance(uint64_t us) { clock_.advance(std::chrono::microseconds(us)); }

  types::ManualScheduler clock_{kStart};
  std::shared_ptr<test::FakeSessionChannel> channel_ = std::make_shared<test::FakeSessionChannel>(clock_);
  chunk::test::TestChunk chunk_;
};

// A session with nothing to send and a quiet remote is canceled past the
// pending time-out, however often the channel asks it again; one whose
// remote steers it meanwhile stays.
TEST_F(UploadSessionTest, IdleEncoderIsCanceledPastPendingTimeoutButBusyOneStays) {
  auto idle = started(10);
  EXPECT_EQ(next_index(*idle), 0u);
  EXPECT_EQ(next_index(*idle), std::nullopt);  // pending from now
  auto busy = started(10);
  EXPECT_EQ(next_index(*busy), 0u);
  EXPECT_EQ(next_index(*busy), std::nullopt);
  advance(5 * kSec);
  EXPECT_EQ(idle->on_time_escape(clock_.now()), UploadState::uploading());  // 5 s is not longer than 5 s
  EXPECT_EQ(next_index(*idle), std::nullopt);  // asked again: still pending from then
  ASSERT_TRUE(busy->on_piece_control(control(PieceControlCommand::Continue)).ok());  // the remote speaks
  advance(1);
  EXPECT_EQ(idle->on_time_escape(clock_.now()), UploadState::canceled(HalvoErrorCode::Timeout));
  EXPECT_EQ(idle->state(), UploadState::canceled(HalvoErrorCode::Timeout));
  EXPECT_EQ(busy->on_time_escape(clock_.now()), UploadState::uploading());
  // Never heard from the remote: the canceled session goes on the next tick.
  EXPECT_EQ(idle->on_time_escape(clock_.now()), UploadState::removed());
}

// Before the remote acknowledges a round that carried one of its pieces, a
// session hands out one window; held back, it is pending from the first
// time it was, however often it is asked, and times out as an idle one.
TEST_F(UploadSessionTest, NoMoreThanTheFirstWindowGoesBeforeTheRemoteAcknowledges) {
  constexpr uint32_t kWindow = UploadSession::kPiecesBeforeDelivery;
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged);
    auto s = started((kWindow + 100) * chunk::kRangeSize);
    const uint64_t before_first = clock_.now() - 1;
    advance(kMs);
    for (uint32_t i = 0; i < kWindow; ++i) ASSERT_TRUE(next_index(*s)) << i;
    EXPECT_EQ(next_index(*s), std::nullopt);
    s->on_delivered(before_first, true);  // an answer to a round sent before it
    EXPECT_EQ(next_index(*s), std::nullopt);
    if (acknowledged) s->on_delivered(clock_.now(), true);
    uint32_t more = 0;
    for (int tick = 0; tick < 600 && s->state().tag == UploadState::Tag::Uploading; ++tick) {
      advance(10 * kMs);
      for (int i = 0; i < 10; ++i) more += next_index(*s) ? 1 : 0;
      (void)s->on_time_escape(clock_.now());
    }
    EXPECT_EQ(s->delivered(), acknowledged);
    EXPECT_EQ(more, acknowledged ? 100u : 0u);
    EXPECT_EQ(s->state(), UploadState::canceled(HalvoErrorCode::Timeout));
  }
}

TEST_F(UploadSessionTest, CanceledSessionLingersWhileRemoteAsksThenGoes) {
  auto s = started(3000);
  ASSERT_TRUE(s->on_piece_control(control(PieceControlCommand::Cancel)).ok());
  const UploadState interrupted = UploadState::canceled(HalvoErrorCode::Interrupted);
  advance(120 * kSec);
  EXPECT_EQ(s->on_time_escape(clock_.now()), interrupted);
  // The remote asks again: the error goes back and the linger starts anew.
  ASSERT_TRUE(s->on_interest(Interest{TempSeq(7), chunk_.id, PieceSessionType::stream(), {}, {}}).ok());
  ASSERT_TRUE(s->on_piece_control(control(PieceControlCommand::Continue)).ok());
  ASSERT_EQ(channel_->resps.size(), 2u);
  for (const auto& r : channel_->resps) {
    EXPECT_EQ(r, (RespInterest{TempSeq(7), chunk_.id, HalvoErrorCode::Interrupted, {}, {}, {}}));
  }
  advance(120 * kSec);
  EXPECT_EQ(s->on_time_escape(clock_.now()), interrupted);
  advance(1);
  EXPECT_EQ(s->on_time_escape(clock_.now()), UploadState::removed());
  EXPECT_EQ(next_index(*s), std::nullopt);
}

TEST_F(UploadSessionTest, CanceledWithoutRemoteContactIsRemovedOnFirstTick) {
  auto s = started(3000);
  s->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "channel's dead"));
  EXPECT_EQ(s->last_active(), 0u);
  EXPECT_EQ(s->on_time_escape(clock_.now()), UploadState::removed());
}

TEST_F(UploadSessionTest, FinishThenCancelIsInterruptedAndFinishedIsRemoved) {
  auto finished = started(3000);
  ASSERT_TRUE(finished->on_piece_control(control(PieceControlCommand::Finish)).ok());
  EXPECT_EQ(finished->state(), UploadState::finished());
  EXPECT_EQ(next_index(*finished), std::nullopt);
  EXPECT_EQ(finished->on_time_escape(clock_.now()), UploadState::removed());

  auto canceled = started(3000);
  ASSERT_TRUE(canceled->on_piece_control(control(PieceControlCommand::Finish)).ok());
  ASSERT_TRUE(canceled->on_piece_control(control(PieceControlCommand::Cancel)).ok());
  EXPECT_EQ(canceled->state(), UploadState::canceled(HalvoErrorCode::Interrupted));
  EXPECT_EQ(canceled->on_time_escape(clock_.now()), UploadState::canceled(HalvoErrorCode::Interrupted));
  // A cancel keeps its first code.
  canceled->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "channel's dead"));
  EXPECT_EQ(canceled->state(), UploadState::canceled(HalvoErrorCode::Interrupted));
}

TEST_F(UploadSessionTest, StartRefusesOtherPieceTypesAndAFailedEncoderCancels) {
  auto raptor = started(3000, PieceSessionType::raptor());
  EXPECT_EQ(raptor->state(), UploadState::canceled(HalvoErrorCode::NotImplement));

  // Content that is not the chunk's: the encoder fails, and so the session.
  auto s = UploadSession::create(channel_, TempSeq(7), PieceSessionType::stream(), chunk::test::make_chunk(3000).id);
  s->start(chunk::ChunkContent(std::vector<uint8_t>(10)));
  std::vector<uint8_t> buf(kPackageBufferLen);
  auto n = s->next_piece(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(s->state(), UploadState::canceled(HalvoErrorCode::InvalidData));
  // A second start does nothing.
  s->start(chunk::ChunkContent(std::vector<uint8_t>(3000)));
  EXPECT_EQ(s->state(), UploadState::canceled(HalvoErrorCode::InvalidData));
}

TEST_F(UploadSessionTest, RemoteSteersThePieceOrder) {
  auto s = started(chunk::kRangeSize * 4);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(next_index(*s), i);
  EXPECT_EQ(next_index(*s), std::nullopt);
  // Continue without max_index changes nothing; with it the lost go again.
  ASSERT_TRUE(s->on_piece_control(control(PieceControlCommand::Continue)).ok());
  EXPECT_EQ(next_index(*s), std::nullopt);
  auto cont = control(PieceControlCommand::Continue);
  cont.max_index = 3;
  cont.lost_index = LostIndex{{1, 2}};
  ASSERT_TRUE(s->on_piece_control(cont).ok());
  EXPECT_EQ(next_index(*s), 1u);
  EXPECT_EQ(next_index(*s), std::nullopt);
  // A repeated Interest starts the order over.
  ASSERT_TRUE(s->on_interest(Interest{TempSeq(7), chunk_.id, PieceSessionType::stream(), {}, {}}).ok());
  EXPECT_EQ(next_index(*s), 0u);
  EXPECT_TRUE(channel_->resps.empty());
  auto pause = s->on_piece_control(control(PieceControlCommand::Pause));
  ASSERT_FALSE(pause.ok());
  EXPECT_EQ(pause.error().code(), HalvoErrorCode::NotImplement);
  EXPECT_EQ(pause.error().msg(), "not implemented");
  EXPECT_EQ(s->last_active(), clock_.now());
}

TEST_F(UploadSessionTest, SpeedIsBytesPerSecondSinceLastCalculation) {
  auto s = started(chunk::kRangeSize * 4);
  EXPECT_EQ(next_index(*s), 0u);
  advance(kSec / 2);
  const uint32_t speed = s->calc_speed(clock_.now());
  EXPECT_EQ(speed, (chunk::kPieceHeaderLen + chunk::kRangeSize) * 2);
  EXPECT_EQ(s->calc_speed(clock_.now()), speed);  // same time stamp: the stored speed
}

TEST(UploadGateTest, CapsAndRateLimit) {
  UploadLimits limits;
  limits.max_sessions_per_channel = 2;
  limits.max_sessions_total = 5;
  limits.interests_per_second = 10;
  limits.interest_burst = 3;
  UploadGate gate(limits, kStart);
  EXPECT_FALSE(gate.admit(2, 2, kStart));  // channel full
  EXPECT_FALSE(gate.admit(0, 5, kStart));  // all channels full
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.admit(0, 0, kStart)) << i;
  EXPECT_FALSE(gate.admit(0, 0, kStart));  // burst spent
  EXPECT_FALSE(gate.admit(0, 0, kStart + 99 * kMs));
  EXPECT_TRUE(gate.admit(0, 0, kStart + 100 * kMs));  // one token a tenth of a second
  EXPECT_FALSE(gate.admit(0, 0, kStart + 100 * kMs));
  EXPECT_TRUE(gate.admit(1, 4, kStart + 10 * kSec));
  EXPECT_TRUE(gate.admit(1, 4, kStart + 10 * kSec));
  EXPECT_TRUE(gate.admit(1, 4, kStart + 10 * kSec));
  EXPECT_FALSE(gate.admit(1, 4, kStart + 10 * kSec));  // refilled to the burst, not past it
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
