#include "tolm_asio/spawn_tied.h"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

struct Holder {
  asio::cancellation_signal signal;
};

// A task asked to stop from its strand, which let go of its own handle on
// the holder: the spawn clears the slot after the body has ended, and the
// signal must still be there then (ASan sees a touch of a freed one); the
// holder goes once the task is through.
asio::awaitable<void> wait_for_stop(std::shared_ptr<Holder> h) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  h.reset();
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(SpawnTiedTest, TheSignalOutlivesAStoppedTaskThatDroppedItsHandle) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  std::weak_ptr<Holder> seen;
  {
    auto holder = std::make_shared<Holder>();
    seen = holder;
    tolm_asio::spawn_tied(strand, wait_for_stop(holder), holder->signal, holder);
    asio::post(strand, [holder] { holder->signal.emit(asio::cancellation_type::terminal); });
  }
  // Bounded: a task that does not stop leaves the timer waiting an hour.
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(seen.expired());
}

}  // namespace
