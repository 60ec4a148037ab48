#pragma once
// The identity of the storage-guarantee service. Its DEC app id, under which
// the daemon takes challenges and which every proof names, is derived from
// the service's owner and its fixed app name. The owner is configuration
// (conf.toml `zel.rivo_service_owner`), never built in, so a miner can follow
// the service to another owner without a new build.

#include <string_view>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_rivo_client {

class RivoService {
 public:
  static constexpr std::string_view kAppName = "TOLM RIVO Service";

  explicit RivoService(tolm_base::ObjectId owner) : owner_(owner) {}
  // The owner in an object id's text form; anything else is refused with
  // InvalidParam naming the text.
  [[nodiscard]] static tolm_base::HalvoResult<RivoService> from_owner_text(std::string_view text);

  const tolm_base::ObjectId& owner() const { return owner_; }
  // The DEC app id of the owner and kAppName, derived afresh on each call.
  tolm_base::ObjectId dec_id() const;

 private:
  tolm_base::ObjectId owner_;
};

}  // namespace tolm_rivo_client
