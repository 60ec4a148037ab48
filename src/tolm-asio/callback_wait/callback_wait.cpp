#include "tolm_asio/callback_wait.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_asio/context_waiters.h"

namespace tolm_asio {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The waiters of one execution context, told of its shutdown.
class ContextWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ContextWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool enlist(const std::shared_ptr<ContextWaiter>& waiter) {
    std::lock_guard lock(mu_);
    if (down_) return false;
    // Gone waiters are dropped from the list as it doubles.
    if (waiters_.size() >= prune_at_) {
      std::erase_if(waiters_, [](const std::weak_ptr<ContextWaiter>& w) { return w.expired(); });
      prune_at_ = std::max<size_t>(64, 2 * waiters_.size());
    }
    waiters_.push_back(waiter);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ContextWaiter>> all;
    {
      std::lock_guard lock(mu_);
      down_ = true;
      all.swap(waiters_);
    }
    for (const auto& w : all) {
      if (auto waiter = w.lock()) waiter->drop_at_shutdown();
    }
  }

  std::mutex mu_;
  bool down_ = false;
  size_t prune_at_ = 64;
  std::vector<std::weak_ptr<ContextWaiter>> waiters_;
};

asio::execution_context::id ContextWaiters::id;

}  // namespace

bool enlist_for_shutdown(const asio::any_io_executor& ex, const std::shared_ptr<ContextWaiter>& waiter) {
  return asio::use_service<ContextWaiters>(asio::query(ex, asio::execution::context)).enlist(waiter);
}

namespace detail {

// The handler of the waiting task, and how the wait ended. The first of
// answer, cancel and let-go decides; the handler is posted to its executor
// with the outcome, the cancellation slot cleared there, where it belongs.
class CallbackWaiter final : public ContextWaiter, public std::enable_shared_from_this<CallbackWaiter> {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  void wait(Handler handler, asio::any_io_executor ex, asio::cancellation_slot slot) {
    if (!enlist_for_shutdown(ex, shared_from_this())) return;  // `handler` goes with its context
    std::unique_lock lock(mu_);
    handler_.emplace(std::move(handler));
    ex_ = std::move(ex);
    slot_ = slot;
    if (outcome_) {
      finish(lock);
      return;
    }
    if (slot_.is_connected()) {
      slot_.assign([w = weak_from_this()](asio::cancellation_type) {
        if (auto self = w.lock()) self->end(asio::error::operation_aborted);
      });
    }
  }

  // The first outcome holds.
  void end(error_code ec) {
    std::unique_lock lock(mu_);
    if (outcome_) return;
    outcome_ = ec;
    if (handler_) finish(lock);
  }

  void drop_at_shutdown() override {
    std::optional<Handler> dropped;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      if (!outcome_) outcome_ = asio::error::shut_down;
      dropped = std::exchange(handler_, std::nullopt);
      ex = std::exchange(ex_, asio::any_io_executor());
    }
    // `dropped` ends its task here, outside the lock.
  }

 private:
  // Posted under the lock: the context's shutdown, which takes it too,
  // either finds the handler here or comes after the post, and the post
  // then goes with the context's other queued work.
  void finish(std::unique_lock<std::mutex>& lock) {
    auto handler = std::move(*handler_);
    handler_.reset();
    auto slot = slot_;
    auto ex = std::exchange(ex_, asio::any_io_executor());
    const error_code ec = *outcome_;
    asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
    lock.unlock();
  }

  std::mutex mu_;
  std::optional<error_code> outcome_;
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
  asio::cancellation_slot slot_;
};

std::shared_ptr<CallbackWaiter> make_callback_waiter() { return std::make_shared<CallbackWaiter>(); }

void answer(CallbackWaiter& w) { w.end(error_code{}); }

void let_go(CallbackWaiter& w) { w.end(asio::error::operation_aborted); }

asio::awaitable<bool> await_answer(std::shared_ptr<CallbackWaiter> w) {
  const asio::any_io_executor fallback = co_await asio::this_coro::executor;
  auto initiate = [&w, &fallback](auto handler) {
    auto ex = asio::get_associated_executor(handler, fallback);
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->wait(CallbackWaiter::Handler(std::move(handler)), std::move(ex), slot);
  };
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(kNoThrow), void(error_code)>(initiate, kNoThrow);
  co_return !ec;
}

}  // namespace detail
}  // namespace tolm_asio
