#pragma once
// The object part of a NON answer: the object's id in tolm-object-id and its
// raw bytes as the body.

#include <cstdint>
#include <optional>
#include <vector>

#include "tolm_asio/http_server.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_mini::stack {

struct NONObjectInfo {
  tolm_base::ObjectId object_id;
  std::vector<uint8_t> object_raw;  // possibly empty
  std::optional<tolm_base::AnyNamedObject> object;
};

class NONRequestHandler {
 public:
  // Fills an answer that already carries its status. Empty raw bytes leave
  // the answer without body and content type; the decoded object is not
  // sent.
  static void encode_object_response(tolm_asio::HttpServerResponse& resp, const NONObjectInfo& info);
};

}  // namespace tolm_mini::stack
