#include "tolm_asio/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_asio/context_waiters.h"

namespace tolm_asio {

namespace asio = boost::asio;

boost::asio::thread_pool& blocking_pool() {
  // Disk and database calls wait far more than they compute: more threads
  // than cores keep the executor's requests flowing.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return pool;
}

namespace detail {

namespace {

// One job on the pool and the task that awaits it. The context's shutdown
// waits here for a job under way, so the task's frame, which the job may
// use, goes only once the job is through, and the pool never posts to a
// context that has shut down.
class PoolJob final : public ContextWaiter, public std::enable_shared_from_this<PoolJob> {
 public:
  using Handler = asio::any_completion_handler<void()>;

  explicit PoolJob(std::function<void()> job) : job_(std::move(job)) {}

  void start(Handler handler, const asio::any_io_executor& ex) {
    if (!enlist_for_shutdown(ex, shared_from_this())) return;  // `handler` goes with its context
    {
      std::lock_guard lock(mu_);
      handler_.emplace(std::move(handler));
      work_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    }
    asio::post(blocking_pool(), [self = shared_from_this()] { self->run(); });
  }

  void drop_at_shutdown() override {
    std::optional<Handler> dropped;
    asio::any_io_executor work;
    {
      std::unique_lock lock(mu_);
      ended_.wait(lock, [this] { return !running_; });
      dropped = std::exchange(handler_, std::nullopt);
      work = std::exchange(work_, asio::any_io_executor());
    }
    // `dropped` ends its task here, outside the lock, and `work` lets its
    // context go.
  }

 private:
  void run() {
    job_();
    job_ = nullptr;
    std::lock_guard lock(mu_);
    running_ = false;
    ended_.notify_all();
    if (!handler_) return;
    // Posted under the lock, so a shutdown that comes meanwhile finds the
    // handler either here or queued in its context; the work goes with it
    // and is let go on the context's thread. Every touch of the context
    // from this thread is under the lock, which its shutdown takes too.
    asio::post(work_, [handler = std::move(*handler_), work = work_]() mutable { std::move(handler)(); });
    handler_.reset();
    work_ = asio::any_io_executor();
  }

  std::function<void()> job_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = true;
  std::optional<Handler> handler_;
  asio::any_io_executor work_;
};

}  // namespace

asio::awaitable<void> run_on_pool(std::function<void()> job) {
  const asio::any_io_executor fallback = co_await asio::this_coro::executor;
  auto pool_job = std::make_shared<PoolJob>(std::move(job));
  auto initiate = [&pool_job, &fallback](auto handler) {
    auto ex = asio::get_associated_executor(handler, fallback);
    pool_job->start(PoolJob::Handler(std::move(handler)), ex);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

}  // namespace detail
}  // namespace tolm_asio
