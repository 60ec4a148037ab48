#include "tolm_yro/ndn/channel/download_session.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/fake_session_channel.h"
#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"

namespace tolm_yro::ndn::channel {
namespace {

using test::kMs;
using test::kSec;
using test::kStart;
using State = DownloadSessionState;
using chunk::test::make_chunk;
using chunk::test::piece_of;

class DownloadSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<DownloadSession> session(const chunk::test::TestChunk& c) {
    chunk_ = c;
    auto s = DownloadSession::create(channel_, c.id, TempSeq(7), PieceSessionType::stream(), "ref");
    EXPECT_TRUE(s.ok());
    return *s;
  }
  void advance(uint64_t us) { clock_.advance(std::chrono::microseconds(us)); }
  // Channel ticks every 10 ms up to `until` after the start; the time after
  // the start of the first tick that failed, or 0.
  uint64_t tick_until(DownloadSession& s, uint64_t until) {
    while (clock_.now() < kStart + until) {
      advance(10 * kMs);
      if (!s.on_time_escape(clock_.now()).ok()) return clock_.now() - kStart;
    }
    return 0;
  }
  std::vector<PieceControlCommand> commands() const {
    std::vector<PieceControlCommand> out;
    for (const auto& c : channel_->controls) out.push_back(c.command);
    return out;
  }

  types::ManualScheduler clock_{kStart};
  std::shared_ptr<test::FakeSessionChannel> channel_ = std::make_shared<test::FakeSessionChannel>(clock_);
  chunk::test::TestChunk chunk_;
};

TEST_F(DownloadSessionTest, InterestIsResentPastTheIntervalUntilItTimesOut) {
  auto s = session(make_chunk(3000));
  EXPECT_EQ(s->start(), State::downloading());
  EXPECT_EQ(channel_->reset_dead_calls, 1);
  ASSERT_EQ(channel_->interests.size(), 1u);
  EXPECT_EQ(channel_->interests[0],
            (Interest{TempSeq(7), chunk_.id, PieceSessionType::stream(), std::nullopt, std::string("ref")}));
  // The first tick past 500 ms resends; nothing at 500 ms itself.
  EXPECT_EQ(tick_until(*s, 500 * kMs), 0u);
  EXPECT_EQ(channel_->interests.size(), 1u);
  EXPECT_EQ(tick_until(*s, 510 * kMs), 0u);
  EXPECT_EQ(channel_->interests.size(), 2u);
  // Every 510 ms (the first tick past 500 ms after each), then the first
  // tick past 5 s gives up.
  EXPECT_EQ(tick_until(*s, 6 * kSec), 5010 * kMs);
  EXPECT_EQ(channel_->interests.size(), 10u);
  EXPECT_EQ(s->state(), State::canceled(HalvoErrorCode::Timeout));
  EXPECT_EQ(s->error()->msg(), "interest timeout");
  // A second start sends nothing.
  EXPECT_EQ(s->start(), State::canceled(HalvoErrorCode::Timeout));
  EXPECT_EQ(channel_->interests.size(), 10u);
}

TEST_F(DownloadSessionTest, StallAsksForLostPiecesAndBreaksOnTheEleventhRound) {
  // The resend interval's loss check alone: ticks so long that the reports
  // between its checks never come due.
  channel_->config.channel_manager_tick = std::chrono::seconds(100);
  auto s = session(make_chunk(chunk::kRangeSize * 4));
  s->start();
  s->on_piece_data(piece_of(chunk_, 0));
  s->on_piece_data(piece_of(chunk_, 2));
  // Progress resets the rounds: five rounds, then piece 3 comes in.
  EXPECT_EQ(tick_until(*s, 2600 * kMs), 0u);
  ASSERT_EQ(channel_->controls.size(), 5u);
  for (const auto& c : channel_->controls) {
    EXPECT_EQ(c.command, PieceControlCommand::Continue);
    EXPECT_EQ(c.max_index, 2u);
    EXPECT_EQ(c.lost_index, (LostIndex{{1, 2}}));
    EXPECT_TRUE(c.sequence.is_valid());
    EXPECT_EQ(c.session_id, TempSeq(7));
  }
  s->on_piece_data(piece_of(chunk_, 3));
  const uint64_t progress = clock_.now() - kStart;
  // Ten more Continues, each 510 ms apart, and the eleventh round breaks.
  const uint64_t broke = tick_until(*s, 20 * kSec);
  EXPECT_EQ(broke, progress + 11 * 510 * kMs);
  EXPECT_EQ(channel_->controls.size(), 15u);
  EXPECT_EQ(channel_->controls.back().max_index, 3u);
  EXPECT_EQ(s->state(), State::canceled(HalvoErrorCode::Timeout));
  EXPECT_EQ(s->error()->msg(), "interest timeout");
}

// While pieces keep coming, each gap is asked for once, two ticks after it
// was seen, naming the chunk's last index as the highest so that nothing
// past the highest piece in is sent again; the loss check of the resend
// interval never comes due.
TEST_F(DownloadSessionTest, GapsAreAskedForOnceAsTheyAreSeenWhilePiecesFlow) {
  auto s = session(make_chunk(chunk::kRangeSize * 100));
  s->start();
  const std::vector<uint32_t> missing = {3, 40, 41, 77};
  std::vector<std::pair<uint64_t, LostIndex>> asked;  // ms after the start, ranges
  uint32_t next = 0;
  for (uint64_t ms = 0; next < 95; ms += 10) {
    for (int i = 0; i < 5; ++i, ++next) {
      if (std::find(missing.begin(), missing.end(), next) == missing.end()) s->on_piece_data(piece_of(chunk_, next));
    }
    advance(10 * kMs);
    const size_t before = channel_->controls.size();
    ASSERT_TRUE(s->on_time_escape(clock_.now()).ok());
    for (size_t c = before; c < channel_->controls.size(); ++c) {
      const auto& control = channel_->controls[c];
      EXPECT_EQ(control.command, PieceControlCommand::Continue);
      EXPECT_EQ(control.max_index, 99u);
      asked.emplace_back(ms + 10, control.lost_index.value_or(LostIndex{}));
    }
  }
  // Pieces 0-4 came at 0 ms, 40-44 at 80 ms, 75-79 at 150 ms.
  const std::vector<std::pair<uint64_t, LostIndex>> expected = {
      {20, {{3, 4}}}, {100, {{40, 42}}}, {170, {{77, 78}}}};
  EXPECT_EQ(asked, expected);
}

// When pieces stop, what is missing is asked for after three ticks, then
// after twice as long each time, up to the resend interval; the highest
// piece in is named (and with it the rest of the chunk asked for) once a
// lost piece came again after it. A silence with no gap and no lost piece
// come again asks nothing before the resend interval: the uploader may be
// slow, and the rest of the chunk is still on its way.
TEST_F(DownloadSessionTest, ASilenceAsksForWhatIsMissingSoonThenLessOften) {
  using Report = std::tuple<uint64_t, std::optional<uint32_t>, std::optional<LostIndex>>;  // ms of silence
  struct Case {
    const char* name;
    std::vector<uint32_t> pieces;  // in the order they come
    std::optional<LostIndex> lost;
    uint32_t max_index;
    bool quick;
  };
  const Case cases[] = {
      {"a gap, more still to come", {0, 1, 3, 4}, LostIndex{{2, 3}}, 9, true},
      {"a lost piece came again", {0, 1, 3, 4, 6, 2}, LostIndex{{5, 6}}, 6, true},
      {"the last lost piece came again", {0, 1, 3, 4, 2}, std::nullopt, 4, true},
      {"nothing missing below the highest", {0, 1, 2}, std::nullopt, 2, false},
  };
  for (const auto& c : cases) {
    channel_->controls.clear();
    auto s = session(make_chunk(chunk::kRangeSize * 10));
    s->start();
    for (uint32_t i : c.pieces) s->on_piece_data(piece_of(chunk_, i));
    const uint64_t quiet_from = clock_.now();
    std::vector<Report> reports;
    while (clock_.now() < quiet_from + 495 * kMs) {
      advance(10 * kMs);
      const size_t before = channel_->controls.size();
      ASSERT_TRUE(s->on_time_escape(clock_.now()).ok()) << c.name;
      for (size_t i = before; i < channel_->controls.size(); ++i) {
        const auto& control = channel_->controls[i];
        reports.emplace_back((clock_.now() - quiet_from) / kMs, control.max_index, control.lost_index);
      }
    }
    // A gap's own report two ticks after it was seen, then the quick ones.
    std::vector<Report> expected;
    if (c.lost) expected.emplace_back(20, 9, c.lost);
    if (c.quick) {
      for (uint64_t ms : {40, 110, 240, 490}) expected.emplace_back(ms, c.max_index, c.lost);
    }
    EXPECT_EQ(reports, expected) << c.name;
  }
}

TEST_F(DownloadSessionTest, FinishedChunkIsTakenOnceAndLatePiecesGetFinishPastTheInterval) {
  auto s = session(make_chunk(chunk::kRangeSize * 2 + 5));
  std::vector<State> ended;
  s->wait_finish([&](State st) { ended.push_back(st); });
  s->start();
  for (uint32_t i : {2u, 0u, 1u}) s->on_piece_data(piece_of(chunk_, i));
  EXPECT_EQ(s->state(), State::finished());
  EXPECT_EQ(ended, std::vector<State>{State::finished()});
  EXPECT_EQ(commands(), std::vector<PieceControlCommand>{PieceControlCommand::Finish});
  EXPECT_FALSE(channel_->controls[0].max_index);
  // Nothing to resend once complete; a dying channel leaves it as it is.
  EXPECT_EQ(tick_until(*s, 2 * kSec), 0u);
  s->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "channel's dead"));
  EXPECT_EQ(s->state(), State::finished());
  advance(100 * kMs);
  s->on_piece_data(piece_of(chunk_, 1));
  EXPECT_EQ(channel_->controls.size(), 2u);  // 2 s after the finish: Finish again
  advance(100 * kMs);
  s->on_piece_data(piece_of(chunk_, 1));
  EXPECT_EQ(channel_->controls.size(), 2u);
  advance(500 * kMs);
  s->on_piece_data(piece_of(chunk_, 1));
  EXPECT_EQ(commands(), std::vector<PieceControlCommand>(3, PieceControlCommand::Finish));

  auto content = s->take_chunk_content();
  ASSERT_TRUE(content);
  EXPECT_EQ(std::vector<uint8_t>(content->bytes().begin(), content->bytes().end()), chunk_.data);
  EXPECT_FALSE(s->take_chunk_content());
  std::vector<State> late;
  s->wait_finish([&](State st) { late.push_back(st); });
  EXPECT_EQ(late, std::vector<State>{State::finished()});
}

TEST_F(DownloadSessionTest, BytesThatAreNotTheChunksEndInvalidData) {
  // Pieces of the right geometry whose bytes hash to another id.
  auto other = make_chunk(chunk::kRangeSize + 10, 2);
  auto s = session(make_chunk(chunk::kRangeSize + 10, 1));
  std::vector<State> ended;
  s->wait_finish([&](State st) { ended.push_back(st); });
  s->start();
  for (uint32_t i : {0u, 1u}) {
    auto p = piece_of(other, i);
    p.chunk = chunk_.id;
    s->on_piece_data(p);
  }
  EXPECT_EQ(s->state(), State::canceled(HalvoErrorCode::InvalidData));
  EXPECT_EQ(ended, std::vector<State>{State::canceled(HalvoErrorCode::InvalidData)});
  EXPECT_FALSE(s->take_chunk_content());
  EXPECT_TRUE(channel_->controls.empty());
}

// The chunk's digest is taken on the channel's scheduler, not in the push of
// the last piece: the session ends only once that work ran, with what the
// digest says, and a cancel meanwhile stands.
TEST_F(DownloadSessionTest, TheEndWaitsForTheHashOffTheReceiveThread) {
  struct Case {
    const char* name;
    bool other_bytes;
    bool cancel_while_hashing;
    State end;
    std::vector<PieceControlCommand> sent;
  };
  const Case cases[] = {
      {"the chunk's bytes", false, false, State::finished(), {PieceControlCommand::Finish}},
      {"other bytes", true, false, State::canceled(HalvoErrorCode::InvalidData), {}},
      {"canceled while hashing", false, true, State::canceled(HalvoErrorCode::Timeout), {}},
  };
  channel_->defer_work = true;
  for (const auto& c : cases) {
    channel_->controls.clear();
    const auto other = make_chunk(chunk::kRangeSize * 2 + 5, 2);
    auto s = session(make_chunk(chunk::kRangeSize * 2 + 5, 1));
    std::vector<State> ended;
    s->wait_finish([&](State st) { ended.push_back(st); });
    s->start();
    for (uint32_t i : {0u, 1u, 2u}) {
      auto p = piece_of(c.other_bytes ? other : chunk_, i);
      p.chunk = chunk_.id;
      s->on_piece_data(p);
    }
    EXPECT_EQ(s->state(), State::downloading()) << c.name;
    EXPECT_TRUE(ended.empty()) << c.name;
    EXPECT_TRUE(channel_->controls.empty()) << c.name;
    if (c.cancel_while_hashing) s->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "channel's dead"));
    EXPECT_GE(clock_.run_due(), 1u) << c.name;
    EXPECT_EQ(s->state(), c.end) << c.name;
    EXPECT_EQ(ended, std::vector<State>{c.end}) << c.name;
    EXPECT_EQ(commands(), c.sent) << c.name;
    EXPECT_EQ(s->take_chunk_content().has_value(), c.end == State::finished()) << c.name;
  }
}

TEST_F(DownloadSessionTest, PiecesAfterACancelGetCancelAtOnceThenPastTheInterval) {
  auto c = make_chunk(3000);
  auto born = DownloadSession::canceled(channel_, TempSeq(9), c.id, HalvoError(HalvoErrorCode::NotFound, "no chunk"));
  std::vector<State> ended;
  born->wait_finish([&](State st) { ended.push_back(st); });
  EXPECT_EQ(ended, std::vector<State>{State::canceled(HalvoErrorCode::NotFound)});

  born->on_piece_data(piece_of(c, 0, TempSeq(9)));
  ASSERT_EQ(channel_->controls.size(), 1u);
  EXPECT_EQ(channel_->controls[0].command, PieceControlCommand::Cancel);
  EXPECT_EQ(channel_->controls[0].session_id, TempSeq(9));
  advance(500 * kMs);
  born->on_piece_data(piece_of(c, 1, TempSeq(9)));
  EXPECT_EQ(channel_->controls.size(), 1u);
  advance(1);
  born->on_piece_data(piece_of(c, 1, TempSeq(9)));
  EXPECT_EQ(channel_->controls.size(), 2u);
  EXPECT_TRUE(channel_->interests.empty());
}

TEST_F(DownloadSessionTest, RemoteErrorCancelsAndKeepsTheFirstError) {
  auto s = session(make_chunk(3000));
  std::vector<State> ended;
  s->wait_finish([&](State st) { ended.push_back(st); });
  s->start();
  RespInterest resp{TempSeq(7), chunk_.id, HalvoErrorCode::Ok, {}, {}, {}};
  EXPECT_TRUE(s->on_resp_interest(resp).ok());
  EXPECT_EQ(s->state(), State::downloading());
  resp.err = HalvoErrorCode::NotFound;
  EXPECT_TRUE(s->on_resp_interest(resp).ok());
  EXPECT_EQ(s->error()->msg(), "remote resp interest error");
  s->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "channel's dead"));
  EXPECT_EQ(s->state(), State::canceled(HalvoErrorCode::NotFound));
  EXPECT_EQ(ended, std::vector<State>{State::canceled(HalvoErrorCode::NotFound)});
  EXPECT_TRUE(s->on_time_escape(clock_.now() + 10 * kSec).ok());
}

TEST_F(DownloadSessionTest, SpeedCountsPieceBytesPerSecond) {
  channel_->initial_speed = 4000;
  auto s = session(make_chunk(chunk::kRangeSize * 4));
  EXPECT_EQ(s->history_speed(), 4000u);
  s->start();
  s->on_piece_data(piece_of(chunk_, 0));
  s->on_piece_data(piece_of(chunk_, 1));
  advance(kSec);
  EXPECT_EQ(s->calc_speed(clock_.now()), chunk::kRangeSize * 2);
  EXPECT_EQ(s->calc_speed(clock_.now()), chunk::kRangeSize * 2);  // same time: the stored speed
  EXPECT_EQ(s->cur_speed(), chunk::kRangeSize * 2);
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
