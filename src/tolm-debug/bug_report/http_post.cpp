#include "tolm_debug/bug_report/http_post.h"

#include "tolm_base/base/error.h"

namespace tolm_debug::bug_report {

HttpPost default_http_post() {
  return [](const HttpPostRequest&) -> tolm_base::HalvoResult<HttpPostResponse> {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotImplement,
                                 "no HTTP client in this build");
  };
}

}  // namespace tolm_debug::bug_report
