#pragma once
// The one network operation the panic reporters need: POST a body to a URL
// and read the answer, within a time-out. Kept as a plain function so the
// reporters stay free of any HTTP library and tests can stand in for it.

#include <chrono>
#include <functional>
#include <string>

#include "tolm_base/base/result.h"

namespace tolm_debug::bug_report {

struct HttpPostRequest {
  std::string url;           // absolute http:// or https:// URL
  std::string content_type;  // "application/json"
  std::string body;
  std::chrono::milliseconds timeout;  // for the whole exchange
};

struct HttpPostResponse {
  unsigned status = 0;
  std::string body;
};

// Errors by code: NotFound (the host did not resolve), ConnectFailed (no
// address accepted), Timeout, anything else a failed exchange. An https URL
// is spoken to over TLS with the server certificate verified.
using HttpPost = std::function<tolm_base::HalvoResult<HttpPostResponse>(const HttpPostRequest&)>;

// The poster the process uses for its panic reports: the project's HTTP
// client, driven to completion on the calling thread. `ca_file` adds trust
// anchors (PEM) to the system store.
HttpPost default_http_post(std::string ca_file = {});

}  // namespace tolm_debug::bug_report
