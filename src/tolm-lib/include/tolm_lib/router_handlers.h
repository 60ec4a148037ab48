#pragma once
// Router handlers: code of the daemon that the object stack runs for every
// incoming post-object request whose object matches a registered type and
// DEC app id. A handler's error ends the dispatch and becomes the outcome of
// the request for the peer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolm_lib/requestors.h"

namespace tolm_lib {

enum class RouterHandlerAction : uint8_t {
  Default = 0,
  Response = 1,  // ends the dispatch with the handler's response
  Reject = 2,
  Drop = 3,
  Pass = 4,  // on to the next handler
};

struct RouterHandlerResult {
  RouterHandlerAction action = RouterHandlerAction::Default;
  std::optional<HalvoResult<NONPostObjectInputResponse>> response;
};

class RouterHandler {
 public:
  virtual ~RouterHandler() = default;
  virtual Task<RouterHandlerResult> call(const NONPostObjectInputRequest& request) = 0;
};

class RouterHandlers {
 public:
  // Appends one item; handlers run in registration order. Never fails.
  void add_handler(std::string id, ObjectId dec_id, uint16_t obj_type, RouterHandlerAction default_action,
                   std::shared_ptr<RouterHandler> handler);

  // Runs the handlers registered for the object's type code and the given
  // DEC app id, in order. A handler's error, or a response it ends the
  // dispatch with, is the outcome; Pass (or Default) goes on to the next.
  // With no handler ending it, the outcome is NotHandled.
  Task<NONPostObjectInputResponse> emit(ObjectId dec_id, uint16_t obj_type, NONPostObjectInputRequest request) const;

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
  std::vector<Item> items_;
};

}  // namespace tolm_lib
