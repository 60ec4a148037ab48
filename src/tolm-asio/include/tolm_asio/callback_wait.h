#pragma once
// An operation that answers through a callback, awaited:
//
//   auto found = co_await tolm_asio::await_callback<std::optional<Device>>(
//       [&](auto done) { cache.search(id, std::move(done)); });
//   if (!found) ...  // the wait was cancelled
//
// The one bridge from callbacks to coroutines, with one rule for each way a
// wait can end:
// - answered: the callback runs once, on any thread, even inline in
//   `start`; it only posts the waiting task to its executor, never resumes
//   it there. Later calls do nothing.
// - cancelled: a cancellation of the waiting task ends the wait at once
//   (nullopt, false for void); an answer that comes after it is dropped
//   where it comes, on the callback's thread.
// - let go: every copy of the callback destroyed uncalled ends the wait as
//   a cancellation does, so no task waits on an owner that is gone.
// - shut down: when the waiting task's execution context shuts down, the
//   task is destroyed without being resumed, as Asio does with the
//   handlers it holds; the callback, kept by the operation, then holds
//   nothing of the task or of the context.
//
// Include only in sources that run coroutines on Asio.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tolm_asio {

namespace detail {

// The waiting side of one wait (callback_wait.cpp).
class CallbackWaiter;
std::shared_ptr<CallbackWaiter> make_callback_waiter();
void answer(CallbackWaiter& w);
void let_go(CallbackWaiter& w);
// True when answered, false when cancelled or let go.
boost::asio::awaitable<bool> await_answer(std::shared_ptr<CallbackWaiter> w);

template <class T>
struct Value {
  std::optional<T> value;
};
template <>
struct Value<void> {};

template <class T>
struct Signature {
  using Callback = std::function<void(T)>;
  using Awaited = std::optional<T>;
};
template <>
struct Signature<void> {
  using Callback = std::function<void()>;
  using Awaited = bool;
};

// Shared by the copies of one callback.
template <class T>
class Reply {
 public:
  Reply(std::shared_ptr<CallbackWaiter> w, std::shared_ptr<Value<T>> v) : waiter_(std::move(w)), value_(std::move(v)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (!called_.load()) let_go(*waiter_);
  }

  template <class... A>
  void call(A&&... a) {
    if (called_.exchange(true)) return;
    if constexpr (!std::is_void_v<T>) value_->value.emplace(std::forward<A>(a)...);
    answer(*waiter_);
  }

 private:
  std::shared_ptr<CallbackWaiter> waiter_;
  std::shared_ptr<Value<T>> value_;
  std::atomic<bool> called_{false};
};

}  // namespace detail

// What `start` is handed: call it once with the answer.
template <class T>
using Callback = typename detail::Signature<T>::Callback;

// The answer, or nullopt (false for void) when the wait was cancelled or
// the callback let go uncalled.
template <class T>
using Awaited = typename detail::Signature<T>::Awaited;

// `start` begins the operation and hands it the callback.
template <class T, class Start>
boost::asio::awaitable<Awaited<T>> await_callback(Start start) {
  auto waiter = detail::make_callback_waiter();
  auto value = std::make_shared<detail::Value<T>>();
  {
    auto reply = std::make_shared<detail::Reply<T>>(waiter, value);
    if constexpr (std::is_void_v<T>) {
      start(Callback<T>([reply] { reply->call(); }));
    } else {
      start(Callback<T>([reply](T v) { reply->call(std::move(v)); }));
    }
  }
  const bool answered = co_await detail::await_answer(std::move(waiter));
  if constexpr (std::is_void_v<T>) {
    co_return answered;
  } else {
    if (!answered) co_return std::nullopt;
    co_return std::move(value->value);
  }
}

}  // namespace tolm_asio
