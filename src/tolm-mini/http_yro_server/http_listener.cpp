/*
 * Keeps an ordered table of routes, picks one for each request and awaits its endpoint, adding
 * CORS headers when the request carries an Origin. HttpListener fills a fresh application with
 * fallback routes that answer not found, and callers add their own routes beside them. Routes must
 * go in before the first respond call, which closes the table. serves() uses the same lookup to
 * tell, without running anything, whether a request would reach more than a fallback.
 */
#include "tolm_mini/http_yro_server/http_listener.h"

#include <chrono>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_lib/base/requestor_helper.h"

namespace tolm_mini::http_yro_server {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kAllowedMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr std::string_view kPreflightMaxAge = "86400";

const std::string* header_of(const tolm_asio::HttpHeaders& headers, std::string_view name) {
  return tolm_lib::RequestorHelper::last_header(headers, name);
}

void add_cors(tolm_asio::HttpServerResponse& resp) {
  // An endpoint may have set its own value; it is dropped first so that the response carries just
  // one.
  tolm_lib::RequestorHelper::remove_header(resp.headers, "access-control-allow-origin");
  resp.headers.emplace_back("access-control-allow-origin", "*");
  resp.headers.emplace_back("access-control-allow-credentials", "true");
  resp.headers.emplace_back("access-control-expose-headers", "*");
}

tolm_asio::HttpServerResponse preflight() {
  tolm_asio::HttpServerResponse r;
  r.status = 200;
  r.content_type.clear();
  add_cors(r);
  r.headers.emplace_back("access-control-allow-methods", std::string(kAllowedMethods));
  r.headers.emplace_back("access-control-allow-headers", "*");
  r.headers.emplace_back("access-control-max-age", std::string(kPreflightMaxAge));
  return r;
}

}  // namespace

// With no '?' find gives npos and substr keeps the whole target; "/x/y?q=1" gives "/x/y". The
// result is a view into the caller's string and must not outlive it.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

HalvoResult<void> HttpApp::add_route(std::string method, std::string path, HttpEndpoint endpoint) {
  if (serving_.load()) {
    return HalvoError(HalvoErrorCode::ErrorState,
                      fmt::format("HttpApp::add_route/state error: route {} {} added after serving began",
                                  method.empty() ? std::string("*") : method, path));
  }
  // Duplicates are not refused: of two equal entries find returns the earlier one.
  routes_.push_back(Route{std::move(method), std::move(path), std::move(endpoint)});
  return tolm_base::halvo_ok();
}

HalvoResult<void> HttpApp::add_fallback_route(std::string method, std::string path, HttpEndpoint endpoint) {
  HALVO_CHECK(add_route(std::move(method), std::move(path), std::move(endpoint)));
  // back() is the entry add_route has just pushed, so the mark must follow at once.
  routes_.back().fallback = true;
  return tolm_base::halvo_ok();
}

bool HttpApp::serves(const tolm_asio::HttpServerRequest& req) const {
  // respond answers a preflight itself, so it counts as served even where no route matches.
  if (req.method == "OPTIONS" && header_of(req.headers, "origin") != nullptr) return true;
  const Route* route = find(req.method, target_path(req.target));
  return route != nullptr && !route->fallback;
}

// An exact path and method wins at once, wherever it stands in the table. Failing that, the first
// entry for the path with an empty method is taken, then the first fitting "*". The pointer leads
// into routes_, so it holds only while no route is added.
const HttpApp::Route* HttpApp::find(std::string_view method, std::string_view path) const {
  const Route* any_method = nullptr;
  const Route* wildcard = nullptr;
  for (const auto& r : routes_) {
    if (r.path == path && r.method == method) return &r;
    if (r.path == path && r.method.empty() && !any_method) any_method = &r;
    if (r.path == "*" && (r.method.empty() || r.method == method) && !wildcard) wildcard = &r;
  }
  return any_method ? any_method : wildcard;
}

asio::awaitable<HalvoResult<tolm_asio::HttpServerResponse>> HttpApp::respond(std::optional<RequestRemote> /*source*/,
                                                                            tolm_asio::HttpServerRequest req) const {
  serving_.store(true);
  // Noted before req is moved into the endpoint, since the headers are gone by the time the answer
  // needs it.
  const bool cors = header_of(req.headers, "origin") != nullptr;
  if (cors && req.method == "OPTIONS") co_return preflight();
  const Route* route = find(req.method, target_path(req.target));
  if (!route) {
    co_return HalvoError(HalvoErrorCode::NotFound, fmt::format("HttpApp::respond/route error: no route for {} {}",
                                                                req.method, target_path(req.target)));
  }
  tolm_asio::HttpServerResponse resp = co_await route->endpoint(std::move(req));
  if (cors) add_cors(resp);
  co_return resp;
}

FrontClock steady_front_clock() {
  // Microseconds of a monotonic clock: good for measuring intervals, not for telling the time of
  // day.
  return [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
}

namespace {

std::string not_handled_text(const tolm_asio::HttpServerRequest& req) {
  return fmt::format("request not handled: method={}, path={}", req.method, target_path(req.target));
}

// The default endpoint's two lines, each through its limiter.
struct DefaultEndpointLogs {
  FrontClock clock;
  tolm_yro::types::LogLimiter not_handled;
  tolm_yro::types::LogLimiter answer;
};

}  // namespace

HttpListener::HttpListener(FrontClock clock) : app_(std::make_shared<HttpApp>()) {
  // The three route copies share this one object through the lambda, so their lines are limited
  // together, not per path.
  auto logs = std::make_shared<DefaultEndpointLogs>();
  logs->clock = std::move(clock);
  HttpEndpoint limited = [logs](tolm_asio::HttpServerRequest req) -> asio::awaitable<tolm_asio::HttpServerResponse> {
    std::string msg = not_handled_text(req);
    const uint64_t now = logs->clock();
    if (uint64_t held = 0; logs->not_handled.allow_at(now, held)) {
      TOLM_WARN(kHttpListenerTarget, "{}, suppressed={}", msg, held);
    }
    co_return tolm_lib::RequestorHelper::trans_error(HalvoError(HalvoErrorCode::NotFound, std::move(msg)),
                                                     logs->answer, now);
  };
  // An empty method fits any method. A later route for "/" with a named method still wins, being
  // an exact match; one with an empty method would lose to the entry added here.
  for (const char* path : {"/favicon.ico", "/", "*"}) {
    // A fresh application takes every route.
    (void)app_->add_fallback_route("", path, limited);
  }
}

asio::awaitable<tolm_asio::HttpServerResponse> HttpListener::default_endpoint(tolm_asio::HttpServerRequest req) {
  std::string msg = not_handled_text(req);
  TOLM_WARN(kHttpListenerTarget, "{}", msg);
  co_return tolm_lib::RequestorHelper::trans_error(HalvoError(HalvoErrorCode::NotFound, std::move(msg)));
}

}  // namespace tolm_mini::http_yro_server
