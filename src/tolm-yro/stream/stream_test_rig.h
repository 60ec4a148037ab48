/*
 * Test doubles for the stream code and the StreamRig that wires them into a stack. The fakes count
 * or keep what they are given in public fields, and some of those fields also set their answers.
 * The factories keep a pointer to each object they make, so a test can reach the fake behind a
 * stream and push it to its next state. Callbacks given to the fakes run inside the call that
 * triggers them, while work posted to the scheduler waits until the test runs it.
 */
#pragma once

#include <atomic>
// A stack with the real stream manager over fake tunnels, fake builders
// and fake package streams, on a manual clock: the container, manager,
// listener and connect tests drive every handshake by hand.

#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"

namespace tolm_yro::stream::test {

using namespace std::chrono_literals;
using stack::test::FakeTunnel;
using tolm_base::HalvoErrorCode;

// A carrier over two byte queues the test fills and empties.
class FakeProvider final : public StreamProvider,
                           public SessionDataHandler,
                           public std::enable_shared_from_this<FakeProvider> {
 public:
  // With false, clone_as_package_handler() gives null, as for a carrier that takes no session
  // packages.
  explicit FakeProvider(bool takes_packages) : takes_packages_(takes_packages) {}
  std::string to_string() const override { return "FakeProvider"; }
  Endpoint local_endpoint() const override { return Endpoint(); }
  Endpoint remote_endpoint() const override { return Endpoint(); }
  void start(const StreamContainerRef& c) override {
    ++starts;
    // Kept weakly, so that the fake does not keep alive the container it serves.
    container = c;
  }
  std::shared_ptr<SessionDataHandler> clone_as_package_handler() override {
    if (!takes_packages_) return nullptr;
    return shared_from_this();
  }
  std::shared_ptr<StreamProvider> clone_as_provider() override { return shared_from_this(); }
  Poll<Done> shutdown(Shutdown how, const StreamContainerRef&) override {
    // Kept in call order, so a test can check which halves were shut and how often.
    shutdowns.push_back(how);
    return Poll<Done>::ready(Done{});
  }
  // Ready even when nothing is queued, with 0, whereas poll_read() is then pending.
  Poll<size_t> readable(Waker) override { return Poll<size_t>::ready(incoming.size()); }
  Poll<size_t> poll_read(Waker w, std::span<uint8_t> buf) override {
    if (incoming.empty()) {
      // The fake never calls this waker: a test that adds to `incoming` has to call `reader`
      // itself to wake the stream. A later pending read replaces it.
      reader = std::move(w);
      return Poll<size_t>::pending();
    }
    // A short buffer takes only part: with 5 bytes queued and room for 3, the read gives 3 and
    // leaves 2 for the next one.
    size_t n = std::min(buf.size(), incoming.size());
    for (size_t i = 0; i < n; ++i) {
      buf[i] = incoming.front();
      incoming.pop_front();
    }
    return Poll<size_t>::ready(n);
  }
  // Takes all the bytes at once and is never pending, so it cannot show back-pressure.
  Poll<size_t> poll_write(Waker, std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    return Poll<size_t>::ready(b.size());
  }
  Poll<Done> poll_flush(Waker) override { return Poll<Done>::ready(Done{}); }
  Poll<Done> poll_close(Waker) override {
    ++closes;
    return Poll<Done>::ready(Done{});
  }
  HalvoResult<void> on_session_data(const protocol::SessionData&) override {
    ++packages;
    return tolm_base::halvo_ok();
  }

  // The front is the next byte to be read; the test appends at the back.
  std::deque<uint8_t> incoming;
  std::vector<uint8_t> written;
  std::vector<Shutdown> shutdowns;
  Waker reader;
  std::weak_ptr<StreamContainerImpl> container;
  int starts = 0;
  int closes = 0;
  int packages = 0;

 private:
  bool takes_packages_;
};

// `made` and `remote_ids` grow together, so the same index in both belongs to one make() call.
class FakePackageStreams final : public PackageStreamFactory {
 public:
  HalvoResult<StreamProviderRef> make(const StreamContainerRef&, IncreaseId, IncreaseId remote) override {
    remote_ids.push_back(remote.value());
    // The flag is read at this moment; changing it later affects only providers still to be made.
    auto p = std::make_shared<FakeProvider>(takes_packages);
    made.push_back(p);
    return StreamProviderRef(p);
  }
  std::vector<std::shared_ptr<FakeProvider>> made;
  std::vector<uint32_t> remote_ids;
  bool takes_packages = true;
};

// A connect action whose handshake ends only when the test calls pre_establish(); until then it
// stays in Connecting1.
class FakeAction final : public ConnectStreamAction {
 public:
  explicit FakeAction(std::string kind) : kind_(std::move(kind)) {}
  std::string to_string() const override { return kind_; }
  Endpoint local() const override { return local_ep; }
  Endpoint remote() const override { return Endpoint(); }
  ConnectStreamState state() const override { return state_; }
  void start() override { ++starts; }
  // Only stores the waiter, whatever the state, so pre_establish() has to come after it. There is
  // room for one: a second call replaces the first.
  void wait_pre_establish(std::function<void(bool)> done) override { pre_waiter = std::move(done); }
  void continue_connect(std::function<void(HalvoResult<StreamProviderSelector>)> done) override {
    // Answers inside the call with whatever `selector` holds, so a test that wants a failure puts
    // an error there beforehand.
    done(selector);
  }
  HalvoResult<void> on_session_data(const protocol::SessionData&) override {
    ++packages;
    return tolm_base::halvo_ok();
  }
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection&,
                                          const interface::AcceptInterface&) override {
    ++acks;
    return tolm_base::halvo_ok();
  }
  // The handshake reached PreEstablish (or ended otherwise).
  void pre_establish(bool reached) {
    // The state changes before the waiter runs, so a waiter that asks for state() sees the new
    // one.
    state_ = reached ? ConnectStreamState::PreEstablish : ConnectStreamState::Closed;
    // Taken out before it is called, so a waiter that registers another from inside does not
    // overwrite the function being run.
    auto w = std::move(pre_waiter);
    if (w) w(reached);
  }

  // By default the connect succeeds with a package selector of id 77 and an empty second field.
  HalvoResult<StreamProviderSelector> selector = StreamProviderSelector(PackageSelector{IncreaseId(77), std::nullopt});
  std::function<void(bool)> pre_waiter;
  Endpoint local_ep;
  int starts = 0;
  int packages = 0;
  int acks = 0;

 private:
  std::string kind_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
};

// Counts the builds asked for and starts nothing itself, so the test decides what follows on the
// stream.
class FakeConnectBuilder final : public ConnectStreamBuilderInterface {
 public:
  tunnel::builder::BuilderKind kind() const override { return tunnel::builder::BuilderKind::ConnectStream; }
  std::string to_string() const override { return "FakeConnectBuilder"; }
  HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override { return {}; }
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy&, const DeviceId&) override { return {}; }
  void spawn_build(const std::optional<tunnel::builder::CallerStart>&) override { ++builds; }
  HalvoResult<void> on_session_data(const protocol::SessionData&) override {
    ++packages;
    return {};
  }
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection&,
                                          const interface::AcceptInterface&) override {
    return {};
  }
  int builds = 0;
  int packages = 0;
};

// Stands in for the accepting side: it counts the packages and TCP connections it gets and
// approves every answer.
class FakeAcceptor final : public AcceptStreamBuilder {
 public:
  explicit FakeAcceptor(const StreamContainerRef& s) : stream(s) {}
  tunnel::builder::BuilderKind kind() const override { return tunnel::builder::BuilderKind::AcceptStream; }
  std::string to_string() const override { return "FakeAcceptor"; }
  HalvoResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override { return {}; }
  HalvoResult<void> on_ack_proxy(const protocol::AckProxy&, const DeviceId&) override { return {}; }
  void spawn_build(const std::optional<tunnel::builder::CallerStart>&) override {}
  HalvoResult<void> on_session_data(const protocol::SessionData&) override {
    ++packages;
    return {};
  }
  HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection&,
                                          const interface::AcceptInterface&) override {
    ++tcp_syns;
    return {};
  }
  HalvoResult<void> on_reverse_tcp_syn_connection(const protocol::TcpSynConnection&) override {
    ++reverse_syns;
    return {};
  }
  void confirm(std::vector<uint8_t> answer, std::function<void(HalvoResult<void>)> done) override {
    // Kept before `done` runs, so the callback already finds the answer in the list.
    answers.push_back(std::move(answer));
    done(tolm_base::halvo_ok());
  }
  // Weak, so that an acceptor kept in FakeBuilders::accepts does not keep its stream alive.
  std::weak_ptr<StreamContainerImpl> stream;
  std::vector<std::vector<uint8_t>> answers;
  // Counted by the dispatching threads, read by the test.
  std::atomic<int> packages{0};
  std::atomic<int> tcp_syns{0};
  std::atomic<int> reverse_syns{0};
};

class FakeBuilders final : public StreamBuilderFactory {
 public:
  // The manager hands its builders only streams of its own.
  static StreamContainerRef own(const tunnel::builder::StreamContainerRef& view) {
    // The cast is not checked at run time; a view of any other type would be undefined behaviour.
    return std::static_pointer_cast<StreamContainerImpl>(view);
  }
  ConnectStreamBuilderRef connect_stream(const tunnel::builder::StreamContainerRef& view,
                                         const tunnel::BuildTunnelParams&) override {
    // The connect actions append to `streams` as well, so an index in `connects` matches one in
    // `streams` only while no action has been made.
    streams.push_back(own(view));
    auto b = std::make_shared<FakeConnectBuilder>();
    connects.push_back(b);
    return b;
  }
  AcceptStreamBuilderRef accept_stream(const tunnel::builder::StreamContainerRef& view) override {
    // Guards `accepts` alone. The connect side appends without a lock and must not be called from
    // several threads at once.
    std::lock_guard l(mu);
    // Accepted streams are not added to `streams`; the acceptor's weak reference is the only one
    // kept here.
    auto a = std::make_shared<FakeAcceptor>(own(view));
    accepts.push_back(a);
    return a;
  }
  ConnectStreamActionRef connect_tcp_stream(const tunnel::builder::StreamContainerRef& view,
                                            const tunnel::DynamicTunnel&) override {
    streams.push_back(own(view));
    return add("tcp");
  }
  ConnectStreamActionRef reverse_tcp_stream(const tunnel::builder::StreamContainerRef& view, const Endpoint& local,
                                            const Endpoint&) override {
    streams.push_back(own(view));
    auto a = add("reverse");
    // Makes local() report the endpoint asked for; the other actions leave it at the default.
    a->local_ep = local;
    return a;
  }
  ConnectStreamActionRef connect_package_stream(const tunnel::builder::StreamContainerRef& view) override {
    streams.push_back(own(view));
    return add("package");
  }

  // `kind` becomes the action's to_string(), which tells the actions in the shared list apart.
  std::shared_ptr<FakeAction> add(const std::string& kind) {
    auto a = std::make_shared<FakeAction>(kind);
    actions.push_back(a);
    return a;
  }
  // Accepts may come from several dispatching threads.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeConnectBuilder>> connects;
  std::vector<std::shared_ptr<FakeAcceptor>> accepts;
  std::vector<std::shared_ptr<FakeAction>> actions;
  // The streams handed to connect builders and actions.
  std::vector<StreamContainerRef> streams;
};

// Owns the stack and its fakes, and keeps them public so a test can reach each of them directly.
struct StreamRig {
  // References, not copies: the identities have to outlive the rig, as those from local_identity()
  // and its siblings do.
  const protocol::test::Identity& local;
  const protocol::test::Identity& remote;
  std::shared_ptr<types::ManualScheduler> scheduler;
  std::shared_ptr<stack::test::FakeTunnelKinds> kinds;
  std::shared_ptr<FakeBuilders> builders;
  // Created in every case, but its lists stay empty when the constructor was given another
  // factory.
  std::shared_ptr<FakePackageStreams> packages;
  std::shared_ptr<StreamManagerImpl> manager;
  stack::YroStackRef stack;

  // `package_streams` in place of the fakes (the real ones, say).
  StreamRig(const protocol::test::Identity& l, const protocol::test::Identity& r, stack::YroStackConfig config = {},
            std::shared_ptr<PackageStreamFactory> package_streams = nullptr);
  // Moves the manual clock far forward, so pending tasks run while the rig's members still exist.
  ~StreamRig();

  tunnel::TunnelContainerRef container() const;
  // A tunnel of the remote's container made Active with `ts`.
  std::shared_ptr<FakeTunnel> active_tunnel(const std::string& protocol, const std::string& local_addr,
                                            const std::string& remote_addr, uint64_t ts = 1000);
  // A first SYN from the remote.
  protocol::SessionData first_syn(uint32_t sequence, uint16_t vport, uint32_t remote_session,
                                  std::vector<uint8_t> question = {}) const;
  tunnel::BuildTunnelParams params() const;
  // Runs the posted work.
  void run() const { scheduler->run_due(); }
};

const protocol::test::Identity& local_identity();
const protocol::test::Identity& remote_identity();
const protocol::test::Identity& third_identity();

}  // namespace tolm_yro::stream::test
