/*
 * Exercises a stream manager from both ends against a rig with fake builders. On the accepting
 * side a test listens on a vport, feeds SYNs through on_session_data, calls rig.run() and then
 * polls the listener for the streams handed over. On the connecting side it calls connect and ends
 * the attempt through a fake action or by advancing the rig's scheduler. Timeouts are reached by
 * moving that scheduler, so a state can be checked one millisecond before and exactly at a limit.
 * The stream count and the remote entry count show what is still registered after each step.
 */
#include "tolm_yro/stream/manager.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "stream/stream_test_rig.h"

namespace tolm_yro::stream::test {
namespace {

// Polls once with a wake callback that does nothing, so it never waits. An empty result means that
// no stream is queued at this moment, which lets tests check for absence as well as arrival.
std::optional<PreAcceptedStream> next(StreamListenerGuard& g) {
  auto p = g.poll_next([] {});
  if (!p.is_ready()) return std::nullopt;
  return p.value();
}

TEST(StreamManagerTest, ListenOncePerVport) {
  StreamRig rig(local_identity(), remote_identity());
  auto a = rig.manager->listen(80);
  ASSERT_TRUE(a.ok());
  // Still refused because the guard in a is alive and holds vport 80.
  auto b = rig.manager->listen(80);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code(), HalvoErrorCode::AlreadyExists);
  EXPECT_EQ(b.error().msg(), "port is listening");
  { auto drop = std::move(a); }
  // The block above moved the guard into a local that was destroyed at its closing brace, and this
  // released the vport. Moving without destroying would have kept it taken.
  EXPECT_TRUE(rig.manager->listen(80).ok());
}

TEST(StreamManagerTest, FirstSynDispatch) {
  StreamRig rig(local_identity(), remote_identity());
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
  auto c = rig.container();
  // No listener: nothing registered.
  auto r = rig.manager->on_session_data(c, rig.first_syn(7, 80, 5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "stream of id not found");
  // The refused SYN must leave no entry behind, or the same sequence 7 sent again below would meet
  // a leftover.
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 0");

  auto listener = rig.manager->listen(80);
  ASSERT_TRUE(listener.ok());
  // The arguments are sequence 7, vport 80, the sender's session id 5 and the question bytes.
  // Sender and sequence together identify the attempt.
  ASSERT_TRUE(rig.manager->on_session_data(c, rig.first_syn(7, 80, 5, {'q'})).ok());
  // A repeat goes to the same stream, with no second push.
  ASSERT_TRUE(rig.manager->on_session_data(c, rig.first_syn(7, 80, 5, {'q'})).ok());
  rig.run();
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 1");
  ASSERT_EQ(rig.builders->accepts.size(), 1u);
  // Both copies reach the one accept builder, so a repeated SYN is passed on to the running accept
  // and not swallowed by the manager.
  EXPECT_EQ(rig.builders->accepts[0]->packages, 2);
  auto pre = next(*listener);
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->question, std::vector<uint8_t>{'q'});
  // The listener's user receives the stream before it is established; confirm and the acceptor
  // complete it later.
  EXPECT_EQ(pre->stream->state().kind, StreamState::Kind::Connecting);
  // A second handle here would mean that the repeated SYN was queued as a new stream.
  EXPECT_FALSE(next(*listener).has_value());
  auto found = rig.manager->stream_of_remote_sequence(RemoteSequence{remote_identity().id, TempSeq(7)});
  EXPECT_EQ(found, pre->stream.stream());

  // An acknowledging SYN without a to_session_id is for no stream.
  auto ack = rig.first_syn(7, 0, 5);
  // Sequence 7 is registered at this point, so the NotFound below shows that an acknowledging
  // package is not matched by its sequence.
  ack.flags |= protocol::SessionData::kAck;
  r = rig.manager->on_session_data(c, ack);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "stream of id not found");
  // A reverse SYN must carry endpoints.
  protocol::TcpSynConnection syn;
  // Sequence 8 is new and vport 80 has a listener, so the missing endpoints are what is left to
  // cause the refusal.
  syn.sequence = TempSeq(8);
  syn.to_vport = 80;
  r = rig.manager->on_udp_tcp_syn_connection(c, syn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput);
  EXPECT_EQ(r.error().msg(), "tcp syn connection should has reverse endpoints");
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 1");
}

// A listener on vport 80 that lets a remote have one stream accepting, and
// that remote's first SYN (sequence 1) accepted: a second is refused.
class StreamManagerBacklogTest : public ::testing::Test {
 protected:
  // Static because the initializer of rig calls it while the fixture is still being constructed.
  static stack::YroStackConfig backlog_of_one() {
    stack::YroStackConfig config;
    config.stream.listener_backlog = 1;
    return config;
  }
  void SetUp() override {
    rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
    c = rig.container();
    auto l = rig.manager->listen(80);
    ASSERT_TRUE(l.ok());
    // The guard moves into the fixture so that the vport stays taken after SetUp returns.
    listener.emplace(std::move(*l));
    ASSERT_TRUE(rig.manager->on_session_data(c, rig.first_syn(1, 80, 5)).ok());
    rig.run();
    // Sequence 2 comes from the same remote while sequence 1 is still accepting, so the limit of
    // one is already used up.
    EXPECT_FALSE(rig.manager->on_session_data(c, rig.first_syn(2, 80, 6)).ok());
  }
  // Declared first, and so destroyed last: the container reference and the listener guard are
  // released while the rig still exists.
  StreamRig rig{local_identity(), remote_identity(), backlog_of_one()};
  tunnel::TunnelContainerRef c;
  std::optional<StreamListenerGuard> listener;
};

TEST_F(StreamManagerBacklogTest, OneDropsTheSecondAndAcceptsEndAtTheirTimeout) {
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 1");
  EXPECT_EQ(listener->listener()->queued(), 1u);

  // Taking the handle off the queue does not confirm it, so the accept's timeout keeps running.
  auto pre = next(*listener);
  ASSERT_TRUE(pre.has_value());
  auto stream = pre->stream.stream();
  // Never confirmed: closed after the connect timeout (5 s) ...
  rig.scheduler->advance(4999ms);
  EXPECT_EQ(stream->state().kind, StreamState::Kind::Connecting);
  rig.scheduler->advance(1ms);
  EXPECT_EQ(stream->state().kind, StreamState::Kind::Closed);
  // ... still known for late copies of its SYN ...
  EXPECT_TRUE(rig.manager->on_session_data(c, rig.first_syn(1, 80, 5)).ok() == false);
  // The late copy is refused, yet the closed stream keeps its entry. The entry is what ties such a
  // copy to the old attempt instead of starting a new one.
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 1");
  // ... and gone twice the connect timeout later.
  rig.scheduler->advance(10s);
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 0");
  // The index by remote sequence is counted apart from the streams and has to be emptied too, 15 s
  // after the SYN in all.
  EXPECT_EQ(rig.manager->remote_entry_count(), 0u);
  // Room again for the remote.
  EXPECT_TRUE(rig.manager->on_session_data(c, rig.first_syn(2, 80, 6)).ok());
}

TEST_F(StreamManagerBacklogTest, AnAcceptThatEndedFreesItsPlaceWhileStillRegistered) {
  // The first accept ends at its timeout but stays registered for late
  // copies of its SYN; it no longer takes the remote's one place.
  rig.scheduler->advance(5s);
  // With sequence 1 ended, the remote has 0 of its 1 accepting places in use, although its entry
  // remains for another 10 s.
  ASSERT_TRUE(rig.manager->on_session_data(c, rig.first_syn(2, 80, 6)).ok());
  // Two streams are registered but one is accepting; the limit looks at the second number.
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 2");
  // The second, still accepting, does.
  EXPECT_FALSE(rig.manager->on_session_data(c, rig.first_syn(3, 80, 7)).ok());
  // Entries for sequences 1 and 2 remain, and the refused sequence 3 added none.
  EXPECT_EQ(rig.manager->remote_entry_count(), 2u);
}

TEST(StreamManagerTest, AcceptingStreamsAreCappedInAll) {
  StreamRig rig(local_identity(), remote_identity());
  auto listener = rig.manager->listen(80);
  ASSERT_TRUE(listener.ok());
  // Eleven remotes of up to 100 accepting streams each (the backlog).
  constexpr size_t kCap = StreamManagerImpl::kMaxAcceptingStreams;
  size_t accepted = 0;
  size_t refused = 0;
  std::vector<tunnel::TunnelContainerRef> remotes;
  // Each round makes a different identity, 120 to 130, and stays within the 100 allowed per
  // remote. A refusal therefore comes from the cap over all remotes.
  for (uint8_t r = 0; r < 11; ++r) {
    auto c = rig.stack->tunnel_manager().create_container(
        stack::test::device_at(protocol::test::make_identity(static_cast<uint8_t>(120 + r)), stack::test::kTestStart));
    ASSERT_TRUE(c.ok());
    remotes.push_back(*c);
    // The conditional picks one of the two counters and the increment applies to that one, so the
    // 1100 attempts are split between them.
    for (uint32_t seq = 1; seq <= 100; ++seq)
      (rig.manager->on_session_data(*c, rig.first_syn(seq, 80, seq)).ok() ? accepted : refused)++;
  }
  EXPECT_EQ(accepted, kCap);
  EXPECT_EQ(refused, 11 * 100 - kCap);
  rig.run();
  // Room again once the accepts end at their timeout.
  rig.scheduler->advance(5s);
  // Sequence 101 was not used before by this remote, so it needs a fresh place and cannot be
  // answered by an older entry.
  EXPECT_TRUE(rig.manager->on_session_data(remotes.back(), rig.first_syn(101, 80, 101)).ok());
}

TEST(StreamManagerTest, FullListenerDropsTheHandleOnly) {
  stack::YroStackConfig config;
  config.stream.listener_backlog = 1;
  StreamRig rig(local_identity(), remote_identity(), config);
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
  auto listener = rig.manager->listen(80);
  ASSERT_TRUE(listener.ok());
  // An empty handle is enough to fill the queue's single place without using up the remote's
  // accepting place.
  PreAcceptedStream filler{StreamGuard(), {}};
  listener->listener()->push_stream(std::move(filler));
  // Accepted because the remote has no accepting stream yet; the full queue matters only when the
  // handle is pushed.
  ASSERT_TRUE(rig.manager->on_session_data(rig.container(), rig.first_syn(1, 80, 5)).ok());
  rig.run();
  EXPECT_EQ(listener->listener()->queued(), 1u);
  // The handle found no room, but the accept itself stays registered. The one queued item is still
  // the filler.
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 1");
}

TEST(StreamManagerTest, RacingFirstSynsMakeOneStream) {
  StreamRig rig(local_identity(), remote_identity());
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
  auto c = rig.container();
  auto listener = rig.manager->listen(80);
  ASSERT_TRUE(listener.ok());
  for (uint32_t seq = 1; seq <= 20; ++seq) {
    // Start gate: each thread adds one and spins until the count is 4, so the four calls begin as
    // close together as possible.
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        go.fetch_add(1);
        while (go.load() < 4) {
        }
        // The threads that lose the race must succeed as well, since to them the SYN is just a
        // repeat.
        EXPECT_TRUE(rig.manager->on_session_data(c, rig.first_syn(seq, 80, 100 + seq)).ok());
      });
    // The threads hold references to go and seq, so they have to end before this round's variables
    // do.
    for (auto& t : threads) t.join();
  }
  rig.run();
  // 20 sequences sent 4 times make 80 calls but 20 entries.
  EXPECT_EQ(rig.manager->remote_entry_count(), 20u);
  size_t delivered = 0;
  while (next(*listener)) ++delivered;
  // Counting handles as well catches a stream that was registered once but pushed to the listener
  // twice.
  EXPECT_EQ(delivered, 20u);
}

TEST(StreamManagerTest, ConfirmOnceThenEstablishedByTheAcceptor) {
  StreamRig rig(local_identity(), remote_identity());
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
  auto listener = rig.manager->listen(80);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(rig.manager->on_session_data(rig.container(), rig.first_syn(1, 80, 5)).ok());
  rig.run();
  auto pre = next(*listener);
  ASSERT_TRUE(pre.has_value());
  struct Case {
    size_t len;
    std::string want;
  };
  // The answer that is one byte too long goes first: the success after it shows that a refused
  // length does not use up the confirm.
  for (const auto& c : std::vector<Case>{{25601, "answer's length large than 25600"}, {25600, "ok"}}) {
    std::string got;
    pre->stream->confirm(std::vector<uint8_t>(c.len, 1),
                         [&](HalvoResult<void> r) { got = r.ok() ? "ok" : r.error().msg(); });
    // Read directly after the call, so the callback has to run before confirm returns.
    EXPECT_EQ(got, c.want) << c.len;
  }
  auto syn_ack = pre->stream->syn_ack_session_data({9});
  ASSERT_TRUE(syn_ack.has_value());
  EXPECT_EQ(syn_ack->flags, 12);
  EXPECT_EQ(syn_ack->session_id.value(), 0u);
  // The 5 is the session id given in first_syn, sent back so that the connecting side can match
  // the reply to its stream.
  EXPECT_EQ(syn_ack->to_session_id->value(), 5u);
  EXPECT_EQ(syn_ack->syn_info->to_vport, 0);
  pre->stream->establish_with(PackageSelector{IncreaseId(5), std::nullopt},
                              [](HalvoResult<void> r) { EXPECT_TRUE(r.ok()); });
  std::string second;
  // A single byte is well within the length limit, so the refusal comes from the stream's state.
  pre->stream->confirm({1}, [&](HalvoResult<void> r) { second = r.ok() ? "ok" : r.error().msg(); });
  EXPECT_EQ(second, "confirm on error state");
}

// ---- connect ------------------------------------------------------------------------------------

struct ConnectResult {
  bool done = false;
  // Starts as an error so that a test which reads it before the callback ran cannot mistake it for
  // success.
  HalvoResult<StreamGuard> result = HalvoError(HalvoErrorCode::NotInit, "not done");
};

// The callback shares ownership of the result because it may run long after this function
// returned, for example at a timeout. Callers look at done to tell a pending attempt from a
// finished one.
std::shared_ptr<ConnectResult> connect(StreamRig& rig, size_t question = 3) {
  auto out = std::make_shared<ConnectResult>();
  rig.manager->connect(80, std::vector<uint8_t>(question, 'q'), rig.params(), [out](HalvoResult<StreamGuard> r) {
    out->done = true;
    out->result = std::move(r);
  });
  return out;
}

TEST(StreamConnectTest, QuestionLimit) {
  StreamRig rig(local_identity(), remote_identity());
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
  auto over = connect(rig, 25601);
  ASSERT_TRUE(over->done);
  ASSERT_FALSE(over->result.ok());
  EXPECT_EQ(over->result.error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(over->result.error().msg(), "question's length large than 25600");
  auto at = connect(rig, 25600);
  EXPECT_FALSE(at->done);
  // One stream after two calls: the question that was too long was refused before a stream was
  // built for it.
  ASSERT_EQ(rig.builders->streams.size(), 1u);
  auto syn = rig.builders->streams[0]->syn_session_data();
  ASSERT_TRUE(syn.has_value());
  EXPECT_EQ(syn->payload.data.size(), 25600u);
  EXPECT_EQ(syn->flags, 4);
  EXPECT_EQ(syn->syn_info->to_vport, 80);
  EXPECT_EQ(syn->session_id, syn->syn_info->from_session_id);
}

TEST(StreamConnectTest, ConnectorPerTunnelState) {
  struct Case {
    std::string name;
    std::function<void(StreamRig&)> setup;
    std::string action;  // "" for a builder
    std::string connector_prefix;
  };
  // For tcp the port of the second endpoint decides: 9100 can be dialled directly, while 0 leaves
  // the reverse way, where the remote is asked to connect back.
  const std::vector<Case> cases = {
      {"tcp with port", [](StreamRig& r) { r.active_tunnel("tcp", "127.0.0.1:0", "127.0.0.1:9100"); }, "tcp",
       "TcpProvider:{tunnel:"},
      {"tcp without port", [](StreamRig& r) { r.active_tunnel("tcp", "127.0.0.1:7000", "127.0.0.1:0"); },
       "reverse", "ReverseProvider:{local\xEF\xBC\x9A"},
      {"udp only", [](StreamRig& r) { r.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000"); }, "package",
       "PackageProvider:{remote_timestamp:1000}"},
      {"dead", [](StreamRig&) {}, "", ""},
  };
  for (const auto& c : cases) {
    StreamRig rig(local_identity(), remote_identity());
    c.setup(rig);
    auto out = connect(rig);
    EXPECT_FALSE(out->done) << c.name;
    // Without a live tunnel there is no action to start; a connect builder is run once instead.
    if (c.action.empty()) {
      ASSERT_EQ(rig.builders->connects.size(), 1u) << c.name;
      EXPECT_EQ(rig.builders->connects[0]->builds, 1) << c.name;
      EXPECT_TRUE(rig.builders->actions.empty()) << c.name;
    } else {
      ASSERT_EQ(rig.builders->actions.size(), 1u) << c.name;
      EXPECT_EQ(rig.builders->actions[0]->to_string(), c.action) << c.name;
      EXPECT_EQ(rig.builders->actions[0]->starts, 1) << c.name;
    }
    if (c.action == "reverse") {
      // The reverse SYN goes out through the tunnel container at once.
      auto t = rig.kinds->made.back();
      ASSERT_FALSE(t->sent.empty()) << c.name;
      EXPECT_NE(t->sent[0].get_if<protocol::TcpSynConnection>(), nullptr) << c.name;
    }
    // The fake builders and actions do not finish by themselves, so each case ends through the
    // connect timeout.
    rig.scheduler->advance(5s);
    ASSERT_TRUE(out->done) << c.name;
    ASSERT_FALSE(out->result.ok()) << c.name;
    EXPECT_EQ(out->result.error().code(), HalvoErrorCode::Timeout) << c.name;
    // A failed connect is removed at once, unlike a timed-out accept, which stays registered for
    // late SYNs.
    EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 0") << c.name;
  }
}

TEST(StreamConnectTest, EstablishedThroughTheActionAndSequencesDiffer) {
  StreamRig rig(local_identity(), remote_identity());
  rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
  auto a = connect(rig);
  auto b = connect(rig);
  ASSERT_EQ(rig.builders->streams.size(), 2u);
  // Two attempts to the same remote and vport must differ in sequence, or the remote would take
  // the second for a repeat of the first.
  EXPECT_NE(rig.builders->streams[0]->sequence(), rig.builders->streams[1]->sequence());
  EXPECT_NE(rig.builders->streams[0]->sequence().value(), 0u);
  EXPECT_NE(rig.builders->streams[0]->local_id(), rig.builders->streams[1]->local_id());
  // The first reaches PreEstablish and is continued; the second's action
  // ends without it.
  rig.builders->actions[0]->pre_establish(true);
  rig.builders->actions[1]->pre_establish(false);
  ASSERT_TRUE(a->done);
  ASSERT_TRUE(a->result.ok());
  EXPECT_EQ((*a->result)->state().kind, StreamState::Kind::Establish);
  EXPECT_EQ(rig.manager->stream_of_id((*a->result)->local_id()), (*a->result).stream());
  // The index by remote sequence is for streams the remote opened; a stream opened here is found
  // by its local id alone.
  EXPECT_EQ(rig.manager->stream_of_remote_sequence(RemoteSequence{remote_identity().id, (*a->result)->sequence()}),
            nullptr);
  ASSERT_TRUE(b->done);
  ASSERT_FALSE(b->result.ok());
  EXPECT_EQ(b->result.error().msg(), "stream not established");
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 1");
}

TEST(StreamConnectTest, TheTimeoutBoundsTheWaitForARunningTunnelBuild) {
  stack::YroStackConfig config;
  config.stream.connect_timeout = 300ms;
  StreamRig rig(local_identity(), remote_identity(), config);
  auto c = rig.container();
  // Puts the container into Connecting by hand, under its lock and before spawn_task, so that
  // connect meets a build already in progress.
  c->with_state_locked([](tunnel::TunnelContainer::State& st, tunnel::TunnelMap&, uint64_t&) {
    st = tunnel::TunnelContainer::Connecting{types::StateWaiter(), std::make_shared<FakeConnectBuilder>()};
  });
  c->spawn_task();
  // Counts the calls instead of setting a flag, so that a second answer after the timeout would be
  // noticed.
  int answers = 0;
  std::optional<HalvoResult<StreamGuard>> out;
  rig.manager->connect(80, {'q'}, rig.params(), [&](HalvoResult<StreamGuard> r) {
    ++answers;
    out = std::move(r);
  });
  rig.scheduler->advance(299ms);
  EXPECT_EQ(answers, 0);
  rig.scheduler->advance(1ms);
  ASSERT_EQ(answers, 1);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().code(), HalvoErrorCode::Timeout);
  EXPECT_EQ(out->error().msg(), "stream connect timeout");
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 0");
  // The build's end (the container's own time-out) answers nothing more.
  rig.scheduler->advance(5s);
  EXPECT_EQ(answers, 1);
}

TEST(StreamConnectTest, RunningTunnelBuildThatEndsDeadFails) {
  StreamRig rig(local_identity(), remote_identity());
  auto c = rig.container();
  // A tunnel build of the container is running.
  c->with_state_locked([](tunnel::TunnelContainer::State& st, tunnel::TunnelMap&, uint64_t&) {
    st = tunnel::TunnelContainer::Connecting{types::StateWaiter(), std::make_shared<FakeConnectBuilder>()};
  });
  c->spawn_task();
  auto out = connect(rig);
  EXPECT_FALSE(out->done);
  rig.scheduler->advance(5s);  // the container's connect timeout
  ASSERT_TRUE(out->done);
  ASSERT_FALSE(out->result.ok());
  // The stream's own limit is also 5 s by default but would report "stream connect timeout"; this
  // text shows that the end of the build gave the answer.
  EXPECT_EQ(out->result.error().msg(), "tunnel's dead");
  EXPECT_EQ(rig.manager->stream_count_text(), "StreamCount: 0");
}

}  // namespace
}  // namespace tolm_yro::stream::test
