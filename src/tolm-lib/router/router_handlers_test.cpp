// The router handler registry: which handlers a request reaches, in which
// order, and how their results end the dispatch.
#include <gtest/gtest.h>

#include "tolm_lib/router_handlers.h"
#include "zel_rivo_testing/run_task.h"

namespace tolm_lib {
namespace {

ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

class Recording final : public RouterHandler {
 public:
  Recording(std::vector<std::string>* log, std::string name, HalvoResult<RouterHandlerResult> result)
      : log_(log), name_(std::move(name)), result_(std::move(result)) {}
  Task<RouterHandlerResult> call(const NONPostObjectInputRequest&) override {
    log_->push_back(name_);
    co_return result_;
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  HalvoResult<RouterHandlerResult> result_;
};

RouterHandlerResult pass() { return RouterHandlerResult{RouterHandlerAction::Pass, std::nullopt}; }
RouterHandlerResult respond() {
  return RouterHandlerResult{RouterHandlerAction::Response,
                             HalvoResult<NONPostObjectInputResponse>(NONPostObjectInputResponse{})};
}

HalvoResult<NONPostObjectInputResponse> emit(const RouterHandlers& h, ObjectId dec, uint16_t type) {
  return zel_rivo_testing::run_task([&h, dec, type]() { return h.emit(dec, type, NONPostObjectInputRequest{}); });
}

TEST(RouterHandlersTest, RunsMatchingHandlersInOrderUntilOneEnds) {
  std::vector<std::string> log;
  RouterHandlers h;
  h.add_handler("a", id_of(1), 0x800B, RouterHandlerAction::Default, std::make_shared<Recording>(&log, "a", pass()));
  h.add_handler("other_type", id_of(1), 0x800C, RouterHandlerAction::Default,
                std::make_shared<Recording>(&log, "other_type", respond()));
  h.add_handler("other_dec", id_of(2), 0x800B, RouterHandlerAction::Default,
                std::make_shared<Recording>(&log, "other_dec", respond()));
  h.add_handler("b", id_of(1), 0x800B, RouterHandlerAction::Default, std::make_shared<Recording>(&log, "b", respond()));
  h.add_handler("c", id_of(1), 0x800B, RouterHandlerAction::Default, std::make_shared<Recording>(&log, "c", respond()));
  EXPECT_EQ(h.size(), 5U);
  auto r = emit(h, id_of(1), 0x800B);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

  // A closing stack drops its handlers: nothing takes a request any more.
  h.clear();
  EXPECT_EQ(h.size(), 0U);
  auto after = emit(h, id_of(1), 0x800B);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().code(), tolm_base::HalvoErrorCode::NotHandled);
  EXPECT_EQ(log.size(), 2U);
}

TEST(RouterHandlersTest, AHandlerErrorIsTheOutcome) {
  std::vector<std::string> log;
  RouterHandlers h;
  h.add_handler("a", id_of(1), 0x800B, RouterHandlerAction::Default,
                std::make_shared<Recording>(&log, "a", HalvoError(tolm_base::HalvoErrorCode::InvalidData, "no")));
  h.add_handler("b", id_of(1), 0x800B, RouterHandlerAction::Default, std::make_shared<Recording>(&log, "b", respond()));
  auto r = emit(h, id_of(1), 0x800B);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "no");
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));

  auto none = emit(h, id_of(9), 0x800B);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), tolm_base::HalvoErrorCode::NotHandled);
}

}  // namespace
}  // namespace tolm_lib
