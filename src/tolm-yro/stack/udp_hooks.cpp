/*
 * Connects the UDP interfaces to the stack through a weak reference that is locked for each call,
 * so the interfaces do not keep the stack alive. Raw data goes straight to the tunnel manager,
 * package boxes go to the stack itself, and both report ErrorState once the stack is gone.
 */
#include "stack/udp_hooks.h"

#include "tolm_base/base/result.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::stack {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

class StackUdpHooks final : public interface::UdpStackHooks {
 public:
  explicit StackUdpHooks(WeakYroStack stack) : stack_(std::move(stack)) {}

  // The hooks live only as long as the stack, so the stack is there.
  const history::Keystore& keystore() const override { return stack_.lock()->keystore(); }
  DeviceId local_device_id() const override {
    auto s = stack_.lock();
    return s ? s->local_device_id() : DeviceId();
  }
  // Null once the stack is gone, so callers must check it.
  std::shared_ptr<types::Scheduler> scheduler() const override {
    auto s = stack_.lock();
    return s ? s->scheduler() : nullptr;
  }
  // The interface is reduced to its local endpoint, and the key lookup's result is split into the
  // remote id and the key, which is all the tunnel manager gets.
  HalvoResult<void> on_udp_raw_data(const interface::UdpInterface& iface, const Endpoint& from,
                                    const protocol::BoxKeyLookup::Found& key,
                                    std::span<const uint8_t> data) override {
    auto s = stack_.lock();
    if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
    return s->tunnel_manager().on_udp_raw_data(iface.local(), from, key.remote, key.key, data);
  }
  // The box is moved on to the stack; the caller must not use it afterwards.
  HalvoResult<void> on_udp_package_box(protocol::PackageBox&& box, const interface::UdpInterface& iface,
                                       const Endpoint& from) override {
    auto s = stack_.lock();
    if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
    return s->on_udp_package_box(std::move(box), iface, from);
  }

 private:
  WeakYroStack stack_;
};

}  // namespace

std::shared_ptr<interface::UdpStackHooks> make_udp_stack_hooks(WeakYroStack stack) {
  return std::make_shared<StackUdpHooks>(std::move(stack));
}

}  // namespace tolm_yro::stack
