/*
 * Adapts an ObjectSearcher to the interface through which the OOD walk asks for objects, passing
 * on the id alone and handing back the decoded object.
 */
#include "tolm_mini/resolver/ood_searcher.h"

namespace tolm_mini::resolver {
namespace {

namespace asio = boost::asio;

class SearcherForOod final : public stack::OodObjectSearcher {
 public:
  explicit SearcherForOod(std::shared_ptr<ObjectSearcher> searcher) : searcher_(std::move(searcher)) {}

  asio::awaitable<HalvoResult<std::shared_ptr<const AnyNamedObject>>> search(uint32_t, ObjectId id) override {
    HALVO_CO_TRY(NONObjectInfo info, co_await searcher_->search(std::nullopt, id));
    // A searcher may answer with raw bytes only; they are decoded here, and a failure ends the
    // search with its error.
    if (!info.object) HALVO_CO_CHECK(info.decode_and_verify());
    co_return info.object;
  }

 private:
  std::shared_ptr<ObjectSearcher> searcher_;
};

}  // namespace

std::shared_ptr<stack::OodObjectSearcher> ood_object_searcher(std::shared_ptr<ObjectSearcher> searcher) {
  return std::make_shared<SearcherForOod>(std::move(searcher));
}

}  // namespace tolm_mini::resolver
