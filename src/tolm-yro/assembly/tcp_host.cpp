#include "assembly/tcp_host.h"

#include "tolm_base/log/log.h"
#include "tolm_yro/stack/executor.h"

namespace tolm_yro::stack {

namespace {

class StackTcpHost final : public interface::TcpListenerHost {
 public:
  // The accept loop holds the host while the last stack reference may go,
  // so what it reads of the stack for a connection is the host's own; only
  // the executor goes with the stack (empty then, and the loop ends).
  explicit StackTcpHost(const YroStackRef& stack)
      : stack_(stack->weak()),
        keystore_(stack->keystore()),
        local_(stack->local_device_id()),
        first_box_timeout_(stack->config().tunnel.tcp_first_box_timeout) {}

  interface::Executor executor() const override {
    auto s = stack_.lock();
    if (s && s->executor()) return s->executor()->get();
    return interface::Executor();
  }
  DeviceId local_device_id() const override { return local_; }
  history::Keystore keystore() const override { return keystore_; }
  interface::Duration first_box_timeout() const override { return first_box_timeout_; }
  bool on_tcp_first_box(interface::AcceptInterface iface, protocol::PackageBox box) override {
    auto s = stack_.lock();
    if (!s) return false;
    auto r = s->on_tcp_first_box(iface, box);
    if (r.ok()) return true;
    TOLM_DEBUG(kStackTarget, "{} drop tcp first box from {}: {}", s->to_string(), iface.to_string(),
               r.error().to_string());
    return false;
  }

 private:
  WeakYroStack stack_;
  history::Keystore keystore_;
  DeviceId local_;
  interface::Duration first_box_timeout_;
};

}  // namespace

std::shared_ptr<interface::TcpListenerHost> make_tcp_listener_host(const YroStackRef& stack) {
  return std::make_shared<StackTcpHost>(stack);
}

}  // namespace tolm_yro::stack
