#pragma once
// The super-node part of a connect build, shared by the tunnel and the
// stream builder: the nearest SN called within stream.sn_call_timeout, a
// wait of that limit less the time since the build started, then the rest
// of the SN list with no limit. Each SN answer brings the remote's current
// description: a proxy builder for it (made once per build), the stack's
// active proxies and the remote's passive ones tried through it, then its
// endpoints explored with no filter.
//
// What differs between the builders (their text and log target, the state
// that aborts a call, where the proxy builder lives, the exploration) is
// the host's.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/builder/action.h"
#include "tolm_yro/tunnel/builder/proxy.h"

namespace tolm_yro::tunnel {
class TunnelContainer;
struct BuildTunnelParams;
}  // namespace tolm_yro::tunnel

namespace tolm_yro::tunnel::builder {

enum class TunnelBuilderState : uint8_t { Connecting = 0, Establish = 1, Closed = 2 };

using ResultDone = std::function<void(HalvoResult<void>)>;

class SnCallHost {
 public:
  virtual ~SnCallHost() = default;
  virtual const std::string& text() const = 0;
  virtual std::string_view target() const = 0;
  // Null once the stack is gone.
  virtual stack::YroStackRef host_stack() const = 0;
  virtual std::shared_ptr<TunnelContainer> host_container() const = 0;
  virtual TunnelBuilderState host_state() const = 0;
  // Resolves once the builder left Connecting; the caller's closure holds
  // the host.
  virtual void host_wait_establish(ResultDone done) = 0;
  // The build's proxy builder, made by `make` while Connecting when there
  // is none yet; null outside Connecting.
  virtual ProxyBuilderRef host_proxy_or_create(const std::function<ProxyBuilderRef()>& make, bool* created) = 0;
  // The endpoints of an SN's answer, with no filter.
  virtual void host_explore_answer(const Device& remote, const SharedBox& box) = 0;
};

// "[a, b]" of ids, and of a description's endpoints, for the logs.
std::string list_text(const std::vector<DeviceId>& ids);
std::string endpoints_text(const Device& device);
std::string endpoints_text(const std::vector<Endpoint>& endpoints);

// Calls the remote through `sn_list`; `done` once: success when an SN
// answered, Interrupted "canceled" when the builder left Connecting first,
// Failed "all failed" when every session failed, else the call's error.
void call_sn_list(const std::shared_ptr<SnCallHost>& host, std::vector<DeviceId> sn_list, SharedBox box,
                  ResultDone done);

// The nearest SN, then after the wait the rest of the list (see above).
// Ends at once when there is no nearest SN.
void call_nearest_then_rest(const std::shared_ptr<SnCallHost>& host, const BuildTunnelParams& params,
                            uint64_t start_at, SharedBox box);

}  // namespace tolm_yro::tunnel::builder
