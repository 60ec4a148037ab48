/*
 * Gives TCP listeners access to the stack through a weak reference that is locked for each call,
 * so a listener does not keep the stack alive. Executor, device id and timeout have fallbacks for
 * a stack that is gone, and first boxes are then dropped.
 */
#include "stack/tcp_host.h"

#include "tolm_base/log/log.h"
#include "tolm_yro/stack/executor.h"

namespace tolm_yro::stack {

namespace {

class StackTcpHost final : public interface::TcpListenerHost {
 public:
  explicit StackTcpHost(WeakYroStack stack) : stack_(std::move(stack)) {}

  interface::Executor executor() const override {
    auto s = stack_.lock();
    if (s && s->executor()) return s->executor()->get();
    // Also returned while the stack has no executor, so callers must check for an empty one.
    return interface::Executor();
  }
  DeviceId local_device_id() const override {
    auto s = stack_.lock();
    return s ? s->local_device_id() : DeviceId();
  }
  history::Keystore keystore() const override {
    auto s = stack_.lock();
    // The host lives only as long as the stack, so the stack is there.
    return s->keystore();
  }
  interface::Duration first_box_timeout() const override {
    auto s = stack_.lock();
    return s ? s->config().tunnel.tcp_first_box_timeout : interface::Duration(std::chrono::seconds(5));
  }
  void on_tcp_first_box(interface::AcceptInterface iface, protocol::PackageBox box) override {
    auto s = stack_.lock();
    if (!s) return;
    auto r = s->on_tcp_first_box(iface, box);
    // A refusal ends here with a log line; the listener learns nothing of it.
    if (!r.ok())
      TOLM_DEBUG(kStackTarget, "{} drop tcp first box from {}: {}", s->to_string(), iface.to_string(),
                 r.error().to_string());
  }

 private:
  WeakYroStack stack_;
};

}  // namespace

std::shared_ptr<interface::TcpListenerHost> make_tcp_listener_host(WeakYroStack stack) {
  return std::make_shared<StackTcpHost>(std::move(stack));
}

}  // namespace tolm_yro::stack
