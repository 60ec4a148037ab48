#pragma once
// The object stack's HTTP application: routes of a method and an exact
// path, any-method routes, the "*" route every other request takes, and a
// CORS layer in front of them. It has no socket: its listeners hand it the
// requests they receive through respond(). Plain code over the HTTP
// message records; nothing here names Asio's sockets or Beast.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/http_server.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/device.h"

namespace tolm_mini::http_yro_server {

using tolm_base::HalvoResult;

inline constexpr std::string_view kHttpListenerTarget = "tolm_mini::http_yro_server::http_listener";

using HttpEndpoint =
    std::function<boost::asio::awaitable<tolm_asio::HttpServerResponse>(tolm_asio::HttpServerRequest)>;

// Microseconds of a steady clock: what the front's limiters count on
// (tests move it by hand).
using FrontClock = std::function<uint64_t()>;
FrontClock steady_front_clock();

// Where a request came from: the remote device and its vport.
struct RequestRemote {
  tolm_base::DeviceId device;
  uint16_t vport = 0;
};

class HttpApp {
 public:
  // `method` empty: every method; `path` "*": every path no other route
  // takes. Refused (ErrorState) once the application has answered a request.
  [[nodiscard]] HalvoResult<void> add_route(std::string method, std::string path, HttpEndpoint endpoint);
  // A route for what the application does not serve (the default
  // endpoint's): taken as add_route's are, but a request it takes is one
  // no route serves.
  [[nodiscard]] HalvoResult<void> add_fallback_route(std::string method, std::string path, HttpEndpoint endpoint);
  // Whether a route other than a fallback takes `req`, or the CORS layer
  // answers it.
  bool serves(const tolm_asio::HttpServerRequest& req) const;

  // The route of the method and path, else the any-method route of the
  // path, else "*"; with an Origin header the CORS headers are added, and an
  // OPTIONS request with one is answered as a preflight before any route.
  // No route at all is NotFound (an application always has "*").
  boost::asio::awaitable<HalvoResult<tolm_asio::HttpServerResponse>> respond(std::optional<RequestRemote> source,
                                                                            tolm_asio::HttpServerRequest req) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    HttpEndpoint endpoint;
    bool fallback = false;
  };
  const Route* find(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
  mutable std::atomic<bool> serving_{false};
};

class HttpListener {
 public:
  // The application with the CORS layer, and "/favicon.ico", "/" and "*"
  // for every method bound as fallbacks to the default endpoint: NotFound
  // "request not handled: method=<method>, path=<path>" (warned) as an
  // error answer. A peer sends such requests as often as it likes: here its
  // two warnings pass limiters, on `clock`.
  explicit HttpListener(FrontClock clock = steady_front_clock());

  // For route registration, before anything is served.
  HttpApp& server() { return *app_; }
  // The shared handle the listeners answer through.
  std::shared_ptr<const HttpApp> handle() const { return app_; }

  // That endpoint without the limiters, for an application made by hand.
  static boost::asio::awaitable<tolm_asio::HttpServerResponse> default_endpoint(tolm_asio::HttpServerRequest req);

 private:
  std::shared_ptr<HttpApp> app_;
};

// The path of a request target: up to its query.
std::string_view target_path(std::string_view target);

}  // namespace tolm_mini::http_yro_server
