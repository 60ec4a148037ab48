#include "tolm_mini/stack/non_requestor.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_lib/base/requestor_helper.h"

namespace tolm_mini::stack {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_lib::RequestorHelper;
namespace asio = boost::asio;

namespace {

// Every value written here is an id, a number, a wire text or
// percent-encoded: none can carry a control byte.
void set_header(tolm_lib::HttpRequest& req, std::string_view name, std::string value) {
  RequestorHelper::remove_header(req.headers, name);
  req.headers.emplace_back(std::string(name), std::move(value));
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

std::string NONRequestor::service_url(std::string_view remote_addr) { return fmt::format("http://{}/non/", remote_addr); }

void NONRequestor::encode_common_headers(tolm_lib::NONAction action, const tolm_lib::NONOutputRequestCommon& common,
                                         const ObjectId& default_dec_id, tolm_lib::HttpRequest& req) {
  set_header(req, tolm_lib::kHeaderDecId, common.dec_id.value_or(default_dec_id).to_string());
  if (common.req_path) set_header(req, tolm_lib::kHeaderReqPath, RequestorHelper::percent_encode(*common.req_path));
  set_header(req, tolm_lib::kHeaderNonAction, std::string(tolm_lib::to_string(action)));
  set_header(req, tolm_lib::kHeaderApiLevel, std::string(tolm_lib::to_string(common.level)));
  if (common.target) set_header(req, tolm_lib::kHeaderTarget, common.target->to_string());
  if (common.source) set_header(req, tolm_lib::kHeaderSource, common.source->to_string());
  set_header(req, tolm_lib::kHeaderFlags, std::to_string(common.flags));
}

HalvoResult<tolm_lib::HttpRequest> NONRequestor::encode_get_object_request(
    std::string_view remote_addr, const tolm_lib::NONGetObjectOutputRequest& req, const ObjectId& default_dec_id) {
  if (req.inner_path && !RequestorHelper::is_valid_header_value(*req.inner_path)) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("NONRequestor::encode_get_object_request/inner_path error: object {} has an "
                                  "inner path with a control byte, which no header can carry",
                                  req.object_id.to_string()));
  }
  tolm_lib::HttpRequest r;
  r.method = "GET";
  r.url = service_url(remote_addr);
  encode_common_headers(tolm_lib::NONAction::GetObject, req.common, default_dec_id, r);
  set_header(r, tolm_lib::kHeaderObjectId, req.object_id.to_string());
  if (req.inner_path) set_header(r, tolm_lib::kHeaderInnerPath, *req.inner_path);
  return r;
}

tolm_lib::HttpRequest NONRequestor::encode_post_object_request(std::string_view remote_addr,
                                                               const tolm_lib::NONPostObjectOutputRequest& req,
                                                               const ObjectId& default_dec_id) {
  tolm_lib::HttpRequest r;
  r.method = "POST";
  r.url = service_url(remote_addr);
  encode_common_headers(tolm_lib::NONAction::PostObject, req.common, default_dec_id, r);
  tolm_lib::NONRequestorHelper::encode_object_info(r, req.object);
  return r;
}

asio::awaitable<HalvoResult<tolm_lib::NONGetObjectOutputResponse>> NONRequestor::decode_get_object_response(
    tolm_lib::HttpResponse resp, ObjectId object_id) {
  if (!is_success(resp.status)) {
    HalvoError e = co_await tolm_lib::error_from_resp(std::move(resp));
    TOLM_ERROR(kNonRequestorTarget, "get object from non service error! object={}, {}", object_id.to_string(),
               e.to_string());
    co_return e;
  }
  TOLM_INFO(kNonRequestorTarget, "get object from non service success: {}", object_id.to_string());
  using H = RequestorHelper;
  HALVO_CO_TRY(ObjectId id, H::decode_header<ObjectId>(resp.headers, tolm_lib::kHeaderObjectId));
  auto info = co_await tolm_lib::decode_object_info(resp, id);
  if (!info.ok()) co_return std::move(info).error();
  tolm_lib::NONGetObjectOutputResponse out;
  out.object = std::move(*info);
  if (!out.object.is_empty()) HALVO_CO_CHECK(out.object.decode_and_verify());
  HALVO_CO_TRY(out.attr, H::decode_optional_header<uint32_t>(resp.headers, tolm_lib::kHeaderAttributes));
  HALVO_CO_TRY(out.object_update_time,
               H::decode_optional_header<uint64_t>(resp.headers, tolm_lib::kHeaderObjectUpdateTime));
  HALVO_CO_TRY(out.object_expires_time,
               H::decode_optional_header<uint64_t>(resp.headers, tolm_lib::kHeaderObjectExpiresTime));
  co_return out;
}

asio::awaitable<HalvoResult<tolm_lib::NONPostObjectOutputResponse>> NONRequestor::decode_post_object_response(
    tolm_lib::HttpResponse resp, ObjectId object_id) {
  if (resp.status == 204) {
    HalvoError e = co_await tolm_lib::error_from_resp(std::move(resp));
    TOLM_INFO(kNonRequestorTarget, "post object to non service but empty response! obj={}, {}",
              object_id.to_string(), e.to_string());
    co_return e;
  }
  if (!is_success(resp.status)) {
    HalvoError e = co_await tolm_lib::error_from_resp(std::move(resp));
    TOLM_ERROR(kNonRequestorTarget, "post object to non service error! object={}, {}", object_id.to_string(),
               e.to_string());
    co_return e;
  }
  TOLM_INFO(kNonRequestorTarget, "post object to non service success: {}", object_id.to_string());
  HALVO_CO_TRY(auto id,
               RequestorHelper::decode_optional_header<ObjectId>(resp.headers, tolm_lib::kHeaderObjectId));
  tolm_lib::NONPostObjectOutputResponse out;
  if (!id) co_return out;
  auto info = co_await tolm_lib::decode_object_info(resp, *id);
  if (!info.ok()) co_return std::move(info).error();
  HALVO_CO_CHECK(info->decode_and_verify());
  out.object = std::move(*info);
  co_return out;
}

}  // namespace tolm_mini::stack
