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

}  // namespace zel_revev::local_tolm_client
