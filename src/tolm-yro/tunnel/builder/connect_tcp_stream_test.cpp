// The TCP ways of connecting a stream, between loopback stacks on TCP
// listeners: the direct way against the stack's own accepting side and
// against a hand-made one whose answers the caller checks, a connect that
// is refused, and the caller's side of a connection the remote opens back
// (its TcpAckAckConnection: 0 takes it, 1 refuses it when the stream went
// another way).
#include <gtest/gtest.h>

#include "tolm_yro_testing/slot.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_yro/tunnel/tcp_kinds.h"
#include "tunnel/builder/builder_test_util.h"

namespace tolm_yro::tunnel::builder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::DynamicPackage;
using protocol::PackageBox;
using protocol::test::Identity;
using protocol::test::make_identity;
using tolm_base::HalvoErrorCode;
using tolm_base::base::endpoint::EndpointArea;
using tolm_yro::test::IoThreads;
using types::IncreaseId;
using types::TempSeq;

// The stream's vport, which the accepting side listens on; it is not the TCP port, which the
// system picks for each listener.
constexpr uint16_t kConnectTcpPort = 80;
// Where both manual clocks start and the time the test devices are made at, so it is also the
// remote_timestamp expected in a selector.
constexpr uint64_t kConnectTcpStart = 13'300'000'000'000'000ull;

// Port 0 asks the system for a free port when binding, so tests do not collide; the port really
// given is read back from the listener.
Endpoint connect_loopback_tcp(uint16_t port) {
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp,
                                      *tolm_base::SocketAddr::from_str("127.0.0.1:" + std::to_string(port)));
}

// Passes the TCP calls on to the real tcp_kinds functions and answers the UDP ones with errors, so
// a connect in these tests can succeed by TCP alone.
class TcpKinds final : public TunnelKinds {
 public:
  // Filled in by ConnectSide with its listener's address once that is bound.
  std::vector<Endpoint> locals;
  std::vector<Endpoint> local_endpoints() const override { return locals; }
  HalvoResult<DynamicTunnel> new_udp_tunnel(const std::shared_ptr<TunnelContainer>&, const EndpointPair&,
                                            const ProxyType&) override {
    return HalvoError(HalvoErrorCode::NotFound, "udp interface not found");
  }
  HalvoResult<DynamicTunnel> new_tcp_tunnel(const std::shared_ptr<TunnelContainer>& c, const EndpointPair& p) override {
    return tcp_kinds::new_tunnel(c, p);
  }
  HalvoResult<void> udp_on_package_box(const DynamicTunnel&, PackageBox&&) override {
    return HalvoError(HalvoErrorCode::NotSupport, "no udp");
  }
  HalvoResult<void> udp_active(const DynamicTunnel&, const history::MixAesKey&, size_t) override {
    return HalvoError(HalvoErrorCode::NotSupport, "no udp");
  }
  HalvoResult<void> tcp_accept_interface(const DynamicTunnel& t, const interface::AcceptInterface& iface,
                                         const std::vector<DynamicPackage>& packages) override {
    return tcp_kinds::accept_interface(t, iface, packages);
  }
  HalvoResult<void> tcp_connect(const DynamicTunnel& t) override { return tcp_kinds::connect(t); }
};

// Answers the stream's TcpSynConnection on the caller's connection the way
// a test case says.
class TcpAnswerer final : public tolm_yro::stack::test::PackagesOnlyStreamManager {
 public:
  // Good gives the answer a caller should take; each other mode spoils one thing, the package
  // type, the sequence or the device, so a refusal can be traced to that one check.
  enum class Mode { Good, OtherPackage, OtherSequence, OtherDevice };
  HalvoResult<void> on_session_data(const Container&, const protocol::SessionData&) override { return {}; }
  // Builds the answer from the caller's own SYN, so in Good mode the sequence and the session id
  // match the stream that asked.
  HalvoResult<void> on_tcp_syn_connection(const Container&, const protocol::TcpSynConnection& syn,
                                          const interface::AcceptInterface& iface) override {
    protocol::TcpAckConnection ack;
    ack.sequence = mode == Mode::OtherSequence ? TempSeq(syn.sequence.value() + 1) : syn.sequence;
    ack.to_session_id = syn.from_session_id;
    ack.to_device_desc = mode == Mode::OtherDevice ? other : device;
    ack.payload = protocol::TailedOwnedData(std::vector<uint8_t>{'o', 'k'});
    std::vector<DynamicPackage> answer;
    if (mode == Mode::OtherPackage) {
      // A TcpAckAckConnection with the right sequence and result 0: well formed, but the package
      // of a later step and the other direction.
      answer.emplace_back(protocol::TcpAckAckConnection{syn.sequence, 0});
    } else {
      answer.emplace_back(ack);
    }
    ++syns;
    // Sending is a coroutine and this method is not, so the send is started on the connection's
    // executor and the method returns without waiting. The interface is captured by value because
    // the reference ends with this call, and the lambda is mutable so that the packages can be
    // moved out.
    asio::co_spawn(
        iface.connection.executor(),
        [iface, answer = std::move(answer)]() mutable -> asio::awaitable<void> {
          (void)co_await iface.send_packages(std::move(answer));
        },
        asio::detached);
    return {};
  }
  HalvoResult<void> on_tcp_ack_connection(const Container&, const protocol::TcpAckConnection&,
                                          const interface::AcceptInterface&) override {
    return {};
  }
  HalvoResult<void> on_udp_tcp_syn_connection(const Container&, const protocol::TcpSynConnection&) override {
    return {};
  }
  std::shared_ptr<stream::StreamContainer> stream_of(const stream::RemoteSequence&) const override { return nullptr; }

  Mode mode = Mode::Good;
  // Set by the test after the stack is built, since the stack's side makes the device; it has to
  // be in place before a caller connects.
  Device device;
  Device other;
  std::atomic<int> syns{0};
};

// A stack on a loopback TCP listener.
struct ConnectSide {
  // A reference, so the identity must outlive the side; the tests declare their identities before
  // the sides that use them.
  const Identity& id;
  Device device;
  std::shared_ptr<TcpKinds> kinds = std::make_shared<TcpKinds>();
  std::shared_ptr<types::ManualScheduler> scheduler = std::make_shared<types::ManualScheduler>(kConnectTcpStart);
  std::shared_ptr<stream::StreamManagerImpl> manager;
  stack::YroStackRef stack;
  // Optional so that a test can close the listener and put another in its place while the stack
  // lives on. The destructor uses it without a check, so it must be filled again by then.
  std::optional<interface::TcpListener> listener;
  // Filled only when the side runs its own stream manager; with a hand-made answerer it stays
  // empty.
  std::optional<stream::StreamListenerGuard> streams;

  // Without an answerer the side gets a real StreamManagerImpl and listens on the vport. With one,
  // manager stays null, so that side can answer but is not meant to use connecting_to() or
  // accepted().
  ConnectSide(IoThreads& io, const Identity& identity, std::shared_ptr<stream::StreamManager> answerer = nullptr)
      : id(identity), device(stack::test::device_at(identity, kConnectTcpStart)) {
    listener.emplace(*interface::TcpListener::bind(connect_loopback_tcp(0), std::nullopt, std::nullopt));
    // The address is read after binding because the port was 0 until then.
    kinds->locals = {listener->local()};
    if (!answerer) {
      manager = stream::StreamManagerImpl::create(make_stack_stream_builders());
      answerer = manager;
    }
    stack::YroStackParts parts{stack::YroStackConfig{},
                               device,
                               history::Keystore(id.key, id.device.desc, history::KeystoreConfig{}, nullptr),
                               scheduler,
                               std::make_shared<stack::StackExecutor>(io.executor()),
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               kinds,
                               nullptr,
                               answerer};
    auto s = stack::YroStack::create(std::move(parts));
    EXPECT_TRUE(s.ok());
    stack = *s;
    // Started last, once there is a stack to take the connections: the host it is given comes from
    // the stack.
    listener->start(stack->tcp_listener_host());
    if (manager) {
      auto l = manager->listen(kConnectTcpPort);
      EXPECT_TRUE(l.ok());
      streams.emplace(std::move(*l));
    }
  }
  // Stops taking connections, then moves the clock 600 s on so that timers due by then fire while
  // the stack and the other members still exist; members are destroyed only after this body.
  ~ConnectSide() {
    listener->stop();
    scheduler->advance(600s);
  }
  // Polls for up to 5 s of real time, because socket work goes on in the IO threads, and runs this
  // side's due tasks before each check because the manual clock does not run by itself. The other
  // side's scheduler is not touched; a predicate that needs it must turn it.
  template <class P>
  ::testing::AssertionResult until(P pred) {
    return tolm_test::eventually([&] {
      scheduler->run_due();
      return pred();
    }, 5s);
  }
  TunnelContainerRef container_of(const ConnectSide& other) const {
    auto c = stack->tunnel_manager().create_container(other.device);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // A connecting stream toward `other`, not yet on any way.
  stream::StreamContainerRef connecting_to(const ConnectSide& other, uint32_t local_id = 7) {
    // The sequence is drawn from the same container the stream will run over, rather than made up
    // as in a test without a real remote.
    auto c = container_of(other);
    auto s = stream::StreamContainerImpl::create(stack, manager, c, IncreaseId(local_id), c->generate_sequence(), kConnectTcpPort);
    s->connect({'h', 'i'});
    return s;
  }
  // A single look that does not wait: the waker does nothing, so callers repeat the call inside
  // until(). Nothing ready and a ready but empty value both give nullopt.
  std::optional<stream::PreAcceptedStream> accepted() {
    auto p = streams->poll_next([] {});
    if (!p.is_ready() || !p.value()) return std::nullopt;
    return *p.value();
  }
};

// The whole handshake through the managers: a connects with a question, b accepts and confirms
// with an answer, a receives the guard. Both schedulers have to be turned while either side is
// waited for.
TEST(ConnectTcpStreamTest, TwoStacksConnectByTheTcpWay) {
  IoThreads io;
  const Identity ia = make_identity(81);
  const Identity ib = make_identity(82);
  ConnectSide a(io, ia);
  ConnectSide b(io, ib);
  // Shared with the callback, which holds its own reference and may run on another thread than the
  // one polling.
  auto got = std::make_shared<testing_sn::Slot<HalvoResult<stream::StreamGuard>>>();
  // The loopback address is marked as Wan so that the builder dials it directly; no SN list is
  // given, and the stacks have no SN client to call.
  BuildTunnelParams params{b.device.desc, std::nullopt,
                           test::device_with(ib, {test::in_area(b.listener->local(), EndpointArea::Wan)}, kConnectTcpStart)};
  a.manager->connect(kConnectTcpPort, {'h', 'i'}, params, [got](HalvoResult<stream::StreamGuard> r) { got->set(std::move(r)); });
  std::optional<stream::PreAcceptedStream> in;
  // until() turns b and the predicate turns a; the later wait for the guard does the same with the
  // roles exchanged.
  ASSERT_TRUE(b.until([&] {
    a.scheduler->run_due();
    return (in = b.accepted()).has_value();
  }));
  EXPECT_EQ(in->question, (std::vector<uint8_t>{'h', 'i'}));
  std::optional<HalvoResult<void>> confirmed;
  in->stream->confirm({'o', 'k'}, [&](HalvoResult<void> r) { confirmed = std::move(r); });
  ASSERT_TRUE(a.until([&] {
    b.scheduler->run_due();
    return got->has();
  }));
  const auto r = got->get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const stream::StreamGuard guard = *r;
  uint8_t answer[8] = {};
  // Two bytes, 'o' and 'k', come back although the buffer holds eight.
  EXPECT_EQ(guard->read_answer(answer), 2u);
  EXPECT_EQ(answer[0], 'o');
  EXPECT_TRUE(guard->remote_endpoint().has_value());
  // Polled and not checked once, because b may become established later than the caller.
  EXPECT_TRUE(b.until([&] { return in->stream->state().kind == stream::StreamState::Kind::Establish; }));
}

// Checks the answer test by itself, without sockets. The box must hold one TcpAckConnection, which
// an Exchange may precede, with the expected sequence and a device whose id is the remote's.
TEST(ConnectTcpStreamTest, AnswerChecksTable) {
  const Identity ib = make_identity(92);
  const Identity ic = make_identity(93);
  const Device remote = stack::test::device_at(ib, kConnectTcpStart);
  protocol::TcpAckConnection ack;
  ack.sequence = TempSeq(10);
  ack.to_device_desc = remote;
  auto other_seq = ack;
  other_seq.sequence = TempSeq(11);
  auto other_device = ack;
  other_device.to_device_desc = stack::test::device_at(ic, kConnectTcpStart);
  // Only the body is removed, so a description that cannot show all it should must end in a
  // refusal and not in a crash.
  auto no_body = ack;
  no_body.to_device_desc.body.reset();
  protocol::Exchange ex;
  struct Case {
    const char* name;
    std::vector<DynamicPackage> packages;
    bool accepted;
  };
  // Order and number both count: "exchange, ack" passes, while the same two packages reversed, or
  // two equally good acks, do not.
  const std::vector<Case> cases{
      {"one ack", {DynamicPackage(ack)}, true},
      {"exchange, ack", {DynamicPackage(ex), DynamicPackage(ack)}, true},
      {"empty", {}, false},
      {"exchange only", {DynamicPackage(ex)}, false},
      {"two acks", {DynamicPackage(ack), DynamicPackage(ack)}, false},
      {"ack, exchange", {DynamicPackage(ack), DynamicPackage(ex)}, false},
      {"ack ack", {DynamicPackage(protocol::TcpAckAckConnection{TempSeq(10), 0})}, false},
      {"another sequence", {DynamicPackage(other_seq)}, false},
      {"another device", {DynamicPackage(other_device)}, false},
      {"no body", {DynamicPackage(no_body)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBox box(ib.id, protocol::test::counting_pair(3));
    box.append(c.packages);
    auto r = tcp_ack_answer(box, TempSeq(10), ib.id);
    EXPECT_EQ(r.ok(), c.accepted);
    // All refusals share one code and text, so a caller cannot tell from the error which check
    // failed; the row name in the trace does that here.
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput);
      EXPECT_EQ(r.error().msg(), "tcp stream got error confirm when expecting TcpAckConnection");
    }
  }
}

// Turns the callback into a blocking call with a 10 s limit, as the result may come from an IO
// thread.
HalvoResult<StreamProviderSelector> continued(const std::shared_ptr<ConnectTcpStream>& action) {
  std::promise<HalvoResult<StreamProviderSelector>> p;
  auto f = p.get_future();
  action->continue_connect([&p](HalvoResult<StreamProviderSelector> r) { p.set_value(std::move(r)); });
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "continue_connect did not end";
    // The callback refers to the promise on this stack frame. Returning while it could still run
    // would leave it writing to a dead object, so the process ends instead.
    std::abort();
  }
  return f.get();
}

// Runs the direct way against TcpAnswerer in its four modes. The connect succeeds in each; what
// differs is whether continue_connect accepts the answer.
TEST(ConnectTcpStreamTest, TheAnswerMustBeOneTcpAckConnectionOfTheRemoteForTheStream) {
  IoThreads io;
  const Identity ia = make_identity(83);
  const Identity ib = make_identity(84);
  const Identity ic = make_identity(85);
  struct Case {
    const char* name;
    TcpAnswerer::Mode mode;
    bool accepted;
  };
  for (const auto& c : {Case{"good", TcpAnswerer::Mode::Good, true},
                        Case{"another package", TcpAnswerer::Mode::OtherPackage, false},
                        Case{"another sequence", TcpAnswerer::Mode::OtherSequence, false},
                        Case{"another device", TcpAnswerer::Mode::OtherDevice, false}}) {
    SCOPED_TRACE(c.name);
    auto answerer = std::make_shared<TcpAnswerer>();
    answerer->mode = c.mode;
    ConnectSide a(io, ia);
    ConnectSide b(io, ib, answerer);
    // The device exists only once b is built, and b needs the answerer for its construction, so
    // these fields are filled in between that and the connect.
    answerer->device = b.device;
    answerer->other = stack::test::device_at(ic, kConnectTcpStart);
    auto stream = a.connecting_to(b);
    auto container = stream->tunnel();
    const Endpoint there = b.listener->local();
    auto made = container->create_tunnel(EndpointPair{Endpoint::default_of(there), there}, ProxyType::none());
    ASSERT_TRUE(made.ok());
    auto action = ConnectTcpStream::create(stack::WeakYroStack(a.stack), stream, made->first);
    EXPECT_EQ(action->to_string(), "ConnectTcpStream{stream:" + stream->to_string() + ",local:" +
                                       made->first->local().to_string() + ",remote:" + there.to_string() + "}");
    // -1 means not woken yet, 0 closed, 1 PreEstablish. It is atomic because the callback can run
    // on an IO thread while the test polls.
    std::atomic<int> pre{-1};
    action->wait_pre_establish([&](bool p) { pre = p ? 1 : 0; });
    action->start();
    ASSERT_TRUE(tolm_test::eventually([&] { return pre.load() >= 0; }, 5s));
    // PreEstablish is expected even in the modes with a wrong answer: it needs only the TCP
    // connection, and the stream's own exchange is left to continue_connect.
    ASSERT_EQ(pre.load(), 1);
    auto r = continued(action);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      const auto* t = std::get_if<stream::TcpSelector>(&*r);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->answer, (std::vector<uint8_t>{'o', 'k'}));
      // Comes from the remote's device description, which ConnectSide made at this time.
      EXPECT_EQ(t->remote_timestamp, kConnectTcpStart);
      EXPECT_EQ(action->state(), ConnectStreamState::Establish);
      // The tunnel knows the remote alive.
      EXPECT_TRUE(made->first->state().is_active());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidInput);
      EXPECT_EQ(r.error().msg(), "tcp stream got error confirm when expecting TcpAckConnection");
      // A wrong answer closes the action for good; it does not go back to PreEstablish for another
      // try on the same connection.
      EXPECT_EQ(action->state(), ConnectStreamState::Closed);
    }
    // Continued twice: no longer PreEstablish.
    auto again = continued(action);
    // The text is the same after success and after failure, as neither Establish nor Closed may be
    // continued.
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().msg(), "continue connect on tcp stream not pre establish");
    (void)stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "test end"));
  }
}

// The failure before PreEstablish: the waiter hears false, and the tunnel is given up together
// with the action.
TEST(ConnectTcpStreamTest, ARefusedConnectKillsTheTunnelAndClosesTheAction) {
  IoThreads io;
  const Identity ia = make_identity(86);
  const Identity ib = make_identity(87);
  ConnectSide a(io, ia);
  ConnectSide b(io, ib);
  // Remembered before the listener goes, since this is the address that will refuse the connect.
  const Endpoint there = b.listener->local();
  b.listener->stop();
  b.listener.reset();
  // A new listener on another free port, never started, fills the slot again because b's
  // destructor stops whatever is in it.
  b.listener.emplace(*interface::TcpListener::bind(connect_loopback_tcp(0), std::nullopt, std::nullopt));
  auto stream = a.connecting_to(b);
  // A port nobody listens on: the one B had, now closed.
  auto made = stream->tunnel()->create_tunnel(EndpointPair{Endpoint::default_of(there), there}, ProxyType::none());
  ASSERT_TRUE(made.ok());
  auto action = ConnectTcpStream::create(stack::WeakYroStack(a.stack), stream, made->first);
  std::atomic<int> pre{-1};
  action->wait_pre_establish([&](bool p) { pre = p ? 1 : 0; });
  // The refusal comes from the system after start() has returned, so the result is polled for.
  action->start();
  ASSERT_TRUE(tolm_test::eventually([&] { return pre.load() >= 0; }, 5s));
  EXPECT_EQ(pre.load(), 0);
  EXPECT_EQ(action->state(), ConnectStreamState::Closed);
  EXPECT_TRUE(made->first->state().is_dead());
  (void)stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "test end"));
}

// Both ends of a connected pair of sockets, as the caller's accepted
// interface and the remote's package interface, under one key.
struct Pair {
  // Our end is what the listener would have handed to the accepting side; their end lets the test
  // read what the caller writes and decode it.
  interface::AcceptInterface ours;
  interface::PackageInterface theirs;
  Pair(IoThreads& io, const DeviceId& remote, const DeviceId& local) {
    int fds[2];
    // A connected pair of local sockets replaces dialling and accepting, so the action can be
    // tested without a listener or a remote stack.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto a = interface::TcpConnection::adopt(io.executor(), fds[0]);
    auto b = interface::TcpConnection::adopt(io.executor(), fds[1]);
    EXPECT_TRUE(a.ok() && b.ok());
    const auto key = protocol::test::counting_pair(10);
    // The two ends mirror each other: ours is 4000 to 5000, theirs 5000 to 4000, and each names
    // the other party's device. The ports are labels only, as the sockets have no such addresses.
    // Both use one key, without which a box sealed by one end could not be read at the other.
    ours = interface::AcceptInterface{*a, connect_loopback_tcp(4000), connect_loopback_tcp(5000), remote, key};
    theirs = interface::PackageInterface{*b, connect_loopback_tcp(5000), connect_loopback_tcp(4000), local, key};
  }
  // The next box the caller sent: its one TcpAckAckConnection.
  std::optional<protocol::TcpAckAckConnection> read_ack_ack(IoThreads& io) {
    auto got = io.run([this]() -> asio::awaitable<HalvoResult<PackageBox>> {
      // Waits up to 5 s, so a caller that sends nothing makes the test fail and not hang.
      auto frame = co_await theirs.connection.read_frame(5s);
      if (!frame.ok()) co_return std::move(frame).error();
      co_return theirs.decode_box(*frame);
    }());
    // A failed read, several packages or another type of package all give nullopt, so a test that
    // finds a value has checked these as well.
    if (!got.ok() || got->packages.size() != 1) return std::nullopt;
    const auto* p = got->packages[0].get_if<protocol::TcpAckAckConnection>();
    if (p == nullptr) return std::nullopt;
    return *p;
  }
};

// An answer the stream should accept: sequence and session id are taken from the stream itself,
// the device is the remote's, and the payload is what must come out as the selector's answer.
protocol::TcpAckConnection ack_for(const stream::StreamContainerImpl& s, const Device& remote) {
  protocol::TcpAckConnection ack;
  ack.sequence = s.sequence();
  ack.to_session_id = s.local_id();
  ack.to_device_desc = remote;
  ack.payload = protocol::TailedOwnedData(std::vector<uint8_t>{'o', 'k'});
  return ack;
}

// The way in which the remote opens the connection: its ack comes first, and the caller replies
// with a TcpAckAckConnection only when this way is continued.
TEST(AcceptReverseTcpStreamTest, TheCallerTakesTheConnectionBackWithZero) {
  IoThreads io;
  const Identity ia = make_identity(88);
  const Identity ib = make_identity(89);
  ConnectSide a(io, ia);
  ConnectSide b(io, ib);
  auto stream = a.connecting_to(b);
  Pair pair(io, ib.id, ia.id);
  // Made for one endpoint pair in advance; the connection itself arrives later through
  // on_tcp_ack_connection.
  auto action = AcceptReverseTcpStream::create(stream, pair.ours.local, pair.ours.remote);
  EXPECT_EQ(action->to_string(), "AcceptReverseTcpStream{stream:" + stream->to_string() + ",local:" +
                                     pair.ours.local.to_string() + ",remote:" + pair.ours.remote.to_string() + "}");
  ASSERT_TRUE(action->on_tcp_ack_connection(ack_for(*stream, b.device), pair.ours).ok());
  // The incoming ack alone brings the action to PreEstablish. Unlike the direct way, it already
  // has the remote's answer at this point.
  EXPECT_EQ(action->state(), ConnectStreamState::PreEstablish);
  // A second connection back is refused; the first stays.
  Pair second(io, ib.id, ia.id);
  auto refused = action->on_tcp_ack_connection(ack_for(*stream, b.device), second.ours);
  // The first connection keeps its place: the "ok" read from the selector below and the
  // confirmation read from the first pair both depend on the second not replacing it.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(refused.error().msg(), "not in connecting1");

  std::promise<HalvoResult<StreamProviderSelector>> p;
  action->continue_connect([&p](HalvoResult<StreamProviderSelector> r) { p.set_value(std::move(r)); });
  // Reads at the remote's end what continue_connect wrote, so the 0 is checked on the wire and not
  // just in the caller's state.
  auto confirm = pair.read_ack_ack(io);
  ASSERT_TRUE(confirm.has_value());
  EXPECT_EQ(confirm->sequence, stream->sequence());
  EXPECT_EQ(confirm->result, 0);
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto* t = std::get_if<stream::TcpSelector>(&*r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->answer, (std::vector<uint8_t>{'o', 'k'}));
  // Taken from the description inside the ack, b's device, which was made at the start time.
  EXPECT_EQ(t->remote_timestamp, kConnectTcpStart);
  EXPECT_EQ(action->state(), ConnectStreamState::Establish);
  std::promise<HalvoResult<StreamProviderSelector>> p2;
  action->continue_connect([&p2](HalvoResult<StreamProviderSelector> r2) { p2.set_value(std::move(r2)); });
  auto again = p2.get_future().get();
  // Continuing again after Establish is refused, so the connection is handed over once.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().msg(), "continue connect on tcp stream not pre establish");
  (void)stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "test end"));
}

// A remote that has connected back is waiting for a reply, so when the stream ends without this
// way it must be told 1 and not be left to time out.
TEST(AcceptReverseTcpStreamTest, AConnectionBackThatLostIsRefusedWithOne) {
  IoThreads io;
  const Identity ia = make_identity(90);
  const Identity ib = make_identity(91);
  ConnectSide a(io, ia);
  ConnectSide b(io, ib);
  auto stream = a.connecting_to(b);
  Pair pair(io, ib.id, ia.id);
  auto action = AcceptReverseTcpStream::create(stream, pair.ours.local, pair.ours.remote);
  ASSERT_TRUE(action->on_tcp_ack_connection(ack_for(*stream, b.device), pair.ours).ok());
  // The stream ends another way while the connection waits.
  EXPECT_TRUE(stream->cancel_connecting_with(HalvoError(HalvoErrorCode::Timeout, "went another way")).ok());
  // No continue_connect was called: the stream's end alone makes the action send the refusal.
  auto refusal = pair.read_ack_ack(io);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->sequence, stream->sequence());
  EXPECT_EQ(refusal->result, 1);
  // The refusal does not move the state, yet continue_connect below is turned down with the not
  // pre establish text. PreEstablish from state() therefore does not promise that continuing will
  // work once the stream has ended.
  EXPECT_EQ(action->state(), ConnectStreamState::PreEstablish);
  std::promise<HalvoResult<StreamProviderSelector>> p;
  action->continue_connect([&p](HalvoResult<StreamProviderSelector> r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "continue connect on tcp stream not pre establish");
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
