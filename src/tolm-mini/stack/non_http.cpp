/*
 * Translates between HTTP messages and post-object requests and answers, for both ends of the
 * exchange. The serving side decodes a request and encodes its answer; the calling side encodes a
 * request and decodes the answer. Errors go through RequestorHelper in both directions, so a code
 * written into a body by one end can be read back by the other. Nothing is kept between calls.
 */
#include "tolm_mini/stack/non_http.h"

#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/stack/non_requestor.h"

namespace tolm_mini::stack::non_http {

using tolm_lib::NONRequestHandler;
using tolm_lib::NONRequestorHelper;
using tolm_lib::RequestorHelper;

tolm_asio::HttpServerResponse error_answer(const HalvoError& e) { return RequestorHelper::trans_error(e); }

HalvoError error_of_answer(const tolm_asio::HttpResponse& resp) {
  return RequestorHelper::error_from_body(resp.status, resp.body);
}

// Checks run in order and the first failure is returned: dec id, source, action, common headers,
// object id, then the object itself. The dec id may be absent, but the source may not.
HalvoResult<PostObject> decode_post_object(const tolm_asio::HttpServerRequest& req) {
  using H = RequestorHelper;
  PostObject out;
  HALVO_TRY(out.dec_id, H::decode_optional_header<ObjectId>(req.headers, tolm_lib::kHeaderDecId));
  HALVO_TRY(auto source, H::decode_optional_header<tolm_lib::DeviceId>(req.headers, tolm_lib::kHeaderSource));
  if (!source) return H::header_not_found(tolm_lib::kHeaderSource);
  HALVO_TRY(auto action, H::decode_optional_header<tolm_lib::NONAction>(req.headers, tolm_lib::kHeaderNonAction));
  // A missing action header counts as a post; only a different action is refused.
  if (action && *action != tolm_lib::NONAction::PostObject) {
    std::string text = "invalid non post_object action! " + std::string(tolm_lib::debug_name(*action));
    TOLM_ERROR(kHandlerTarget, "{}", text);
    return HalvoError(HalvoErrorCode::InvalidData, std::move(text));
  }
  // Must be filled in before the common headers are decoded, as it is passed in to become part of
  // the request's common data.
  auto who = tolm_lib::RequestSourceInfo::new_other_zone_dec(out.dec_id);
  who.protocol = tolm_lib::NONInputProtocol::HttpLocal;
  who.zone.device = source;
  HALVO_TRY(out.request.common, NONRequestHandler::decode_common_headers(req.headers, who));
  HALVO_TRY(ObjectId object_id, H::decode_header<ObjectId>(req.headers, tolm_lib::kHeaderObjectId));
  out.request.object = tolm_lib::NONObjectInfo{object_id, std::vector<uint8_t>(req.body.begin(), req.body.end())};
  // An empty object is returned as a success, unverified and without obj_type being set, so the
  // caller has to check for it.
  if (out.request.object.is_empty()) return out;
  HALVO_CHECK(out.request.object.decode_and_verify());
  out.obj_type = out.request.object.object->obj_type();
  return out;
}

tolm_asio::HttpServerResponse encode_post_answer(const tolm_lib::NONPostObjectInputResponse& resp) {
  return NONRequestHandler::encode_response(resp.object);
}

tolm_asio::HttpRequest encode_post_object(const std::string& base_url, const tolm_lib::NONPostObjectOutputRequest& req,
                                          const ObjectId& default_dec_id) {
  tolm_asio::HttpRequest r;
  r.method = "POST";
  r.url = base_url + "/non/";
  NONRequestor::encode_common_headers(tolm_lib::NONAction::PostObject, req.common, default_dec_id, r);
  NONRequestorHelper::encode_object_info(r, req.object);
  return r;
}

HalvoResult<tolm_lib::NONPostObjectOutputResponse> decode_post_answer(const tolm_asio::HttpResponse& resp) {
  // 204 is treated as an error although it lies in the 2xx range.
  if (resp.status == 204 || resp.status < 200 || resp.status >= 300) return error_of_answer(resp);
  tolm_lib::NONPostObjectOutputResponse out;
  HALVO_TRY(auto id, RequestorHelper::decode_optional_header<ObjectId>(resp.headers, tolm_lib::kHeaderObjectId));
  // Without an object id header the post succeeded but returned no object, and any body is
  // ignored. With one, the body must verify against that id.
  if (!id) return out;
  tolm_lib::NONObjectInfo info{*id, std::vector<uint8_t>(resp.body.begin(), resp.body.end())};
  HALVO_CHECK(info.decode_and_verify());
  out.object = std::move(info);
  return out;
}

}  // namespace tolm_mini::stack::non_http
