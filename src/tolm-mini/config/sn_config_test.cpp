/*
 * Checks the super node sync from the delay table up to a real stack going online. The first tests
 * run the manager on fakes for the meta chain and the noc, with manual timers, so a day's wait
 * passes at once and each outcome is set by what the fake publishes. The last test joins a test
 * super node, a client stack and a mock chain over loopback, and reads the log capture to learn
 * when a pass is done.
 */
#include "tolm_mini/config/sn_config.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tolm_mini_testing/resolver_test_util.h"
#include "tolm_yro_testing/sn_rig.h"
#include "tolm_base/log/log.h"
#include "tolm_lib_testing/fake_http_requestor.h"
#include "tolm_meta_lib/client.h"
#include "tolm_mini/meta/fail_handler.h"
#include "tolm_mini/meta/raw_meta.h"
#include "tolm_mini/resolver/meta_chain_access.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_testing/meta_samples.h"
#include "zel_rivo_testing/mock_meta_chain.h"

namespace tolm_mini::config {
namespace {

using namespace std::chrono_literals;
using resolver::test::FakeMeta;
using resolver::test::FakeNoc;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_lib_testing::ManualRequestorTimer;
using zel_rivo_testing::MetaSample;
using tolm_test::run_coro;
namespace asio = boost::asio;

// Packs a device the way the chain samples are kept: its id, its encoded bytes and the object
// itself. The id is computed from the desc, so a Dir built from the sample names the same device
// that the manager later parses.
MetaSample sample_of_device(const Device& d) {
  auto raw = *tolm_base::codec::raw::to_vec(d);
  return MetaSample{tolm_base::device_id(d.desc)->object_id(), raw, tolm_base::AnyNamedObject{tolm_base::StandardObject{d}}};
}

// The steps share one SnSyncDelays, so their order counts. After 960 the stored delay is 1920;
// Success and ErrorState return their fixed times and leave it alone, so the next Failed gives
// 1920. Doubling that makes 3840, cut to 3600, where it stays.
TEST(SnSyncDelaysTest, Table) {
  using R = SnSyncResult;
  SnSyncDelays d;
  std::vector<std::pair<R, int64_t>> steps = {{R::Failed, 60},   {R::Failed, 120},  {R::Failed, 240},
                                              {R::Failed, 480},  {R::Failed, 960},  {R::Success, 86400},
                                              {R::Failed, 1920}, {R::ErrorState, 3600}, {R::Failed, 3600},
                                              {R::Failed, 3600}};
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(d.next(steps[i].first).count(), steps[i].second) << i;
}

// A manager on fakes, already past init(). The resolver and the manager have separate timers, so
// timer->waits() holds the sync loop's sleeps and none of the resolver's.
struct SnRig {
  std::shared_ptr<FakeMeta> meta = std::make_shared<FakeMeta>();
  std::shared_ptr<FakeNoc> noc = std::make_shared<FakeNoc>();
  std::shared_ptr<ManualRequestorTimer> name_timer = std::make_shared<ManualRequestorTimer>();
  std::shared_ptr<ManualRequestorTimer> timer = std::make_shared<ManualRequestorTimer>();
  std::shared_ptr<SnConfigManager> manager;
  explicit SnRig(std::vector<Device> local = {}) {
    manager = SnConfigManager::create(name::NameResolver::create(meta, nullptr, name_timer), meta, noc,
                                      std::move(local), timer);
    manager->init();
  }
  // Runs a single pass to its end without the loop, so no delay is involved.
  SnSyncResult sync() {
    return run_coro([m = manager]() -> asio::awaitable<SnSyncResult> { co_return co_await m->sync_from_meta(); });
  }
};

TEST(SnConfigManagerTest, LocalListSwitchesTheSyncOff) {
  Device local = resolver::test::make_device(0x01, resolver::test::make_key());
  // Has to exist before the rig, whose constructor calls init() and so writes the warning.
  ScopedCapture cap;
  SnRig r({local.clone()});
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kSnConfigTarget, "will use local configed sn config instead of meta sn config!"));
  EXPECT_EQ(r.manager->state().source, SnConfigSource::Custom);
  asio::io_context ioc;
  r.manager->start_sync(nullptr, ioc.get_executor());
  // Returns at once because start_sync() spawned nothing; a running loop would have shown up as a
  // name call. For the same reason a null stack does no harm here.
  ioc.run();
  EXPECT_EQ(r.meta->name_calls(), 0u);
  EXPECT_TRUE(r.manager->get_sn_list().empty());
}

// One manager goes through all the outcomes in turn, so each step also shows what the earlier ones
// left behind. No stack is set, so applying the Dir ends with the manager's own list.
TEST(SnConfigManagerTest, SyncOutcomes) {
  const MetaSample sn = sample_of_device(resolver::test::make_device(0x30, resolver::test::make_key()));
  const MetaSample dir = zel_rivo_testing::sample_sn_dir({sn});
  const MetaSample other_dir =
      zel_rivo_testing::sample_sn_dir({sample_of_device(resolver::test::make_device(0x31, resolver::test::make_key()))});

  SnRig r;
  ScopedCapture cap;
  // Not published; the lookup failing; an address; a missing object.
  EXPECT_EQ(r.sync(), SnSyncResult::ErrorState);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kSnConfigTarget, "got sn id from meta but not found! tolm-sn"));
  r.meta->put_name("tolm-sn", HalvoError(HalvoErrorCode::HttpError, "down"));
  // An error other than NotFound is the one case here that gives Failed.
  EXPECT_EQ(r.sync(), SnSyncResult::Failed);
  r.meta->put_link("tolm-sn", *tolm_base::IpAddr::from_str("10.0.0.1"));
  EXPECT_EQ(r.sync(), SnSyncResult::ErrorState);
  EXPECT_TRUE(cap->contains("got sn id from meta but not support! tolm-sn -> 10.0.0.1"));
  r.meta->put_link("tolm-sn", dir.id);
  EXPECT_EQ(r.sync(), SnSyncResult::ErrorState);
  EXPECT_TRUE(cap->contains("load sn from meta but not found! id=" + dir.id.to_string()));
  // A Dir of another id under the name's: nothing changes.
  r.meta->put(dir.id, other_dir.raw);
  EXPECT_EQ(r.sync(), SnSyncResult::ErrorState);
  EXPECT_TRUE(r.manager->get_sn_list().empty());
  // The id must still be unset. Had the refused Dir left its id in the state, the right Dir below
  // would be taken for one already applied and its list would never be loaded.
  EXPECT_FALSE(r.manager->state().id.has_value());
  // The Dir: applied, kept in the noc (even when the noc fails, applied).
  r.meta->put(dir.id, dir.raw);
  // The save fails in this pass, yet the list and the id below are the new ones.
  r.noc->set_fail(true);
  EXPECT_EQ(r.sync(), SnSyncResult::Success);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kSnConfigTarget, "save sn to noc failed! "));
  ASSERT_EQ(r.manager->get_sn_list().size(), 1u);
  EXPECT_EQ(r.manager->get_sn_list()[0].first.object_id(), sn.id);
  EXPECT_EQ(r.manager->state().id, dir.id);
  // The same id again changes nothing.
  r.noc->set_fail(false);
  // Drops the lines of the pass before, whose "sn list updated" would make the last check fail.
  cap->clear();
  EXPECT_EQ(r.sync(), SnSyncResult::Success);
  EXPECT_TRUE(cap->contains("load sn from meta success but state's id is the same! " + dir.id.to_string()));
  EXPECT_FALSE(cap->contains("sn list updated"));
}

// Runs the real loop and a driver coroutine on one thread. The driver waits until the loop sleeps,
// changes what is published, then moves the timer on by just the time the loop asked for.
TEST(SnConfigManagerTest, SyncLoopWaits) {
  const MetaSample sn = sample_of_device(resolver::test::make_device(0x32, resolver::test::make_key()));
  const MetaSample dir = zel_rivo_testing::sample_sn_dir({sn});
  SnRig r;
  r.meta->put(dir.id, dir.raw);
  r.meta->put_name("tolm-sn", HalvoError(HalvoErrorCode::HttpError, "down"));
  asio::io_context ioc;
  asio::co_spawn(ioc, [m = r.manager]() -> asio::awaitable<void> { co_await m->sync_loop(); }, asio::detached);
  // Five failures, a success, a failure, a name that is gone.
  std::vector<std::function<void()>> before = {
      [] {}, [] {}, [] {}, [] {}, [&] { r.meta->put_link("tolm-sn", dir.id); },
      [&] { r.meta->put_name("tolm-sn", HalvoError(HalvoErrorCode::HttpError, "down")); },
      [&] { r.meta->put_name("tolm-sn", std::optional<tolm_base::base::name::NameInfo>()); }};
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // Seven entries take eight rounds: the last round only waits until the eighth sleep has been
    // recorded.
    for (size_t step = 0; step <= before.size(); ++step) {
      // Each post lets the loop's handlers run. The limit of 200 turns keeps a loop that never
      // sleeps from hanging the test here.
      for (int i = 0; i < 200 && r.timer->sleepers() == 0; ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      if (step == before.size()) break;
      before[step]();
      r.timer->advance(r.timer->waits().back());
      // Gives the woken loop some turns to go on before the next round looks for a sleeper.
      for (int i = 0; i < 5; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // The sync loop never ends by itself and is in its eighth sleep by now, so run() is told to
    // return.
    ioc.stop();
  }, asio::detached);
  ioc.run();
  // Five failures double from 60 s to 960 s, the success gives a day, the next failure goes on at
  // 1920 s, and the missing name gives the fixed hour.
  std::vector<std::chrono::nanoseconds> want = {60s, 120s, 240s, 480s, 960s, 86400s, 1920s, 3600s};
  EXPECT_EQ(r.timer->waits(), want);
}

// ---- with the test super node and the meta-chain stand-in ----

tolm_yro::protocol::test::Identity yro_identity(uint8_t seed) {
  // The key is new on each call, so the same seed does not give the same identity twice.
  auto key = *tolm_base::crypto::PrivateKey::generate_secp256k1();
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  Device d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                 tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
                 .update_time(tolm_yro::stack::test::kTestStart)
                 .build();
  d.desc.public_key = *key.public_key();
  // Taken after the public key is set, so that the id is computed from the finished desc.
  const auto id = *tolm_base::device_id(d.desc);
  auto signer = std::make_shared<tolm_base::crypto::PrivateKeySigner>(*tolm_base::crypto::PrivateKeySigner::from_private_key(key));
  return tolm_yro::protocol::test::Identity{std::move(key), std::move(d), id, std::move(signer)};
}

// The whole path at once: name, Dir, parser, noc, stack and pings. The manager's loop runs on a
// second thread while this one pumps the client stack.
TEST(SnConfigSyncTest, PublishedDirResetsTheStacksSnList) {
  const auto sn_id = yro_identity(0x52);
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  auto sn = std::make_shared<tolm_yro::testing_sn::TestSn>(sn_id, std::vector<std::string_view>{"127.0.0.1:0"});
  sn->start();
  const auto me = yro_identity(0x51);
  tolm_yro::testing_sn::ClientStack client(me, {"127.0.0.1:0"});

  auto chain = zel_rivo_testing::MockMetaChain::start();
  ASSERT_TRUE(chain.ok());
  const MetaSample dir = zel_rivo_testing::sample_sn_dir({sample_of_device(sn->device())});
  const MetaSample other =
      zel_rivo_testing::sample_sn_dir({sample_of_device(resolver::test::make_device(0x53, resolver::test::make_key()))});
  (*chain)->put_object(dir.id, dir.raw);
  (*chain)->put_object(other.id, other.raw);
  // The id of a people object paired with the bytes of a Dir, so the id and the content do not
  // belong together.
  const MetaSample lying = {resolver::test::object_id(resolver::test::make_people(resolver::test::make_key(), {})), other.raw, other.object};
  (*chain)->put_object(lying.id, other.raw);

  auto noc = std::make_shared<FakeNoc>();
  auto client_of = [&]() {
    auto c = tolm_meta_lib::MetaClient::with_service_url((*chain)->url());
    EXPECT_TRUE(c.ok());
    auto raw = std::make_shared<meta::RawMetaCache>(std::move(*c), noc, meta::MetaFailCache());
    std::shared_ptr<meta::MetaCache> cache = raw->clone_meta();
    return resolver::meta_chain_access(cache, meta::MetaFailHandler::create(cache, nullptr));
  };

  asio::io_context ioc;
  // Keeps run() from returning while no coroutine has been spawned yet.
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  // Stops and joins the thread on every way out, including the early return of a failed ASSERT;
  // destroying a std::thread that is still joinable would end the process. Being declared after
  // ioc and runner, it is destroyed before them.
  struct Join {
    asio::io_context& ioc;
    std::thread& t;
    ~Join() {
      ioc.stop();
      t.join();
    }
  } join{ioc, runner};

  // Each call builds a new client, cache and manager, so the second run starts without the state
  // of the first; only the noc and the client stack are shared. The manual timer is never moved
  // on, so each manager makes a single pass.
  auto start = [&](const tolm_base::ObjectId& published) {
    (*chain)->put_name("tolm-sn", zel_rivo_testing::meta_object_name(published));
    auto access = client_of();
    auto m = SnConfigManager::create(name::NameResolver::create(access), access, noc, {},
                                     std::make_shared<ManualRequestorTimer>());
    m->init();
    m->start_sync(client.stack, ioc.get_executor());
    return m;
  };

  // A name naming a Dir whose bytes are another's: nothing changes.
  {
    ScopedCapture cap;
    auto m = start(lying.id);
    ASSERT_TRUE(client.pump([&] { return cap->contains("sync sn config complete: "); }, 5000ms));
    EXPECT_TRUE(cap->contains("sync sn config complete: result=ErrorState, will retry after 3600s"));
    EXPECT_TRUE(m->get_sn_list().empty());
    // The stack was not touched either, not just the manager's list.
    EXPECT_FALSE(cap->contains("reset_sn_list"));
  }
  // The published Dir: the stack's SN list becomes the test super node's
  // and the stack goes online.
  ScopedCapture cap;
  auto m = start(dir.id);
  // The pass waits for the stack to come online before this line is logged, so the result of the
  // reset is already in the capture when the pump returns.
  ASSERT_TRUE(client.pump([&] { return cap->contains("sync sn config complete: "); }, 5000ms));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kSnConfigTarget, "reset yro sn list success!"));
  EXPECT_TRUE(cap->contains("sync sn config complete: result=Success, will retry after 86400s"));
  ASSERT_EQ(m->get_sn_list().size(), 1u);
  EXPECT_EQ(m->get_sn_list()[0].first, sn->id());
  EXPECT_TRUE(cap->contains(client.stack->to_string() + " reset_sn_list [" + sn->id().to_string() + "]"));
  EXPECT_FALSE(sn->pings().empty());
  EXPECT_TRUE(noc->has(dir.id));
}

}  // namespace
}  // namespace tolm_mini::config
