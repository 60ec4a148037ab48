// The TCP ways of accepting a stream, over loopback between a stack and a
// test peer that speaks the wire by hand: the answer on the caller's own
// connection waits for the confirm; a connection back to the caller is
// judged by the caller's TcpAckAckConnection; and the caller refuses a
// connection back it does not expect with result 1 and its stream's
// sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/stream/tcp/record.h"
#include "tolm_yro/tunnel/builder/accept_stream.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/kinds.h"
#include "tolm_yro/tunnel/manager.h"
#include "tolm_yro/tunnel/tcp_kinds.h"

namespace tolm_yro::tunnel::builder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::DynamicPackage;
using protocol::PackageBox;
using protocol::test::Identity;
using protocol::test::make_identity;
using tolm_base::HalvoErrorCode;
using tolm_yro::test::IoThreads;
using types::IncreaseId;
using types::TempSeq;

// This is the stream port the SYN names as to_vport. It has nothing to do with TCP port numbers:
// the listeners bind port 0 and the system picks a free one.
constexpr uint16_t kAcceptTcpPort = 80;
// Every manual clock starts here and every device is made with this same time, so descriptions and
// clocks agree from the first step.
constexpr uint64_t kStart = 13'300'000'000'000'000ull;

// Port 0 asks the system for a free port, and the real one is then read back from the listener's
// local(). The parsed address is dereferenced unchecked because a literal host with a 16-bit port
// always has a valid form.
Endpoint loopback_tcp(uint16_t port) {
  return Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp,
                                      *tolm_base::SocketAddr::from_str("127.0.0.1:" + std::to_string(port)));
}

// TCP calls go to the real tcp_kinds functions, while each UDP call that would make or use a
// tunnel returns an error. A tunnel in these tests can therefore only come from a TCP connection.
class TcpOnlyKinds final : public TunnelKinds {
 public:
  // Side fills this in after its listener has bound and before it creates the stack, since the
  // port isn't known earlier.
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

// A stack on a loopback TCP listener with the stack's stream builders,
// listening on stream port 80.
struct Side {
  // Held by reference, so the identity must outlive the Side. The tests declare their identities
  // first for that reason.
  const Identity& id;
  Device device;
  std::shared_ptr<TcpOnlyKinds> kinds = std::make_shared<TcpOnlyKinds>();
  std::shared_ptr<types::ManualScheduler> scheduler = std::make_shared<types::ManualScheduler>(kStart);
  std::shared_ptr<stream::StreamManagerImpl> manager = stream::StreamManagerImpl::create(make_stack_stream_builders());
  stack::YroStackRef stack;
  std::optional<interface::TcpListener> listener;
  // Members are destroyed in reverse order, so this guard goes first, then the listener, then the
  // stack reference, and only after them the manager, scheduler and kinds they were set up with.
  std::optional<stream::StreamListenerGuard> streams;

  Side(IoThreads& io, const Identity& identity)
      : id(identity), device(stack::test::device_at(identity, kStart)) {
    // Binding comes first because the chosen port has to be in kinds->locals when the stack is
    // created. Accepting starts only further down, once there is a stack to hand the connections
    // to.
    listener.emplace(*interface::TcpListener::bind(loopback_tcp(0), std::nullopt, std::nullopt));
    kinds->locals = {listener->local()};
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
                               manager};
    auto s = stack::YroStack::create(std::move(parts));
    EXPECT_TRUE(s.ok());
    stack = *s;
    // The host that receives accepted connections comes from the stack, so the listener can't
    // start before create has succeeded.
    listener->start(stack->tcp_listener_host());
    auto l = manager->listen(kAcceptTcpPort);
    EXPECT_TRUE(l.ok());
    streams.emplace(std::move(*l));
  }
  ~Side() {
    // The listener stops before the clock jumps, so the last timers run out while no new
    // connections are being taken in.
    listener->stop();
    scheduler->advance(600s);
  }
  // Runs the due timers while waiting.
  template <class P>
  ::testing::AssertionResult until(P pred) {
    // The manual scheduler does nothing by itself, so each round runs the due timers before asking
    // the predicate. Without that, a condition that depends on a timer would stay false until the
    // 5 s limit.
    return tolm_test::eventually([&] {
      scheduler->run_due();
      return pred();
    }, 5s);
  }
  stream::StreamContainerRef stream_from(const Identity& remote, uint32_t seq) const {
    // The key is the remote device together with the sequence it chose. The result is null until
    // the SYN has been handled, which lets a test poll this call to learn that a stream has
    // appeared.
    return manager->stream_of_remote_sequence(stream::RemoteSequence{remote.id, TempSeq(seq)});
  }
  // An accepting stream of `remote`, made by its SYN through a tunnel.
  stream::StreamContainerRef accept_from(const Identity& remote, uint32_t seq) {
    auto c = stack->tunnel_manager().create_container(stack::test::device_at(remote, kStart));
    EXPECT_TRUE(c.ok());
    protocol::SessionData syn;
    // The session id is derived from the sequence, so sequence 31 gives session 331 and 41 gives
    // 341. The same id must stand in the package and in its syn info.
    syn.session_id = IncreaseId(300 + seq);
    syn.syn_info = protocol::SessionSynInfo{TempSeq(seq), IncreaseId(300 + seq), kAcceptTcpPort};
    syn.flags = protocol::SessionData::kSyn;
    (void)(*c)->on_session_data(syn);
    // The result of on_session_data is dropped above. A SYN that made no stream shows up here as a
    // null return, which the tests assert on.
    return stream_from(remote, seq);
  }
};

// The callback writes to a local by reference, so this helper relies on confirm() calling it
// before it returns. If it isn't called, the "not called" error comes back and the test fails on
// it.
HalvoResult<void> confirm(const stream::StreamContainerRef& s, std::vector<uint8_t> answer) {
  HalvoResult<void> out = HalvoError(HalvoErrorCode::Failed, "not called");
  s->confirm(std::move(answer), [&](HalvoResult<void> r) { out = std::move(r); });
  return out;
}

// The peer's own key store for boxes to `to`.
struct Wire {
  const Identity& id;
  history::Keystore keystore{id.key, id.device.desc, history::KeystoreConfig{}, nullptr};
  explicit Wire(const Identity& i) : id(i) {}
  // Makes a key for boxes from this peer to `to`, based on the receiver's description. The caller
  // passes it to connect, and it later serves as the key of the stream records too.
  history::MixAesKey key_for(const Identity& to) const {
    auto k = keystore.create_key(to.device.desc, true);
    EXPECT_TRUE(k.ok());
    return k->key;
  }
};

// The answer starts out as an error, so a run that never reached the peer can't be mistaken for a
// reply. `iface` stays empty when the connect failed.
struct Exchanged {
  HalvoResult<PackageBox> answer = HalvoError(HalvoErrorCode::Failed, "not run");
  // The caller's connection, still open.
  std::optional<interface::TcpInterface> iface;
};

// Connects to `to`'s listener, sends `first` as the first box and returns
// the answer box (run on the io threads).
std::future<Exchanged> exchange(IoThreads& io, const Wire& from, const Identity& to, const Endpoint& at,
                                DynamicPackage first) {
  auto ex = io.executor();
  // The function returns before the coroutine has finished, so all it needs is copied here and
  // captured by value. Capturing `from` or `to` by reference would tie it to the caller's scope.
  const history::MixAesKey key = from.key_for(to);
  history::Keystore ks = from.keystore;
  const DeviceId to_id = to.id;
  return asio::co_spawn(
      ex,
      [ex, key, ks, to_id, at, first = std::move(first)]() -> asio::awaitable<Exchanged> {
        Exchanged out;
        auto iface = co_await interface::TcpInterface::connect(ex, at, to_id, key, 5s);
        if (!iface.ok()) {
          // A failed connect is reported through the same field as a failed answer, so the test
          // has one place to check and can print the reason.
          out.answer = std::move(iface).error();
          co_return out;
        }
        std::vector<DynamicPackage> packages{first};
        // Sends the packages as the first box and then waits up to 5 s for the reply. When the
        // peer holds its answer back, this is the await that keeps the future unready.
        auto answer = co_await iface->confirm_connect(ks, std::move(packages), 5s);
        out.answer = std::move(answer);
        // The interface is handed out even if the answer was an error. Moving it into the result
        // keeps the connection open for data that is sent after the handshake.
        out.iface = std::move(*iface);
        co_return out;
      },
      asio::use_future);
}

// Both parameters are taken by value, so they live in the coroutine frame for as long as the write
// is under way. The span given to write_all points into that copy.
asio::awaitable<HalvoResult<void>> write_bytes(interface::TcpConnection conn, std::vector<uint8_t> bytes) {
  co_return co_await conn.write_all(protocol::ConstBytes(bytes));
}

// A record of `text` written on the caller's end under its key, as the
// accepted stream reads it.
template <class Iface>
std::string send_and_read(IoThreads& io, Side& side, const stream::StreamContainerRef& s, const Iface& iface,
                          const std::string& text) {
  // The record is encrypted with the key of the writing end. The accepted stream can read it only
  // if it took over the same key from the handshake box, so matching text also proves the key.
  auto record = stream::tcp::encode_record(iface.key.enc_key,
                                           protocol::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(record.ok());
  if (!record.ok()) return "";
  EXPECT_TRUE(io.run(write_bytes(iface.connection, *record)).ok());
  // A read is complete once its buffer is full; polled again only once woken.
  std::vector<uint8_t> read(text.size());
  size_t n = 0;
  // Starts as true so that the first poll takes place without a wake.
  auto woken = std::make_shared<std::atomic<bool>>(true);
  (void)side.until([&] {
    // The flag is cleared before the poll, not after it. A wake that arrives during the poll then
    // sets it again and leads to another round instead of being lost.
    if (!woken->exchange(false)) return false;
    auto r = s->poll_read([woken] { woken->store(true); }, read);
    if (r.is_ready()) n = r.value();
    return n > 0;
  });
  // After a timeout n is still 0 and the result is an empty string, which fails the caller's
  // comparison.
  return std::string(read.begin(), read.begin() + static_cast<long>(n));
}

// The exchange runs on the io threads while this thread drives B's timers and confirms by hand.
// The future stays unready up to the confirm, so its state shows whether an answer was sent early.
TEST(AcceptStreamTcpTest, TheAnswerOnTheCallersConnectionWaitsForTheConfirm) {
  IoThreads io;
  const Identity ia = make_identity(71);
  const Identity ib = make_identity(72);
  Side b(io, ib);
  Wire a(ia);
  protocol::TcpSynConnection syn;
  // The sequence 21 and session 501 are picked by the caller. The acknowledgement must carry both
  // back, and B files the stream under the sequence.
  syn.sequence = TempSeq(21);
  syn.to_vport = kAcceptTcpPort;
  syn.from_session_id = IncreaseId(501);
  syn.to_device_id = ib.id;
  syn.from_device_desc = stack::test::device_at(ia, kStart);
  syn.payload = protocol::TailedOwnedData(std::vector<uint8_t>{'q'});
  auto answered = exchange(io, a, ib, b.listener->local(), DynamicPackage(syn));
  stream::StreamContainerRef s;
  // The predicate also stores the stream it found, so `s` is set as soon as the wait succeeds.
  ASSERT_TRUE(b.until([&] { return (s = b.stream_from(ia, 21)) != nullptr; }));
  // Nothing comes back before the confirm.
  b.scheduler->run_due();
  // Real time passes here, not the manual clock, because the answer would travel over a real
  // socket. A timeout is the expected outcome.
  EXPECT_EQ(answered.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(confirm(s, {'o', 'k'}).ok());
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  Exchanged got = answered.get();
  auto& box = got.answer;
  ASSERT_TRUE(box.ok()) << box.error().to_string();
  const auto* first = box->first_non_exchange();
  ASSERT_TRUE(first);
  const auto* ack = first->get_if<protocol::TcpAckConnection>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->sequence, TempSeq(21));
  EXPECT_EQ(ack->to_session_id, IncreaseId(501));
  EXPECT_EQ(ack->result, 0);
  EXPECT_EQ(ack->payload.data, (std::vector<uint8_t>{'o', 'k'}));
  // The test sends nothing more after the acknowledgement, so on this way the accepting side
  // establishes without a further package from the caller.
  ASSERT_TRUE(b.until([&] { return s->state().kind == stream::StreamState::Kind::Establish; }));
  // The stream runs over that connection under its box key.
  EXPECT_EQ(send_and_read(io, b, s, *got.iface, "ping"), "ping");
}

// A caller's listener that answers every connection made back to it with
// the packages the test chose, and keeps what came.
class CallerHost final : public interface::TcpListenerHost, public std::enable_shared_from_this<CallerHost> {
 public:
  // Keeps references to the io threads and the identity, so both must outlive the host and the
  // listener that holds it.
  CallerHost(IoThreads& io, const Identity& id) : io_(io), id_(id), keystore_(id.key, id.device.desc, history::KeystoreConfig{}, nullptr) {}
  interface::Executor executor() const override { return io_.executor(); }
  DeviceId local_device_id() const override { return id_.id; }
  history::Keystore keystore() const override { return keystore_; }
  interface::Duration first_box_timeout() const override { return 5s; }
  // The box and the interface are recorded and the answer copied under the lock, but the sending
  // is left to a coroutine so the lock isn't held over network work. Keeping the interface holds
  // the connection open, so a test can write to it later.
  bool on_tcp_first_box(interface::AcceptInterface iface, PackageBox box) override {
    std::vector<DynamicPackage> answer;
    {
      std::lock_guard l(mu);
      first_boxes.push_back(std::move(box));
      answer = answers;
      kept.push_back(iface);
    }
    // The interface and the packages are captured by value, because this method returns before the
    // send has finished.
    asio::co_spawn(
        iface.connection.executor(),
        [iface, answer = std::move(answer)]() -> asio::awaitable<void> {
          (void)co_await iface.send_packages(answer);
        },
        asio::detached);
    return true;
  }
  size_t boxes() {
    std::lock_guard l(mu);
    return first_boxes.size();
  }

  // Guards the three vectors below, which are shared between the io threads and the test. It is
  // public so that a test can lock it and copy an interface out.
  std::mutex mu;
  std::vector<DynamicPackage> answers;
  std::vector<PackageBox> first_boxes;
  std::vector<interface::AcceptInterface> kept;

 private:
  IoThreads& io_;
  const Identity& id_;
  history::Keystore keystore_;
};

// Each row fixes what the caller sends back on the connection B opened, and runs once per way of
// opening it. Both ways must end with the same outcome, tunnel state and stream state.
TEST(AcceptStreamTcpTest, AConnectionBackIsJudgedByTheCallersAnswer) {
  IoThreads io;
  const Identity ia = make_identity(73);
  const Identity ib = make_identity(74);
  protocol::TcpAckAckConnection taken;
  taken.sequence = TempSeq(31);
  protocol::TcpAckAckConnection refused = taken;
  refused.result = 1;
  protocol::TcpAckAckConnection odd = taken;
  odd.result = 2;
  struct Row {
    std::string name;
    std::vector<DynamicPackage> answer;
    std::string outcome;  // "ok" or the error message
    bool tunnel_alive;
  };
  // Result 1 is a proper refusal, so only this attempt ends and the tunnel lives on. Result 2, a
  // second package or another package type breaks the protocol, and the tunnel dies too. The
  // two-package row repeats a good answer, so it is the count that is rejected.
  const std::vector<Row> rows = {
      {"taken", {DynamicPackage(taken)}, "ok", true},
      {"refused", {DynamicPackage(refused)}, "remote rejected", true},
      {"odd result", {DynamicPackage(odd)}, "invalid response", false},
      {"two packages", {DynamicPackage(taken), DynamicPackage(taken)}, "invalid response", false},
      {"another package", {DynamicPackage(protocol::PingTunnel{})}, "invalid response", false},
  };
  for (bool reverse_connect : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (reverse_connect ? " (connect request)" : " (sn call)"));
      // A new stack per row, since a tunnel or the stream with sequence 31 left by the previous
      // row would change the result.
      Side b(io, ib);
      auto host = std::make_shared<CallerHost>(io, ia);
      host->answers = row.answer;
      auto caller = interface::TcpListener::bind(loopback_tcp(0), std::nullopt, std::nullopt);
      ASSERT_TRUE(caller.ok());
      caller->start(host);
      auto s = b.accept_from(ia, 31);
      ASSERT_TRUE(s);
      // The spawn functions take the concrete builder, while the stream only hands out its
      // acceptor. The cast yields null if the stream was accepted by something else.
      auto builder = std::dynamic_pointer_cast<AcceptStreamBuilderImpl>(s->acceptor());
      ASSERT_TRUE(builder);
      auto key = b.stack->keystore().create_key(ia.device.desc, true);
      ASSERT_TRUE(key.ok());
      std::promise<HalvoResult<void>> outcome;
      // The promise is captured by reference and can be set just once, so the spawned work must
      // report exactly one outcome, and do so before this iteration ends.
      auto done = [&outcome](HalvoResult<void> r) { outcome.set_value(std::move(r)); };
      ReverseTarget target{caller->local(), stack::test::device_at(ia, kStart), kStart, key->key};
      if (reverse_connect)
        spawn_reverse_connect(builder, target, done);
      else
        spawn_reverse_tcp(builder, target, done);
      // Connected, but nothing is sent before the confirm.
      std::this_thread::sleep_for(200ms);
      // The count is still zero 200 ms after the spawn: an open connection carries no box until
      // there is a confirmed answer to put in it.
      EXPECT_EQ(host->boxes(), 0u);
      ASSERT_TRUE(confirm(s, {'a'}).ok());
      auto f = outcome.get_future();
      // Polling with a zero wait leaves room to run B's timers between the checks. Blocking on the
      // future would stop them.
      ASSERT_TRUE(b.until([&] { return f.wait_for(0ms) == std::future_status::ready; }));
      auto r = f.get();
      // Success and failure are folded into one string, so a single comparison checks both whether
      // it failed and with which message.
      EXPECT_EQ(r.ok() ? std::string("ok") : std::string(r.error().msg()), row.outcome);
      ASSERT_EQ(host->boxes(), 1u);
      const auto* ack = host->first_boxes[0].first_non_exchange()->get_if<protocol::TcpAckConnection>();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->sequence, TempSeq(31));
      EXPECT_EQ(ack->payload.data, (std::vector<uint8_t>{'a'}));
      auto container = b.stack->tunnel_manager().container_of(ia.id);
      ASSERT_TRUE(container);
      // The tunnel of an outgoing connection is filed under the default TCP endpoint as its local
      // side, not under the address B's listener is bound to.
      auto t = container->tunnel_of(EndpointPair{Endpoint::default_tcp(caller->local()), caller->local()});
      // A dead tunnel leaves the container.
      EXPECT_EQ(t && !t->state().is_dead(), row.tunnel_alive);
      if (row.outcome == "ok") {
        EXPECT_TRUE(b.until([&] { return s->state().kind == stream::StreamState::Kind::Establish; }));
        interface::AcceptInterface back;
        {
          std::lock_guard l(host->mu);
          // Copied out under the lock and used after its release, because send_and_read waits and
          // must not hold up the host.
          back = host->kept.at(0);
        }
        EXPECT_EQ(send_and_read(io, b, s, back, "pong"), "pong");
      } else {
        // One failed connection back doesn't fail the stream. It goes on connecting, so another
        // way can still bring it up.
        EXPECT_EQ(s->state().kind, stream::StreamState::Kind::Connecting);
      }
      caller->stop();
    }
  }
}

// The roles are turned round: A is the stack that receives a TcpAckConnection on its listener, and
// the hand-driven peer B is the one that connects back.
TEST(AcceptStreamTcpTest, TheCallerRefusesAConnectionBackItDoesNotExpect) {
  IoThreads io;
  const Identity ia = make_identity(75);
  const Identity ib = make_identity(76);
  Side a(io, ia);
  // A's stream of this id is accepting, so no action of it takes the
  // connection.
  auto s = a.accept_from(ib, 41);
  ASSERT_TRUE(s);
  Wire b(ib);
  protocol::TcpAckConnection ack;
  // Chosen to differ from 41, the sequence A's stream was made with. The session id below is what
  // leads to the stream, so the last check can tell the stream's own sequence from an echo of this
  // one.
  ack.sequence = TempSeq(999);
  ack.to_session_id = s->local_id();
  ack.to_device_desc = stack::test::device_at(ib, kStart);
  auto answered = exchange(io, b, ia, a.listener->local(), DynamicPackage(ack));
  ASSERT_TRUE(a.until([&] { return answered.wait_for(0ms) == std::future_status::ready; }));
  Exchanged got = answered.get();
  auto& box = got.answer;
  ASSERT_TRUE(box.ok()) << box.error().to_string();
  // The refusal must be the only package in the box, which is why index 0 can be read directly.
  ASSERT_EQ(box->packages.size(), 1u);
  const auto* refusal = box->packages[0].get_if<protocol::TcpAckAckConnection>();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->result, 1);
  EXPECT_EQ(refusal->sequence, s->sequence());
}

}  // namespace
}  // namespace tolm_yro::tunnel::builder
