// Challenges reach the miner through the object stack's request front,
// which holds each remote device to its post rate: a challenge past the rate
// is refused before the miner's challenge handling sees it.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/http_yro_server/http_listener.h"
#include "tolm_mini/stack/non_request_handler.h"
#include "tolm_mini/stack/non_requestor.h"
#include "tolm_mini/stack/post_rate_limit.h"
#include "tolm_mini_testing/post_rate_checks.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "tolm_test/run_coro.h"
#include "zel_revev/revev/on_challenge.h"

namespace local_zel_revev::main {
namespace {

using tolm_base::DeviceId;
using tolm_base::ObjectId;

// Every byte of the id is `b`, so different arguments give different ids.
ObjectId id_of(uint8_t b) {
  ObjectId::Bytes bytes;
  bytes.fill(b);
  return ObjectId(bytes);
}

// Only byte 31 of a default device's id changes: the other bytes stay as a device id has them,
// since the result of `try_from` is dereferenced without a check.
DeviceId device_of(uint8_t seed) {
  ObjectId id = DeviceId().object_id();
  id.as_mut_slice()[31] = seed;
  return *DeviceId::try_from(id);
}

// Stands in for the miner behind the handler. It accepts each challenge, so a refusal seen by the
// test does not come from here, and `calls` counts just the posts that got through.
class CountingReceiver final : public zel_revev::revev::ChallengeReceiver {
 public:
  std::atomic<int> calls{0};
  tolm_lib::Task<void> on_challenge(tolm_rivo_client::RivoChallengeObject, ObjectId) override {
    ++calls;
    co_return tolm_base::halvo_ok();
  }
};

TEST(ChallengeRateTest, ChallengesPastTheRateNeverReachTheMiner) {
  auto now = std::make_shared<std::atomic<uint64_t>>(1'000'000);
  // The limiter reads its time from the shared counter, so the rate depends on the test's own
  // steps and not on how fast it runs.
  auto limiter = std::make_shared<tolm_mini::stack::PostRateLimiter>(tolm_mini::stack::PostRateLimit{1, 3, 16},
                                                                     [now] { return now->load(); });
  auto zones = std::make_shared<tolm_mini::zone::ZoneManager>(device_of(0x0e), id_of(0x0f));
  auto router = std::make_shared<tolm_lib::RouterHandlers>();
  auto receiver = std::make_shared<CountingReceiver>();
  const ObjectId dec = id_of(0x51);
  // `dec` is also what `send` encodes into each post, so the request and the registered handler
  // name the same id.
  zel_revev::revev::OnChallengeHandler::register_on(*router, dec, receiver);
  tolm_mini::http_yro_server::HttpListener app;
  ASSERT_TRUE(tolm_mini::stack::NONRequestHandler::register_on(app.server(), zones,
                                                              tolm_lib::NONInputProtocol::HttpYro, router, limiter)
                  .ok());
  const DeviceId from = device_of(1);
  const DeviceId miner = device_of(2);

  tolm_rivo_client::RivoChallengeObject challenge;
  challenge.desc.desc_content.contract = id_of(0x21);
  challenge.desc.desc_content.contract_state = id_of(0x22);
  // 2^60, about 1.15e18: far enough ahead that expiry plays no part.
  challenge.desc.expired_time = uint64_t{1} << 60;
  const auto raw = *tolm_base::codec::raw::to_vec(challenge);
  // The id is not known until the bytes are decoded, so the info starts with an empty one and
  // takes the calculated id before the post is built from the same bytes.
  tolm_lib::NONObjectInfo info(ObjectId(), raw);
  ASSERT_TRUE(info.try_decode().ok());
  info.object_id = *info.object->calculate_id();
  tolm_lib::NONPostObjectOutputRequest post;
  post.common.target = miner.object_id();
  post.object = tolm_lib::NONObjectInfo(info.object_id, raw);

  // As the front's listener hands a request on: with the stream's remote
  // device in tolm-remote-device.
  auto send = [&]() {
    // Encoded afresh on each call, because the server request built from it is moved into
    // `respond`.
    auto req = tolm_mini::stack::NONRequestor::encode_post_object_request(miner.to_string() + ":84", post, dec);
    tolm_asio::HttpServerRequest as_server{req.method, "/non/", req.headers, req.body};
    as_server.headers.emplace_back(std::string(tolm_lib::kHeaderRemoteDevice), from.to_string());
    return tolm_test::run_coro(
        app.handle()->respond(tolm_mini::http_yro_server::RequestRemote{from, 84}, std::move(as_server)));
  };
  // The last argument moves the limiter's clock on: its first call takes it from 1'000'000 to
  // 2'000'000.
  tolm_mini::stack::test::expect_the_rate_holds_posts(send, receiver->calls, from.to_string(),
                                                   [&] { *now += 1'000'000; });
}

}  // namespace
}  // namespace local_zel_revev::main
