// The accepting side of a stream over fake tunnels on a manual clock: the
// package way (nothing before the confirm, then the SYN-ACK at once and on
// every resend interval, one establish), the confirm and wait rules, and
// the refusals of a request to be connected back.
#include "tolm_yro/tunnel/builder/accept_stream.h"

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"
#include "stream/stream_test_rig.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"

namespace tolm_yro::tunnel::builder {
namespace {

using namespace std::chrono_literals;
using stack::test::ep;
using stack::test::FakeTunnel;
using StreamRef = stream::StreamContainerRef;
using stream::test::FakePackageStreams;
using tolm_base::HalvoErrorCode;
using types::IncreaseId;
using types::TempSeq;

constexpr uint16_t kAcceptPort = 80;
// In the golden bytes below this is 00000029, since 41 is 0x29, and kSeq is 00000007.
constexpr uint32_t kCallerSession = 41;
constexpr uint32_t kSeq = 7;

// Builds a real stack and stream manager around fake tunnels and fake package streams. The
// executor slot is left null, so no sockets are involved and time passes only when a test moves
// the scheduler. One active UDP tunnel to the remote exists from the start, and whatever the
// builder sends ends up in its `sent` list.
struct AcceptRig {
  const protocol::test::Identity& local = stream::test::local_identity();
  const protocol::test::Identity& remote = stream::test::remote_identity();
  std::shared_ptr<types::ManualScheduler> scheduler = std::make_shared<types::ManualScheduler>(stack::test::kTestStart);
  std::shared_ptr<stack::test::FakeTunnelKinds> kinds = std::make_shared<stack::test::FakeTunnelKinds>();
  // Stands in for the carriers of established streams. It keeps those it made and the remote
  // session ids they were given, which is how a test counts establishes.
  std::shared_ptr<FakePackageStreams> packages = std::make_shared<FakePackageStreams>();
  std::shared_ptr<stream::StreamManagerImpl> manager;
  stack::YroStackRef stack;
  std::optional<stream::StreamListenerGuard> listener;
  std::shared_ptr<FakeTunnel> tunnel;

  AcceptRig() {
    // Set before the stack is created, and equal to the local end of the tunnel made below.
    kinds->udp_locals = {ep("udp", "127.0.0.1:7000")};
    manager = stream::StreamManagerImpl::create(make_stack_stream_builders(), packages);
    stack::YroStackParts parts{
        stack::YroStackConfig{},
        stack::test::device_at(local, stack::test::kTestStart),
        history::Keystore(local.key, local.device.desc, history::KeystoreConfig{}, nullptr),
        scheduler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        kinds,
        std::make_shared<stack::test::RecordingBuilderFactory>(),
        manager,
        std::make_shared<stack::test::RecordingChunkHandler>(),
    };
    auto s = stack::YroStack::create(std::move(parts));
    EXPECT_TRUE(s.ok());
    stack = *s;
    auto l = manager->listen(kAcceptPort);
    EXPECT_TRUE(l.ok());
    listener.emplace(std::move(*l));
    auto made = container()->create_tunnel(
        types::EndpointPair{ep("udp", "127.0.0.1:7000"), ep("udp", "127.0.0.1:7001")}, ProxyType::none());
    EXPECT_TRUE(made.ok());
    tunnel = kinds->fake(made->first);
    // The tunnel is made active before any SYN comes in, so the SYN-ACKs have a tunnel to go out
    // on.
    tunnel->become(TunnelState::active(1000));
  }
  ~AcceptRig() {
    // Every timer runs out, so nothing holds a stream any more.
    scheduler->advance(600s);
  }

  TunnelContainerRef container() const {
    // Called afresh for each package. The tunnel from the constructor has to carry the answers to
    // all of them, so the same device must lead to the same container each time.
    auto c = stack->tunnel_manager().create_container(stack::test::device_at(remote, stack::test::kTestStart));
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Each call builds the same package, so feeding a second one counts as a duplicate of the first
  // SYN, not as a new stream. The caller's session id stands both in the package and in its syn
  // info.
  protocol::SessionData syn() const {
    protocol::SessionData d;
    d.session_id = IncreaseId(kCallerSession);
    d.syn_info = protocol::SessionSynInfo{TempSeq(kSeq), IncreaseId(kCallerSession), kAcceptPort};
    d.payload = protocol::TailedOwnedData(std::vector<uint8_t>{'h', 'i'});
    d.flags = protocol::SessionData::kSyn;
    return d;
  }
  // The caller's first package after the SYN-ACK: it names our session.
  static protocol::SessionData data(const StreamRef& s) {
    protocol::SessionData d;
    // The stream is found by our own session id here, unlike with a SYN, which carries the
    // caller's. No syn info and no flags are set, so it counts as plain data.
    d.session_id = s->local_id();
    return d;
  }
  // The accepting stream the first SYN made, and its builder.
  StreamRef accept() {
    // The SYN goes through the container as if it had come in by a tunnel, and the stream is then
    // looked up by remote device and sequence. A missing stream is recorded as a failure but still
    // returned, so it can be null.
    EXPECT_TRUE(container()->on_session_data(syn()).ok());
    auto s = manager->stream_of_remote_sequence(stream::RemoteSequence{remote.id, TempSeq(kSeq)});
    EXPECT_TRUE(s);
    return s;
  }
  static AcceptStreamBuilderImplRef builder_of(const StreamRef& s) {
    // Null when the stream's acceptor is of another type, so the tests assert on the result before
    // using it.
    return std::dynamic_pointer_cast<AcceptStreamBuilderImpl>(s->acceptor());
  }
  // SYN-ACKs the fake tunnel was handed.
  size_t syn_acks() const {
    // Counts over all that was ever sent and is never reset, so the tests compare totals. Session
    // data without syn info or without the ACK flag is left out.
    size_t n = 0;
    for (const auto& p : tunnel->sent)
      if (const auto* d = p.get_if<protocol::SessionData>())
        if (d->syn_info && d->is_flags_contain(protocol::SessionData::kAck)) ++n;
    return n;
  }
  HalvoResult<void> confirm(const StreamRef& s, std::vector<uint8_t> answer) {
    // Captured by reference, so the callback has to run inside confirm(). If it doesn't, the "not
    // called" error is returned.
    HalvoResult<void> out = HalvoError(HalvoErrorCode::Failed, "not called");
    s->confirm(std::move(answer), [&](HalvoResult<void> r) { out = std::move(r); });
    return out;
  }
};

// Follows one stream through its whole life on the package way: silence, confirm, resends,
// establish, silence again. The SYN-ACK totals after each step are 0, 1, 2, 2, 3 and 5, and then
// stay unchanged.
TEST(AcceptStreamTest, PackageWayAnswersOnlyAfterTheConfirmThenEveryIntervalAndEstablishesOnce) {
  AcceptRig rig;
  auto s = rig.accept();
  ASSERT_TRUE(s);
  auto b = AcceptRig::builder_of(s);
  ASSERT_TRUE(b);
  rig.scheduler->run_due();
  // A duplicate before the confirm: still nothing.
  ASSERT_TRUE(rig.container()->on_session_data(rig.syn()).ok());
  // One second covers five resend intervals of 200 ms, so a resend loop that had started before
  // the confirm would show up in the count.
  rig.scheduler->advance(1s);
  EXPECT_EQ(rig.syn_acks(), 0u);
  ASSERT_TRUE(b->package_stream());
  EXPECT_EQ(b->package_stream()->remote_session_id().value(), kCallerSession);

  ASSERT_TRUE(rig.confirm(s, {'o', 'k'}).ok());
  // Only the first confirm counts. The second fails with its own message and its "no" is dropped,
  // as the payload check below still finds "ok".
  EXPECT_EQ(rig.confirm(s, {'n', 'o'}).error().msg(), "stream has confirmed");
  // The first SYN-ACK goes out as a due timer, so the clock needn't move, but the scheduler has to
  // run.
  rig.scheduler->run_due();
  ASSERT_EQ(rig.syn_acks(), 1u);
  // A reference into the fake's list of sent packages, so all checks on it are made before the
  // next package is sent. Flags 0x0C are SYN and ACK together.
  const auto& ack = rig.tunnel->sent.back().as<protocol::SessionData>();
  EXPECT_EQ(ack.flags, 0x0C);
  EXPECT_EQ(ack.payload.data, (std::vector<uint8_t>{'o', 'k'}));
  ASSERT_TRUE(ack.to_session_id);
  EXPECT_EQ(ack.to_session_id->value(), kCallerSession);
  EXPECT_EQ(ack.syn_info->sequence, TempSeq(kSeq));

  // A SYN after the confirm is answered at once.
  ASSERT_TRUE(rig.container()->on_session_data(rig.syn()).ok());
  // No timer is run in between, so this answer is sent from within on_session_data itself.
  EXPECT_EQ(rig.syn_acks(), 2u);
  // The clock stops 1 ms short of the 200 ms interval and the total stays at 2. The next
  // millisecond brings the third SYN-ACK, and 400 ms more bring two others, making 5.
  rig.scheduler->advance(199ms);
  EXPECT_EQ(rig.syn_acks(), 2u);
  rig.scheduler->advance(1ms);
  EXPECT_EQ(rig.syn_acks(), 3u);
  rig.scheduler->advance(400ms);
  EXPECT_EQ(rig.syn_acks(), 5u);

  // The caller's answers: two attempts, one establish.
  ASSERT_TRUE(rig.container()->on_session_data(rig.data(s)).ok());
  // The same data again, before any timer has run, so two attempts to establish are pending at
  // once.
  ASSERT_TRUE(rig.container()->on_session_data(rig.data(s)).ok());
  rig.scheduler->run_due();
  EXPECT_EQ(s->state().kind, stream::StreamState::Kind::Establish);
  // The later attempt's carrier is made, finds the stream taken and is shut.
  int started = 0;
  // Starts are summed over all carriers, because more than one may have been made. A sum of 1
  // means that just one of them took the stream.
  for (const auto& p : rig.packages->made) started += p->starts;
  EXPECT_EQ(started, 1);
  ASSERT_FALSE(rig.packages->remote_ids.empty());
  EXPECT_EQ(rig.packages->remote_ids[0], kCallerSession);
  EXPECT_EQ(b->state(), TunnelBuilderState::Establish);
  HalvoResult<void> waited = HalvoError(HalvoErrorCode::Failed, "not called");
  // Waiting on a builder that is already established calls back at once with success, so a late
  // waiter doesn't hang.
  b->wait_establish([&](HalvoResult<void> r) { waited = r; });
  EXPECT_TRUE(waited.ok());
  // The resend loop stopped with the accept.
  const size_t sent = rig.syn_acks();
  // Five more intervals pass. A loop that was still running would have added five SYN-ACKs.
  rig.scheduler->advance(1s);
  EXPECT_EQ(rig.syn_acks(), sent);
  HalvoResult<void> late = HalvoError(HalvoErrorCode::Failed, "not called");
  // Goes to the builder directly, past the stream. Once the stream has left the connecting state,
  // the builder itself turns a confirm down.
  b->confirm({'x'}, [&](HalvoResult<void> r) { late = r; });
  EXPECT_EQ(late.error().msg(), "stream not connecting");
}

TEST(AcceptStreamTest, AStreamThatFailsBeforeTheConfirmWakesEveryWaiterWithItsError) {
  AcceptRig rig;
  auto s = rig.accept();
  auto b = AcceptRig::builder_of(s);
  ASSERT_TRUE(b);
  rig.scheduler->run_due();
  std::optional<HalvoResult<ConfirmAnswerRef>> confirmed;
  std::optional<HalvoResult<void>> established;
  // Both waiters are registered while nothing is decided, and the optionals stay empty until they
  // are called. This separates "not called yet" from "called with an error".
  b->wait_confirm([&](HalvoResult<ConfirmAnswerRef> r) { confirmed = std::move(r); });
  b->wait_establish([&](HalvoResult<void> r) { established = std::move(r); });
  EXPECT_FALSE(confirmed);
  EXPECT_FALSE(established);
  // The accept time limit gives up on the stream.
  rig.scheduler->advance(rig.stack->config().stream.connect_timeout);
  // Checked with ASSERT because both optionals are dereferenced below. The two kinds of waiter get
  // different messages for the same failure, so the texts can't be swapped.
  ASSERT_TRUE(confirmed && established);
  EXPECT_EQ(confirmed->error().msg(), "builder not connecting");
  EXPECT_EQ(established->error().code(), HalvoErrorCode::Failed);
  EXPECT_EQ(established->error().msg(), "builder failed");
  EXPECT_EQ(b->state(), TunnelBuilderState::Closed);
  // The stream gave up without a confirm, so the caller was never sent a SYN-ACK.
  EXPECT_EQ(rig.syn_acks(), 0u);
  HalvoResult<void> late = HalvoError(HalvoErrorCode::Failed, "not called");
  b->confirm({'x'}, [&](HalvoResult<void> r) { late = r; });
  EXPECT_EQ(late.error().msg(), "stream not connecting");
}

TEST(AcceptStreamTest, PackageDataBeforeAnySynIsIgnored) {
  AcceptRig rig;
  auto s = rig.accept();
  auto b = AcceptRig::builder_of(s);
  ASSERT_TRUE(b);
  // A builder reached another way has no package stream.
  auto other = std::make_shared<AcceptStreamBuilderImpl>(rig.stack->weak(), s, "other");
  // The second builder shares the stream but has had no SYN itself, so it has no package stream to
  // pass the data to. It still returns success: the package is ignored, not treated as an error.
  EXPECT_TRUE(other->on_session_data(rig.data(s)).ok());
  EXPECT_FALSE(other->package_stream());
  rig.scheduler->run_due();
  // The timers were run first, so an establish that had merely been queued would have shown up
  // here.
  EXPECT_TRUE(rig.packages->made.empty());
}

// Uses the same sequence, port and session as syn(), so it matches the stream that accept() made.
// Passing nullopt leaves the list out altogether, which is a different case from an empty list.
protocol::TcpSynConnection reverse_request(const Device& from, std::optional<std::vector<Endpoint>> endpoints) {
  protocol::TcpSynConnection syn;
  syn.sequence = TempSeq(kSeq);
  syn.to_vport = kAcceptPort;
  syn.from_session_id = IncreaseId(kCallerSession);
  syn.from_device_desc = from.clone();
  syn.reverse_endpoint = std::move(endpoints);
  return syn;
}

TEST(AcceptStreamTest, ReverseRequestsAreCheckedAndOnlyTheFirstGoodOneIsTaken) {
  AcceptRig rig;
  auto s = rig.accept();
  auto b = AcceptRig::builder_of(s);
  ASSERT_TRUE(b);
  const Device caller = stack::test::device_at(rig.remote, stack::test::kTestStart);
  // A copy with its body removed, while the original stays whole for the good request later on.
  Device bodiless = caller.clone();
  bodiless.body.reset();
  const Device stranger = stack::test::device_at(stream::test::third_identity(), stack::test::kTestStart);
  // Nothing has to listen there. The test looks only at what the call returns and at the
  // reverse_connecting flag.
  const std::vector<Endpoint> there{ep("tcp", "127.0.0.1:9")};
  struct Row {
    std::string name;
    protocol::TcpSynConnection syn;
  };
  const std::vector<Row> refused = {
      {"no list", reverse_request(caller, std::nullopt)},
      {"empty list", reverse_request(caller, std::vector<Endpoint>{})},
      {"no body", reverse_request(bodiless, there)},
      {"another device", reverse_request(stranger, there)},
  };
  // The bad requests come before the good one on the same builder. Each must leave the flag unset,
  // or the good request would be refused as a second one.
  for (const auto& row : refused) {
    auto r = b->on_reverse_tcp_syn_connection(row.syn);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput) << row.name;
    EXPECT_FALSE(b->reverse_connecting()) << row.name;
  }
  EXPECT_TRUE(b->on_reverse_tcp_syn_connection(reverse_request(caller, there)).ok());
  EXPECT_TRUE(b->reverse_connecting());
  // The very same request is refused the second time with ErrorState, not InvalidInput: the
  // request is fine, but a connection back is already under way.
  auto again = b->on_reverse_tcp_syn_connection(reverse_request(caller, there));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(again.error().msg(), "reverse connecting");
  // Once the time limit has passed the stream is no longer connecting, and the message changes
  // from "reverse connecting" to "not connecting" even though a request had been taken before.
  rig.scheduler->advance(rig.stack->config().stream.connect_timeout);
  auto closed = b->on_reverse_tcp_syn_connection(reverse_request(caller, there));
  EXPECT_EQ(closed.error().msg(), "not connecting");
}

TEST(AcceptStreamTest, AckProxyWithoutAProxyBuilderIsRefused) {
  AcceptRig rig;
  auto s = rig.accept();
  auto b = AcceptRig::builder_of(s);
  ASSERT_TRUE(b);
  // The rig sets up no proxy builder, so even an empty AckProxy from the right device has to come
  // back as an error.
  auto r = b->on_ack_proxy(protocol::AckProxy{}, rig.remote.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "proxy builder not exists");
}

// Encodes with the library's own codec, for the parts of a golden sequence that can't be written
// as fixed hex, such as device ids and descriptions. An encoding failure is recorded and gives an
// empty vector.
std::vector<uint8_t> bytes_of(const auto& v) {
  auto r = tolm_base::codec::raw::to_vec(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// The packages of a box as they stand before encryption.
std::vector<uint8_t> plain_area(const protocol::PackageBox& box) {
  protocol::PackageBoxEncodeContext ctx;
  ctx.plaintext = true;
  // The encoder writes from the front and returns the unused tail. With 30000 bytes left of 30720,
  // for instance, the first 720 are the box and the rest is cut off.
  std::vector<uint8_t> buf(30720);
  auto rest = protocol::raw_encode_with_context(box, buf, ctx);
  EXPECT_TRUE(rest.ok());
  // Returns early on an error, because the size of the tail can't be read from a failed result.
  if (!rest.ok()) return {};
  buf.resize(buf.size() - rest->size());
  // After the 8-byte mix hash.
  return std::vector<uint8_t>(buf.begin() + 8, buf.end());
}

TEST(AcceptStreamGoldenTest, TheAnswerBoxOfARelayedSyn) {
  using protocol::test::cat;
  using protocol::test::hex;
  AcceptRig rig;
  auto s = rig.accept();
  auto b = AcceptRig::builder_of(s);
  ASSERT_TRUE(b);
  // Without a confirm there is no answer to put in the box, so this has to come before
  // confirmed_answer() is read.
  ASSERT_TRUE(rig.confirm(s, {'o', 'k'}).ok());
  const Device caller = stack::test::device_at(rig.remote, stack::test::kTestStart);
  protocol::SynTunnel syn;
  // A sequence with four different bytes shows up in the output as 01020304, so a wrong byte order
  // would be noticed.
  syn.sequence = TempSeq(0x01020304);
  syn.to_device_id = rig.local.id;
  syn.from_device_desc = caller.clone();
  // The answer's SynTunnel must carry send time 0, so a nonzero value here shows that the caller's
  // time isn't copied over.
  syn.send_time = 0x1111;
  protocol::PackageBox caller_box(rig.remote.id, protocol::test::counting_pair(3));
  caller_box.push(syn);
  auto answer = b->confirmed_answer();
  ASSERT_TRUE(answer);
  auto box = b->answer_box(caller_box, *answer);
  ASSERT_TRUE(box.ok());
  // The answer goes out under the key of the caller's own box, so the caller can open it without a
  // new key exchange.
  EXPECT_TRUE((*box)->key.same_key(caller_box.key));
  const Device local = rig.container()->local_device();
  // Given out by the stack, not fixed by the test, so it is read from the stream and encoded into
  // the expected bytes.
  const uint32_t local_session = s->local_id().value();
  // SynTunnel first: 0x01, flags 0x000F, versions 0, to_device_id, the
  // caller's sequence, the local description, send_time 0. Then the SYN-ACK
  // as a later package: its own send time differs from the SynTunnel's, so
  // it is written (0x0040); syn info (0x0004), to_session_id (0x4000) and
  // the flags SYN|ACK (0x000C): 0x404C. Positions 0, session id 0.
  const std::vector<uint8_t> want = cat({
      hex("01 000F 00 00000000"), bytes_of(rig.remote.id), hex("01020304"), bytes_of(local), hex("0000000000000000"),
      hex("40 404C 0000000000000000 0000000000000000 00000000"), bytes_of(uint64_t{stack::test::kTestStart}),
      hex("00000007"), bytes_of(local_session), hex("0000"), hex("00000029"), hex("6F6B"),
  });
  EXPECT_EQ(plain_area(**box), want);
}

TEST(AcceptStreamGoldenTest, TheRefusalOfAnUnexpectedConnectionBack) {
  using protocol::test::hex;
  // Any key would do, since plain_area takes the bytes before encryption. The refusal is the only
  // package, so the area is just its eight bytes.
  protocol::PackageBox box(stream::test::remote_identity().id, protocol::test::counting_pair(4));
  box.push(tcp_refusal(TempSeq(0xA1B2C3D4)));
  // 0x43, flags 0x0003, the sequence, result 1.
  EXPECT_EQ(plain_area(box), hex("43 0003 A1B2C3D4 01"));
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
