#pragma once
// Opening a transport stack from the local device, its key and the open
// parameters:
//
//   auto params = StackOpenParams::new_params();
//   params.sn_list = std::move(sn_list);
//   HALVO_CO_TRY(auto guard, co_await YroStackOpen::open(device, key, std::move(params)));
//
// The open binds every endpoint of the device's body (the first failure
// fails it), re-signs the device with the endpoints actually bound,
// creates the managers, starts the receive and accept loops, hands the SN
// list to the SN client and starts the statistic task, which holds the stack
// from then on: an opened stack lives as long as the process, so its
// components' weak handles always upgrade (they check all the same: stacks
// made by YroStack::create, as tests make them, do go away). Callers that
// want to know when the device is online wait on the SN client's current
// ping clients (sn/ping_wait.h). Kept apart from yro_stack.h so that the
// stack's users see no Asio.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/crypto/private_key.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::ndn {
class NdnStack;
}
namespace tolm_yro::ndn::chunk {
class ChunkStore;
}
namespace tolm_yro::ndn::channel {
class NdnEventHandler;
}
namespace tolm_util::cache::ndc_store {
class NdcStore;
}
namespace tolm_util::cache::tracker_cache {
class TrackerCache;
}

namespace tolm_yro::stack {

inline constexpr std::string_view kStackVersion = "0.5.4";

// Every list is taken out by the open (an absent and an empty list alike).
struct StackOpenParams {
  YroStackConfig config;
  // A bound TCP endpoint listed here is also published with the port.
  std::optional<std::vector<std::pair<Endpoint, uint16_t>>> tcp_port_mappings;
  std::optional<std::vector<Device>> sn_list;
  std::optional<std::vector<Device>> known_devices;
  std::optional<std::vector<Device>> active_proxies;
  // Listed in the local device's body and given to the proxy manager.
  std::optional<std::vector<Device>> passive_proxies;
  std::unique_ptr<sn::OuterDeviceCache> outer_device_cache;
  // The chunk-transfer part's stores and event handler; absent ones are made
  // (one MemTracker as cache and tracker, a LocalChunkStore over them, the
  // default handler).
  std::shared_ptr<tolm_util::cache::ndc_store::NdcStore> named_data_cache;
  std::shared_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker;
  std::shared_ptr<ndn::chunk::ChunkStore> chunk_store;
  std::shared_ptr<ndn::channel::NdnEventHandler> ndn_event_handler;
  // The clock and timers of the plain code; a ThreadScheduler when absent.
  std::shared_ptr<types::Scheduler> scheduler;
  // With the configuration's debug address: the largest payload the debug
  // stub's bench_datagram sends (it tries every size from 1 up, one wait
  // each).
  uint16_t debug_bench_datagram_max_size = 65534;

  // The configuration's defaults and every option absent.
  static StackOpenParams new_params();
};

// What the open returns: a holder of the stack, cloned by its users.
class StackGuard {
 public:
  // The statistic task's hold on the stack.
  struct Keeper;

  const YroStack& operator*() const { return *state_->stack; }
  const YroStack* operator->() const { return state_->stack.get(); }
  const YroStackRef& stack() const { return state_->stack; }
  // The stack's chunk-transfer part, made by the open; it lives as long as
  // the stack is held (the guard or the statistic task) and is closed when
  // the last of them lets go.
  const std::shared_ptr<ndn::NdnStack>& ndn() const { return state_->ndn; }

  // Test-only: lets the stack go once the guard and every other handle are
  // dropped (its statistic task ends at its next turn).
  void release_for_test() const;

 private:
  friend class YroStackOpen;
  struct State {
    YroStackRef stack;
    std::shared_ptr<ndn::NdnStack> ndn;
    std::shared_ptr<Keeper> keeper;
  };
  explicit StackGuard(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

class YroStackOpen {
 public:
  // The suspended open: nothing runs until it is awaited. The executor it
  // is awaited on runs the stack's TCP connections.
  static boost::asio::awaitable<HalvoResult<StackGuard>> open(Device local_device,
                                                              tolm_base::crypto::PrivateKey private_key,
                                                              StackOpenParams params);
};

}  // namespace tolm_yro::stack
