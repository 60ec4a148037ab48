// The object stack's requestor between two stacks on loopback: A's gets
// look in A's noc (MariaDB) first and go to B only on a miss, A's posts go
// to B's front over yro, and B's answer object comes back decoded.
#include <map>

#include <gtest/gtest.h>

#include "tolm_mini_testing/yro_front.h"
#include "tolm_mini_testing/resolver_test_util.h"
#include "stack_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/people.h"
#include "tolm_mini/stack/non_request_handler.h"
#include "tolm_mini/stack/non_requestor.h"
#include "yro_store/test_util.h"

namespace tolm_mini::stack {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using yro_store::db_helper::Task;

constexpr uint16_t kDeviceType = 1;

// Descriptions by id, answered at once.
class Devices final : public tolm_yro::sn::OuterDeviceCache {
 public:
  // Public so that a test can file a description under an id that is not its own.
  std::map<tolm_base::DeviceId, tolm_base::Device> known;
  void add(const tolm_base::DeviceId& id, const tolm_base::Device& d) override { known.insert_or_assign(id, d.clone()); }
  // Calls done before search returns, so the waiting coroutine has its answer by the time search
  // is over. An unknown id is answered with nullopt, not left without an answer.
  void search(const tolm_base::DeviceId& id, SearchDone done) override {
    auto it = known.find(id);
    done(it == known.end() ? std::nullopt : std::optional<tolm_base::Device>(it->second.clone()));
  }
  // Copies each description, so the clone shares nothing with the original.
  std::unique_ptr<OuterDeviceCache> clone() const override {
    auto c = std::make_unique<Devices>();
    for (const auto& [id, d] : known) c->known.insert_or_assign(id, d.clone());
    return c;
  }
};

// B's front with one handler for device objects from DEC 0x51.
struct Net {
  std::shared_ptr<zone::ZoneManager> zones;
  std::shared_ptr<tolm_lib::RouterHandlers> router = std::make_shared<tolm_lib::RouterHandlers>();
  http_yro_server::HttpListener app;
  std::shared_ptr<test::Scripted> handler;
  std::unique_ptr<http_yro_server::test::YroFront> front;
  std::shared_ptr<Devices> devices = std::make_shared<Devices>();

  explicit Net(const test::PostedObject& reply)
      : zones(std::make_shared<zone::ZoneManager>(test::device_id_of(0x0e), test::id_of(0x0f))),
        handler(std::make_shared<test::Scripted>(test::answered(reply))) {
    // EXPECT, because an ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_TRUE(NONRequestHandler::register_on(app.server(), zones, tolm_lib::NONInputProtocol::HttpYro, router).ok());
    // Added after the routes are registered. That works because the handler and this struct share
    // one router.
    router->add_handler("h", test::id_of(0x51), kDeviceType, tolm_lib::RouterHandlerAction::Default, handler);
    front = std::make_unique<http_yro_server::test::YroFront>(app.handle());
    // Filed under B's own id, which get_forward_requestor compares with the id inside the
    // description.
    devices->add(front->b.me.id, front->b.reachable());
  }
  tolm_base::DeviceId a() const { return front->a.me.id; }
  tolm_base::DeviceId b() const { return front->b.me.id; }
};

// Leaves the DEC id unset, so the requestor's own is sent. The path begins with DEC 0x51, the one
// the handler is registered under.
tolm_lib::NONPostObjectOutputRequest post_of(const test::PostedObject& o, std::optional<ObjectId> target) {
  tolm_lib::NONPostObjectOutputRequest req;
  req.common.target = target;
  req.common.req_path = "/" + test::id_of(0x51).to_string() + "/rivo/service/proof/";
  req.object = tolm_lib::NONObjectInfo(o.id, o.raw);
  return req;
}

// Sets nothing but the object and the target, so the other common fields go out at their defaults.
tolm_lib::NONGetObjectOutputRequest get_of(const ObjectId& id, std::optional<ObjectId> target) {
  tolm_lib::NONGetObjectOutputRequest req;
  req.object_id = id;
  req.common.target = target;
  return req;
}

// Walks one requestor through its cases in turn: a post that is answered, a noc hit, misses with
// different targets, and posts that cannot be sent. Captured log lines of B's listener show
// whether a request crossed over.
TEST(NONRequestorYroTest, PostsGoToTheTargetAndGetsLookInTheNocFirst) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const auto posted = test::device_object(4);
  const auto reply = test::device_object(5);
  const auto cached = test::device_object(6);
  const auto missing = test::device_object(7);
  Net net(reply);
  ScopedCapture cap;
  // The closure is a temporary that lives until this statement ends, so its captures by reference
  // hold while run_bounded drives the coroutine. Inside it the checks are EXPECTs, because an
  // ASSERT contains a plain return, which a coroutine may not have.
  auto outcome = http_yro_server::test::run_bounded([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await yro_store::test::open_pool(db));
    auto noc = std::make_shared<yro_store::noc::SqlNocStore>(pool, net.a());
    HALVO_CO_CHECK(co_await noc->init());
    // The noc belongs to A and the DEC id 0x51 is the default for requests that name none.
    NONRequestor requestor(net.front->a.stack, net.devices, noc, test::id_of(0x51), net.a());

    // A post is answered with B's handler's object, decoded and checked.
    auto answer = co_await requestor.post_object(post_of(posted, net.b().object_id()));
    EXPECT_TRUE(answer.ok()) << answer.error().to_string();
    if (answer.ok()) {
      EXPECT_TRUE(answer->object);
      EXPECT_EQ(answer->object->object_id, reply.id);
      EXPECT_EQ(answer->object->object_raw, reply.raw);
      EXPECT_TRUE(answer->object->object);
    }
    // One entry means the post reached the handler once, with no repeat from the retry layer.
    EXPECT_EQ(net.handler->seen.size(), 1U);
    if (!net.handler->seen.empty()) {
      const auto& seen = net.handler->seen[0];
      // The source is the device at the other end of the yro stream, as B resolved it.
      EXPECT_EQ(seen.common.source.zone.device, net.a());
      EXPECT_EQ(seen.common.source.protocol, tolm_lib::NONInputProtocol::HttpYro);
      // The post named no DEC id, so 0x51 shows that the requestor's default was sent and read
      // back.
      EXPECT_EQ(seen.common.source.dec, test::id_of(0x51));
      EXPECT_EQ(seen.common.target, net.b().object_id());
      EXPECT_EQ(seen.object.object_raw, posted.raw);
    }

    // A noc hit sends nothing, whatever the target.
    yro_store::noc::NocInsertObjectRequest insert;
    insert.object_id = cached.id;
    insert.object_raw = cached.raw;
    // The noc entry takes the decoded object beside the bytes, so the bytes are decoded here
    // first.
    tolm_lib::NONObjectInfo decoded(cached.id, cached.raw);
    HALVO_CO_CHECK(decoded.try_decode());
    insert.object = std::make_shared<tolm_base::AnyNamedObject>(*decoded.object);
    HALVO_CO_TRY(auto inserted, co_await noc->insert_object(insert));
    (void)inserted;
    // Drops the lines of the post above. Otherwise its "recv yro http request" would still be
    // there and the check for its absence below would fail.
    cap->clear();
    // B is named as target on purpose: the hit has to win over a target that could be reached.
    auto hit = co_await requestor.get_object(get_of(cached.id, net.b().object_id()));
    EXPECT_TRUE(hit.ok()) << hit.error().to_string();
    if (hit.ok()) {
      EXPECT_EQ(hit->object.object_raw, cached.raw);
      EXPECT_TRUE(hit->object.object);
      // A noc hit fills in the object alone; these three come from response headers.
      EXPECT_FALSE(hit->attr || hit->object_update_time || hit->object_expires_time);
    }
    EXPECT_FALSE(cap->contains(LogLevel::Info, http_yro_server::kHttpYroListenerTarget, "recv yro http request"));

    // A miss with no target, or this device as target, sends nothing either.
    for (const auto& target : {std::optional<ObjectId>(), std::optional<ObjectId>(net.a().object_id())}) {
      auto miss = co_await requestor.get_object(get_of(missing.id, target));
      EXPECT_EQ(miss.error().code(), HalvoErrorCode::NotFound);
      EXPECT_EQ(miss.error().msg(), "noc get object but not found: " + missing.id.to_string());
    }
    EXPECT_FALSE(cap->contains(LogLevel::Info, http_yro_server::kHttpYroListenerTarget, "recv yro http request"));
    // A target that is no device is refused before anything goes out.
    const ObjectId people = tolm_base::PeopleId().object_id();
    // The object is missing from the noc, since a hit would be returned before the target is
    // looked at.
    auto not_device = co_await requestor.get_object(get_of(missing.id, people));
    EXPECT_EQ(not_device.error().code(), HalvoErrorCode::InvalidParam);

    // A miss with B as target goes to B, which serves no get: 404.
    auto asked = co_await requestor.get_object(get_of(missing.id, net.b().object_id()));
    // B registered the path for POST alone, so its listener answers the GET itself. The 404 and
    // its text come back as the code and message of the error.
    EXPECT_EQ(asked.error().code(), HalvoErrorCode::NotFound);
    EXPECT_EQ(asked.error().msg(), "not found");
    EXPECT_TRUE(cap->contains(LogLevel::Warn, http_yro_server::kHttpListenerTarget,
                              "request not handled: method=GET, path=/non/"));
    EXPECT_TRUE(cap->contains(LogLevel::Info, http_yro_server::kHttpYroListenerTarget,
                              "recv yro http request: source=" + net.a().to_string()));
    // The failed status is also logged on A's side, by decode_get_object_response.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kNonRequestorTarget, "get object from non service error! object="));

    // A post names its target; an unknown device is found nowhere.
    auto untargeted = co_await requestor.post_object(post_of(posted, std::nullopt));
    EXPECT_EQ(untargeted.error().code(), HalvoErrorCode::InvalidParam);
    // An id that was never added to the device cache, so the search answers with nothing.
    const auto nowhere = test::device_id_of(0x33);
    auto unknown = co_await requestor.post_object(post_of(posted, nowhere.object_id()));
    EXPECT_EQ(unknown.error().code(), HalvoErrorCode::NotFound);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kNonRequestorTarget,
                              "get forward target device failed! device=" + nowhere.to_string()));
    co_return tolm_base::halvo_ok();
  }());
  // Has to be an ASSERT, because the next line reads through outcome.
  ASSERT_TRUE(outcome);
  // A setup step that fails inside the coroutine ends it early, and its error shows up here.
  EXPECT_TRUE(outcome->ok()) << outcome->error().to_string();
}

// Looks at the requestor that get_forward_requestor builds, without sending anything through it.
TEST(NONRequestorYroTest, TheForwardRequestorRetriesTwice) {
  const auto reply = test::device_object(5);
  Net net(reply);
  // The noc may be null here, because get_forward_requestor does not use it.
  NONRequestor requestor(net.front->a.stack, net.devices, nullptr, test::id_of(0x51), net.a());
  auto r = http_yro_server::test::run_bounded(requestor.get_forward_requestor(net.b()));
  ASSERT_TRUE(r && r->ok());
  // The result is typed as the base class, so the cast is what shows that the retry layer is the
  // outermost one.
  auto* retry = dynamic_cast<tolm_lib::RetryHttpRequestor*>(r->value().get());
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->max_retry(), 2U);
  // The retry layer reports the address of the requestor it wraps: B's id and the port, the form
  // that goes into the request URL.
  EXPECT_EQ(retry->remote_addr(), net.b().to_string() + ":84");
  // A description under another id is not taken for the target's.
  const auto stranger = test::device_id_of(0x34);
  // B's description is filed under 0x34. The search succeeds, but the id computed from the
  // description is B's, so the result is Unmatch and not NotFound.
  net.devices->known.insert_or_assign(stranger, net.front->b.reachable());
  auto other = http_yro_server::test::run_bounded(requestor.get_forward_requestor(stranger));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error().code(), HalvoErrorCode::Unmatch);
}

// B answers a get with a whole, valid object of its own choosing: A takes
// only the object it asked for.
TEST(NONRequestorYroTest, AGetAnsweredWithAnotherObjectIsRefused) {
  const auto asked = test::device_object(8);
  const auto answered = test::device_object(9);
  http_yro_server::HttpListener app;
  // The route is written by hand in place of NONRequestHandler, which adds no GET route. It
  // ignores the request and gives the same answer each time.
  ASSERT_TRUE(app.server()
                  .add_route("GET", "/non/",
                             [answered](tolm_asio::HttpServerRequest)
                                 -> boost::asio::awaitable<tolm_asio::HttpServerResponse> {
                               tolm_asio::HttpServerResponse resp;
                               resp.content_type = "application/octet-stream";
                               // Id and bytes belong together, so the answer would pass
                               // verification. The comparison with the asked id is what has to
                               // refuse it.
                               resp.headers.emplace_back("tolm-object-id", answered.id.to_string());
                               resp.body.assign(answered.raw.begin(), answered.raw.end());
                               co_return resp;
                             })
                  .ok());
  http_yro_server::test::YroFront front(app.handle());
  auto devices = std::make_shared<Devices>();
  devices->add(front.b.me.id, front.b.reachable());
  // The noc has no entry for the asked object, so the get goes on to B.
  NONRequestor requestor(front.a.stack, devices, std::make_shared<resolver::test::FakeNoc>(), test::id_of(0x51),
                         front.a.me.id);
  ScopedCapture cap;
  auto got = http_yro_server::test::run_bounded(requestor.get_object(get_of(asked.id, front.b.me.id.object_id())));
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().code(), HalvoErrorCode::Unmatch);
  // The message names both ids, the asked one first.
  EXPECT_EQ(got->error().msg(), "NONRequestor::get_object/object_id error: asked for " + asked.id.to_string() +
                                    ", the answer is of " + answered.id.to_string());
  // The log line is filed under the asked object, not under the one that came back.
  EXPECT_TRUE(cap->contains(LogLevel::Error, kNonRequestorTarget,
                            "get object from non service error! object=" + asked.id.to_string()));
}

}  // namespace
}  // namespace tolm_mini::stack
