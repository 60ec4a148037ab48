/*
 * Sends object gets and posts to another device and reads the answers back. A get looks in the
 * local noc first and goes out on a miss with a remote target; a post has no local path and must
 * name its target. Both then take the same steps: turn the target into a DeviceId, find the
 * device's description, build a retrying requestor, encode, send, decode. The encode and decode
 * methods take what they need as arguments, so they work without a stack, a noc or a device cache.
 * An answer is accepted on its headers and content, not on its status alone.
 */
#include "tolm_mini/stack/non_requestor.h"

#include <fmt/core.h>

#include "tolm_asio/callback_wait.h"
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
  // Removing first leaves one header per name. The new one is appended, so headers go out in the
  // order of the set_header calls.
  RequestorHelper::remove_header(req.headers, name);
  req.headers.emplace_back(std::string(name), std::move(value));
}

// The range takes in 204, so a caller that treats 204 differently has to test for it first.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// A null timer is replaced by the system timer, so get_forward_requestor can pass timer_ on
// without a check.
NONRequestor::NONRequestor(tolm_yro::stack::YroStackRef stack, std::shared_ptr<tolm_yro::sn::OuterDeviceCache> devices,
                           std::shared_ptr<yro_store::noc::NocStore> noc, ObjectId dec_id,
                           tolm_base::DeviceId local_device, std::shared_ptr<tolm_lib::RequestorTimer> timer)
    : stack_(std::move(stack)),
      devices_(std::move(devices)),
      noc_(std::move(noc)),
      dec_id_(dec_id),
      local_(local_device),
      timer_(timer ? std::move(timer) : tolm_lib::RequestorTimer::system()) {}

// Finds the target's description and builds a requestor for it. The three ways to fail keep
// separate codes: Interrupted when the search ended without calling back, NotFound when it found
// nothing, Unmatch when the description has no readable id or another device's id. They meet in
// one variable so that a single place logs and returns them.
tolm_lib::Task<std::unique_ptr<tolm_lib::HttpRequestor>> NONRequestor::get_forward_requestor(
    tolm_base::DeviceId target) const {
  // The outer optional is empty when the wait was cancelled, the inner one when the device is
  // unknown. They are told apart below by testing searched before found.
  auto searched = co_await tolm_asio::await_callback<std::optional<tolm_base::Device>>(
      [this, target](auto done) { devices_->search(target, std::move(done)); });
  std::optional<tolm_base::Device> found = searched ? std::move(*searched) : std::nullopt;
  std::optional<HalvoError> failed;
  if (!searched) {
    failed = HalvoError(HalvoErrorCode::Interrupted,
                        "NONRequestor::get_forward_requestor/device error: the search for " + target.to_string() +
                            " was cancelled");
  } else if (!found) {
    failed = HalvoError(HalvoErrorCode::NotFound,
                        "NONRequestor::get_forward_requestor/device error: no description of " + target.to_string());
  } else if (auto id = tolm_base::device_id(found->desc); !id.ok() || *id != target) {
    // The stream would go to whatever device the description names.
    failed = HalvoError(HalvoErrorCode::Unmatch,
                        fmt::format("NONRequestor::get_forward_requestor/device error: the description found for {} "
                                    "is of {}",
                                    target.to_string(), id.ok() ? id->to_string() : id.error().to_string()));
  }
  if (failed) {
    TOLM_ERROR(kNonRequestorTarget, "get forward target device failed! device={}, {}", target.to_string(),
               failed->to_string());
    co_return std::move(*failed);
  }
  auto inner = std::make_unique<tolm_lib::YroHttpRequestor>(stack_, *found, kNonServiceVport, timer_);
  // Held as the base type because that is what the task returns. The retry layer owns the inner
  // requestor and shares its timer.
  std::unique_ptr<tolm_lib::HttpRequestor> out = std::make_unique<tolm_lib::RetryHttpRequestor>(
      std::move(inner), kForwardRetries, true, std::chrono::nanoseconds(kForwardTimeout), timer_);
  co_return out;
}

// Answers from the noc when it can, whatever the target, and forwards otherwise. Attributes and
// times stay unset on a noc hit, since just the object is filled in.
tolm_lib::Task<tolm_lib::NONGetObjectOutputResponse> NONRequestor::get_object(tolm_lib::NONGetObjectOutputRequest req) {
  yro_store::noc::NocGetObjectRequest query;
  query.protocol = tolm_lib::NONInputProtocol::Native;
  query.source = local_;
  query.object_id = req.object_id;
  HALVO_CO_TRY(auto hit, co_await noc_->get_object(query));
  if (hit) {
    // An entry without its bytes is reported as ErrorState instead of being treated as a miss, so
    // no request goes out for it.
    if (!hit->object_raw) {
      co_return HalvoError(HalvoErrorCode::ErrorState,
                           fmt::format("NONRequestor::get_object/noc error: the noc holds {} without its bytes",
                                       req.object_id.to_string()));
    }
    tolm_lib::NONGetObjectOutputResponse out;
    out.object = tolm_lib::NONObjectInfo(req.object_id, std::move(*hit->object_raw), std::move(hit->object));
    // The noc may hand over the decoded object together with the bytes. They are decoded here just
    // when it did not.
    if (!out.object.object) HALVO_CO_CHECK(out.object.try_decode());
    co_return out;
  }
  // With no target, or this device as target, there is nowhere further to ask, so the miss is
  // final. It is logged at debug level.
  if (!req.common.target || *req.common.target == local_.object_id()) {
    std::string msg = "noc get object but not found: " + req.object_id.to_string();
    TOLM_DEBUG(kNonRequestorTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
  }
  // A target that is an object id but not a device id fails here, before any device search.
  HALVO_CO_TRY(auto device, tolm_base::DeviceId::try_from(*req.common.target));
  HALVO_CO_TRY(auto requestor, co_await get_forward_requestor(device));
  HALVO_CO_TRY(auto http, encode_get_object_request(requestor->remote_addr(), req, dec_id_));
  HALVO_CO_TRY(auto resp, co_await requestor->send(std::move(http)));
  // The asked id goes along so that the answer can be compared with it.
  co_return co_await decode_get_object_response(std::move(resp), req.object_id);
}

tolm_lib::Task<tolm_lib::NONPostObjectOutputResponse> NONRequestor::post_object(
    tolm_lib::NONPostObjectOutputRequest req) {
  // Refused before the device search, because a post is not handled locally and has nowhere to go
  // without a target.
  if (!req.common.target) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("NONRequestor::post_object/target error: the post of {} names no target device",
                                     req.object.object_id.to_string()));
  }
  HALVO_CO_TRY(auto device, tolm_base::DeviceId::try_from(*req.common.target));
  HALVO_CO_TRY(auto requestor, co_await get_forward_requestor(device));
  auto http = encode_post_object_request(requestor->remote_addr(), req, dec_id_);
  HALVO_CO_TRY(auto resp, co_await requestor->send(std::move(http)));
  co_return co_await decode_post_object_response(std::move(resp), req.object.object_id);
}

std::string NONRequestor::service_url(std::string_view remote_addr) { return fmt::format("http://{}/non/", remote_addr); }

// Writes the headers that gets and posts share. The request's own DEC id wins over the default
// one. Path, target and source are left out when unset, while action, level and flags are written
// even at their defaults. The path is percent-encoded, so "/abc/x" goes out as "%2Fabc%2Fx".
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
  // The inner path is sent as it is, not percent-encoded, so it is the value that has to be
  // checked before set_header may take it.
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

// Accepts an answer when the status is a success, the id header is present and equals the asked
// id, the content fits that id and the optional headers parse. A malformed optional header fails
// the whole get, while a missing one leaves its field unset.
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
  // The remote chooses what it answers: a valid object under its own id is
  // still not the one asked for.
  if (id != object_id) {
    std::string msg = fmt::format(
        "NONRequestor::get_object/object_id error: asked for {}, the answer is of {}", object_id.to_string(),
        id.to_string());
    TOLM_ERROR(kNonRequestorTarget, "get object from non service error! object={}, {}", object_id.to_string(), msg);
    co_return HalvoError(HalvoErrorCode::Unmatch, std::move(msg));
  }
  // The response is not moved here, because its headers are read again below.
  auto info = co_await tolm_lib::decode_object_info(resp, id);
  if (!info.ok()) co_return std::move(info).error();
  tolm_lib::NONGetObjectOutputResponse out;
  out.object = std::move(*info);
  // An answer with no bytes passes as an id alone. The id comparison above is then the check that
  // covers it.
  if (!out.object.is_empty()) HALVO_CO_CHECK(out.object.decode_and_verify());
  HALVO_CO_TRY(out.attr, H::decode_optional_header<uint32_t>(resp.headers, tolm_lib::kHeaderAttributes));
  HALVO_CO_TRY(out.object_update_time,
               H::decode_optional_header<uint64_t>(resp.headers, tolm_lib::kHeaderObjectUpdateTime));
  HALVO_CO_TRY(out.object_expires_time,
               H::decode_optional_header<uint64_t>(resp.headers, tolm_lib::kHeaderObjectExpiresTime));
  co_return out;
}

// Unlike a get, a post may be answered with a different object than the one sent, so the answer's
// id is not compared with object_id, which serves the log lines.
asio::awaitable<HalvoResult<tolm_lib::NONPostObjectOutputResponse>> NONRequestor::decode_post_object_response(
    tolm_lib::HttpResponse resp, ObjectId object_id) {
  // This has to come before is_success, which would take 204 for a plain success. A 204 is
  // returned as an error whose code may be Ok, so callers must look at the code and not just at
  // ok().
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
  // No id header means the receiver sent no object back, which is a success with an empty
  // optional.
  if (!id) co_return out;
  auto info = co_await tolm_lib::decode_object_info(resp, *id);
  if (!info.ok()) co_return std::move(info).error();
  // Verified without the is_empty test that a get makes: a receiver that names an object must also
  // send its bytes.
  HALVO_CO_CHECK(info->decode_and_verify());
  out.object = std::move(*info);
  co_return out;
}

}  // namespace tolm_mini::stack
