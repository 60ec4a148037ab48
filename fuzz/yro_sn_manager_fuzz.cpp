// The SN client's handling of received boxes: whatever packages decode from
// the input go, in a box from the SN or from another device, to
// SnClientManager::on_package of a stack with an SN list and, when the
// first byte asks, a running call whose answers are then aimed at it. The
// result is Ok or one of the routing errors; nothing else may come out.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/call.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/yro_stack.h"
#include "yro_fuzz_stack.h"
#include "yro_sn_fuzz_util.h"

using namespace yro_fuzz;
using tolm_base::HalvoErrorCode;
namespace sn = tolm_yro::sn;
namespace stack = tolm_yro::stack;

namespace {

const PrivateKey& local_key() {
  static const PrivateKey k = counting_secp_key(0x41);
  return k;
}

struct Rig {
  std::shared_ptr<tolm_yro::types::ManualScheduler> scheduler = manual_scheduler();
  Device local = device_of(local_key(), 9);
  DeviceId local_id = *tolm_base::device_id(local.desc);
  Device sn = secp_device();
  DeviceId sn_id = *tolm_base::device_id(sn.desc);
  std::optional<tolm_yro::interface::NetListener> listener;
  stack::YroStackRef stack;

  Rig() {
    listener.emplace(loopback_udp_listener(local_id));
    stack = fuzz_stack(local_key(), local, scheduler, &*listener);
    (void)stack->sn_client().reset_sn_list({sn});
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  Rig& g = rig();
  const uint8_t mode = data[0];
  std::shared_ptr<sn::CallGroup> call;
  if ((mode & 2) != 0) {
    auto made = g.stack->sn_client().call_manager().call(g.local_id, {g.sn_id}, std::nullopt, nullptr);
    if (!made) std::abort();
    call = std::dynamic_pointer_cast<sn::CallGroup>(*made);
    call->next([](std::optional<sn::CallSessionResult>) {});
  }
  PackageBox box((mode & 1) != 0 ? g.local_id : g.sn_id, fixed_pair());
  box.append(sn_packages(data + 1, size - 1));
  if (call) {
    for (auto& p : box.packages)
      if (auto* resp = p.get_if_mut<SnCallResp>()) resp->seq = call->seq();
  }
  auto r = g.stack->sn_client().on_package(box, g.listener->udp()[0], g.listener->udp()[0].local());
  g.scheduler->run_due();
  // The rig lives for the whole run: the call this input started ends at
  // its time-out now, and the resends it queued run out, so that nothing
  // piles up from input to input.
  call.reset();
  g.scheduler->advance(std::chrono::seconds(60));
  if (r) return 0;
  const std::string msg(r.error().msg());
  if (r.error().code() != HalvoErrorCode::InvalidData) std::abort();
  const bool known = msg.rfind("unkown package(", 0) == 0 || msg == "should be SnCallResp" ||
                     msg == "should be SnCalled" || msg == "should be SnPingResp" ||
                     msg == "sn package from other device";
  if (!known) std::abort();
  return 0;
}
