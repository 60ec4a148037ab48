#include "tolm_yro/ndn/ndn_stack.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "ndn/chunk/test_util.h"
#include "tolm_yro_testing/two_stack_rig.h"
#include "tolm_yro_testing/test_files.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/lossy_link.h"
#include "tolm_yro_testing/test_sn.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/channel/channel_manager.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/assembly/open.h"

namespace tolm_yro::ndn {
namespace {

using namespace std::chrono_literals;
using download::DownloadContext;
using download::DownloadTaskState;
using protocol::test::Identity;
using stack::StackGuard;
using stack::StackOpenParams;
using stack::YroStackOpen;
using tolm_base::ChunkId;
using tolm_base::Device;
using tolm_base::Endpoint;
using tolm_base::HalvoErrorCode;
using testing_sn::sn_udp_ep;

using test::file_bytes;
using test::kRigChunkLen;

class NdnStackTest : public ::testing::Test {
 protected:
  StackGuard open(const Identity& id, std::vector<Device> known = {},
                  std::chrono::milliseconds resend_interval = 500ms, std::chrono::seconds resend_timeout = 5s) {
    return rig_.open(id, std::move(known), resend_interval, resend_timeout);
  }
  static void kill(const StackGuard& g) { test::TwoStackRig::kill(g); }
  std::shared_ptr<NdnStack> ndn(const StackGuard& g) { return g.ndn(); }
  tolm_base::File put_file(const StackGuard& g, const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    return rig_.put_file(g, path, bytes);
  }
  std::shared_ptr<download::DownloadTask> download(const StackGuard& g, const tolm_base::File& file,
                                                   const tolm_base::DeviceId& from, const std::filesystem::path& path) {
    return rig_.download(g, file, from, path);
  }
  static ::testing::AssertionResult wait_end(const std::shared_ptr<download::DownloadTask>& task, std::chrono::seconds limit) {
    return test::TwoStackRig::wait_end(task, limit);
  }

  tolm_test::TestTempDir dir_;
  const Identity& a_id_ = protocol::test::secp_identity();
  const Identity& b_id_ = protocol::test::secp_identity2();
  tolm_yro::test::IoThreads io_{3};
  test::TwoStackRig rig_{io_};
};

TEST_F(NdnStackTest, OpenMakesThePartWithOneMemTrackerAndVportOne) {
  auto a = open(a_id_);
  auto part = ndn(a);
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->mem_tracker());
  // A chunk recorded in the cache is locatable through the tracker: one
  // table serves both.
  const auto bytes = file_bytes(1000, 1);
  const auto file = put_file(a, dir_.path() / "one", bytes);
  const auto id = *ChunkId::calculate(bytes);
  EXPECT_TRUE(io_.run(part->chunk_manager().store().exists(id)));
  EXPECT_EQ(part->mem_tracker()->size(), 1u);
  // Vport 1 is the channels'.
  EXPECT_FALSE(a->datagram_manager().bind(channel::kChannelVport).ok());
  // The timer runs the statistic work.
  EXPECT_TRUE(tolm_test::eventually([&] { return part->statistic_runs() >= 1; }, 5s));
  // Raw data of a remote without a channel.
  EXPECT_EQ(part->channel_manager().on_raw_data_of(std::vector<uint8_t>{0x60}, b_id_.id).error().msg(),
            "channel not exists");
}

TEST_F(NdnStackTest, TickRunsTheStatisticWorkOncePerInterval) {
  auto a = open(a_id_);
  auto part = ndn(a);
  // Its own timer runs too; only the difference matters.
  const uint64_t t = part->now() + 3'600'000'000ull;
  const uint64_t before = part->statistic_runs();
  part->on_time_escape(t);
  part->on_time_escape(t);             // the clock did not move
  part->on_time_escape(t + 500'000);   // within the interval
  part->on_time_escape(t + 1'000'000); // not longer than it
  EXPECT_EQ(part->statistic_runs(), before + 1);
  part->on_time_escape(t + 1'000'001);
  EXPECT_EQ(part->statistic_runs(), before + 2);
}

TEST_F(NdnStackTest, FilesMoveBetweenTwoStacksByteExact) {
  auto a = open(a_id_);
  auto b = open(b_id_, {a->local_desc().clone()});
  rig_.expect_files_arrive_byte_exact(a, b, dir_.path());
}

TEST_F(NdnStackTest, FilesCrossALossyLink) {
  // The downloader asks for lost pieces every 100 ms rather than 500 ms, so
  // that the rounds a lossy link needs fit a test's time.
  auto a = open(a_id_);
  auto b = open(b_id_, {}, 100ms);
  testing::LossyLinkConfig cfg;
  cfg.seed = 5;
  cfg.loss = 0.05;
  auto a_ep = a->net_manager()->listener().udp().front().local();
  auto b_ep = b->net_manager()->listener().udp().front().local();
  auto link = testing::LossyLink::open(a_ep, b_ep, cfg);
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  // B reaches A only through the link: A's description as B knows it names
  // the link, signed again with A's key.
  Device a_seen = a->local_desc().clone();
  Endpoint via = (*link)->toward_a();
  via.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
  a_seen.body->content.endpoints = {via};
  a_seen.body->update_time += 1;
  auto pub = a_id_.key.public_key();
  ASSERT_TRUE(pub.ok());
  tolm_base::crypto::PrivateKeySigner signer(*pub, a_id_.key);
  auto hash = a_seen.body->raw_hash_value();
  ASSERT_TRUE(hash.ok());
  auto sign = signer.sign(hash->as_slice(), tolm_base::crypto::signature::SignatureSource());
  ASSERT_TRUE(sign.ok());
  a_seen.signs.set_body_sign(std::move(*sign));
  ASSERT_TRUE(b->device_cache().add(a->local_device_id(), a_seen));
  uint32_t seed = 40;
  for (size_t len : {size_t{1}, size_t{10u << 20}}) {
    SCOPED_TRACE(len);
    const auto bytes = file_bytes(len, ++seed);
    const auto file = put_file(a, dir_.path() / ("a-" + std::to_string(seed)), bytes);
    const auto target = dir_.path() / ("b-" + std::to_string(seed));
    auto task = download(b, file, a->local_device_id(), target);
    ASSERT_TRUE(task);
    ASSERT_TRUE(wait_end(task, 60s));
    EXPECT_EQ(task->state(), DownloadTaskState::finished());
    EXPECT_EQ(utils::test::read_file(target), bytes);
  }
  EXPECT_GT((*link)->counts().dropped, 0u);
}

TEST_F(NdnStackTest, AKilledSourceEndsTheTaskInErrorAndARestartedOneServes) {
  // The session time-out of the downloader is 2 s here, not 5 s.
  auto a = open(a_id_);
  auto b = open(b_id_, {a->local_desc().clone()}, 500ms, 2s);
  const auto bytes = file_bytes(kRigChunkLen + (1 << 20), 77);
  const auto source = dir_.path() / "a";
  const auto file = put_file(a, source, bytes);
  const auto target = dir_.path() / "b";
  auto task = download(b, file, a->local_device_id(), target);
  ASSERT_TRUE(task);
  // Once a chunk is through, the source goes.
  ASSERT_TRUE(tolm_test::eventually(
      [&] { return task->state().tag == DownloadTaskState::Tag::Downloading && task->state().progress > 0; }, 30s));
  rig_.kill_and_forget(a);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_end(task, 30s));
  EXPECT_EQ(task->state().tag, DownloadTaskState::Tag::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 6s);
  EXPECT_NE(utils::test::read_file(target), bytes);
  // The source comes back (its chunks recorded again there); a new task
  // finishes.
  // Back on a new port, it reaches out to B (any datagram does), which
  // then holds a tunnel to where it is now.
  auto a2 = open(a_id_, {b->local_desc().clone()});
  (void)put_file(a2, source, bytes);
  auto hello = a2->datagram_manager().bind(7);
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(tolm_test::eventually([&] {
    datagram::DatagramOptions options;
    const std::vector<uint8_t> one{1};
    return hello->tunnel()->send_to(one, options, b->local_device_id(), 7).ok();
  }, 5s));
  const auto target2 = dir_.path() / "b2";
  auto again = download(b, file, a2->local_device_id(), target2);
  ASSERT_TRUE(again);
  ASSERT_TRUE(wait_end(again, 60s));
  EXPECT_EQ(again->state(), DownloadTaskState::finished());
  EXPECT_EQ(utils::test::read_file(target2), bytes);
}


TEST_F(NdnStackTest, ASourceRestartedOnItsPortIsReachedAgainUnderAFreshKey) {
  // A comes back as a new stack of the same device on the same port, with
  // a key store that knows none of the keys B holds for it, and says
  // nothing to B: B's tunnel still looks Active and every box B sends under
  // the old key is dropped unread. The chunk B fetched before still lingers
  // in B's channel for a late piece (two minutes), and must not keep that
  // tunnel alive: the first fetch nobody answers ends it, and the next one
  // builds a new tunnel under a fresh key.
  auto a = std::make_optional(open(a_id_));
  auto b = open(b_id_, {(*a)->local_desc().clone()}, 500ms, 2s);
  const auto bytes = file_bytes(1 << 20, 78);
  const auto file = put_file(*a, dir_.path() / "a", bytes);
  auto first = download(b, file, (*a)->local_device_id(), dir_.path() / "b1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_end(first, 60s));
  ASSERT_EQ(first->state(), DownloadTaskState::finished());
  const uint16_t port = (*a)->net_manager()->listener().udp().front().local().addr().port;
  rig_.kill_and_forget(*a);
  a.reset();
  auto a2 = rig_.reopen_on(a_id_, port);
  const auto later = file_bytes(1 << 20, 79);
  const auto file2 = put_file(a2, dir_.path() / "a2", later);
  // The sync's way: a failed fetch is tried again, a bounded number of
  // times; each try waits at most one session time-out and a tunnel build.
  const auto target = dir_.path() / "b2";
  std::shared_ptr<download::DownloadTask> again;
  for (int attempt = 0; attempt < 4; ++attempt) {
    again = download(b, file2, a2->local_device_id(), target);
    ASSERT_TRUE(again);
    ASSERT_TRUE(wait_end(again, 30s));
    if (again->state() == DownloadTaskState::finished()) break;
  }
  EXPECT_EQ(again->state(), DownloadTaskState::finished());
  EXPECT_EQ(utils::test::read_file(target), later);
}

}  // namespace
}  // namespace tolm_yro::ndn
