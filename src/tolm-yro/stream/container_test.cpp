/*
 * Drives a single stream through its life and checks what it answers at each point. A helper
 * brings a fresh stream to a chosen state on a test rig; one table then runs ten operations
 * against seven states, and the later tests follow longer paths: establishing with an answer,
 * ending an accept, cancelling, breaking, closing and dropping guards. Results come back through
 * callbacks or poll values and are turned into short strings for comparison. The rig's fake
 * carriers and connector actions record what reached them, so a test reads the effect there as
 * well as on the stream. A rig needs its active tunnel before a stream is made on it.
 */
#include "tolm_yro/stream/container.h"

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream_test_rig.h"

namespace tolm_yro::stream::test {
namespace {

// The states a test can ask for. Connecting and established each come in two forms, because the
// same call can answer differently: a SYN+ACK is refused while connecting without a connector but
// accepted with a package one.
enum class At { Initial, ConnectingBare, ConnectingPackage, Accepting, EstablishPackage, EstablishTcp, Closed };

std::string name(At a) {
  switch (a) {
    case At::Initial: return "Initial";
    case At::ConnectingBare: return "Connecting(no connector)";
    case At::ConnectingPackage: return "Connecting(package)";
    case At::Accepting: return "Accepting";
    case At::EstablishPackage: return "Establish(package)";
    case At::EstablishTcp: return "Establish(no package handler)";
    case At::Closed: return "Closed";
  }
  // Reached only by a value that matches no enumerator; without it control would run off the end
  // of a function that must return a string, which is undefined behaviour.
  return "";
}

// Holds the stream together with the connector action it was given. The action is null except for
// At::ConnectingPackage, the one state that sets a connector.
struct Made {
  StreamContainerRef stream;
  std::shared_ptr<FakeAction> action;
};

// A stream of the rig's stack in the given state.
Made make_in(StreamRig& rig, At at) {
  // The ids chosen here are relied on elsewhere: local id 12, sequence 7 and port 80 come back in
  // syn_ack(), in the first SYN of the table and in the expected text form. Change them together.
  auto tunnel = rig.container();
  auto s = StreamContainerImpl::create(rig.stack->weak(), rig.manager, tunnel, IncreaseId(12), TempSeq(7), 80);
  Made m{s, nullptr};
  switch (at) {
    case At::Initial: break;
    case At::ConnectingBare: s->connect({1, 2, 3}); break;
    case At::ConnectingPackage: {
      s->connect({1, 2, 3});
      // The action is kept in the result as well as in the slot, so a test can still reach it
      // after the stream has taken the connector.
      m.action = rig.builders->add("package");
      ConnectorSlot c;
      c.kind = ConnectorSlot::Kind::Package;
      c.action = m.action;
      // The cancel test gives its active tunnel the same 1000, then expects that tunnel's
      // container to be dead once this connector is cancelled.
      c.remote_timestamp = 1000;
      s->set_connector(c);
      break;
    }
    case At::Accepting: s->accept(IncreaseId(5)); break;
    case At::EstablishPackage:
    case At::EstablishTcp: {
      // Set before establish_with, because that call is where the carrier gets made. The setting
      // belongs to the rig, not the stream, so it stays in force for later streams on the same
      // rig.
      rig.packages->takes_packages = at == At::EstablishPackage;
      s->connect({});
      // The callback writes to this local by reference, so it has to run before establish_with
      // returns; the check after the call fails if it was put off.
      bool ok = false;
      s->establish_with(PackageSelector{IncreaseId(5), std::nullopt}, [&](HalvoResult<void> r) { ok = r.ok(); });
      EXPECT_TRUE(ok);
      break;
    }
    case At::Closed:
      // Closing goes through connect first, since cancelling a stream in its initial state is
      // refused with "stream not connecting".
      s->connect({});
      EXPECT_TRUE(s->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "t")).ok());
      break;
  }
  return m;
}

// Gives success and failure the same form, so one table column can hold either "ok" or the exact
// error message.
std::string outcome(const HalvoResult<void>& r) { return r.ok() ? "ok" : r.error().msg(); }

// The peer's reply to the stream built by make_in: sequence 7 and target id 12 are that stream's
// own, and 5 is the remote id the tests also use when establishing or accepting. It carries no
// payload; tests that need an answer add one.
protocol::SessionData syn_ack() {
  protocol::SessionData d;
  d.syn_info = protocol::SessionSynInfo{TempSeq(7), IncreaseId(5), 0};
  d.to_session_id = IncreaseId(12);
  d.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck;
  return d;
}

// Checks each operation against each state, 70 pairs in all. Operations that end or establish the
// stream change its state, so no pair may reuse the stream of another.
TEST(StreamContainerTest, OperationsInEveryState) {
  using Op = std::function<std::string(StreamRig&, Made&)>;
  struct Row {
    std::string op;
    Op run;
    // The loop walks this map, not the enum, so a state left out of a row is skipped without any
    // failure. A new enumerator therefore has to be added to every row by hand.
    std::map<At, std::string> want;
  };
  const std::string nc = "stream not connecting";
  const std::string syn_err = "syn session data on error state";
  const std::string ack_err = "syn ack session data on error state";
  const std::string tcp_err = "tcp syn connection on error state";
  const std::string confirm_err = "confirm on error state";
  const std::string ne = "stream not established";
  const std::vector<Row> rows = {
      {"cancel",
       [](StreamRig&, Made& m) { return outcome(m.stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Failed, "x"))); },
       {{At::Initial, nc}, {At::ConnectingBare, "ok"}, {At::ConnectingPackage, "ok"}, {At::Accepting, "ok"},
        {At::EstablishPackage, nc}, {At::EstablishTcp, nc}, {At::Closed, nc}}},
      {"establish",
       [](StreamRig&, Made& m) {
         // Stays as it is if the callback has not run by the time establish_with returns, so a
         // delayed or lost callback shows up as a mismatch instead of passing.
         std::string got = "not called";
         m.stream->establish_with(PackageSelector{IncreaseId(9), std::nullopt},
                                  [&](HalvoResult<void> r) { got = outcome(r); });
         return got;
       },
       {{At::Initial, nc}, {At::ConnectingBare, "ok"}, {At::ConnectingPackage, "ok"}, {At::Accepting, "ok"},
        {At::EstablishPackage, nc}, {At::EstablishTcp, nc}, {At::Closed, nc}}},
      {"first syn",
       [](StreamRig& rig, Made& m) { return outcome(m.stream->on_session_data(rig.first_syn(7, 80, 5))); },
       {{At::Initial, syn_err}, {At::ConnectingBare, syn_err}, {At::ConnectingPackage, syn_err}, {At::Accepting, "ok"},
        {At::EstablishPackage, syn_err}, {At::EstablishTcp, syn_err}, {At::Closed, syn_err}}},
      {"syn ack",
       [](StreamRig&, Made& m) { return outcome(m.stream->on_session_data(syn_ack())); },
       {{At::Initial, syn_err}, {At::ConnectingBare, ack_err}, {At::ConnectingPackage, "ok"}, {At::Accepting, ack_err},
        {At::EstablishPackage, "ok"}, {At::EstablishTcp, "clone handler failed"}, {At::Closed, syn_err}}},
      {"data",
       [](StreamRig&, Made& m) {
         // No flag is set, so this is neither a SYN nor an ACK. Such data is accepted in all seven
         // states, even before connecting and after closing.
         protocol::SessionData d;
         d.session_id = IncreaseId(12);
         return outcome(m.stream->on_session_data(d));
       },
       {{At::Initial, "ok"}, {At::ConnectingBare, "ok"}, {At::ConnectingPackage, "ok"}, {At::Accepting, "ok"},
        {At::EstablishPackage, "ok"}, {At::EstablishTcp, "ok"}, {At::Closed, "ok"}}},
      {"reverse tcp syn",
       [](StreamRig&, Made& m) {
         // Sequence 7 is the stream's own. Only an accepting stream takes the reversed connection;
         // the others answer with the error text.
         protocol::TcpSynConnection syn;
         syn.sequence = TempSeq(7);
         return outcome(m.stream->on_reverse_tcp_syn_connection(syn));
       },
       {{At::Initial, tcp_err}, {At::ConnectingBare, tcp_err}, {At::ConnectingPackage, tcp_err}, {At::Accepting, "ok"},
        {At::EstablishPackage, tcp_err}, {At::EstablishTcp, tcp_err}, {At::Closed, tcp_err}}},
      {"confirm",
       [](StreamRig&, Made& m) {
         // Confirming succeeds only while accepting, and there too the callback has to run before
         // confirm returns, or the row would report "not called".
         std::string got = "not called";
         m.stream->confirm({1}, [&](HalvoResult<void> r) { got = outcome(r); });
         return got;
       },
       {{At::Initial, confirm_err}, {At::ConnectingBare, confirm_err}, {At::ConnectingPackage, confirm_err},
        {At::Accepting, "ok"}, {At::EstablishPackage, confirm_err}, {At::EstablishTcp, confirm_err},
        {At::Closed, confirm_err}}},
      {"wait establish",
       [](StreamRig&, Made& m) {
         // The waiter may fire after this row is done with.
         auto got = std::make_shared<std::string>("pending");
         m.stream->wait_establish([got](HalvoResult<void> r) { *got = outcome(r); });
         return *got;
       },
       {{At::Initial, ne}, {At::ConnectingBare, "pending"}, {At::ConnectingPackage, "pending"},
        {At::Accepting, "pending"}, {At::EstablishPackage, "ok"}, {At::EstablishTcp, "ok"}, {At::Closed, ne}}},
      {"write",
       [](StreamRig&, Made& m) {
         std::vector<uint8_t> b{1, 2};
         // The three poll outcomes become text: "pending" while the stream has no carrier yet, the
         // byte count once established (two bytes in, "2" out), and kind plus message on error, so
         // that a closed stream is checked for both.
         auto p = m.stream->poll_write([] {}, b);
         if (p.is_pending()) return std::string("pending");
         if (p.is_error())
           return std::string(p.error().kind == IoErrorKind::NotConnected ? "not connected: " : "other: ") +
                  p.error().message;
         return std::to_string(p.value());
       },
       {{At::Initial, "pending"}, {At::ConnectingBare, "pending"}, {At::ConnectingPackage, "pending"},
        {At::Accepting, "pending"}, {At::EstablishPackage, "2"}, {At::EstablishTcp, "2"},
        {At::Closed, "not connected: StreamContainer {sequence:TempSeq(7), local:" + local_identity().id.to_string() +
                         ", remote:" + remote_identity().id.to_string() + ", port:80, id:12 } poll-write in close."}}},
      {"shutdown",
       [](StreamRig&, Made& m) {
         auto p = m.stream->shutdown(Shutdown::Both);
         return p.is_error() ? p.error().message : std::string("ok");
       },
       {{At::Initial, "not support when state is not establish"},
        {At::ConnectingBare, "not support when state is not establish"},
        {At::ConnectingPackage, "not support when state is not establish"},
        {At::Accepting, "not support when state is not establish"}, {At::EstablishPackage, "ok"},
        {At::EstablishTcp, "ok"}, {At::Closed, "not support when state is not establish"}}},
  };
  for (const auto& row : rows) {
    for (const auto& [at, want] : row.want) {
      // A new rig for each pair keeps carriers, tunnel state and queued work from leaking into the
      // next one. The stream holder is declared after the rig and so is destroyed before it.
      StreamRig rig(local_identity(), remote_identity());
      rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
      Made m = make_in(rig, at);
      EXPECT_EQ(row.run(rig, m), want) << row.op << " in " << name(at);
      // Runs after the comparison, so the expected value is what the operation gave at once, not
      // what later work on the rig turned it into.
      rig.run();
    }
  }
}

TEST(StreamContainerTest, TextFormStatesAndAnswer) {
  StreamRig rig(local_identity(), remote_identity());
  // The 4242 given to the tunnel is what the state text shows once the stream is established on
  // it, as "StreamState::Establish(4242)".
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000", 4242);
  Made m = make_in(rig, At::ConnectingBare);
  EXPECT_EQ(m.stream->to_string(), "StreamContainer {sequence:TempSeq(7), local:" + local_identity().id.to_string() +
                                       ", remote:" + remote_identity().id.to_string() + ", port:80, id:12 }");
  EXPECT_EQ(m.stream->state().to_string(), "StreamState::Connecting");
  // Several waiters, all released by one transition.
  int released = 0;
  // A failed waiter adds 100, not 1, so the total tells the cases apart: three successes give 3,
  // while two successes and one failure give 102.
  for (int i = 0; i < 3; ++i) m.stream->wait_establish([&](HalvoResult<void> r) { released += r.ok() ? 1 : 100; });
  protocol::SessionData ack = syn_ack();
  ack.payload = protocol::TailedOwnedData(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  m.stream->establish_with(PackageSelector{IncreaseId(5), ack}, [](HalvoResult<void> r) { EXPECT_TRUE(r.ok()); });
  // Checked without running the rig first: the waiters have to be released within establish_with
  // itself.
  EXPECT_EQ(released, 3);
  EXPECT_EQ(m.stream->state().to_string(), "StreamState::Establish(4242)");
  ASSERT_EQ(rig.packages->made.size(), 1u);
  EXPECT_EQ(rig.packages->made[0]->starts, 1);
  EXPECT_EQ(rig.packages->remote_ids, std::vector<uint32_t>{5});
  // The answer comes first, in pieces, then the carrier's bytes.
  rig.packages->made[0]->incoming = {42};
  std::vector<size_t> got;
  // With room for 4 bytes, the 10-byte answer is read as 4, 4 and 2. The third read is not topped
  // up from the carrier, so the carrier's single byte 42 arrives alone in the fourth.
  std::vector<uint8_t> buf(4);
  for (int i = 0; i < 4; ++i) {
    auto p = m.stream->poll_read([] {}, buf);
    ASSERT_TRUE(p.is_ready());
    got.push_back(p.value());
  }
  EXPECT_EQ(got, (std::vector<size_t>{4, 4, 2, 1}));
  EXPECT_EQ(buf[0], 42);
  // The reads above used up the answer, so asking for it directly yields nothing; poll_read and
  // read_answer draw on the same bytes.
  EXPECT_EQ(m.stream->read_answer(buf), 0u);
}

// The caller's first package after the SYN+ACK ends an accept: its bytes
// reach the new carrier instead of waiting for the caller's resend, and are
// not taken for an answer. A connect's SYN+ACK is its answer, never the
// carrier's.
TEST(StreamContainerTest, TheAcceptsFirstPackageGoesToTheCarrier) {
  for (At at : {At::Accepting, At::ConnectingBare}) {
    StreamRig rig(local_identity(), remote_identity());
    rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
    Made m = make_in(rig, at);
    // The accept case starts from plain data without the SYN flag, the connect case from a full
    // SYN+ACK. Both then get the same id, ACK flag and 4-byte payload, so only the stream's state
    // and the SYN part differ.
    protocol::SessionData first = at == At::Accepting ? protocol::SessionData{} : syn_ack();
    first.session_id = IncreaseId(12);
    first.flags |= protocol::SessionData::kAck;
    first.payload = protocol::TailedOwnedData(std::vector<uint8_t>{'d', 'a', 't', 'a'});
    bool ok = false;
    m.stream->establish_with(PackageSelector{IncreaseId(5), first}, [&](HalvoResult<void> r) { ok = r.ok(); });
    ASSERT_TRUE(ok) << name(at);
    ASSERT_EQ(rig.packages->made.size(), 1u);
    std::vector<uint8_t> buf(8);
    if (at == At::Accepting) {
      EXPECT_EQ(rig.packages->made[0]->packages, 1);
      EXPECT_EQ(m.stream->read_answer(buf), 0u);
      // The caller's next package, whose try to end the accept came second,
      // reaches the same carrier; the carrier made for it is shut.
      protocol::SessionData next = first;
      next.payload = protocol::TailedOwnedData(std::vector<uint8_t>{'m', 'o', 'r', 'e'});
      ok = false;
      // Establishing an established stream succeeds here because the selector carries session
      // data; the table's "establish" row passes none and gets "stream not connecting".
      m.stream->establish_with(PackageSelector{IncreaseId(5), next}, [&](HalvoResult<void> r) { ok = r.ok(); });
      EXPECT_TRUE(ok);
      ASSERT_EQ(rig.packages->made.size(), 2u);
      EXPECT_EQ(rig.packages->made[0]->packages, 2);
      EXPECT_EQ(rig.packages->made[1]->packages, 0);
      // The surplus carrier sees no package and is shut twice, while the first carrier's package
      // count rises from 1 to 2.
      EXPECT_EQ(rig.packages->made[1]->shutdowns.size(), 2u);
      EXPECT_EQ(m.stream->read_answer(buf), 0u);
    } else {
      EXPECT_EQ(rig.packages->made[0]->packages, 0);
      EXPECT_EQ(m.stream->read_answer(buf), 4u);
    }
  }
}

// Cancelling with a package connector marks the tunnel container dead; cancelling without one
// leaves it usable. In both cases the stream ends closed.
TEST(StreamContainerTest, CancelMarksTheTunnelOfAProviderConnectorOnly) {
  for (bool provider : {true, false}) {
    StreamRig rig(local_identity(), remote_identity());
    auto t = rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000", 1000);
    Made m = make_in(rig, provider ? At::ConnectingPackage : At::ConnectingBare);
    EXPECT_TRUE(m.stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "t")).ok());
    EXPECT_EQ(rig.container()->state().is_dead(), provider) << provider;
    // A late SYN+ACK finds the stream closed.
    auto r = m.stream->on_session_data(syn_ack());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg(), "syn session data on error state");
    EXPECT_EQ(m.stream->state().kind, StreamState::Kind::Closed);
  }
}

TEST(StreamContainerTest, BreakAndCloseEndTheStreamAndLeaveTheManager) {
  for (bool brk : {true, false}) {
    StreamRig rig(local_identity(), remote_identity());
    rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000", 1000);
    StreamGuard guard;
    bool done = false;
    // An ASSERT inside the callback leaves only the callback, not the test. The done flag carries
    // the failure out: it stays false and the later ASSERT_TRUE stops the test.
    rig.manager->connect(80, {}, rig.params(), [&](HalvoResult<StreamGuard> g) {
      ASSERT_TRUE(g.ok());
      guard = *g;
      done = true;
    });
    ASSERT_EQ(rig.builders->actions.size(), 1u);
    // Completes the connect by hand: the manager's callback delivers the guard only after the
    // connector action reports its pre-establish result.
    rig.builders->actions[0]->pre_establish(true);
    ASSERT_TRUE(done);
    auto id = guard->local_id();
    // Shows the stream is registered before it ends. The guard is still held at the second lookup,
    // so its removal comes from the break or close and not from a dropped reference.
    ASSERT_NE(rig.manager->stream_of_id(id), nullptr);
    auto provider = rig.packages->made.at(0);
    if (brk)
      guard->on_break(HalvoError(HalvoErrorCode::ConnectionReset, "reset"));
    else
      guard->on_closed();
    EXPECT_EQ(rig.manager->stream_of_id(id), nullptr);
    EXPECT_EQ(guard->state().kind, StreamState::Kind::Closed);
    // Only a break condemns the tunnel; an ordinary close leaves it alive for other streams.
    EXPECT_EQ(rig.container()->state().is_dead(), brk);
    auto w = guard.poll_write([] {}, std::vector<uint8_t>{1});
    ASSERT_TRUE(w.is_error());
    EXPECT_EQ(w.error().kind, IoErrorKind::NotConnected);
    std::vector<uint8_t> four(4);
    auto r = guard.poll_read([] {}, four);
    ASSERT_TRUE(r.is_ready());
    // After either ending, reading is ready with 0 bytes, the usual end of stream, while writing
    // is an error.
    EXPECT_EQ(r.value(), 0u);
  }
}

// A poll that finds the stream still connecting and then, before its wait
// is in place, finds the stack gone and the stream closed (the stack ended
// on another thread in between) must not run its waker from inside itself:
// the stream adapter polls under its direction's lock, and its waker takes
// that lock. The poll answers with the closed stream's outcome instead.
TEST(StreamContainerTest, APollWhoseStackEndsBeforeItsWaitNeverWakesItselfInside) {
  using PollOp = std::function<std::string(StreamContainerImpl&, const Waker&)>;
  auto shown = [](const auto& p) {
    if (p.is_pending()) return std::string("pending");
    if (p.is_error()) return std::string(p.error().kind == IoErrorKind::NotConnected ? "not connected" : "other");
    return std::string("ready");
  };
  std::vector<uint8_t> buf(4);
  const std::vector<std::tuple<std::string, PollOp, std::string>> polls = {
      {"read", [&](StreamContainerImpl& s, const Waker& w) { return shown(s.poll_read(w, buf)); }, "ready"},
      {"write", [&](StreamContainerImpl& s, const Waker& w) { return shown(s.poll_write(w, buf)); }, "not connected"},
      {"flush", [&](StreamContainerImpl& s, const Waker& w) { return shown(s.poll_flush(w)); }, "not connected"},
  };
  // Only these not yet established states are used, since the hook fires just before a poll starts
  // to wait.
  for (const At at : {At::ConnectingBare, At::Accepting}) {
    for (const auto& [op, run, want] : polls) {
      StreamRig rig(local_identity(), remote_identity());
      rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
      Made m = make_in(rig, at);
      // A weak reference, so that watching the stack does not keep it alive; its expiry after the
      // poll also proves that the hook ran.
      std::weak_ptr<stack::YroStack> stack = rig.stack;
      // The hook is stored in the stream, so it takes a raw pointer; a shared one could make the
      // stream hold itself alive. The holder m outlives the poll, which keeps the pointer valid.
      auto* stream = m.stream.get();
      // The stack's end: its manager closes the stream, its last strong
      // reference goes.
      m.stream->set_before_wait_hook([&rig, stream] {
        stream->on_manager_gone();
        rig.stack.reset();
      });
      // The adapter's direction: a waker run while its poll is under way
      // would wait for the lock that poll holds, for ever.
      bool polling = false;
      int inside = 0;
      int woken = 0;
      const Waker waker = [&] {
        if (polling) ++inside;
        ++woken;
      };
      polling = true;
      const std::string got = run(*stream, waker);
      polling = false;
      EXPECT_TRUE(stack.expired()) << op << " in " << name(at);
      EXPECT_EQ(inside, 0) << op << " in " << name(at) << ": woken inside its own poll";
      EXPECT_EQ(got, want) << op << " in " << name(at);
      EXPECT_EQ(stream->state().kind, StreamState::Kind::Closed) << op << " in " << name(at);
      m.stream->set_before_wait_hook(nullptr);
      rig.run();
      // Still zero after the rig has run: the poll gave a final answer instead of pending, so no
      // wake is owed.
      EXPECT_EQ(woken, 0) << op << " in " << name(at);
    }
  }
}

TEST(StreamGuardTest, LastDropShutsTheStreamOnceAndCloseWhileConnectingAborts) {
  StreamRig rig(local_identity(), remote_identity());
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000", 1000);
  Made m = make_in(rig, At::EstablishPackage);
  auto provider = rig.packages->made.at(0);
  {
    // The holder m keeps its own reference throughout, so the shutdown depends on the last guard
    // going, not on the stream being destroyed. Dropping the copy b does nothing; dropping a shuts
    // both directions once.
    StreamGuard a(m.stream);
    {
      StreamGuard b = a;
    }
    EXPECT_TRUE(provider->shutdowns.empty());
  }
  EXPECT_EQ(provider->shutdowns, std::vector<Shutdown>{Shutdown::Both});

  Made c = make_in(rig, At::ConnectingBare);
  StreamGuard g(c.stream);
  int woken = 0;
  std::vector<uint8_t> four(4);
  // Leaves a reader waiting, so that the close below has someone to wake. Its waker is counted
  // after the rig has run and must have fired exactly once.
  EXPECT_TRUE(g.poll_read([&] { ++woken; }, four).is_pending());
  auto closed = g.poll_close([] {});
  ASSERT_TRUE(closed.is_error());
  EXPECT_EQ(closed.error().kind, IoErrorKind::ConnectionAborted);
  EXPECT_EQ(closed.error().message, "close by user");
  EXPECT_EQ(c.stream->state().kind, StreamState::Kind::Closed);
  rig.run();
  EXPECT_EQ(woken, 1);
  // Vectored: the first non-empty buffer.
  Made e = make_in(rig, At::EstablishPackage);
  StreamGuard eg(e.stream);
  std::vector<uint8_t> empty;
  std::vector<uint8_t> two{7, 8};
  // Offering the empty buffer to the carrier would write 0 bytes; skipping it gives 2, and the
  // carrier holds exactly 7 and 8.
  auto w = eg.poll_write_vectored([] {}, {std::span<const uint8_t>(empty), std::span<const uint8_t>(two)});
  ASSERT_TRUE(w.is_ready());
  EXPECT_EQ(w.value(), 2u);
  // The newest carrier is the one to check, because the first stream of this test already left its
  // own at index 0.
  EXPECT_EQ(rig.packages->made.back()->written, two);
}

}  // namespace
}  // namespace tolm_yro::stream::test
