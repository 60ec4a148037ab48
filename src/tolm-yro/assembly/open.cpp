#include "tolm_yro/assembly/open.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "tolm_base/base/time.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/debug/stub.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/channel/channel_manager.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/pn/client/proxy_manager.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::stack {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

inline constexpr std::string_view kObjectTarget = "tolm_base::objects::object";

// The statistic task's hold on the stack; emptied only by a test.
struct StackGuard::Keeper {
  std::mutex mu;
  YroStackRef stack;
  // Declared after the stack: it goes first, so the chunk channels (which
  // hold their sessions and are held by them) close before the stack ends.
  std::shared_ptr<ndn::NdnStack> ndn;
};

void StackGuard::release_for_test() const {
  std::lock_guard lock(state_->keeper->mu);
  state_->keeper->ndn.reset();
  state_->keeper->stack.reset();
}

StackOpenParams StackOpenParams::new_params() { return StackOpenParams{}; }

namespace {

template <class T>
T take(std::optional<T>& slot) {
  T out = slot ? std::move(*slot) : T{};
  slot.reset();
  return out;
}

// The body's endpoints once each: an endpoint the configuration adds to one
// the desc already lists binds once.
std::vector<Endpoint> distinct(const std::vector<Endpoint>& eps) {
  std::vector<Endpoint> out;
  for (const auto& e : eps)
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  return out;
}

// The local device as it is announced: the bound endpoints, the passive
// proxies after those the body lists, an update time past both now and the
// stored one, and one new body signature.
HalvoResult<Device> resign(const Device& local, const interface::NetListener& listener,
                           const std::vector<Device>& passive, const tolm_base::crypto::Signer& signer) {
  Device device = local.clone();
  auto& body = *device.body;
  body.content.endpoints = listener.endpoints();
  for (const auto& pn : passive) {
    HALVO_TRY(auto id, tolm_base::device_id(pn.desc));
    body.content.passive_pn_list.push_back(id);
  }
  const uint64_t now = tolm_base::halvo_time_now();
  if (body.update_time > now) {
    TOLM_WARN(kObjectTarget, "object body new time is older than current time! now={}, cur={}", now,
              body.update_time);
    body.update_time += 1;
  } else {
    body.update_time = now;
  }
  HALVO_TRY(auto hash, body.raw_hash_value());
  HALVO_TRY(auto sign, signer.sign(hash.as_slice(), tolm_base::crypto::signature::SignatureSource()));
  device.signs.set_body_sign(std::move(sign));
  return device;
}

// The statistic record every statistic_interval, the first at once. The task
// holds the stack through the keeper, so an opened stack never goes away.
void statistic_record(const YroStack& s) {
  if (!tolm_base::log::level_enabled(tolm_base::log::LogLevel::Info)) return;
  TOLM_INFO(kStackTarget, "{} statistic: {}, {}", s.to_string(), s.tunnel_manager().statistic(),
            s.stream_manager().stream_count_text());
}

void statistic_turn(const std::shared_ptr<StackGuard::Keeper>& keeper) {
  std::shared_ptr<types::Scheduler> scheduler;
  Duration interval{};
  {
    std::lock_guard lock(keeper->mu);
    if (!keeper->stack) return;
    statistic_record(*keeper->stack);
    scheduler = keeper->stack->scheduler();
    interval = keeper->stack->config().statistic_interval;
  }
  scheduler->call_after(interval, [keeper] { statistic_turn(keeper); });
}

}  // namespace

boost::asio::awaitable<HalvoResult<StackGuard>> YroStackOpen::open(Device local_device,
                                                                   tolm_base::crypto::PrivateKey private_key,
                                                                   StackOpenParams params) {
  // 1. The local id.
  HALVO_CO_TRY(auto local_id, tolm_base::device_id(local_device.desc));
  if (!local_device.body)
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         "YroStack::open/local_device error: the local device has no body to list its endpoints");
  // The key must be the desc's own: every body signed with another one
  // fails the check of every peer.
  HALVO_CO_TRY(auto public_key, private_key.public_key());
  if (!(public_key == local_device.desc.public_key))
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         "YroStack::open/private_key error: not the key of the local device's desc " +
                             local_id.to_string());
  // 2. Every endpoint bound, or none.
  auto mappings = take(params.tcp_port_mappings);
  std::optional<interface::PortMapping> port_mapping;
  if (!mappings.empty()) port_mapping = std::move(mappings);
  HALVO_CO_TRY(auto listener,
               interface::NetListener::open(local_id, interface::UdpInterfaceConfig::from(params.config.udp),
                                            distinct(local_device.body->content.endpoints), std::move(port_mapping),
                                            interface::NetListener::BindFailure::Fail));
  // Until the stack owns them, the sockets are released with the listener.
  auto net_manager = std::make_shared<interface::NetManager>(listener);
  // 3. The signer.
  auto signer = std::make_shared<tolm_base::crypto::PrivateKeySigner>(public_key, private_key);
  // 4-7. The passive proxies and the re-signed device.
  const std::vector<Device> passive = take(params.passive_proxies);
  HALVO_CO_TRY(auto announced, resign(local_device, listener, passive, *signer));
  // 8-11. Key store, device cache, and the record with its managers
  // (datagrams, proxies, SN client, tunnels, streams; chunk raw data goes
  // to the chunk channels' manager, made here and opened with the
  // chunk-transfer part once the stack is).
  history::KeystoreConfig keys{params.config.keystore.active_time, params.config.keystore.capacity};
  YroStackParts parts{params.config, std::move(announced),
                      history::Keystore(private_key, local_device.desc, signer, keys, nullptr),
                      params.scheduler ? params.scheduler : std::make_shared<types::ThreadScheduler>()};
  parts.executor = std::make_shared<StackExecutor>(co_await boost::asio::this_coro::executor);
  parts.device_cache =
      std::make_shared<sn::DeviceCache>(sn::kDefaultDeviceCacheCapacity, std::move(params.outer_device_cache));
  parts.net_manager = net_manager;
  HALVO_CO_TRY(auto channels, ndn::channel::ChannelManager::make(parts.config.ndn, parts.scheduler));
  parts.chunk_raw_data = channels;
  HALVO_CO_TRY(auto stack, YroStack::create(std::move(parts)));
  // 12. The chunk-transfer part: the chunk manager with its stores, the
  // channels on vport 1, the event handler and the task root.
  HALVO_CO_TRY(auto ndn_part, ndn::NdnStack::open(stack, std::move(channels), std::move(params.named_data_cache),
                                                  std::move(params.tracker), std::move(params.chunk_store),
                                                  std::move(params.ndn_event_handler)));
  // 13. Proxies.
  for (const auto& pn : take(params.active_proxies)) stack->proxy_manager().add_active_proxy(pn);
  for (const auto& pn : passive) stack->proxy_manager().add_passive_proxy(pn);
  // 19. Known devices, under the id of their own desc.
  for (const auto& d : take(params.known_devices)) {
    if (auto id = tolm_base::device_id(d.desc); id.ok()) stack->device_cache().add_known(*id, d);
  }
  // The debug stub binds its listener here (a failure fails the open) and
  // starts with the interfaces.
  std::shared_ptr<debug::DebugStub> stub;
  if (stack->config().debug) {
    auto opened = co_await debug::DebugStub::open(stack->weak(), ndn_part, params.debug_bench_datagram_max_size);
    if (!opened.ok()) co_return std::move(opened).error();
    stub = std::move(*opened);
  }
  // 20. The receive and accept loops.
  stack->start_listener();
  if (stub) stub->start();
  ndn_part->start();
  // 21. The SN list; the SN client keeps the ping clients.
  (void)stack->reset_sn_list(take(params.sn_list));
  // 24. The statistic task, holding the stack.
  auto keeper = std::make_shared<StackGuard::Keeper>();
  keeper->stack = stack;
  keeper->ndn = ndn_part;
  statistic_turn(keeper);
  // 25.
  TOLM_INFO(kStackTarget, "{}: opened, version {}", stack->to_string(), kStackVersion);
  co_return StackGuard(std::make_shared<const StackGuard::State>(StackGuard::State{stack, ndn_part, std::move(keeper)}));
}

}  // namespace tolm_yro::stack
