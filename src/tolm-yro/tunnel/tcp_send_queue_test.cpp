#include "tolm_yro/tunnel/tcp_send_queue.h"

#include <gtest/gtest.h>

namespace tolm_yro::tunnel {
namespace {

// The send loop looks at the ring, then registers its wake-up and sleeps: a
// poke in between (the ring written while nobody waits) must wake the next
// registration at once, or the loop sleeps on bytes that are there.
TEST(TcpSendQueueTest, APokeWithNobodyWaitingWakesTheNextWaiterAtOnce) {
  struct Case {
    const char* name;
    bool poke_before;  // poke before the waiter registers
    bool poke_after;   // poke after it registered
    int woken;         // wake-ups of the first waiter
    int second;        // of a second waiter registered after that
  };
  const Case cases[] = {
      {"no poke", false, false, 0, 0},
      {"poke before waiting", true, false, 1, 0},
      {"poke while waiting", false, true, 1, 0},
      // The second poke finds nobody waiting again: it is kept for the next.
      {"poke before and after", true, true, 1, 1},
  };
  for (const auto& c : cases) {
    TcpSendQueue queue(4);
    int woken = 0;
    int second = 0;
    if (c.poke_before) queue.poke();
    queue.on_ready([&] { ++woken; });
    if (c.poke_after) queue.poke();
    // The poke is used up by the wake-up it caused.
    queue.on_ready([&] { ++second; });
    EXPECT_EQ(woken, c.woken) << c.name;
    EXPECT_EQ(second, c.second) << c.name;
    // An offer wakes whoever still waits.
    EXPECT_TRUE(queue.offer(TcpSendDiscard{1}));
    EXPECT_EQ(woken + second, c.woken + 1) << c.name;
  }
}

}  // namespace
}  // namespace tolm_yro::tunnel
