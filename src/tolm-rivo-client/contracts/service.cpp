/*
 * Builds a service from its owner's id text and derives the app id from that owner. Bad text gives
 * an InvalidParam error, while a failed derivation counts as a broken contract.
 */
#include "tolm_rivo_client/contracts/service.h"

#include <fmt/core.h>

#include "tolm_base/objects/object.h"
#include "tolm_core/app/dec_app.h"

namespace tolm_rivo_client {

tolm_base::HalvoResult<RivoService> RivoService::from_owner_text(std::string_view text) {
  auto id = tolm_base::ObjectId::from_str(text);
  if (!id.ok()) {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidParam,
                                 fmt::format("storage-guarantee service owner \"{}\" is not an object id: {}", text,
                                             id.error().msg()));
  }
  return RivoService(*id);
}

// Computed on each call from owner_ and kAppName, so changing that constant gives every owner a
// different id.
tolm_base::ObjectId RivoService::dec_id() const {
  // Fails only for a name too long for a desc; ours is a short constant.
  auto id = tolm_core::app::DecApp::generate_id(owner_, kAppName);
  if (!id.ok()) tolm_base::objects::object::broken_contract("RivoService::dec_id: the app name does not fit a desc");
  return id->object_id();
}

}  // namespace tolm_rivo_client
