// The exchange of a TCP call on the stack's executor: connect to the SN,
// send the SnCall as the connection's first box, read the answer on it.

#include <chrono>
#include <exception>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "tolm_asio/spawn_tied.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/sn/call.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::sn {

namespace asio = boost::asio;
using protocol::PackageBox;
using tolm_base::HalvoError;

namespace {

// One budget covers both waits: the answer gets what the connect has left of it. With a timeout of
// 5 s and a connect done after 2 s, confirm_connect may take 3 s.
asio::awaitable<HalvoResult<Device>> tcp_exchange(std::weak_ptr<CallSession> weak_owner, Endpoint remote,
                                                  Duration timeout) {
  auto owner = weak_owner.lock();
  auto stack = owner ? owner->stack().lock() : nullptr;
  if (!owner || !stack) co_return HalvoError(HalvoErrorCode::Interrupted, "user canceled");
  const auto t0 = std::chrono::steady_clock::now();
  PackageBox box = owner->call_box();
  if (!stack->device_cache().get(owner->sn())) co_return HalvoError(HalvoErrorCode::NotFound, "sn device not cached");
  const protocol::DynamicPackage* call = box.first_non_exchange();
  if (call == nullptr || call->get_if<protocol::SnCall>() == nullptr)
    co_return HalvoError(HalvoErrorCode::ErrorState, "call box without SnCall");
  // A copy, since call points into box; the key travels separately as box.key.
  std::vector<protocol::DynamicPackage> first{*call};
  const DeviceId sn = owner->sn();
  const DeviceId callee = owner->call().to_peer_id;
  history::Keystore keystore = stack->keystore();
  const interface::Executor ex = stack->executor()->get();
  const std::weak_ptr<stack::YroStack> weak_stack = stack;
  // Nothing of the session or the stack is held across the waits.
  owner.reset();
  stack.reset();

  HALVO_CO_TRY(interface::TcpInterface iface, co_await interface::TcpInterface::connect(ex, remote, sn, box.key, timeout));
  const auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
  // A connect that used up the whole budget ends here, so confirm_connect is given a remainder
  // above zero.
  if (elapsed >= timeout) co_return HalvoError(HalvoErrorCode::Timeout, "");
  HALVO_CO_TRY(PackageBox answer, co_await iface.confirm_connect(keystore, std::move(first), timeout - elapsed));
  iface.connection.shutdown();
  // The stack may have gone during the waits; the answer is still evaluated then, with a null
  // device cache.
  stack = weak_stack.lock();
  co_return tcp_call_answer(answer, callee, stack ? &stack->device_cache() : nullptr);
}

// Turns every way the exchange can end, a std::exception included, into one on_exchange() on the
// call. If the call itself is gone, the outcome is dropped.
asio::awaitable<void> run_tcp_call(std::weak_ptr<TcpCall> weak_call, std::weak_ptr<CallSession> owner, Endpoint remote,
                                   Duration timeout) {
  HalvoResult<Device> outcome = HalvoError(HalvoErrorCode::Failed, "tcp call failed");
  try {
    outcome = co_await tcp_exchange(std::move(owner), std::move(remote), timeout);
  } catch (const std::exception& e) {
    // A cancelled wait throws; the call has its outcome by then.
    outcome = HalvoError(HalvoErrorCode::Interrupted, e.what());
  }
  if (auto call = weak_call.lock()) call->on_exchange(std::move(outcome));
}

}  // namespace

// Without a session, a stack or an executor the outcome is reported from inside this call, before
// it returns; otherwise it arrives later from the strand.
void TcpCall::spawn_exchange(const std::shared_ptr<TcpCall>& self, const std::shared_ptr<CancelSignal>& cancel) {
  auto owner = self->owner_.lock();
  auto stack = owner ? owner->stack().lock() : nullptr;
  if (!owner || !stack) {
    self->on_exchange(HalvoError(HalvoErrorCode::Interrupted, "user canceled"));
    return;
  }
  if (!stack->executor()) {
    self->on_exchange(HalvoError(HalvoErrorCode::ErrorState, "stack without executor"));
    return;
  }
  auto strand = asio::make_strand(stack->executor()->get());
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Weak, so that a running exchange does not keep a dropped call alive.
  std::weak_ptr<TcpCall> weak = self;
  tolm_asio::spawn_tied(strand, run_tcp_call(weak, self->owner_, self->remote_, self->timeout_), *signal, signal);
  // The signal is emitted on the strand the task runs on, never beside it.
  cancel->set_hook([strand, signal] {
    // Posted because the canceller may be on another thread and a cancellation_signal must not be
    // used concurrently with the task's own handlers. The captured copy keeps the signal alive
    // until the post has run.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
}

}  // namespace tolm_yro::sn
