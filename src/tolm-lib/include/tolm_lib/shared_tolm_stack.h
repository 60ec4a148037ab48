#pragma once
// The opened object stack as the daemon sees it: the local device, the three
// requestors and the router handler registry. One is opened at start-up and
// shared by every part of the daemon that talks to the object network; it
// lives until the process ends.

#include <memory>

#include "tolm_base/objects/named_objects.h"
#include "tolm_lib/requestors.h"
#include "tolm_lib/router_handlers.h"

namespace tolm_lib {

class SharedTolmStackInterface {
 public:
  virtual ~SharedTolmStackInterface() = default;

  // The id of the local device (32 bytes).
  virtual ObjectId handle_id() const = 0;
  // The description of the local device; its owner is the miner's identity
  // on the object network.
  virtual const tolm_base::Device& local_device() const = 0;

  virtual std::shared_ptr<NONRequestorInterface> non_service() const = 0;
  virtual std::shared_ptr<TransRequestorInterface> trans() const = 0;
  virtual std::shared_ptr<UtilRequestorInterface> util() const = 0;
  virtual std::shared_ptr<RouterHandlers> router_handlers() const = 0;
};

}  // namespace tolm_lib
