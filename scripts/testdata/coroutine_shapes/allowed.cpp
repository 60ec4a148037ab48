// Shapes the coroutine check lets through.
#include <thread>

namespace allowed {

// A thread-local and the thread's id in plain functions.
int next_number() {
  thread_local int n = 0;
  return ++n;
}
bool on_thread(std::thread::id id) { return std::this_thread::get_id() == id; }

awaitable<void> spawns_the_lambda_itself(executor ex, int n) {
  co_spawn(ex, [n]() -> awaitable<void> { co_await step(n); }, detached);
  // Called in place under co_await: the temporary lives to the end of the
  // statement, which the await spans.
  co_await [&]() -> awaitable<void> { co_await step(n); }();
  // Texts and comments are not code: "thread_local", pthread_self(),
  // co_spawn(ex, [](){}(), detached).
  const char* text = "co_spawn(ex, [n]() { }(), detached) thread_local";
  (void)text;
  co_return;
}

struct Holder {
  void plain() { auto id = std::this_thread::get_id(); (void)id; }
  awaitable<void> suspends() { co_await step(next_number()); }
};

}  // namespace allowed
