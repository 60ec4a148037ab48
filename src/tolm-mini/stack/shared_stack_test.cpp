// The object stack opened from folders as the daemon's root is laid out:
// two stacks of one process, each on its own database and folder, reach
// each other through known_peers on loopback; a post from one is answered
// by the other's router handler, a get by the other's own route.
#include "tolm_mini/stack/shared_stack.h"

#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "trans/trans_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "stack_test_util.h"
#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"
#include "tolm_mini/http_yro_server/http_yro_listener.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_test/io_threads.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/tunnel/manager.h"
#include "yro_store/test_util.h"
#include "zel_rivo_testing/stack_folders.h"

namespace tolm_mini::stack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

constexpr uint16_t kSharedDeviceType = 1;

// Threads for the stacks' sockets and the test's own coroutine.
struct Io : tolm_test::IoThreads {
  // The body's result, or a failure once 20 s passed without one.
  template <class F>
  HalvoResult<void> run(F body) {
    auto f = asio::co_spawn(ctx, std::move(body), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready)
      return HalvoError(HalvoErrorCode::Timeout, "the test's body did not end within 20 s");
    return f.get();
  }
};

// A stack's parameters as the tests run it: no meta-chain service, no
// super node to wait for, no task check loop.
SharedTolmStackParam param_of(const yro_store::db_helper::SqlPool& pool,
                              std::shared_ptr<trans::test::CheckingChunkCache> cache) {
  auto p = SharedTolmStackParam::new_param(test::id_of(0x51), pool, std::move(cache));
  p.config.meta_target = tolm_meta_lib::MetaTarget{tolm_meta_lib::MetaTarget::Formal, {}, {}};
  p.online_wait_bound = 2s;
  p.task_options.run_check_loop = false;
  return p;
}

// A get route answering one object, as the owner program's does.
std::function<HalvoResult<void>(http_yro_server::HttpApp&)> serving(test::PostedObject object) {
  return [object](http_yro_server::HttpApp& app) {
    return app.add_route("GET", "/non/", [object](tolm_asio::HttpServerRequest) -> asio::awaitable<tolm_asio::HttpServerResponse> {
      tolm_asio::HttpServerResponse resp;
      resp.content_type = "application/octet-stream";
      resp.headers.emplace_back("tolm-object-id", object.id.to_string());
      resp.body.assign(object.raw.begin(), object.raw.end());
      co_return resp;
    });
  };
}

class SharedTolmStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    db_a_ = std::make_unique<tolm_test::TestDatabase>(params);
    db_b_ = std::make_unique<tolm_test::TestDatabase>(params);
    ASSERT_EQ(db_a_->error(), "");
    ASSERT_EQ(db_b_->error(), "");
    auto folders = zel_rivo_testing::make_stack_folders(dir_.path(), 2);
    ASSERT_TRUE(folders.ok()) << folders.error().to_string();
    folders_ = std::move(*folders);
  }

  tolm_test::TestTempDir dir_;
  std::unique_ptr<tolm_test::TestDatabase> db_a_, db_b_;
  std::vector<zel_rivo_testing::StackFolder> folders_;
  std::shared_ptr<trans::test::CheckingChunkCache> cache_a_ = std::make_shared<trans::test::CheckingChunkCache>();
  std::shared_ptr<trans::test::CheckingChunkCache> cache_b_ = std::make_shared<trans::test::CheckingChunkCache>();
  Io io_;
};

TEST_F(SharedTolmStackTest, TwoStacksReachEachOtherThroughKnownPeers) {
  const auto posted = test::device_object(4);
  const auto reply = test::device_object(5);
  const auto served = test::device_object(6);
  auto handler = std::make_shared<test::Scripted>(test::answered(reply));
  ScopedCapture cap;
  auto outcome = io_.run([&]() -> asio::awaitable<HalvoResult<void>> {
    HALVO_CO_TRY(auto pool_a, co_await yro_store::test::open_pool(*db_a_));
    HALVO_CO_TRY(auto pool_b, co_await yro_store::test::open_pool(*db_b_));
    auto param_a = param_of(pool_a, cache_a_);
    param_a.add_routes = serving(served);
    HALVO_CO_TRY(auto a, co_await SharedTolmStack::load(std::move(param_a), folders_[0].root));
    HALVO_CO_TRY(auto b, co_await SharedTolmStack::load(param_of(pool_b, cache_b_), folders_[1].root));
    EXPECT_EQ(a->local_device_id(), folders_[0].device_id);
    EXPECT_EQ(b->local_device_id(), folders_[1].device_id);
    EXPECT_EQ(a->handle_id(), folders_[0].device_id.object_id());
    EXPECT_EQ(a->local_device().desc.owner, folders_[0].owner_id);
    a->router_handlers()->add_handler("h", test::id_of(0x51), kSharedDeviceType, tolm_lib::RouterHandlerAction::Default,
                                      handler);

    // B's post reaches A's router handler, with B as its proven sender.
    tolm_lib::NONPostObjectOutputRequest post;
    post.common.target = a->handle_id();
    post.object = tolm_lib::NONObjectInfo(posted.id, posted.raw);
    auto answer = co_await b->non_service()->post_object(std::move(post));
    EXPECT_TRUE(answer.ok()) << answer.error().to_string();
    if (answer.ok()) {
      EXPECT_TRUE(answer->object && answer->object->object_id == reply.id);
    }
    EXPECT_EQ(handler->seen.size(), 1U);
    if (!handler->seen.empty()) {
      EXPECT_EQ(handler->seen[0].common.source.zone.device, b->local_device_id());
    }

    // B's get of an object its noc lacks goes to A.
    tolm_lib::NONGetObjectOutputRequest get;
    get.common.target = a->handle_id();
    get.object_id = served.id;
    auto got = co_await b->non_service()->get_object(std::move(get));
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    if (got.ok()) {
      EXPECT_EQ(got->object.object_raw, served.raw);
    }

    a->close();
    b->close();
    co_return tolm_base::halvo_ok();
  });
  if (!outcome.ok())
    for (const auto& e : cap->entries()) std::cerr << e.target << ": " << e.message << "\n";
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_TRUE(cap->contains(LogLevel::Info, http_yro_server::kHttpYroListenerTarget,
                            "recv yro http request: source=" + folders_[1].device_id.to_string()));
}

// A stranger's first box as the UDP interface hands it on: a SynTunnel of
// the identity `seed` makes, its body signed by its own key.
tolm_yro::protocol::PackageBox stranger_first_box(const tolm_base::DeviceId& to, uint8_t seed,
                                                  tolm_base::DeviceId& stranger) {
  auto identity = tolm_yro::protocol::test::make_identity(seed);
  tolm_base::Device device = identity.device.clone();
  device.body->update_time = tolm_base::halvo_time_now();
  auto hash = device.body->raw_hash_value();
  EXPECT_TRUE(hash.ok());
  device.signs.set_body_sign(*identity.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource()));
  stranger = identity.id;
  tolm_yro::protocol::PackageBox box(identity.id, tolm_yro::protocol::test::counting_pair(1));
  tolm_yro::protocol::SynTunnel syn;
  syn.sequence = tolm_yro::types::TempSeq(7);
  syn.to_device_id = to;
  syn.from_device_desc = std::move(device);
  syn.send_time = tolm_base::halvo_time_now();
  box.push(std::move(syn));
  return box;
}

// Every handshake hands the sender's description to the device manager;
// only a known peer's makes a row: strangers stay in memory.
TEST_F(SharedTolmStackTest, StrangersHandshakesLeaveNoNocRows) {
  constexpr size_t kStrangers = 40;
  auto outcome = io_.run([&]() -> asio::awaitable<HalvoResult<void>> {
    HALVO_CO_TRY(auto pool_a, co_await yro_store::test::open_pool(*db_a_));
    HALVO_CO_TRY(auto pool_b, co_await yro_store::test::open_pool(*db_b_));
    HALVO_CO_TRY(auto a, co_await SharedTolmStack::load(param_of(pool_a, cache_a_), folders_[0].root));
    HALVO_CO_TRY(auto b, co_await SharedTolmStack::load(param_of(pool_b, cache_b_), folders_[1].root));
    const auto& yro = a->yro_stack();
    std::optional<tolm_base::Endpoint> local;
    for (const auto& e : yro->net_manager()->listener().endpoints())
      if (e.is_udp() && !local) local = e;
    EXPECT_TRUE(local);
    if (!local) co_return tolm_base::halvo_ok();
    // Where nothing listens: what the stack answers goes nowhere.
    const auto from = tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Udp,
                                                              *tolm_base::SocketAddr::from_str("127.0.0.1:9"));
    std::vector<tolm_base::DeviceId> strangers(kStrangers);
    for (size_t i = 0; i < strangers.size(); ++i) {
      auto& s = strangers[i];
      const auto seed = static_cast<uint8_t>(100 + i);
      auto taken =
          yro->tunnel_manager().on_udp_package_box(*local, stranger_first_box(a->local_device_id(), seed, s), from);
      EXPECT_TRUE(taken.ok()) << taken.error().to_string();
      EXPECT_TRUE(yro->device_cache().get(s).has_value());
    }
    // The known peer's handshake, with the newer description its stack
    // signed at open, comes after them and is written.
    tolm_lib::NONPostObjectOutputRequest post;
    post.common.target = a->handle_id();
    const auto posted = test::device_object(4);
    post.object = tolm_lib::NONObjectInfo(posted.id, posted.raw);
    (void)co_await b->non_service()->post_object(std::move(post));

    yro_store::noc::SqlNocStore noc(pool_a, a->local_device_id());
    auto row_time = [&](const tolm_base::DeviceId& id) -> asio::awaitable<uint64_t> {
      yro_store::noc::NocGetObjectRequest get;
      get.source = a->local_device_id();
      get.object_id = id.object_id();
      auto row = co_await noc.get_object(get);
      co_return row.ok() && *row ? (*row)->update_time : 0;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const uint64_t filed = folders_[1].announced.body->update_time;
    uint64_t b_time = 0;
    for (int i = 0; i < 100 && (b_time = co_await row_time(b->local_device_id())) <= filed; ++i) {
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_GT(b_time, filed) << "the known peer's newer description never reached the noc";
    size_t rows = 0;
    for (const auto& s : strangers) rows += (co_await row_time(s)) != 0 ? 1 : 0;
    EXPECT_EQ(rows, 0U);
    a->close();
    b->close();
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
}

// A stack of the same folder opens again once the first is closed: what
// the first started lets its transport, and so its port, go with the close
// (the SN list's sync from the meta chain, asleep between its rounds, held
// it for good).
TEST_F(SharedTolmStackTest, AClosedStacksPortIsFreeForTheNextOpen) {
  auto outcome = io_.run([&]() -> asio::awaitable<HalvoResult<void>> {
    HALVO_CO_TRY(auto pool_a, co_await yro_store::test::open_pool(*db_a_));
    for (int round = 0; round < 2; ++round) {
      HALVO_CO_TRY(auto a, co_await SharedTolmStack::load(param_of(pool_a, cache_a_), folders_[0].root));
      std::weak_ptr<const tolm_yro::stack::YroStack> transport = a->yro_stack();
      a->close();
      a.reset();
      // What was under way when it closed ends on its next turn.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 100 && !transport.expired(); ++i) {
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(transport.expired()) << "round " << round;
    }
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::stack
