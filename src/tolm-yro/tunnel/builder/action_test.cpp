// The state machines every action and builder shares: waiting for the first
// phase or for the builder's outcome, one change waking every waiter, and
// the second phase taken once. Time is a manual scheduler's.
#include <gtest/gtest.h>

#include "tunnel/builder/builder_test_util.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/tunnel/builder/action.h"
#include "tolm_yro/tunnel/builder/tunnel_builders.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using test::device_with;
using test::ep;
using S = ConnectStreamState;
using Cell = StreamActionCell<int>;

// With all five states in the mask a change cannot be refused, not even from Closed to Closed.
constexpr uint32_t kAny = Cell::bit(S::Connecting1) | Cell::bit(S::PreEstablish) | Cell::bit(S::Connecting2) |
                          Cell::bit(S::Establish) | Cell::bit(S::Closed);

// A cell brought into `s` the way an action's own code moves it.
void bring(Cell& c, S s) {
  // Walks the phases in order and stops at the wanted one: Establish is reached through
  // PreEstablish, with 7 as its data, and Connecting2. A failed ASSERT returns from this helper
  // only, so the calling test runs on.
  if (s == S::Connecting1) return;
  ASSERT_TRUE(c.change(Cell::bit(S::Connecting1), S::PreEstablish, 7));
  if (s == S::PreEstablish) return;
  // Closed is entered with the 7 already stored, so the Closed row of the stream-end table also
  // checks that closing leaves no data to hand back.
  if (s == S::Closed) {
    ASSERT_TRUE(c.change(kAny, S::Closed));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<int>(c.take_pre_establish(S::Connecting2)));
  if (s == S::Establish) {
    ASSERT_TRUE(c.change(Cell::bit(S::Connecting2), S::Establish));
  }
}

// The callback has to run inside wait_pre_establish itself, as nothing changes the cell
// afterwards; it gets the state the cell is in at that moment.
TEST(StreamActionCellTest, WaitPreEstablishAnswersAtOnceOutsideTheFirstPhase) {
  for (S s : {S::PreEstablish, S::Connecting2, S::Establish, S::Closed}) {
    Cell c;
    bring(c, s);
    std::optional<S> got;
    c.wait_pre_establish([&](S now) { got = now; });
    ASSERT_TRUE(got.has_value()) << to_string(s);
    EXPECT_EQ(*got, s);
  }
}

// Both waiters register while the cell is in Connecting1, and closing must wake them just as
// reaching PreEstablish does.
TEST(StreamActionCellTest, OneChangeWakesEveryWaiterWithTheNewState) {
  for (S to : {S::PreEstablish, S::Closed}) {
    Cell c;
    std::vector<S> got;
    c.wait_pre_establish([&](S now) { got.push_back(now); });
    c.wait_pre_establish([&](S now) { got.push_back(now); });
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(c.change(Cell::bit(S::Connecting1), to, 1));
    EXPECT_EQ(got, (std::vector<S>{to, to})) << to_string(to);
    // Only a move out of the first phase wakes anybody; the list is gone.
    EXPECT_TRUE(c.change(kAny, S::Closed));
    EXPECT_EQ(got.size(), 2u);
  }
}

// The first take gets the 42 and moves the cell to Establish in one step. The second finds no
// PreEstablish and gets the current state instead of data, which is how a late taker learns that
// it lost.
TEST(StreamActionCellTest, TheSecondPhaseIsTakenOnce) {
  Cell c;
  ASSERT_TRUE(c.change(Cell::bit(S::Connecting1), S::PreEstablish, 42));
  auto first = c.take_pre_establish(S::Establish);
  ASSERT_TRUE(std::holds_alternative<int>(first));
  EXPECT_EQ(std::get<int>(first), 42);
  auto second = c.take_pre_establish(S::Establish);
  ASSERT_TRUE(std::holds_alternative<S>(second));
  EXPECT_EQ(std::get<S>(second), S::Establish);
  // A change from a state the cell is not in changes nothing.
  EXPECT_FALSE(c.change(Cell::bit(S::Connecting1), S::Closed));
  EXPECT_EQ(c.state(), S::Establish);
}

TEST(StreamActionCellTest, TheStreamsEndClosesAllButTheWinner) {
  // established is the argument to on_stream_done, after the state expected then, and data_back
  // whether the call returns the data nobody took.
  struct Case {
    S state;
    bool established;
    S after;
    bool data_back;
  };
  // Establish with established true is the one row that stays open. Both PreEstablish rows close
  // and give back the 7; in Connecting2 the data was already taken, so nothing comes back.
  const Case cases[] = {
      {S::Connecting1, true, S::Closed, false},  {S::PreEstablish, true, S::Closed, true},
      {S::Connecting2, true, S::Closed, false},  {S::Establish, true, S::Establish, false},
      {S::Establish, false, S::Closed, false},   {S::PreEstablish, false, S::Closed, true},
      {S::Closed, true, S::Closed, false},
  };
  for (const auto& k : cases) {
    Cell c;
    bring(c, k.state);
    std::optional<S> woken;
    c.wait_pre_establish([&](S s) { woken = s; });
    auto left = c.on_stream_done(k.established);
    EXPECT_EQ(c.state(), k.after) << to_string(k.state) << " " << k.established;
    EXPECT_EQ(left.has_value(), k.data_back) << to_string(k.state);
    ASSERT_TRUE(woken.has_value());
    // A waiter from Connecting1 is woken by the end of the stream and sees Closed. In the other
    // rows it was answered on registering, so it holds the state from before the end, such as
    // PreEstablish.
    EXPECT_EQ(*woken, k.state == S::Connecting1 ? S::Closed : k.state);
  }
}

// Two waiters registered before the change and one after it must all get the same result: ok for
// Establish, Failed for Closed.
TEST(BuilderStateCellTest, WaitEstablishFollowsTheOneChangeOfTheWatcher) {
  for (auto to : {TunnelBuilderState::Establish, TunnelBuilderState::Closed}) {
    BuilderStateCell c;
    std::vector<HalvoResult<void>> got;
    c.wait_establish([&](HalvoResult<void> r) { got.push_back(std::move(r)); });
    c.wait_establish([&](HalvoResult<void> r) { got.push_back(std::move(r)); });
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(c.leave(to));
    EXPECT_FALSE(c.leave(TunnelBuilderState::Establish));  // final
    ASSERT_EQ(got.size(), 2u);
    // Later waiters get the same answer at once.
    c.wait_establish([&](HalvoResult<void> r) { got.push_back(std::move(r)); });
    ASSERT_EQ(got.size(), 3u);
    for (const auto& r : got) {
      if (to == TunnelBuilderState::Establish) {
        EXPECT_TRUE(r.ok());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::Failed);
        EXPECT_EQ(r.error().msg(), "builder failed");
      }
    }
  }
}

// The counter shows how often make really ran: once for the first call, not for the second, which
// gets the same builder, and not after leave, when the answer is null.
TEST(BuilderStateCellTest, AProxyBuilderIsMadeOnceAndOnlyWhileConnecting) {
  auto t = stack::test::make_test_stack(protocol::test::secp_identity(), {});
  auto container = t.container_for(protocol::test::secp_identity2());
  BuilderStateCell c;
  int made = 0;
  auto make = [&]() -> ProxyBuilderRef {
    ++made;
    return std::make_shared<ProxyBuilder>(container, 0, std::nullopt, nullptr, types::TempSeq());
  };
  bool created = false;
  auto p1 = c.proxy_or_create(make, &created);
  EXPECT_TRUE(created);
  auto p2 = c.proxy_or_create(make, &created);
  // The flag was true from the first call, so this also checks that each call resets it.
  EXPECT_FALSE(created);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(c.proxy(), p1);
  ASSERT_TRUE(c.leave(TunnelBuilderState::Establish));
  EXPECT_EQ(c.proxy(), nullptr);
  EXPECT_EQ(c.proxy_or_create(make, &created), nullptr);
  EXPECT_EQ(made, 1);
}

TEST(WaitEstablishForTest, LimitAgainstOutcome) {
  types::ManualScheduler sched(test::kTestStart);
  // A builder already left: even a zero limit gives its outcome.
  {
    BuilderStateCell c;
    ASSERT_TRUE(c.leave(TunnelBuilderState::Closed));
    // The outer optional says whether the callback ran, the inner one whether it brought an
    // outcome; an empty inner one means the limit ran out.
    std::optional<std::optional<HalvoResult<void>>> got;
    wait_establish_for([&](ResultDone d) { c.wait_establish(std::move(d)); }, sched, 0ns,
                       [&](std::optional<HalvoResult<void>> r) { got = std::move(r); });
    ASSERT_TRUE(got && got->has_value());
    EXPECT_FALSE((*got)->ok());
    // Runs the zero timer still queued, which finds the outcome delivered and does nothing.
    sched.run_due();
  }
  // Still connecting: the limit runs out on the clock, and a later change
  // is not reported again.
  {
    BuilderStateCell c;
    int calls = 0;
    bool timed_out = false;
    wait_establish_for([&](ResultDone d) { c.wait_establish(std::move(d)); }, sched, 500ms,
                       [&](std::optional<HalvoResult<void>> r) {
                         ++calls;
                         timed_out = !r.has_value();
                       });
    // At 499 ms the 500 ms limit has not run out; one more millisecond fires it.
    sched.advance(499ms);
    EXPECT_EQ(calls, 0);
    sched.advance(1ms);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(timed_out);
    // This still wakes the cell's waiter, but the answer was already given, so calls stays at 1.
    ASSERT_TRUE(c.leave(TunnelBuilderState::Establish));
    EXPECT_EQ(calls, 1);
  }
}

TEST(UsableEndpointsTest, OnlySignedBodiesAndDialableEndpoints) {
  const auto& id = protocol::test::secp_identity2();
  std::vector<Endpoint> eps = {ep("udp", "10.0.0.1:1"), ep("udp", "10.0.0.2:0"), ep("udp", "0.0.0.0:5"),
                               ep("udp", "224.0.0.1:5"), ep("tcp", "[ff02::1]:5"), ep("tcp", "[::1]:9")};
  auto d = device_with(id, eps);
  auto got = usable_endpoints(d);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].eq(eps[0]));
  EXPECT_TRUE(got[1].eq(eps[5]));

  // The same body with its signature gone gives nothing.
  auto unsigned_copy = d;
  // The added endpoint changes the signed content, so the whole list is refused, including the two
  // endpoints that passed before.
  unsigned_copy.body->content.endpoints.push_back(ep("udp", "10.0.0.3:1"));
  EXPECT_TRUE(usable_endpoints(unsigned_copy).empty());

  // Through the stack's memo: a description under the same id with other
  // endpoints is checked again, and its old signature no longer holds.
  sn::DeviceCache cache;
  ASSERT_EQ(usable_endpoints(d, &cache).size(), 2u);
  // The repeat asks the cache about a description it has just checked; the result must not differ.
  ASSERT_EQ(usable_endpoints(d, &cache).size(), 2u);
  EXPECT_TRUE(usable_endpoints(unsigned_copy, &cache).empty());
  auto resigned = device_with(id, unsigned_copy.body->content.endpoints);
  EXPECT_EQ(usable_endpoints(resigned, &cache).size(), 3u);

  std::vector<Endpoint> many;
  for (int i = 1; i <= 20; ++i) many.push_back(ep("udp", "10.0.1." + std::to_string(i) + ":7"));
  auto capped = usable_endpoints(device_with(id, many));
  ASSERT_EQ(capped.size(), kMaxTriedEndpoints);
  // The cap keeps the first entries in their order, so the last one kept sits at index
  // kMaxTriedEndpoints - 1.
  EXPECT_TRUE(capped.back().eq(many[kMaxTriedEndpoints - 1]));
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
