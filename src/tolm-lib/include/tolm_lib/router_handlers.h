#pragma once
// Router handlers: code of the daemon that the object stack runs for every
// incoming post-object request whose decoded object matches a registered
// type code and whose source's DEC app id matches the registered one. The
// first handler that decides gives the outcome; a handler's error ends the
// dispatch and becomes the outcome of the request for the peer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_lib/requestors.h"

namespace tolm_lib {

inline constexpr std::string_view kRouterHandlerTarget = "tolm_mini::stack::router_handler";

// What the peer reads when a handler decided to answer but gave no answer:
// which handler it was, and the request, go to the log only.
inline constexpr std::string_view kEmptyHandlerResponseText = "router handler gave no response";

enum class RouterHandlerAction : uint8_t {
  Default = 0,   // the result's response is the answer; it must carry one
  Response = 1,  // the result's response is the answer
  Reject = 2,    // Reject (403)
  Drop = 3,      // Ignored (406)
  Next = 4,      // the handler declines: the next one is asked
};

struct RouterHandlerPostObjectRequest {
  NONPostObjectInputRequest request;
  // Always absent when the registry calls a handler.
  std::optional<HalvoResult<NONPostObjectInputResponse>> response;
};

struct RouterHandlerPostObjectResult {
  RouterHandlerAction action = RouterHandlerAction::Default;
  std::optional<HalvoResult<NONPostObjectInputResponse>> response;
};

class RouterHandler {
 public:
  virtual ~RouterHandler() = default;
  virtual Task<RouterHandlerPostObjectResult> call(const RouterHandlerPostObjectRequest& request) = 0;
};

class RouterHandlers {
 public:
  // Appends one item; handlers are asked in registration order. An item
  // without a handler never takes a request. `default_action` is kept with
  // the item; routing goes by what the handler answers. Never fails.
  void add_handler(std::string id, ObjectId dec_id, uint16_t obj_type, RouterHandlerAction default_action,
                   std::shared_ptr<RouterHandler> handler);

  // Asks the handlers whose type code is the decoded object's and whose DEC
  // id is the source's, in order, on a snapshot of the list. A handler's
  // error is the outcome at once. Default and Response answer the carried
  // response (without one: InternalError kEmptyHandlerResponseText, the
  // handler and the request logged), Reject fails Reject, Drop Ignored,
  // Next asks the next one; with none deciding, NotHandled "<request> not
  // handled". A request without a decoded object reaches no handler.
  Task<NONPostObjectInputResponse> emit(NONPostObjectInputRequest request) const;

  size_t size() const;
  // Drops every handler: the stack is closing. Handlers hold the objects
  // that hold the stack, so this is what lets them go.
  void clear();

 private:
  struct Item {
    std::string id;
    ObjectId dec_id;
    uint16_t obj_type;
    RouterHandlerAction default_action;
    std::shared_ptr<RouterHandler> handler;
  };
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Item>> items_;
};

}  // namespace tolm_lib
