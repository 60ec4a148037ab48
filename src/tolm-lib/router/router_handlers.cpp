#include "tolm_lib/router_handlers.h"

#include <fmt/core.h>

namespace tolm_lib {

void RouterHandlers::add_handler(std::string id, ObjectId dec_id, uint16_t obj_type,
                                 RouterHandlerAction default_action, std::shared_ptr<RouterHandler> handler) {
  std::lock_guard lock(mu_);
  items_.push_back(Item{std::move(id), dec_id, obj_type, default_action, std::move(handler)});
}

void RouterHandlers::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

size_t RouterHandlers::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Task<NONPostObjectInputResponse> RouterHandlers::emit(ObjectId dec_id, uint16_t obj_type,
                                                      NONPostObjectInputRequest request) const {
  // A copy of the matching handlers: the registry's lock is never held
  // across a handler's suspension.
  std::vector<std::shared_ptr<RouterHandler>> matching;
  {
    std::lock_guard lock(mu_);
    for (const auto& item : items_) {
      if (item.obj_type == obj_type && item.dec_id == dec_id) matching.push_back(item.handler);
    }
  }
  for (const auto& handler : matching) {
    HALVO_CO_TRY(auto result, co_await handler->call(request));
    if (result.action == RouterHandlerAction::Pass || result.action == RouterHandlerAction::Default) continue;
    if (result.action == RouterHandlerAction::Response && result.response) co_return std::move(*result.response);
    if (result.action == RouterHandlerAction::Response) co_return NONPostObjectInputResponse{};
    co_return HalvoError(tolm_base::HalvoErrorCode::Reject,
                         fmt::format("RouterHandlers::emit/action error: request of object {} refused by a handler",
                                     request.object.object_id.to_string()));
  }
  co_return HalvoError(tolm_base::HalvoErrorCode::NotHandled,
                       fmt::format("RouterHandlers::emit/handler error: no handler took object {} of type {}",
                                   request.object.object_id.to_string(), obj_type));
}

}  // namespace tolm_lib
