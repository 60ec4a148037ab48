#pragma once
// A tunnel container as the proxy manager hands it the proxy answers about
// its peer (tunnel::TunnelContainer implements it, above the proxies).

#include <string>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::pn::client {

class AckProxyHandler {
 public:
  virtual ~AckProxyHandler() = default;
  // The container's text, for the manager's log lines.
  virtual std::string to_string() const = 0;
  // An AckProxy from the proxy `proxy`.
  [[nodiscard]] virtual tolm_base::HalvoResult<void> on_ack_proxy(const protocol::AckProxy& ack,
                                                                  const tolm_base::DeviceId& proxy) = 0;
};

}  // namespace tolm_yro::pn::client
