#include "assembly/udp_hooks.h"

#include "tolm_base/base/result.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::stack {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

class StackUdpHooks final : public interface::UdpStackHooks {
 public:
  StackUdpHooks(WeakYroStack stack, history::Keystore keystore, DeviceId local)
      : stack_(std::move(stack)), keystore_(std::move(keystore)), local_(std::move(local)) {}

  // A receive loop holds the hooks for a whole batch while the last stack
  // reference may go at any moment, so the key store and the id are the
  // hooks' own (the store is a handle sharing the stack's).
  const history::Keystore& keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return local_; }
  std::shared_ptr<types::Scheduler> scheduler() const override {
    auto s = stack_.lock();
    return s ? s->scheduler() : nullptr;
  }
  HalvoResult<void> on_udp_raw_data(const interface::UdpInterface& iface, const Endpoint& from,
                                    const protocol::BoxKeyLookup::Found& key,
                                    std::span<const uint8_t> data) override {
    auto s = stack_.lock();
    if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
    return s->tunnel_manager().on_udp_raw_data(iface.local(), from, key.remote, key.key, data);
  }
  HalvoResult<void> on_udp_package_box(protocol::PackageBox&& box, const interface::UdpInterface& iface,
                                       const Endpoint& from) override {
    auto s = stack_.lock();
    if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
    return s->on_udp_package_box(std::move(box), iface, from);
  }

 private:
  WeakYroStack stack_;
  history::Keystore keystore_;
  DeviceId local_;
};

}  // namespace

std::shared_ptr<interface::UdpStackHooks> make_udp_stack_hooks(const YroStackRef& stack) {
  return std::make_shared<StackUdpHooks>(stack->weak(), stack->keystore(), stack->local_device_id());
}

}  // namespace tolm_yro::stack
