#pragma once
// The server side of object (NON) requests: the post-object endpoint of the
// object stack's HTTP application. It reads the request's headers, works
// out who sent it (the stream's remote device, which the listener writes
// into tolm-remote-device, through the zone manager), decodes the posted
// object and checks its id, hands the request to the router handlers and
// answers their outcome; every failure is an error answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/http_server.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_lib/router_handlers.h"
#include "tolm_mini/http_yro_server/http_listener.h"
#include "tolm_mini/stack/post_rate_limit.h"
#include "tolm_mini/zone/zone_manager.h"

namespace tolm_mini::stack {

inline constexpr std::string_view kNonHandlerTarget = "tolm_mini::stack::non::handler";

class NONRequestHandler {
 public:
  // Bodies past this are refused (OutOfLimit) before they are decoded: the
  // largest object the object stores take.
  static constexpr size_t kMaxPostBodyBytes = 65535;

  // `limiter` null: the default PostRateLimit.
  NONRequestHandler(std::shared_ptr<zone::ZoneManager> zone_manager, tolm_lib::NONInputProtocol protocol,
                    std::shared_ptr<tolm_lib::RouterHandlers> router, std::shared_ptr<PostRateLimiter> limiter = nullptr)
      : zone_manager_(std::move(zone_manager)),
        protocol_(protocol),
        router_(std::move(router)),
        limiter_(limiter ? std::move(limiter) : std::make_shared<PostRateLimiter>(PostRateLimit{})) {}

  // Binds the post endpoint to POST "/non/" and POST "/non", before the
  // application serves.
  [[nodiscard]] static tolm_base::HalvoResult<void> register_on(http_yro_server::HttpApp& app,
                                                               std::shared_ptr<zone::ZoneManager> zone_manager,
                                                               tolm_lib::NONInputProtocol protocol,
                                                               std::shared_ptr<tolm_lib::RouterHandlers> router,
                                                               std::shared_ptr<PostRateLimiter> limiter = nullptr);

  // tolm-dec-id, tolm-remote-device (a device past its post rate is refused
  // here, OutOfLimit, before anything else is done for it), the source's zone (tolm-source counts
  // only from a device of this zone), tolm-non-action (post-object or
  // absent), the common headers, tolm-object-id, the body (capped, decoded
  // and checked against the id unless empty), then the router; 200 with
  // the answer's object, or the error answer.
  boost::asio::awaitable<tolm_asio::HttpServerResponse> on_post_object(tolm_asio::HttpServerRequest req) const;

 private:
  boost::asio::awaitable<tolm_base::HalvoResult<tolm_lib::NONPostObjectInputRequest>> decode_post_object(
      const tolm_asio::HttpServerRequest& req) const;

  std::shared_ptr<zone::ZoneManager> zone_manager_;
  tolm_lib::NONInputProtocol protocol_;
  std::shared_ptr<tolm_lib::RouterHandlers> router_;
  std::shared_ptr<PostRateLimiter> limiter_;
};

}  // namespace tolm_mini::stack
