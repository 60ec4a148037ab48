// Planted shapes the coroutine check must refuse; the expected findings are
// in refused.expected, by line.
#include <thread>

namespace planted {

awaitable<void> spawn_a_called_lambda(executor ex, int n) {
  co_spawn(ex, [n]() -> awaitable<void> { co_await step(n); }(), detached);
  co_spawn(
      ex,
      [&]() -> awaitable<int> {
        co_return n;
      }(),
      detached);
  co_return;
}

awaitable<void> keeps_a_thread_local() {
  thread_local int calls = 0;
  ++calls;
  co_await step(calls);
}

awaitable<void> asks_its_thread() {
  auto before = std::this_thread::get_id();
  co_await step(0);
  if (pthread_self() != 0) co_return;
  (void)before;
}

void a_plain_function_with_a_coroutine_lambda(executor ex) {
  co_spawn(ex, [&]() -> awaitable<void> {
    auto id = std::this_thread::get_id();
    co_await step(id);
  }, detached);
}

}  // namespace planted
