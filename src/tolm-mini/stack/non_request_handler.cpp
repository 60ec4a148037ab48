#include "tolm_mini/stack/non_request_handler.h"

#include <algorithm>
#include <strings.h>

namespace tolm_mini::stack {

void NONRequestHandler::encode_object_response(tolm_asio::HttpServerResponse& resp, const NONObjectInfo& info) {
  auto& h = resp.headers;
  h.erase(std::remove_if(h.begin(), h.end(), [](const auto& kv) { return ::strcasecmp(kv.first.c_str(), "tolm-object-id") == 0; }), h.end());
  h.emplace_back("tolm-object-id", info.object_id.to_string());
  if (info.object_raw.empty()) {
    resp.body.clear();
    resp.content_type.clear();
    return;
  }
  resp.body.assign(info.object_raw.begin(), info.object_raw.end());
  resp.content_type = "application/octet-stream";
}

}  // namespace tolm_mini::stack
