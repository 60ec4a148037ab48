/*
 * Reads objects, looks up the OOD of an object and posts objects, through the two requestors the
 * client holds, non_ and util_. Each call fills a request, awaits the requestor and hands its
 * failure on to the caller. The post also splits one path string into the request's target, its
 * DEC id and the service path, and refuses an answer that carries no object.
 */
#include "zel_revev/local_tolm_client/local_tolm_client.h"

#include "tolm_base/log/log.h"
#include "zel_rivo_base/log_helper.h"
#include "zel_rivo_base/shared_tolm_stack_ex.h"

namespace zel_revev::local_tolm_client {
namespace {
constexpr std::string_view kTarget = "zel_revev::local_tolm_client";
}  // namespace

Task<std::vector<uint8_t>> LocalTolmClient::get_object_raw(std::optional<ObjectId> target, ObjectId object_id) const {
  tolm_lib::NONGetObjectOutputRequest req;
  req.object_id = object_id;
  // Without a target the read stays at NOC level, the local cache; with one it goes out at Router
  // level. The bytes come back undecoded and their id is not compared with object_id here, so that
  // check falls to the caller.
  req.common.level = target ? tolm_lib::NONAPILevel::Router : tolm_lib::NONAPILevel::NOC;
  req.common.target = target;
  HALVO_CO_TRY(auto resp, co_await non_->get_object(std::move(req)));
  co_return std::move(resp.object.object_raw);
}

Task<ObjectId> LocalTolmClient::resolve_ood(ObjectId object_id) const {
  tolm_lib::UtilGetOODOutputRequest req;
  req.object_id = object_id;
  HALVO_CO_TRY(auto resp, co_await util_->get_ood(std::move(req)));
  // An empty list arrives as a successful answer, and front() on an empty vector is undefined, so
  // it is turned into NotFound first.
  if (resp.list.empty()) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         fmt::format("LocalTolmClient::resolve_ood/list error: {} has no ood", object_id.to_string()));
  }
  co_return resp.list.front();
}

Task<tolm_lib::NONPostObjectOutputResponse> LocalTolmClient::put_object_with_resp2(std::string req_path,
                                                                                   ObjectId object_id,
                                                                                   std::vector<uint8_t> object_raw) const {
  const std::string where = fmt::format("[{}:{}] ", __FILE__, __LINE__);
  // " start" now, " complete" however the operation ends, abandoned too.
  zel_rivo_base::log_helper::LogHelper scope(where + "put_object_with_resp2 req_path=" + req_path);
  HALVO_CO_TRY(auto parsed, zel_rivo_base::shared_tolm_stack_ex::StackRequestPath::parse(req_path));
  // The request-state path: the DEC app id, then the service path without
  // its leading slashes.
  std::string_view service = parsed.req_path;
  while (!service.empty() && service.front() == '/') service.remove_prefix(1);
  std::string state_path = "/" + parsed.dec_id.to_string();
  if (!service.empty()) state_path += "/" + std::string(service);
  tolm_lib::NONPostObjectOutputRequest req;
  req.common.req_path = std::move(state_path);
  req.common.level = tolm_lib::NONAPILevel::Router;
  req.common.target = parsed.target;
  req.common.dec_id = parsed.dec_id;
  req.object.object_id = object_id;
  req.object.object_raw = std::move(object_raw);
  HALVO_CO_TRY(auto resp, co_await non_->post_object(std::move(req)));
  // The service answers a post with an object; no object is no answer.
  if (!resp.object) {
    TOLM_ERROR(kTarget, "resp data is none");
    co_return HalvoError(HalvoErrorCode::InvalidData, where + "resp data is none");
  }
  co_return resp;
}

}  // namespace zel_revev::local_tolm_client
