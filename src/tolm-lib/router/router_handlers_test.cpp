// The router handler registry: which handlers a request reaches, in which
// order, and what each decision makes of the request.
#include <gtest/gtest.h>

#include "test_objects.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_lib/router_handlers.h"
#include "tolm_test/run_coro.h"

namespace tolm_lib {
namespace {

using test::id_of;
using Code = tolm_base::HalvoErrorCode;

class Recording final : public RouterHandler {
 public:
  Recording(std::vector<std::string>* log, std::string name, HalvoResult<RouterHandlerPostObjectResult> result)
      : log_(log), name_(std::move(name)), result_(std::move(result)) {}
  Task<RouterHandlerPostObjectResult> call(const RouterHandlerPostObjectRequest& r) override {
    log_->push_back(name_);
    EXPECT_FALSE(r.response.has_value());
    co_return result_;
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  HalvoResult<RouterHandlerPostObjectResult> result_;
};

RouterHandlerPostObjectResult act(RouterHandlerAction a) { return RouterHandlerPostObjectResult{a, std::nullopt}; }
RouterHandlerPostObjectResult answer(RouterHandlerAction a, uint8_t object_fill) {
  NONPostObjectInputResponse resp;
  resp.object = NONObjectInfo(id_of(object_fill), {object_fill});
  return RouterHandlerPostObjectResult{a, HalvoResult<NONPostObjectInputResponse>(std::move(resp))};
}

// A device object, decoded, posted from DEC `dec`.
NONPostObjectInputRequest posted(ObjectId dec, bool decoded = true) {
  static const auto device = test::make_device(3);
  NONPostObjectInputRequest r;
  r.object = NONObjectInfo(test::device_id_of(device), test::encode(device));
  if (decoded) {
    EXPECT_TRUE(r.object.decode_and_verify().ok());
  }
  r.common.source.dec = dec;
  return r;
}

HalvoResult<NONPostObjectInputResponse> emit(const RouterHandlers& h, NONPostObjectInputRequest r) {
  return tolm_test::run_coro([&h, r]() { return h.emit(r); });
}

constexpr uint16_t kDeviceType = 1;

TEST(RouterHandlersTest, DecisionsOfTheFirstMatchingHandler) {
  using A = RouterHandlerAction;
  struct Case {
    const char* name;
    std::vector<HalvoResult<RouterHandlerPostObjectResult>> answers;  // of handlers "h0", "h1", ...
    std::optional<uint8_t> object;                                    // success: the answer's object
    Code code;                                                        // otherwise
    std::vector<std::string> called;
  };
  const std::vector<Case> cases = {
      {"default answers", {answer(A::Default, 5), answer(A::Default, 6)}, 5, Code::Ok, {"h0"}},
      {"response answers", {answer(A::Response, 5)}, 5, Code::Ok, {"h0"}},
      {"next asks the second", {act(A::Next), answer(A::Response, 6)}, 6, Code::Ok, {"h0", "h1"}},
      {"reject ends it", {act(A::Reject), answer(A::Response, 6)}, std::nullopt, Code::Reject, {"h0"}},
      {"drop is ignored", {act(A::Drop), answer(A::Response, 6)}, std::nullopt, Code::Ignored, {"h0"}},
      {"response without one", {act(A::Response), answer(A::Response, 6)}, std::nullopt, Code::InternalError, {"h0"}},
      {"default without one", {act(A::Default)}, std::nullopt, Code::InternalError, {"h0"}},
      {"all decline", {act(A::Next), act(A::Next)}, std::nullopt, Code::NotHandled, {"h0", "h1"}},
      {"none registered", {}, std::nullopt, Code::NotHandled, {}},
      {"handler error", {HalvoError(Code::InvalidData, "no"), answer(A::Response, 6)}, std::nullopt,
       Code::InvalidData, {"h0"}},
      {"carried error", {RouterHandlerPostObjectResult{A::Response, HalvoError(Code::OutOfLimit, "full")}},
       std::nullopt, Code::OutOfLimit, {"h0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    RouterHandlers h;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      std::string name = "h" + std::to_string(i);
      h.add_handler(name, id_of(1), kDeviceType, A::Default, std::make_shared<Recording>(&log, name, c.answers[i]));
    }
    tolm_base::log::ScopedCapture capture;
    auto r = emit(h, posted(id_of(1)));
    EXPECT_EQ(log, c.called);
    if (c.object) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      ASSERT_TRUE(r->object.has_value());
      EXPECT_EQ(r->object->object_id, id_of(*c.object));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    const std::string dump = posted(id_of(1)).debug_string();
    switch (c.code.kind()) {
      case Code::Kind::InternalError:
        // The peer reads a fixed text; the handler and the request are logged.
        EXPECT_EQ(r.error().msg(), kEmptyHandlerResponseText);
        EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Warn, kRouterHandlerTarget,
                                      "non h0 handler return resp action but empty response! req=" + dump));
        break;
      case Code::Kind::Reject:
        EXPECT_EQ(r.error().msg(), "non h0 rejected default or by handler! req=" + dump);
        break;
      case Code::Kind::Ignored:
        EXPECT_EQ(r.error().msg(), "non h0 dropped default or by handler! req=" + dump);
        break;
      case Code::Kind::NotHandled:
        EXPECT_EQ(r.error().msg(), dump + " not handled");
        break;
      default:
        // Handler errors come back unchanged.
        EXPECT_EQ(r.error().msg(), c.answers[0].ok() ? c.answers[0]->response->error().msg()
                                                     : c.answers[0].error().msg());
    }
  }
}

TEST(RouterHandlersTest, OnlyHandlersOfTheObjectTypeAndSourceDecAreAsked) {
  std::vector<std::string> log;
  RouterHandlers h;
  h.add_handler("other_type", id_of(1), 0x800B, RouterHandlerAction::Default,
                std::make_shared<Recording>(&log, "other_type", answer(RouterHandlerAction::Response, 1)));
  h.add_handler("other_dec", id_of(2), kDeviceType, RouterHandlerAction::Default,
                std::make_shared<Recording>(&log, "other_dec", answer(RouterHandlerAction::Response, 2)));
  h.add_handler("none", id_of(1), kDeviceType, RouterHandlerAction::Default, nullptr);
  h.add_handler("b", id_of(1), kDeviceType, RouterHandlerAction::Default,
                std::make_shared<Recording>(&log, "b", answer(RouterHandlerAction::Response, 3)));
  EXPECT_EQ(h.size(), 4U);
  auto r = emit(h, posted(id_of(1)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->object->object_id, id_of(3));
  EXPECT_EQ(log, (std::vector<std::string>{"b"}));

  // An object left undecoded (an empty body) reaches no handler.
  auto undecoded = emit(h, posted(id_of(1), false));
  ASSERT_FALSE(undecoded.ok());
  EXPECT_EQ(undecoded.error().code(), Code::NotHandled);
  auto stranger = emit(h, posted(id_of(9)));
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().code(), Code::NotHandled);
  EXPECT_EQ(log.size(), 1U);

  // A closing stack drops its handlers: nothing takes a request any more.
  h.clear();
  EXPECT_EQ(h.size(), 0U);
  EXPECT_EQ(emit(h, posted(id_of(1))).error().code(), Code::NotHandled);
  EXPECT_EQ(log.size(), 1U);
}

}  // namespace
}  // namespace tolm_lib
