/*
 * Drives TcpTunnel over real loopback connections, with fakes for its owner and its stack, through
 * activation, framing, queueing, refusal and idle timeout. FakeOwner records what the tunnel
 * reports and hands on, FakeStack supplies keys, the executor and the reverse call, and ManualPeer
 * is a remote end whose answers the test writes itself. In the usual path a tunnel connects, the
 * peer takes the first box and answers with an AckTunnel, and the test waits for the owner's
 * report. Socket work runs in real time while the owner's scheduler moves only when advanced, so
 * tests poll with a bound for whatever other threads produce.
 */
#include "tolm_yro/tunnel/tcp.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_base/base/time.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using interface::TcpListener;
using interface::TcpListenerHost;
using interface::TcpConnection;
using protocol::AckTunnel;
using protocol::Exchange;
using protocol::PackageBox;
using protocol::PackageCmdCode;
using protocol::SynTunnel;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::IoThreads;
using test::loopback_tcp;
using tolm_base::HalvoErrorCode;
using interface::Duration;
using protocol::MixAesKey;

// Every FakeOwner's clock begins here, so scheduled work depends only on how far a test advances
// it.
constexpr uint64_t kStart = 13'300'000'000'000'000ull;

// The tests put the same time on the owner's remote device and on the peer's own description, and
// expect it back as the remote timestamp of the active state.
Device with_time(const Identity& id, uint64_t update_time) {
  Device d = id.device;
  d.body->update_time = update_time;
  return d;
}

history::Keystore keystore_of(const Identity& id) {
  return history::Keystore(id.key, id.device.desc, history::KeystoreConfig{}, nullptr);
}

// The keeper tests depend on these values: their clock advances of 50 ms, 45 ms and 2 s are chosen
// to pass the 30 ms delay, the 20 ms ping interval and the 1 s timeout. Change them together.
stack::TunnelConfig fast_config() {
  stack::TunnelConfig c;
  c.tcp_connect_timeout = 2s;
  c.tcp_confirm_timeout = 2s;
  c.tcp_retain_delay = 30ms;
  c.tcp_retain_settings = {20ms, 1s};
  c.tcp_send_timer = 5ms;
  return c;
}

// The container as the tunnel sees it: records reports and handlings; its
// scheduler's clock moves only by hand.
class FakeOwner final : public TcpTunnelOwner {
 public:
  FakeOwner(Device remote, Device local, stack::TunnelConfig config)
      : remote_(std::move(remote)), local_(std::move(local)), config_(config) {}
  std::string to_string() const override { return "FakeOwner"; }
  // Dereferenced without a check, so the remote description must be one that yields a device id.
  DeviceId remote() const override { return *tolm_base::device_id(remote_.desc); }
  const stack::TunnelConfig& config() const override { return config_; }
  std::shared_ptr<types::Scheduler> scheduler() const override { return scheduler_; }
  Device local_device() const override { return local_; }
  const Device& remote_desc() const override { return remote_; }
  // Counts up from 100; atomic, so that calls from several threads still get different numbers.
  TempSeq generate_sequence() override { return TempSeq(seq_.fetch_add(1)); }
  HalvoResult<void> verify_body(const Device&) const override {
    // Read without mu_, so a test sets refuse_body before the tunnel can call in from another
    // thread.
    if (refuse_body) return *refuse_body;
    return {};
  }
  // What verify_body answers when set (else success).
  std::optional<tolm_base::HalvoError> refuse_body;
  void on_tunnel_state(const DynamicTunnel&, TunnelState former, TunnelState now) override {
    std::lock_guard lock(mu_);
    reports_.emplace_back(former, now);
  }
  HalvoResult<void> on_syn_tunnel(const SynTunnel&) override { return note(PackageCmdCode::SynTunnel); }
  HalvoResult<void> on_ack_tunnel(const AckTunnel&) override { return note(PackageCmdCode::AckTunnel); }
  HalvoResult<void> on_tcp_syn_connection(const protocol::TcpSynConnection&, const AcceptInterface&) override {
    return note(PackageCmdCode::TcpSynConnection);
  }
  HalvoResult<void> on_tcp_ack_connection(const protocol::TcpAckConnection&, const AcceptInterface&) override {
    return note(PackageCmdCode::TcpAckConnection);
  }
  // Records the same code as on_tcp_syn_connection, so handled() cannot tell which of the two
  // paths a TcpSynConnection took.
  HalvoResult<void> on_udp_tcp_syn_connection(protocol::TcpSynConnection) override {
    return note(PackageCmdCode::TcpSynConnection);
  }
  HalvoResult<void> on_session_data(protocol::SessionData) override { return note(PackageCmdCode::SessionData); }
  HalvoResult<void> on_datagram(protocol::Datagram) override { return note(PackageCmdCode::Datagram); }
  HalvoResult<void> on_raw_data(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    // Copied, because the span only borrows bytes that belong to the caller.
    raw_.emplace_back(data.begin(), data.end());
    return tolm_base::halvo_ok();
  }

  // Returns a copy taken under the lock, so a test can inspect it while the tunnel goes on
  // reporting.
  std::vector<std::pair<TunnelState, TunnelState>> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<PackageCmdCode> handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }
  std::vector<std::vector<uint8_t>> raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }
  types::ManualScheduler& clock() { return *scheduler_; }

 private:
  // Stores the code in order of arrival and answers success, so the tunnel never meets a failing
  // handler here.
  HalvoResult<void> note(PackageCmdCode c) {
    std::lock_guard lock(mu_);
    handled_.push_back(c);
    return tolm_base::halvo_ok();
  }
  Device remote_;
  Device local_;
  stack::TunnelConfig config_;
  std::shared_ptr<types::ManualScheduler> scheduler_ = std::make_shared<types::ManualScheduler>(kStart);
  std::atomic<uint32_t> seq_{100};
  std::mutex mu_;
  std::vector<std::pair<TunnelState, TunnelState>> reports_;
  std::vector<PackageCmdCode> handled_;
  std::vector<std::vector<uint8_t>> raw_;
};

// One side's stack; as a listener host it hands every first box to
// `on_first_box`.
class FakeStack final : public TcpTunnelStack, public TcpListenerHost {
 public:
  FakeStack(Executor ex, const Identity& id) : ex_(std::move(ex)), id_(id), keystore_(keystore_of(id)) {}

  Executor executor() const override { return ex_; }
  DeviceId local_device_id() const override { return id_.id; }
  history::Keystore keystore() const override { return keystore_; }
  std::optional<Device> cached_device(const DeviceId&) const override { return cached_; }
  std::vector<std::pair<Endpoint, std::optional<Endpoint>>> tcp_listener_endpoints() const override { return {}; }
  bool alive() const override { return true; }
  // Calls nobody: it builds the payload for a fixed SnCall, notes its size and reports success. No
  // connection comes back, so a tunnel waiting for one keeps waiting.
  asio::awaitable<HalvoResult<void>> call_reverse(DeviceId, std::vector<Endpoint>, PayloadMaker payload) override {
    protocol::SnCall call;
    call.seq = TempSeq(77);
    call.send_time = 1234;
    auto bytes = payload(call);
    reverse_payload_len_ = bytes.ok() ? bytes->size() : 0;
    // Counted last, so a test that sees calls_ reach 1 also reads the finished payload length.
    calls_.fetch_add(1);
    co_return tolm_base::halvo_ok();
  }
  Duration first_box_timeout() const override { return 2s; }
  bool on_tcp_first_box(AcceptInterface iface, PackageBox box) override {
    on_first_box(std::move(iface), std::move(box));
    return true;
  }

  // Must be set before a listener starts with this stack, since calling an empty std::function
  // throws.
  std::function<void(AcceptInterface, PackageBox)> on_first_box;
  std::optional<Device> cached_;
  std::atomic<int> calls_{0};
  std::atomic<size_t> reverse_payload_len_{0};

 private:
  Executor ex_;
  // Held by reference, so the identity has to outlive the stack.
  const Identity& id_;
  history::Keystore keystore_;
};

// A remote driven by hand: takes first boxes, answers them as told and keeps
// the connections so the test reads and writes frames on them.
class ManualPeer {
 public:
  // Binds port 0, which lets the system pick a free port; endpoint() tells the test which one it
  // got.
  ManualPeer(IoThreads& io, const Identity& id)
      : io_(io), stack_(std::make_shared<FakeStack>(io.executor(), id)),
        listener_(*TcpListener::bind(loopback_tcp(0), std::nullopt, std::nullopt)) {
    // The callback shares ownership of the inbox instead of pointing at the peer, so a box that
    // arrives while the peer is being destroyed still has a place to go.
    stack_->on_first_box = [inbox = inbox_](AcceptInterface iface, PackageBox box) {
      std::lock_guard lock(inbox->mu);
      inbox->got.emplace_back(std::move(iface), std::move(box));
      inbox->cv.notify_all();
    };
    // Started only after on_first_box is set, as a connection may arrive at once.
    listener_.start(stack_);
  }
  ~ManualPeer() { listener_.stop(); }

  Endpoint endpoint() const { return listener_.local(); }

  // Hands out the oldest box, waiting up to 5 s for one. On timeout it aborts the whole run,
  // because there is no connection it could return for the test to go on with.
  std::pair<AcceptInterface, PackageBox> take() {
    std::unique_lock lock(inbox_->mu);
    if (!inbox_->cv.wait_for(lock, 5s, [&] { return !inbox_->got.empty(); })) {
      ADD_FAILURE() << "no first box";
      std::abort();
    }
    auto v = std::move(inbox_->got.front());
    inbox_->got.erase(inbox_->got.begin());
    return v;
  }
  // True only if the whole wait passes without a box. One that is already in the inbox makes it
  // false immediately.
  bool idle_for(std::chrono::milliseconds d) {
    std::unique_lock lock(inbox_->mu);
    return !inbox_->cv.wait_for(lock, d, [&] { return !inbox_->got.empty(); });
  }

  // The ASSERT leaves only this helper: the failure is recorded, but the calling test continues.
  void send(const AcceptInterface& iface, std::vector<DynamicPackage> packages) {
    auto r = io_.run(send_on(iface, std::move(packages)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // Blocks the test thread until a frame arrives or the 3 s limit of read_on ends the wait.
  HalvoResult<interface::TcpFrame> read(const AcceptInterface& iface) { return io_.run(read_on(iface.connection)); }
  // The next box's packages.
  std::vector<DynamicPackage> read_box(const AcceptInterface& iface) {
    auto f = read(iface);
    // A failed read or a raw frame is recorded here and then returned as an empty list, so the
    // caller's check for one package stops the test before it indexes.
    EXPECT_TRUE(f.ok() && !f->raw_data);
    if (!f.ok() || f->raw_data) return {};
    auto box = iface.confirm_accept().decode_box(*f);
    EXPECT_TRUE(box.ok());
    return box.ok() ? std::move(box->packages) : std::vector<DynamicPackage>{};
  }

 private:
  // Takes its arguments by value, so the coroutine frame owns them for as long as the send is
  // suspended.
  static asio::awaitable<HalvoResult<void>> send_on(AcceptInterface iface, std::vector<DynamicPackage> packages) {
    co_return co_await iface.send_packages(std::move(packages));
  }
  static asio::awaitable<HalvoResult<interface::TcpFrame>> read_on(TcpConnection conn) {
    co_return co_await conn.read_frame(3s);
  }

  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<AcceptInterface, PackageBox>> got;
  };
  IoThreads& io_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::shared_ptr<FakeStack> stack_;
  TcpListener listener_;
};

// Has to carry the sequence of the SynTunnel it answers. Result 0 accepts; the tests below expect
// 1 and 2 to end the attempt.
AckTunnel ack_of(TempSeq seq, uint8_t result, Device desc) {
  AckTunnel a;
  a.sequence = seq;
  a.result = result;
  a.mtu = 1472;
  a.to_device_desc = std::move(desc);
  return a;
}

using Opened = std::pair<HalvoResult<PackageBox>, std::optional<interface::TcpInterface>>;
// Plays the connecting side: opens the connection, sends the SynTunnel and waits for the answer.
// The interface is returned beside the answer, even when confirming failed, so the caller keeps
// the connection and can later check whether it was shut down. It is nullopt only when connecting
// itself failed.
asio::awaitable<Opened> open_and_confirm(Executor ex, Endpoint to, DeviceId me, history::Keystore ks, MixAesKey k,
                                         SynTunnel syn) {
  auto iface = co_await interface::TcpInterface::connect(ex, to, me, k, 2s);
  if (!iface.ok()) co_return Opened{HalvoResult<PackageBox>(iface.error()), std::nullopt};
  std::vector<DynamicPackage> first{std::move(syn)};
  auto answer = co_await iface->confirm_connect(ks, std::move(first), 2s);
  co_return Opened{std::move(answer), std::optional(*iface)};
}

// The bytes live in the coroutine frame, which keeps the view given to send_raw_data valid until
// the send has finished.
asio::awaitable<HalvoResult<void>> send_raw_on(AcceptInterface i, std::vector<uint8_t> b) {
  co_return co_await i.confirm_accept().send_raw_data(protocol::MutBytes(b));
}

// Lets the test choose the limit: 3 s to see a replaced connection end, 100 ms to show that a live
// one merely stays silent.
asio::awaitable<HalvoResult<interface::TcpFrame>> read_within(TcpConnection c, Duration d) {
  co_return co_await c.read_frame(d);
}

class TcpTunnelTest : public ::testing::Test {
 protected:
  TcpTunnelTest()
      : stack_(std::make_shared<FakeStack>(io_.executor(), me_)), owner_(new_owner(500)) {}

  std::shared_ptr<FakeOwner> new_owner(uint64_t remote_time) {
    return std::make_shared<FakeOwner>(with_time(peer_id_, remote_time), with_time(me_, 300), fast_config());
  }

  // Binds the tunnel to whatever owner_ is at this moment; a test that needs an empty report list
  // replaces owner_ first.
  std::shared_ptr<TcpTunnel> tunnel_to(const Endpoint& remote) {
    return TcpTunnel::create(owner_, stack_, types::EndpointPair{Endpoint::default_of(remote), remote});
  }

  // A tunnel connected to the manual peer, answered with an accepting AckTunnel.
  std::pair<std::shared_ptr<TcpTunnel>, AcceptInterface> connected(ManualPeer& peer) {
    // connect() returns before the handshake is over, so the peer can take the SynTunnel and
    // answer it on this same thread.
    auto t = tunnel_to(peer.endpoint());
    EXPECT_TRUE(t->connect().ok());
    auto [iface, box] = peer.take();
    const auto* syn = box.first_non_exchange()->get_if<SynTunnel>();
    EXPECT_NE(syn, nullptr);
    peer.send(iface, {ack_of(syn->sequence, 0, with_time(peer_id_, 500))});
    EXPECT_TRUE(tolm_test::eventually([&] { return t->state() == TunnelState::active(500); }, 5s));
    // Waiting for the state alone is not enough: a test that then reads reports().at(0) could find
    // the list still empty.
    EXPECT_TRUE(reported(TunnelState::active(500)));
    return {t, iface};
  }

  // The owner's last report reaches `now` (reports follow the state change).
  ::testing::AssertionResult reported(TunnelState now) {
    return tolm_test::eventually([&] {
      auto r = owner_->reports();
      return !r.empty() && r.back().second == now;
    }, 5s);
  }

  // Order matters: stack_ and owner_ are built from io_, me_ and peer_id_, so those three have to
  // be declared first.
  IoThreads io_;
  const Identity me_ = make_identity(41);
  const Identity peer_id_ = make_identity(42);
  std::shared_ptr<FakeStack> stack_;
  std::shared_ptr<FakeOwner> owner_;
};

TEST(TcpActivationOrderTest, TimestampThenSequenceOnTheCircle) {
  constexpr uint32_t kTop = 0xFFFFFFFFu;
  struct Case {
    uint64_t t0;
    uint32_t s0;
    uint64_t t;
    uint32_t s;
    bool newer;
  };
  // Worked through: kTop - 15 is 2^32 - 16, so sequence 5 lies 21 steps ahead of it across the
  // wrap, while kTop - 255 lies 240 steps behind. An equal pair, as in the last row, is not newer.
  const Case cases[] = {
      {100, kTop - 15, 100, 5, true},           // wrapped past 2^32
      {100, kTop - 15, 100, kTop - 255, false},  // behind
      {100, kTop - 15, 101, 1, true},           // a later timestamp wins outright
      {101, 5, 100, 6, false},                   // an earlier one never does
      {100, 0, 100, 1, true},                    // 0 compares as a plain number
      {100, 7, 100, 0, false},
      {100, 7, 100, 7, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_activation(c.t0, TempSeq(c.s0), c.t, TempSeq(c.s)), c.newer)
        << c.t0 << "/" << c.s0 << " -> " << c.t << "/" << c.s;
  }
}

TEST_F(TcpTunnelTest, ConnectActivatesAndCarriesFramesUntilTheRemoteCloses) {
  ManualPeer peer(io_, peer_id_);
  auto c = connected(peer);
  auto& t = c.first;
  auto& iface = c.second;
  EXPECT_EQ(owner_->reports().at(0), (std::pair{TunnelState::connecting(), TunnelState::active(500)}));
  EXPECT_EQ(owner_->handled().at(0), PackageCmdCode::AckTunnel);

  // Raw data given whole, then three ring slots: one frame each, exactly L bytes.
  std::vector<uint8_t> raw{0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The first two bytes of the buffer are room for the length header: all 10 count as sent, but
  // only 8 arrive as the frame's body.
  ASSERT_EQ(*t->send_raw_data(raw), 10u);
  auto f = peer.read(iface);
  ASSERT_TRUE(f.ok() && f->raw_data);
  EXPECT_EQ(f->body.size(), 8u);
  std::vector<uint8_t> slots(3 * TcpRawDataRing::kSlot, 0xEE);
  const uint16_t lens[] = {1, 700, 1470};
  for (size_t i = 0; i < 3; ++i) {
    // Each slot starts with its length, high byte first: 700 is 0x02BC, stored as 0x02 then 0xBC.
    // Slots have a fixed stride, yet only the stated number of bytes goes out.
    slots[i * TcpRawDataRing::kSlot] = static_cast<uint8_t>(lens[i] >> 8);
    slots[i * TcpRawDataRing::kSlot + 1] = static_cast<uint8_t>(lens[i]);
  }
  ASSERT_TRUE(t->write_raw_data(slots).ok());
  for (uint16_t len : lens) {
    auto s = peer.read(iface);
    ASSERT_TRUE(s.ok() && s->raw_data);
    EXPECT_EQ(s->body.size(), len);
  }
  EXPECT_FALSE(*t->raw_data_full());
  // 100 bytes do not fill one slot, and the ring takes only whole slots.
  auto partial = t->write_raw_data(std::vector<uint8_t>(100));
  EXPECT_EQ(partial.error().code(), HalvoErrorCode::InvalidParam);

  // A ping is answered with its id; datagrams and session data reach the owner.
  protocol::PingTunnel ping;
  ping.package_id = 7;
  peer.send(iface, {ping});
  auto answer = peer.read_box(iface);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].as<protocol::PingTunnelResp>().ack_package_id, 7u);
  peer.send(iface, {protocol::SessionData{}});  // both run to the end of their box
  peer.send(iface, {protocol::Datagram{}});
  // Three, not four: the AckTunnel from connecting, the session data and the datagram. The tunnel
  // answered the ping itself without handing it to the owner.
  ASSERT_TRUE(tolm_test::eventually([&] { return owner_->handled().size() == 3; }, 5s));
  EXPECT_EQ(owner_->handled()[1], PackageCmdCode::SessionData);
  EXPECT_EQ(owner_->handled()[2], PackageCmdCode::Datagram);
  std::vector<uint8_t> back(12, 0);
  back[2] = 0x55;
  auto out = io_.run(send_raw_on(iface, back));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(tolm_test::eventually([&] { return owner_->raw().size() == 1; }, 5s));
  // Of the 12 bytes sent, the two header bytes are stripped, so the owner sees 10.
  EXPECT_EQ(owner_->raw()[0].size(), 10u);

  iface.connection.shutdown();
  EXPECT_TRUE(reported(TunnelState::dead()));
  EXPECT_EQ(owner_->reports().back(), (std::pair{TunnelState::active(500), TunnelState::dead()}));
  EXPECT_EQ(t->send_package(ping).error().msg(), "tunnel not active");
}

TEST_F(TcpTunnelTest, AnAnswerOtherThanOneAcceptingAckKillsTheAttempt) {
  ManualPeer peer(io_, peer_id_);
  struct Case {
    const char* what;
    uint8_t result;
    bool two;
  };
  for (const Case& c : {Case{"refused", 1, false}, Case{"two packages", 0, true}, Case{"unknown result", 2, false}}) {
    SCOPED_TRACE(c.what);
    // A fresh owner for each case, since the Dead report of the case before would satisfy
    // reported() at once.
    owner_ = new_owner(500);
    auto t = tunnel_to(peer.endpoint());
    ASSERT_TRUE(t->connect().ok());
    // The peer has not answered yet, so the first attempt is still under way and a second one is
    // refused.
    EXPECT_EQ(t->connect().error().msg(), "connector exists");
    auto taken = peer.take();
    auto& iface = taken.first;
    auto& box = taken.second;
    // The answer echoes the right sequence, so the only thing wrong with it is its result or the
    // number of packages.
    const TempSeq seq = box.first_non_exchange()->as<SynTunnel>().sequence;
    std::vector<DynamicPackage> answer{ack_of(seq, c.result, with_time(peer_id_, 500))};
    // Either ack would be accepted alone; it is the second package in the box that ends the
    // attempt.
    if (c.two) answer.emplace_back(ack_of(seq, 0, with_time(peer_id_, 500)));
    peer.send(iface, std::move(answer));
    EXPECT_TRUE(reported(TunnelState::dead()));
    EXPECT_EQ(owner_->reports().back(), (std::pair{TunnelState::connecting(), TunnelState::dead()}));
    // Dead is final: a new attempt needs a new tunnel.
    EXPECT_EQ(t->connect().error().msg(), "tunnel already dead");
  }
}

TEST_F(TcpTunnelTest, AcceptedSynTunnelsFollowTheActivationOrder) {
  // This side accepts; the peer opens connections with chosen sequences.
  auto accept_side = TcpListener::bind(loopback_tcp(0), std::nullopt, std::nullopt);
  ASSERT_TRUE(accept_side.ok());
  auto me_stack = std::make_shared<FakeStack>(io_.executor(), me_);
  auto owner = new_owner(100);
  const Endpoint local = accept_side->local();
  auto t = TcpTunnel::create(owner, me_stack, types::EndpointPair{local, Endpoint::default_of(local)});
  // Success is expected for the refused connection as well: the refusal travels to the peer as
  // result 1 in the AckTunnel, not as an error from accept_interface.
  me_stack->on_first_box = [t](AcceptInterface iface, PackageBox box) {
    EXPECT_TRUE(t->accept_interface(std::move(iface), std::move(box.packages)).ok());
  };
  accept_side->start(me_stack);

  history::Keystore peer_ks = keystore_of(peer_id_);
  auto key = *peer_ks.create_key(me_.device.desc, true);
  // Every connection carries timestamp 100, so the timestamps tie and the sequence alone decides.
  auto open = [&](uint32_t seq) {
    SynTunnel syn;
    syn.sequence = TempSeq(seq);
    syn.to_device_id = me_.id;
    syn.from_device_desc = with_time(peer_id_, 100);
    return io_.run(open_and_confirm(io_.executor(), local, me_.id, peer_ks, key.key, std::move(syn)));
  };
  // 99 stands for no answer at all, so a failed exchange matches neither 0 nor 1.
  auto result_of = [](const HalvoResult<PackageBox>& a) { return a.ok() ? a->packages.at(0).as<AckTunnel>().result : 99; };

  auto [first, first_iface] = open(0xFFFFFFF0u);
  EXPECT_EQ(result_of(first), 0);
  EXPECT_TRUE(tolm_test::eventually([&] { return t->state() == TunnelState::active(100); }, 5s));
  auto [wrapped, wrapped_iface] = open(5);  // after 2^32 - 16 on the circle: replaces it
  EXPECT_EQ(result_of(wrapped), 0);
  auto old_end = io_.run(read_within(first_iface->connection, 3s));
  EXPECT_FALSE(old_end.ok());  // the replaced connection was shut down
  // 0xFFFFFF00 is 261 steps behind the current sequence 5, counted back across the wrap.
  auto [behind, behind_iface] = open(0xFFFFFF00u);
  EXPECT_EQ(result_of(behind), 1);  // refused, and the tunnel stays on sequence 5
  EXPECT_EQ(t->state(), (TunnelState::active(100)));
  // A timeout, unlike the error on the replaced connection, shows that this one is still open and
  // just has nothing to read.
  auto still = io_.run(read_within(wrapped_iface->connection, 100ms));
  EXPECT_EQ(still.error().code(), HalvoErrorCode::Timeout);
  accept_side->stop();
}

TEST_F(TcpTunnelTest, PreActiveQueuesUntilTheQueueIsFull) {
  auto t = tunnel_to(Endpoint::default_tcp(loopback_tcp(0)));  // remote port 0: only a reverse connect
  stack_->cached_ = with_time(peer_id_, 500);
  EXPECT_EQ(t->send_package(protocol::PingTunnel{}).error().msg(), "tunnel not active");
  auto owner = t->pre_active(50);
  ASSERT_TRUE(owner.ok());
  // PreActive looks like Active from outside and is reported as such, although there is no
  // connection yet.
  EXPECT_EQ(owner_->reports().at(0), (std::pair{TunnelState::connecting(), TunnelState::active(50)}));
  // Nothing drains the queue, as the reverse call brings no connection: 100 pings fit and the next
  // one gets Pending.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t->send_package(protocol::PingTunnel{}).ok()) << i;
  auto over = t->send_package(protocol::PingTunnel{});
  EXPECT_EQ(over.error().code(), HalvoErrorCode::Pending);
  // The queue is still full here, yet the answer is UnSupport and not Pending: this package type
  // is refused whatever room there is.
  EXPECT_EQ(t->send_package(protocol::SessionData{}).error().code(), HalvoErrorCode::UnSupport);
  // The first send started the reverse connect; its call got a payload.
  EXPECT_TRUE(tolm_test::eventually([&] { return stack_->calls_.load() == 1; }, 5s));
  EXPECT_GT(stack_->reverse_payload_len_.load(), 100u);
  EXPECT_EQ(t->connect().error().code(), HalvoErrorCode::AlreadyExists);
  auto with_iface = t->connect_with_interface(interface::TcpInterface{});
  EXPECT_EQ(with_iface.error().msg(), "tunnel already active");
  // Older timestamps change nothing; a newer one is reported.
  ASSERT_TRUE(t->pre_active(40).ok());
  // The report below goes from 50 straight to 60, which also shows that the call with 40 left the
  // timestamp alone.
  ASSERT_TRUE(t->pre_active(60).ok());
  EXPECT_EQ(owner_->reports().back(), (std::pair{TunnelState::active(50), TunnelState::active(60)}));
  t->reset();  // only an Active tunnel goes Dead by reset
  EXPECT_EQ(t->state(), (TunnelState::active(60)));
  t->mark_dead(TunnelState::active(60));  // PreActive: unchanged
  EXPECT_EQ(t->state(), (TunnelState::active(60)));
}

// A connection's first package whose description does not verify leaves
// the tunnel as it was: nothing reported, nothing handed on.
TEST_F(TcpTunnelTest, AFirstPackageWhoseBodyDoesNotVerifyChangesNothing) {
  protocol::TcpSynConnection syn;
  syn.from_device_desc = with_time(peer_id_, 100);
  protocol::TcpAckConnection ack;
  ack.to_device_desc = with_time(peer_id_, 100);
  const std::pair<const char*, DynamicPackage> cases[] = {{"TcpSynConnection", syn}, {"TcpAckConnection", ack}};
  // Set before any tunnel exists, so both cases meet the refusal on their very first package.
  owner_->refuse_body = tolm_base::HalvoError(HalvoErrorCode::InvalidInput, "body not signed");
  for (const auto& [name, first] : cases) {
    SCOPED_TRACE(name);
    auto t = tunnel_to(loopback_tcp(9));
    // A default AcceptInterface is enough, because the attempt ends at the refused description,
    // before any traffic is needed.
    auto r = t->accept_interface(AcceptInterface{}, {first});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg(), "body not signed");
    EXPECT_EQ(t->state(), TunnelState::connecting());
  }
  EXPECT_TRUE(owner_->reports().empty());
  EXPECT_TRUE(owner_->handled().empty());
}

TEST_F(TcpTunnelTest, ConnectingTunnelRules) {
  auto t = tunnel_to(loopback_tcp(9));
  t->reset();
  EXPECT_EQ(t->state(), TunnelState::connecting());
  EXPECT_EQ(t->raw_data_full().error().msg(), "not active");
  // The argument is the state the caller last saw; here it matches the current one, so the tunnel
  // dies.
  t->mark_dead(TunnelState::connecting());
  EXPECT_TRUE(t->state().is_dead());
  EXPECT_EQ(owner_->reports().back(), (std::pair{TunnelState::connecting(), TunnelState::dead()}));
  EXPECT_EQ(t->pre_active(1).error().msg(), "tunnel dead");
}

TEST_F(TcpTunnelTest, KeeperPingsAnIdleTunnelAndDeclaresItDead) {
  ManualPeer peer(io_, peer_id_);
  auto c = connected(peer);
  auto& t = c.first;
  auto& iface = c.second;
  t->retain_keeper();  // Active at the first keeper: the ping loop starts at once
  owner_->clock().advance(45ms);  // passes at 0, 20 and 40 ms: idle past the 20 ms interval
  auto ping = peer.read_box(iface);
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].cmd_code(), PackageCmdCode::PingTunnel);
  // The peer never answered the ping, so nothing has arrived to end the idle time.
  owner_->clock().advance(2s);  // idle past the 1 s timeout
  EXPECT_TRUE(reported(TunnelState::dead()));
  EXPECT_EQ(owner_->reports().back(), (std::pair{TunnelState::active(500), TunnelState::dead()}));
  t->release_keeper();
  t->release_keeper();  // saturates at 0
  EXPECT_EQ(t->keeper_count(), 0u);
}

TEST_F(TcpTunnelTest, RetainOnPreActiveConnectsAfterTheDelayUnlessReleased) {
  ManualPeer peer(io_, peer_id_);
  auto released = tunnel_to(peer.endpoint());
  ASSERT_TRUE(released->pre_active(500).ok());
  // Retained and released before the clock moves: once the 30 ms delay has passed, no keeper is
  // left and no connection may be opened.
  released->retain_keeper();
  released->release_keeper();
  owner_->clock().advance(50ms);
  // Real time, not the manual clock: an unwanted connection would need a moment to reach the
  // listener.
  EXPECT_TRUE(peer.idle_for(150ms));

  // The same steps without the release do connect, which shows that the silence above came from
  // the release.
  auto kept = tunnel_to(peer.endpoint());
  ASSERT_TRUE(kept->pre_active(500).ok());
  kept->retain_keeper();
  owner_->clock().advance(50ms);
  auto [iface, box] = peer.take();
  EXPECT_NE(box.first_non_exchange()->get_if<SynTunnel>(), nullptr);
  kept->release_keeper();
}

}  // namespace
}  // namespace tolm_yro::tunnel
