#include "zel_revev/local_tolm_client/local_tolm_client.h"

namespace zel_revev::local_tolm_client {

Task<std::vector<uint8_t>> LocalTolmClient::get_object_raw(std::optional<ObjectId> target, ObjectId object_id) const {
  tolm_lib::NONGetObjectOutputRequest req;
  req.object_id = object_id;
  req.common.level = target ? tolm_lib::NONAPILevel::Router : tolm_lib::NONAPILevel::NOC;
  req.common.target = target;
  HALVO_CO_TRY(auto resp, co_await non_->get_object(std::move(req)));
  co_return std::move(resp.object.object_raw);
}

Task<ObjectId> LocalTolmClient::resolve_ood(ObjectId object_id) const {
  tolm_lib::UtilGetOODOutputRequest req;
  req.object_id = object_id;
  HALVO_CO_TRY(auto resp, co_await util_->get_ood(std::move(req)));
  if (resp.list.empty()) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         fmt::format("LocalTolmClient::resolve_ood/list error: {} has no ood", object_id.to_string()));
  }
  co_return resp.list.front();
}

Task<tolm_lib::NONPostObjectOutputResponse> LocalTolmClient::put_object_with_resp2(std::string req_path,
                                                                                   ObjectId object_id,
                                                                                   std::vector<uint8_t> object_raw) const {
  // "/<device>/<dec id>/<rest>": the first two segments name the target and
  // the service.
  std::string_view path(req_path);
  auto segment = [&path]() -> std::optional<ObjectId> {
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    auto end = path.find('/');
    auto text = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    auto id = ObjectId::from_str(text);
    if (!id.ok()) return std::nullopt;
    return *id;
  };
  auto target = segment();
  auto dec_id = segment();
  if (!target || !dec_id) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("LocalTolmClient::put_object_with_resp2/req_path error: {} names no device and "
                                     "service",
                                     req_path));
  }
  tolm_lib::NONPostObjectOutputRequest req;
  req.common.req_path = std::move(req_path);
  req.common.level = tolm_lib::NONAPILevel::Router;
  req.common.target = target;
  req.common.dec_id = dec_id;
  req.object.object_id = object_id;
  req.object.object_raw = std::move(object_raw);
  co_return co_await non_->post_object(std::move(req));
}

}  // namespace zel_revev::local_tolm_client
