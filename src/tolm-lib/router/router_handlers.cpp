#include "tolm_lib/router_handlers.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"

namespace tolm_lib {

void RouterHandlers::add_handler(std::string id, ObjectId dec_id, uint16_t obj_type,
                                 RouterHandlerAction default_action, std::shared_ptr<RouterHandler> handler) {
  auto item = std::make_shared<const Item>(Item{std::move(id), dec_id, obj_type, default_action, std::move(handler)});
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

void RouterHandlers::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

size_t RouterHandlers::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Task<NONPostObjectInputResponse> RouterHandlers::emit(NONPostObjectInputRequest request) const {
  // The registry's lock is never held across a handler's suspension;
  // handlers added meanwhile are not seen by this request.
  std::vector<std::shared_ptr<const Item>> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = items_;
  }
  for (const auto& item : snapshot) {
    if (!request.object.object || !item->handler) continue;
    if (request.object.object->obj_type() != item->obj_type || request.common.source.dec != item->dec_id) continue;
    RouterHandlerPostObjectRequest call_request{request, std::nullopt};
    HALVO_CO_TRY(auto result, co_await item->handler->call(call_request));
    switch (result.action) {
      case RouterHandlerAction::Next:
        continue;
      case RouterHandlerAction::Default:
      case RouterHandlerAction::Response:
        if (result.response) co_return std::move(*result.response);
        TOLM_WARN(kRouterHandlerTarget, "non {} handler return resp action but empty response! req={}", item->id,
                  request.debug_string());
        co_return HalvoError(HalvoErrorCode::InternalError, std::string(kEmptyHandlerResponseText));
      case RouterHandlerAction::Reject: {
        std::string text =
            fmt::format("non {} rejected default or by handler! req={}", item->id, request.debug_string());
        TOLM_WARN(kRouterHandlerTarget, "{}", text);
        co_return HalvoError(HalvoErrorCode::Reject, std::move(text));
      }
      case RouterHandlerAction::Drop: {
        std::string text =
            fmt::format("non {} dropped default or by handler! req={}", item->id, request.debug_string());
        TOLM_WARN(kRouterHandlerTarget, "{}", text);
        co_return HalvoError(HalvoErrorCode::Ignored, std::move(text));
      }
    }
    // An action byte outside the five: nothing routes on it.
    co_return HalvoError(HalvoErrorCode::InternalError, std::string(kEmptyHandlerResponseText));
  }
  co_return HalvoError(HalvoErrorCode::NotHandled, request.debug_string() + " not handled");
}

}  // namespace tolm_lib
