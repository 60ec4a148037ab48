/*
 * Runs the TCP transport over loopback sockets, from binding a listener to framing on an open
 * connection. In the listener tests a real TcpListener hands first boxes to FakeHost, which queues
 * them under a mutex until the test body takes them; clients are either a TcpInterface driven by
 * connect_and_confirm or a PlainSocket writing chosen bytes. Those tests call start() before they
 * use the port or the host. The frame tests turn this round: a PlainListener holds the far end, so
 * the exact bytes sent can be read and others written back.
 */
#include "tolm_yro/interface/tcp.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_base/base/time.h"
#include "tolm_yro/interface/box_frames.h"

namespace tolm_yro::interface {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::AckTunnel;
using protocol::Exchange;
using protocol::SessionData;
using protocol::SynTunnel;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::IoThreads;
using test::loopback_tcp;
using test::PlainListener;
using test::PlainSocket;
using tolm_base::HalvoErrorCode;
using tolm_base::SocketAddr;

// Builds a separate keystore on each call, so client and host know a key in common only after
// add_key on both sides or an Exchange.
history::Keystore keystore_of(const Identity& id) {
  return history::Keystore(id.key, id.device.desc, history::KeystoreConfig{}, nullptr);
}

SynTunnel syn_to(const DeviceId& to, const Identity& from, uint32_t seq) {
  SynTunnel syn;
  syn.sequence = types::TempSeq(seq);
  syn.to_device_id = to;
  syn.from_device_desc = from.device;
  syn.send_time = tolm_base::halvo_time_now();
  return syn;
}

// The stack's side of the listener: records every first box and answers a
// SynTunnel with an AckTunnel of the same sequence.
class FakeHost final : public TcpListenerHost {
 public:
  // Keeps a reference to id, which must outlive the host; the fixture's server_ does.
  FakeHost(Executor ex, const Identity& id, Duration timeout)
      : ex_(std::move(ex)), id_(id), keystore_(keystore_of(id)), timeout_(timeout) {}

  Executor executor() const override { return ex_; }
  DeviceId local_device_id() const override { return id_.id; }
  history::Keystore keystore() const override { return keystore_; }
  Duration first_box_timeout() const override { return timeout_; }
  // Spawns the answer first and records the box second, whatever it returns, so a refused box can
  // still be taken and checked by the test.
  bool on_tcp_first_box(AcceptInterface iface, PackageBox box) override {
    // Skipping a leading Exchange lets [Exchange, SynTunnel] and a lone SynTunnel be answered
    // alike. The pointer reaches into box, so it must not be used once box is moved below.
    const SynTunnel* syn = box.first_non_exchange() ? box.first_non_exchange()->get_if<SynTunnel>() : nullptr;
    if (syn != nullptr) {
      AckTunnel ack;
      ack.sequence = syn->sequence;
      ack.mtu = 1472;
      ack.to_device_desc = id_.device;
      // iface is copied here because the original is moved into got_ below, while the coroutine
      // may still be running.
      asio::co_spawn(iface.connection.executor(), answer(iface, std::vector<DynamicPackage>{ack}), asio::detached);
    }
    std::lock_guard lock(mu_);
    got_.emplace_back(std::move(iface), std::move(box));
    cv_.notify_all();
    return !refuse;
  }

  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Removes and returns the oldest box. The predicate is checked before waiting, so a box that
  // came before this call is not missed. With none after 5 s there is no value to return, and as
  // ADD_FAILURE does not leave the function, the process aborts.
  std::pair<AcceptInterface, PackageBox> take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return !got_.empty(); })) {
      ADD_FAILURE() << "no first box";
      std::abort();
    }
    auto v = std::move(got_.front());
    got_.erase(got_.begin());
    return v;
  }
  // The host's own store, where keystore() gives out a copy. The tests count on copies sharing
  // their keys: one the listener stores must show up here.
  const history::Keystore& ks() const { return keystore_; }
  // The box is answered all the same, as a stack answers before it finds
  // a later package wrong.
  std::atomic<bool> refuse{false};

 private:
  // Static and with by-value parameters, so the coroutine frame owns all it uses and does not
  // depend on the host. The check is an EXPECT because ASSERT contains a plain return, which a
  // coroutine cannot have.
  static asio::awaitable<void> answer(AcceptInterface iface, std::vector<DynamicPackage> packages) {
    auto r = co_await iface.send_packages(std::move(packages));
    EXPECT_TRUE(r.ok());
  }

  Executor ex_;
  // Declared before keystore_, whose initializer reads it.
  const Identity& id_;
  history::Keystore keystore_;
  Duration timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<AcceptInterface, PackageBox>> got_;
};

class TcpListenerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port. A second call in one test replaces both listener and
  // host, so earlier boxes and keys are gone; stop the old listener first.
  void start(Duration first_box_timeout = 5s) {
    listener_.emplace(*TcpListener::bind(loopback_tcp(0), std::nullopt, std::nullopt));
    host_ = std::make_shared<FakeHost>(io_.executor(), server_, first_box_timeout);
    listener_->start(host_);
  }
  void TearDown() override {
    // Tests that bind their own listener never call start(), which leaves this one empty.
    if (listener_) listener_->stop();
  }
  uint16_t port() const { return listener_->local().addr().port; }

  // Client side of a handshake: connects expecting server_'s id, sends packages as the first box
  // and returns the box that answers. Keystore, key and packages are taken by value so that they
  // live as long as the coroutine.
  asio::awaitable<HalvoResult<PackageBox>> connect_and_confirm(history::Keystore ks, MixAesKey key,
                                                               std::vector<DynamicPackage> packages) {
    HALVO_CO_TRY(TcpInterface iface,
                 co_await TcpInterface::connect(io_.executor(), listener_->local(), server_.id, key, 2s));
    co_return co_await iface.confirm_connect(ks, std::move(packages), 2s);
  }

  // Declared first and so destroyed last, after the listener and host that use its executor.
  IoThreads io_;
  const Identity server_ = make_identity(21);
  const Identity client_ = make_identity(22);
  std::optional<TcpListener> listener_;
  std::shared_ptr<FakeHost> host_;
};

TEST_F(TcpListenerTest, BindsKernelPortsAndRefusesAPortInUse) {
  const Endpoint v6 = Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, *SocketAddr::from_str("[::1]:0"));
  for (const Endpoint& ep : {loopback_tcp(0), v6}) {
    SCOPED_TRACE(ep.to_string());
    auto first = TcpListener::bind(ep, std::nullopt, std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    const uint16_t port = first->local().addr().port;
    EXPECT_NE(port, 0);
    Endpoint again = ep;
    again.mut_addr().port = port;
    // first is still in scope and holds the port, so this bind has to fail. The two address
    // families report that with different codes, and the test pins both.
    auto second = TcpListener::bind(again, std::nullopt, std::nullopt);
    ASSERT_FALSE(second.ok());
    if (ep.addr().ip.is_v6()) {
      EXPECT_EQ(second.error().code(), HalvoErrorCode::AlreadyExists);
      EXPECT_EQ(second.error().msg(), "bind port failed");
    } else {
      EXPECT_EQ(second.error().code(), HalvoErrorCode::AddrInUse);
    }
  }
}

TEST_F(TcpListenerTest, OuterEndpointUpdatesAndReset) {
  auto l = *TcpListener::bind(loopback_tcp(0), std::nullopt, uint16_t{9000});
  const Endpoint a = loopback_tcp(7000), b = loopback_tcp(7001);
  // True means the outer endpoint changed: setting a is a change, a again is not, b is.
  EXPECT_TRUE(l.update_outer(a));
  EXPECT_FALSE(l.update_outer(a));
  EXPECT_TRUE(l.update_outer(b));
  EXPECT_EQ(l.outer(), b);
  EXPECT_EQ(l.mapping_port(), uint16_t{9000});
  l.reset(loopback_tcp(8000));
  EXPECT_EQ(l.local(), loopback_tcp(8000));
  EXPECT_FALSE(l.outer().has_value());
}

// The key an Exchange brings is stored once the host took the box, and not
// when it refused it.
TEST_F(TcpListenerTest, ExchangeLedFirstBoxReachesTheHostAndItsAnswerComesBack) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    // The second pass must stop the first pass's listener before start() replaces it.
    if (listener_) listener_->stop();
    start();
    // Set before the client connects, so the host already sees it when the box arrives.
    host_->refuse = refused;
    history::Keystore client_ks = keystore_of(client_);
    auto key = client_ks.create_key(server_.device.desc, true);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->is_unconfirmed());

    auto answer = io_.run(connect_and_confirm(client_ks, key->key, {syn_to(server_.id, client_, 7)}));
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    ASSERT_EQ(answer->packages.size(), 1u);
    ASSERT_NE(answer->packages[0].get_if<AckTunnel>(), nullptr);
    EXPECT_EQ(answer->packages[0].as<AckTunnel>().sequence, types::TempSeq(7));

    auto [iface, box] = host_->take();
    EXPECT_EQ(iface.remote_device_id, client_.id);
    EXPECT_EQ(iface.local, listener_->local());
    EXPECT_TRUE(iface.key.same_key(key->key));
    // The client passed one package; the Exchange in front was added because its key is
    // unconfirmed.
    ASSERT_EQ(box.packages.size(), 2u);
    EXPECT_NE(box.packages[0].get_if<Exchange>(), nullptr);
    EXPECT_EQ(box.packages[1].as<SynTunnel>().sequence, types::TempSeq(7));
    // A box is through once it no longer counts as pending.
    EXPECT_TRUE(tolm_test::eventually([&] { return listener_->pending_first_boxes() == 0; }, 5s));
    // Read only after the wait above. The answer is spawned inside the host's call, before the
    // return value decides whether the key is stored, so a look-up right after the answer would
    // race with the store.
    auto known = host_->ks().get_key_by_remote(client_.id, false);
    EXPECT_EQ(known.has_value(), !refused);
    if (known) {
      EXPECT_TRUE(known->key.same_key(key->key));
    }
  }
}

TEST_F(TcpListenerTest, KnownKeyNeedsNoExchange) {
  start();
  history::Keystore client_ks = keystore_of(client_);
  const MixAesKey key = protocol::test::counting_pair(3);
  client_ks.add_key(key, server_.id);  // Received: the client sends no Exchange
  // Each side files the same key under the other's id. This must precede the connection: without
  // an Exchange, the host's store is the listener's only source for the key and the client's id.
  host_->ks().add_key(key, client_.id);

  auto answer = io_.run(connect_and_confirm(client_ks, key, {syn_to(server_.id, client_, 9)}));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  auto [iface, box] = host_->take();
  EXPECT_EQ(iface.remote_device_id, client_.id);
  ASSERT_EQ(box.packages.size(), 1u);
  EXPECT_EQ(box.packages[0].as<SynTunnel>().sequence, types::TempSeq(9));
}

TEST_F(TcpListenerTest, ConfirmRefusesBeforeWriting) {
  start();
  history::Keystore client_ks = keystore_of(client_);
  // No key for the server at all.
  auto none = io_.run(connect_and_confirm(client_ks, protocol::test::counting_pair(9), {syn_to(server_.id, client_, 1)}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), HalvoErrorCode::CryptoError);
  EXPECT_EQ(none.error().msg(), "key not exists");
  // An unconfirmed key needs an Exchange, which a SessionData cannot lead.
  auto key = *client_ks.create_key(server_.device.desc, true);
  auto session = io_.run(connect_and_confirm(client_ks, key.key, {SessionData{}}));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().code(), HalvoErrorCode::InvalidInput);
  EXPECT_EQ(session.error().msg(), "exchange cannt merge with first package");
  EXPECT_TRUE(tolm_test::eventually([&] { return listener_->pending_first_boxes() == 0; }, 5s));
  EXPECT_EQ(host_->count(), 0u);
}

TEST_F(TcpListenerTest, BadFirstFramesCloseTheConnection) {
  // Short, so that the case which sends nothing times out well within the 3 s each socket waits
  // below; the default 5 s would not.
  start(300ms);
  history::Keystore client_ks = keystore_of(client_);
  auto key = *client_ks.create_key(server_.device.desc, true);
  // An Exchange addressed to another device does not verify here.
  std::vector<uint8_t> foreign(protocol::kMaxBoxLen);
  {
    // Only the SynTunnel and the Exchange made from it name the other device. The box and its
    // encrypted key are made for server_, and the signature is client_'s own, so decoding works
    // and the Exchange check is what fails.
    const Identity other = make_identity(23);
    SynTunnel syn = syn_to(other.id, client_, 3);
    Exchange e = Exchange::from_syn_tunnel(syn, key.key_encrypted, key.key.mix_key);
    ASSERT_TRUE(e.sign(*client_.signer).ok());
    PackageBox box(server_.id, key.key);
    box.push(std::move(e)).push(std::move(syn));
    auto rest = tcp::encode_first_box(box, MutBytes(foreign), protocol::FirstBoxEncodeContext{});
    ASSERT_TRUE(rest.ok());
    // The encoder returns the unused tail: of 1000 bytes with a tail of 600, the first 400 are the
    // box.
    foreign.resize(foreign.size() - rest->size());
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The first two bytes are a big-endian header whose top bit marks raw data. 0x80 0x05 is thus 5
  // raw bytes, 0x77 0xFF announces a box of 30719 bytes, and 0x00 0x04 is a complete box of 4
  // bytes that are no valid content.
  const Case cases[] = {
      {"raw data", {0x80, 0x05, 1, 2, 3, 4, 5}},
      {"box longer than the buffer", {0x77, 0xFF, 0, 0}},
      {"exchange for another device", foreign},
      {"nothing within the first-box time", {}},
      {"box that does not decode", {0x00, 0x04, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainSocket s = PlainSocket::connect_to(port());
    s.write(c.bytes);
    EXPECT_TRUE(s.closed_by_peer(3s));
  }
  EXPECT_EQ(host_->count(), 0u);
  EXPECT_TRUE(tolm_test::eventually([&] { return listener_->pending_first_boxes() == 0; }, 5s));
}

// In all and per source address (sources on 127.0.0.0/8).
TEST_F(TcpListenerTest, PendingFirstBoxesAreCapped) {
  // Long enough that the silent connections do not expire while the test is still filling the
  // limits.
  start(5s);
  std::vector<PlainSocket> silent;
  for (size_t i = 0; i < kMaxPendingFirstBoxesPerSource; ++i) silent.push_back(PlainSocket::connect_to(port(), 2));
  // Waiting for the full count makes sure that the next connection is the surplus one.
  ASSERT_TRUE(tolm_test::eventually([&] { return listener_->pending_first_boxes() == kMaxPendingFirstBoxesPerSource; }, 5s));
  PlainSocket same = PlainSocket::connect_to(port(), 2);
  EXPECT_TRUE(same.closed_by_peer(2s));
  // Each further source gets exactly its share. With a share of 8, i from 8 to 15 gives source 4
  // and 16 to 23 gives source 5, so only the total limit is reached anew.
  for (size_t i = kMaxPendingFirstBoxesPerSource; i < kMaxPendingFirstBoxes; ++i)
    silent.push_back(PlainSocket::connect_to(port(), static_cast<uint8_t>(3 + i / kMaxPendingFirstBoxesPerSource)));
  ASSERT_TRUE(tolm_test::eventually([&] { return listener_->pending_first_boxes() == kMaxPendingFirstBoxes; }, 5s));
  // Source 40 has nothing pending, so the total limit must be what closes it. That holds while the
  // total is at most 37 times the share; beyond that the loop above would use 40 too.
  PlainSocket over = PlainSocket::connect_to(port(), 40);
  EXPECT_TRUE(over.closed_by_peer(2s));
  // The newcomer is turned away; the oldest waiting connection is not dropped to make room.
  EXPECT_FALSE(silent.front().closed_by_peer(50ms));
  silent.clear();
  EXPECT_TRUE(tolm_test::eventually([&] { return listener_->pending_first_boxes() == 0; }, 5s));
}

// ---- frames on an open connection ------------------------------------------------------

class PackageInterfaceTest : public ::testing::Test {
 protected:
  // Connecting before accepting works on one thread, since the kernel completes the connection in
  // the listen backlog. The interface is put together by hand, without a handshake, so its device
  // id and key are arbitrary.
  void SetUp() override {
    auto conn = io_.run(TcpConnection::connect(io_.executor(), plain_.endpoint(), 2s));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    far_ = plain_.accept();
    iface_.emplace(PackageInterface{*conn, conn->local(), conn->remote(), make_identity(31).id,
                                    protocol::test::counting_pair(1)});
  }
  // Owns the frame, because send_raw_data writes the header into the buffer it is given.
  static asio::awaitable<HalvoResult<void>> send_raw(PackageInterface iface, std::vector<uint8_t> frame) {
    co_return co_await iface.send_raw_data(MutBytes(frame));
  }
  static asio::awaitable<HalvoResult<TcpFrame>> read(TcpConnection conn) {
    co_return co_await conn.read_frame(2s);
  }

  IoThreads io_;
  PlainListener plain_;
  PlainSocket far_;
  std::optional<PackageInterface> iface_;
};

TEST_F(PackageInterfaceTest, RawDataFramesOnTheWire) {
  // The two leading zeros are room for the header, which becomes 0x8000 | 8 for the 8 bytes of
  // payload.
  std::vector<uint8_t> frame{0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(io_.run(send_raw(*iface_, frame)).ok());
  EXPECT_EQ(far_.read(10), (std::vector<uint8_t>{0x80, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The lengths just outside the range: 2 leaves no payload, and 2 + 0x8000 leaves 32768 bytes,
  // one more than the header's 15 length bits can hold.
  for (size_t len : {size_t{2}, size_t{2 + 0x8000}}) {
    auto bad = io_.run(send_raw(*iface_, std::vector<uint8_t>(len)));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidParam);
  }
}

TEST_F(PackageInterfaceTest, BoxesBothWaysAndTheEndOfStream) {
  {
    protocol::PingTunnel ping;
    ping.package_id = 7;
    auto sent = io_.run(iface_->send_packages({ping}));
    ASSERT_TRUE(sent.ok());
    auto header = far_.read(2);
    ASSERT_EQ(header.size(), 2u);
    // A box leaves the top bit clear, so both bytes are length: 0x01 0x20 would be 288.
    const size_t len = size_t{header[0]} << 8 | header[1];
    auto body = far_.read(len);
    ASSERT_EQ(body.size(), len);
    // The far end has no keys of its own and decodes with the interface's id and key.
    auto box = tcp::decode_box(MutBytes(body), iface_->remote_device_id, iface_->key);
    ASSERT_TRUE(box.ok());
    EXPECT_EQ(box->packages.at(0).as<protocol::PingTunnel>().package_id, 7u);
    // The same bytes sent back read as the same box.
    std::vector<uint8_t> again(protocol::kMaxBoxLen);
    PackageBox ping_box(iface_->remote_device_id, iface_->key);
    ping_box.push(ping);
    auto rest = tcp::encode_box(ping_box, MutBytes(again));
    again.resize(again.size() - rest->size());
    far_.write(again);
    auto frame = io_.run(read(iface_->connection));
    ASSERT_TRUE(frame.ok());
    ASSERT_FALSE(frame->raw_data);
    auto back = iface_->decode_box(*frame);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->packages.at(0).as<protocol::PingTunnel>().package_id, 7u);
  }
  // Assigning an empty socket closes the far end, and the next read must report the end of the
  // stream, not a timeout.
  far_ = PlainSocket();
  auto end = io_.run(read(iface_->connection));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code(), HalvoErrorCode::UnexpectedEof);
}

}  // namespace
}  // namespace tolm_yro::interface
