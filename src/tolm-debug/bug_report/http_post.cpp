// The one TU of the panic reporters that sees Asio: it runs the project's
// HTTP client on a private io_context on the calling (panic) thread.

#include "tolm_debug/bug_report/http_post.h"

#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tolm_asio/http_client.h"
#include "tolm_base/base/error.h"

namespace tolm_debug::bug_report {

HttpPost default_http_post(std::string ca_file) {
  return [ca_file = std::move(ca_file)](const HttpPostRequest& r) -> tolm_base::HalvoResult<HttpPostResponse> {
    tolm_asio::HttpRequest req{"POST", r.url, {{"content-type", r.content_type}}, r.body};
    tolm_asio::HttpClientOptions options;
    options.timeout = r.timeout;
    options.body_limit = 1024 * 1024;  // an answer to a report is small
    options.ca_file = ca_file;
    boost::asio::io_context ioc;
    std::future<tolm_base::HalvoResult<tolm_asio::HttpResponse>> done = boost::asio::co_spawn(
        ioc, tolm_asio::http_send(std::move(req), std::move(options)), boost::asio::use_future);
    ioc.run();
    tolm_base::HalvoResult<tolm_asio::HttpResponse> resp = [&]() -> tolm_base::HalvoResult<tolm_asio::HttpResponse> {
      try {
        return done.get();
      } catch (const std::exception& e) {
        return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Failed, e.what());
      }
    }();
    if (!resp.ok()) return std::move(resp).error();
    return HttpPostResponse{resp->status, std::move(resp->body)};
  };
}

}  // namespace tolm_debug::bug_report
