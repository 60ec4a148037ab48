#pragma once
// NdnHost: what the chunk views, downloaders, handler and tasks need of the
// stack's chunk-transfer part: the local device, the settings, the executor
// their coroutines run on, the chunk channels, the chunk manager and the task
// root. NdnStack implements it over the stack; tests over fakes. Everything
// below it holds it weakly: the part owns the manager, which owns the views.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/device.h"
#include "tolm_yro/stack/yro_stack_config.h"

namespace tolm_yro::ndn::channel {
class Channel;
}
namespace tolm_yro::ndn::chunk {
class ChunkManager;
}
namespace tolm_yro::ndn::download {
class NdnTaskRoot;
}

namespace tolm_yro::ndn {

class NdnHost {
 public:
  virtual ~NdnHost() = default;
  virtual const tolm_base::DeviceId& local_device_id() const = 0;
  virtual const stack::NdnConfig& ndn_config() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  // The transport time (microseconds since 1601-01-01).
  virtual uint64_t now() const = 0;
  // The existing or a new channel to `remote`.
  [[nodiscard]] virtual tolm_base::HalvoResult<std::shared_ptr<channel::Channel>> create_channel(
      const tolm_base::DeviceId& remote) = 0;
  virtual chunk::ChunkManager& chunk_manager() const = 0;
  virtual download::NdnTaskRoot& task_root() const = 0;
  // Once the part has ended: nothing new is served.
  virtual bool is_closed() const { return false; }
};

using WeakNdnHost = std::weak_ptr<NdnHost>;

}  // namespace tolm_yro::ndn
