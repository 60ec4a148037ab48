/*
 * Takes object posts over HTTP, turns headers and body into a NONPostObjectInputRequest, hands
 * that to the router and encodes the router's answer. Both routes enter on_post_object, which runs
 * decode_post_object first; an error from the decoding or from the router becomes a response
 * through trans_error. One const handler serves both routes, so they share the zone manager, the
 * router and the limiter. The source has to be settled before the common headers are decoded,
 * because they take it in.
 */
#include "tolm_mini/stack/non_request_handler.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_lib/base/requestor_helper.h"

namespace tolm_mini::stack {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_lib::RequestorHelper;
namespace asio = boost::asio;

// The route lambdas hold the handler by shared_ptr, which keeps it alive as long as the app keeps
// a route. Posts to either path count against the same limiter.
HalvoResult<void> NONRequestHandler::register_on(http_yro_server::HttpApp& app,
                                                 std::shared_ptr<zone::ZoneManager> zone_manager,
                                                 tolm_lib::NONInputProtocol protocol,
                                                 std::shared_ptr<tolm_lib::RouterHandlers> router,
                                                 std::shared_ptr<PostRateLimiter> limiter) {
  auto handler = std::make_shared<const NONRequestHandler>(std::move(zone_manager), protocol, std::move(router),
                                                           std::move(limiter));
  for (const char* path : {"/non/", "/non"}) {
    HALVO_CHECK(app.add_route("POST", path, [handler](tolm_asio::HttpServerRequest req) {
      return handler->on_post_object(std::move(req));
    }));
  }
  return tolm_base::halvo_ok();
}

asio::awaitable<HalvoResult<tolm_lib::NONPostObjectInputRequest>> NONRequestHandler::decode_post_object(
    const tolm_asio::HttpServerRequest& req) const {
  using H = RequestorHelper;
  const auto& headers = req.headers;
  HALVO_CO_TRY(auto dec_id, H::decode_optional_header<ObjectId>(headers, tolm_lib::kHeaderDecId));
  HALVO_CO_TRY(auto remote, H::decode_header<tolm_base::DeviceId>(headers, tolm_lib::kHeaderRemoteDevice));
  // The limit is checked before the zone lookup, so a refused post costs no lookup. It counts by
  // the remote device, not by the device claimed in the source header.
  if (!limiter_->admit(remote)) {
    std::string text = fmt::format("post rate of {} past {}/s, burst {}", remote.to_string(),
                                   limiter_->limit().per_second, limiter_->limit().burst);
    TOLM_WARN(kNonHandlerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::OutOfLimit, std::move(text));
  }
  auto resolved = co_await zone_manager_->resolve_source_info(remote, dec_id);
  HALVO_CO_TRY(auto source, std::move(resolved));
  HALVO_CO_TRY(auto claimed, H::decode_optional_header<tolm_base::DeviceId>(headers, tolm_lib::kHeaderSource));
  // Only a device of this zone may speak for another device.
  if (claimed && source.is_current_zone() && source.zone.device != *claimed) {
    auto again = co_await zone_manager_->resolve_source_info(*claimed, dec_id);
    HALVO_CO_TRY(source, std::move(again));
  }
  // Set after the possible second lookup, which replaces the whole source and would drop an
  // earlier value.
  source.protocol = protocol_;
  HALVO_CO_TRY(auto action, H::decode_optional_header<tolm_lib::NONAction>(headers, tolm_lib::kHeaderNonAction));
  // A missing action header passes as a post; another action is InvalidData.
  if (action && *action != tolm_lib::NONAction::PostObject) {
    std::string text = "invalid non post_object action! " + std::string(tolm_lib::debug_name(*action));
    TOLM_ERROR(kNonHandlerTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::InvalidData, std::move(text));
  }
  HALVO_CO_TRY(auto common, tolm_lib::NONRequestHandler::decode_common_headers(headers, source));
  HALVO_CO_TRY(ObjectId object_id, H::decode_header<ObjectId>(headers, tolm_lib::kHeaderObjectId));
  // Checked before the body is copied into the object below. A body of exactly kMaxPostBodyBytes
  // still passes.
  if (req.body.size() > kMaxPostBodyBytes) {
    std::string text = fmt::format("read object bytes request/response error! obj={} body of {} bytes, past {}",
                                   object_id.to_string(), req.body.size(), kMaxPostBodyBytes);
    TOLM_ERROR(tolm_lib::kNonRequestorTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::OutOfLimit, std::move(text));
  }
  tolm_lib::NONPostObjectInputRequest out;
  out.common = std::move(common);
  out.object = tolm_lib::NONObjectInfo(object_id, std::vector<uint8_t>(req.body.begin(), req.body.end()));
  // An empty object skips verification and goes to the router undecoded.
  if (!out.object.is_empty()) HALVO_CO_CHECK(out.object.decode_and_verify());
  co_return out;
}

// The request is taken by value so that it lives in the coroutine frame while decode_post_object,
// which holds a reference to it, is suspended.
asio::awaitable<tolm_asio::HttpServerResponse> NONRequestHandler::on_post_object(
    tolm_asio::HttpServerRequest req) const {
  auto decoded = co_await decode_post_object(req);
  if (!decoded.ok()) co_return RequestorHelper::trans_error(std::move(decoded).error());
  TOLM_INFO(kNonHandlerTarget, "recv post_object request: {}", decoded->to_string());
  auto answer = co_await router_->emit(std::move(*decoded));
  if (!answer.ok()) co_return RequestorHelper::trans_error(std::move(answer).error());
  co_return tolm_lib::NONRequestHandler::encode_response(answer->object);
}

}  // namespace tolm_mini::stack
