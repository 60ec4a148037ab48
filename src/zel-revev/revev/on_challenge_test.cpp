// The OnChallenge router handler with a fake miner: the log lines, what is
// handed on, and the error a peer gets back.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/log/log.h"
#include "zel_revev/revev/on_challenge.h"

namespace zel_revev::revev {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_rivo_client::RivoChallengeObject;

ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

// Records each call before returning the preset result, so a test can see what was handed on even
// when the receiver reports an error.
class FakeReceiver final : public ChallengeReceiver {
 public:
  Task<void> on_challenge(RivoChallengeObject challenge, ObjectId source) override {
    calls.emplace_back(std::move(challenge), source);
    co_return result;
  }
  std::vector<std::pair<RivoChallengeObject, ObjectId>> calls;
  HalvoResult<void> result;
};

// Builds an equal value on each call, so a test can encode one copy and compare what arrives with
// another.
RivoChallengeObject challenge() {
  RivoChallengeObject c;
  c.desc.desc_content.contract = id_of(0x11);
  c.desc.desc_content.contract_state = id_of(0x22);
  c.desc.desc_content.samples = {{0, 0, 16}};
  c.desc.expired_time = 1000;
  return c;
}

// The object id is a fixed value not derived from the bytes; the handler only logs it. Without a
// device the zone's field stays unset, which is the case the handler has to refuse.
tolm_lib::NONPostObjectInputRequest request(std::vector<uint8_t> raw, std::optional<ObjectId> device) {
  tolm_lib::NONPostObjectInputRequest r;
  r.object.object_id = id_of(0x77);
  r.object.object_raw = std::move(raw);
  if (device) r.common.source.zone.device = *tolm_base::DeviceId::try_from_vec(device->to_vec());
  r.common.source.dec = id_of(0x55);
  return r;
}

HalvoResult<tolm_lib::RouterHandlerPostObjectResult> call(OnChallengeHandler& h,
                                                          tolm_lib::NONPostObjectInputRequest r) {
  tolm_lib::RouterHandlerPostObjectRequest routed{std::move(r), std::nullopt};
  return test::run_coro([&h, routed]() { return h.call(routed); });
}

// Counts only entries logged under kRevevTarget; the comparison adds 1 or 0 for each entry.
size_t count(tolm_base::log::CaptureSink& sink, std::string_view text) {
  size_t n = 0;
  for (const auto& e : sink.entries()) n += e.target == kRevevTarget && e.message.find(text) != std::string::npos;
  return n;
}

TEST(OnChallengeHandlerTest, AcceptedChallengeIsHandedOnWithTheSourceDevice) {
  auto miner = std::make_shared<FakeReceiver>();
  OnChallengeHandler h(miner);
  tolm_base::log::ScopedCapture capture;
  auto r = call(h, request(*challenge().to_vec(), id_of(0x33)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->action, tolm_lib::RouterHandlerAction::Response);
  ASSERT_TRUE(r->response && r->response->ok());
  // Accepting a challenge answers with a response that is present but holds no object.
  EXPECT_FALSE((*r->response)->object.has_value());
  ASSERT_EQ(miner->calls.size(), 1U);
  EXPECT_EQ(miner->calls[0].first, challenge());
  EXPECT_EQ(miner->calls[0].second, id_of(0x33));
  EXPECT_EQ(count(capture.sink(), "OnChallenge, id=" + id_of(0x77).to_string() + ", from=protocol="), 1U);
  EXPECT_EQ(count(capture.sink(), "OnChallenge failed"), 0U);
}

TEST(OnChallengeHandlerTest, UndecodableBytesNeverReachTheMiner) {
  auto miner = std::make_shared<FakeReceiver>();
  OnChallengeHandler h(miner);
  tolm_base::log::ScopedCapture capture;
  std::vector<uint8_t> proof_type = *challenge().to_vec();
  // Changing one byte of a valid encoding gives input of full length that must still be refused,
  // unlike the empty and the three-byte cases.
  proof_type[1] = 0x0C;
  for (const auto& raw : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x80, 0x0B, 0x00}, proof_type}) {
    auto r = call(h, request(raw, id_of(0x33)));
    ASSERT_FALSE(r.ok());
  }
  EXPECT_TRUE(miner->calls.empty());
  // One line for each of the three inputs shows that they failed at decoding and not at a later
  // check.
  EXPECT_EQ(count(capture.sink(), ", err=decode challenge "), 3U);

  // These bytes decode, so the request gets as far as the device check, which fails with
  // InvalidParam before the receiver is called.
  auto none = call(h, request(*challenge().to_vec(), std::nullopt));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_TRUE(miner->calls.empty());
}

// Runs the handler against a receiver that fails with each error in turn. The code must reach the
// peer unchanged; the text must be the one in the table. A null peer_text stands for a text too
// long to write out, where only the cut to 200 characters is checked. In the "located" case "
// msg:" is found at 11, so the text starts at 16 and reads "short". The "syncing" case contains
// both markers and keeps its " msg:" part, because the other marker is looked for first.
TEST(OnChallengeHandlerTest, PeersGetTheCodeAndAShortText) {
  const struct {
    const char* name;
    HalvoError error;
    const char* peer_text;
  } cases[] = {
      {"sql", HalvoError(HalvoErrorCode::SqliteError, "sql error: Duplicate entry info:insert into contract_meta ..."),
       "challenge not handled"},
      {"io", HalvoError(HalvoErrorCode::IoError, "[src/chunk-cache/x.cpp:10] open /srv/chunks/a failed.err x"),
       "challenge not handled"},
      {"syncing",
       HalvoError(HalvoErrorCode::dec(3005), "src/x.cpp:9 app_code_err:ZEL_RIVO_ERROR_IS_SYNCING msg:contract A is syncing B"),
       "ZEL_RIVO_ERROR_IS_SYNCING msg:contract A is syncing B"},
      {"located", HalvoError(HalvoErrorCode::InvalidData, "src/x.cpp:9 msg:short"), "short"},
      {"own_text", HalvoError(HalvoErrorCode::InvalidData, "check contract failed"), "check contract failed"},
      {"long", HalvoError(HalvoErrorCode::ErrorState, std::string(500, 'x')), nullptr},
  };
  for (const auto& c : cases) {
    // A new receiver, handler and capture for each case keep the log count of 1 from including
    // earlier cases.
    auto miner = std::make_shared<FakeReceiver>();
    miner->result = c.error;
    OnChallengeHandler h(miner);
    tolm_base::log::ScopedCapture capture;
    auto r = call(h, request(*challenge().to_vec(), id_of(0x33)));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.error.code()) << c.name;
    if (c.peer_text) {
      EXPECT_EQ(r.error().msg(), c.peer_text) << c.name;
    } else {
      EXPECT_EQ(r.error().msg().size(), 200U) << c.name;
    }
    // The full error stays in the local log.
    EXPECT_EQ(count(capture.sink(), ", err=delegate " + c.error.to_string()), 1U) << c.name;
  }
}

// Goes through the router instead of calling the handler directly, so it checks the registration
// itself: the same request is delivered under the registered DEC id and refused under another.
TEST(OnChallengeHandlerTest, RegistersForChallengesOfTheService) {
  tolm_lib::RouterHandlers handlers;
  auto miner = std::make_shared<FakeReceiver>();
  OnChallengeHandler::register_on(handlers, id_of(0x55), miner);
  auto req = request(*challenge().to_vec(), id_of(0x33));
  ASSERT_TRUE(req.object.try_decode().ok());
  auto r = test::run_coro([&handlers, req]() { return handlers.emit(req); });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(miner->calls.size(), 1U);
  // A challenge posted under another DEC id does not reach it.
  req.common.source.dec = id_of(0x56);
  auto other = test::run_coro([&handlers, req]() { return handlers.emit(req); });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code(), tolm_base::HalvoErrorCode::NotHandled);
  EXPECT_FALSE(other.ok());
  // Still 1, the call from the first emit: the second request never got to the receiver.
  EXPECT_EQ(miner->calls.size(), 1U);
}

}  // namespace
}  // namespace zel_revev::revev
