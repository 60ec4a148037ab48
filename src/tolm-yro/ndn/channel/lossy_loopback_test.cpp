// A chunk download across a seeded lossy link between two stacks on
// loopback: how the downloader asks for what it lost, and how its session
// ends when its channel closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tolm_yro_testing/channel_loopback_rig.h"
#include "ndn/chunk/chunk_test_util.h"
#include "tolm_base/log/log.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using chunk::test::make_chunk;
using protocol::test::make_identity;
using test::join_udp;
using test::open_ndn_peer;
using test::pump_until;
using test::start_fetch;

const protocol::test::Identity& lossy_identity_a() {
  static const auto id = make_identity(71);
  return id;
}
const protocol::test::Identity& lossy_identity_b() {
  static const auto id = make_identity(72);
  return id;
}

// The download's own lines and every error line, and nothing else: a
// transfer's trace lines would cost more than the transfer.
class DownloadLines final : public tolm_base::log::Sink {
 public:
  bool enabled(tolm_base::log::LogLevel level, std::string_view target) const override {
    return level == tolm_base::log::LogLevel::Error || target == kDownloadTarget;
  }
  void write(const tolm_base::log::Record& record) override {
    std::lock_guard g(mu_);
    lines_.emplace_back(record.level, std::string(record.message));
  }
  size_t count(tolm_base::log::LogLevel level, std::string_view text) const {
    std::lock_guard g(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first == level && l.second.find(text) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<tolm_base::log::LogLevel, std::string>> lines_;
};

// Across a seeded lossy link, A's download asks for each gap as it sees it
// and, after a short silence, for all that is still missing, without
// waiting out the resend interval; once it finished, closing its channel
// writes no error line for it. The interval is long here, so that a busy
// machine's stalled threads do not reach it. A lost last piece, which no
// later piece shows, is still asked for only after it; which datagrams the
// link drops depends on how both directions' datagrams interleave, so that
// is allowed once.
TEST(ChannelLossTest, GapsAreAskedForAsTheyComeAndAFinishedDownloadClosesQuietly) {
  using tolm_base::log::LogLevel;
  tolm_yro::test::IoThreads io;
  stack::YroStackConfig config;
  // Estimate rounds a loaded machine's threads answer late must not break
  // the link: what is checked here is how losses are asked for.
  config.ndn.channel.no_resp_limit = 1000;
  config.ndn.channel.resend_interval = 2s;
  config.ndn.channel.resend_timeout = 20s;
  auto a = open_ndn_peer(io, lossy_identity_a(), config);
  auto b = open_ndn_peer(io, lossy_identity_b(), config);
  testing::LossyLinkConfig cfg;
  cfg.seed = 53;
  cfg.loss = 0.01;
  auto link = testing::LossyLink::open(a->udp(), b->udp(), cfg);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(join_udp(*a, *b, link->get()));
  auto lines = std::make_shared<DownloadLines>();
  const auto previous = tolm_base::log::current_sink();
  const LogLevel previous_level = tolm_base::log::max_level();
  tolm_base::log::set_sink(lines);
  tolm_base::log::set_max_level(LogLevel::Debug);
  const auto c = make_chunk(4u << 20, 7);
  b->handler->add(chunk::ChunkContent(c.data));
  auto fetch = start_fetch(*a, *b, c.id, 201);
  const auto ended = pump_until(*a, *b, [&] { return fetch.ended(); }, 30s);
  a->manager->close();
  tolm_base::log::set_max_level(previous_level);
  tolm_base::log::set_sink(previous);
  ASSERT_TRUE(ended);
  EXPECT_EQ(fetch.session->state(), DownloadSessionState::finished());
  EXPECT_GT((*link)->counts().dropped, 0u);
  EXPECT_GT(lines->count(LogLevel::Debug, " gaps seen "), 0u);
  EXPECT_LE(lines->count(LogLevel::Debug, " dectect loss piece "), 1u) << (*link)->counts().dropped << " dropped";
  EXPECT_EQ(lines->count(LogLevel::Error, "cancel by err"), 0u);
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
