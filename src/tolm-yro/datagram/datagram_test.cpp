// Datagrams over fake tunnels: sizes and fragments on the send side, binds,
// reassembly, expiry and the receive queue.
#include <gtest/gtest.h>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/sn/device_cache.h"

namespace tolm_yro::datagram {
namespace {

using namespace std::chrono_literals;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using stack::test::ep;
using tolm_base::DeviceId;
using tolm_base::HalvoErrorCode;
using tunnel::TunnelState;

const tolm_base::Endpoint kLocal = ep("udp", "127.0.0.1:8000");

// Runs the real manager on a test stack. The tests deliver packages by hand through the manager or
// a tunnel, and move time on through the stack's scheduler.
class DatagramTest : public ::testing::Test {
 protected:
  DatagramTest() : t_(stack::test::make_test_stack(secp_identity(), {kLocal})) {}

  DatagramManager& manager() { return t_.stack->datagram_manager(); }
  // An Active UDP tunnel to the peer, the container's default.
  std::shared_ptr<stack::test::FakeTunnel> connect_peer() {
    auto c = t_.container_for(secp_identity2());
    auto m = c->create_tunnel(types::EndpointPair{kLocal, ep("udp", "127.0.0.2:9000")}, tunnel::ProxyType::none());
    auto f = t_.kinds->fake(m->first);
    f->become(TunnelState::active(5));
    // Kept so that packages delivered later come in on the same container.
    container_ = c;
    return f;
  }
  // The sending vport is fixed, so for one remote the sequence alone decides which datagram a
  // fragment belongs to.
  protocol::Datagram fragment(uint16_t to, uint32_t seq, uint8_t index, uint8_t count, std::vector<uint8_t> data) {
    protocol::Datagram d;
    d.to_vport = to;
    d.from_vport = 7;
    d.sequence = TempSeq(seq);
    d.piece = std::make_pair(index, count);
    d.data = tolm_base::codec::raw::TailedOwnedData(std::move(data));
    return d;
  }
  tolm_base::HalvoResult<void> deliver(const protocol::Datagram& d) {
    // Tests that do not need a connected tunnel get a container for the same peer on first use.
    if (!container_) container_ = t_.container_for(secp_identity2());
    return manager().on_package(d, container_, false);
  }

  stack::test::TestStack t_;
  // Declared after t_, so this reference is released before the stack is torn down.
  tunnel::TunnelContainerRef container_;
};

// Sends lengths on both sides of the package limit and checks how each is cut, that the pieces
// share one header, and that they join back to the original bytes.
TEST_F(DatagramTest, SendSizesAndFragments) {
  auto peer = connect_peer();
  auto guard = manager().bind(5000);
  ASSERT_TRUE(guard.ok());
  struct Case {
    size_t len;
    bool plaintext;
    bool send_time;
    bool sequence;
    std::vector<size_t> pieces;  // empty: one package without piece
  };
  // The sums in the encrypted rows are still rounded down to a multiple of 16: 1464 becomes 1456
  // and fits, while 1480 becomes 1472 and does not. The same 1452 bytes need two fragments
  // encrypted but one package in plaintext.
  const Case cases[] = {
      {1000, false, false, true, {}},                 // H = 8: (1000 + 28) / 16 * 16 = 1024
      {1436, false, false, true, {}},                 // 1436 + 28 = 1464
      {1452, false, false, true, {1426, 26}},         // 1480: over
      {3000, false, false, true, {1426, 1426, 148}},  // P = 1434 - 8
      {1452, true, false, true, {}},                  // 1452 + 8 + 4 = 1464
      {3000, true, true, false, {1446, 1446, 108}},   // H = 12: P = 1458 - 12
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.len);
    peer->sent.clear();
    peer->raw_sent.clear();
    DatagramOptions o;
    // Both zeros only switch the field on; build() replaces them with a generated sequence and the
    // current time.
    if (k.sequence) o.sequence = TempSeq(0);
    if (k.send_time) o.send_time = 0;
    o.plaintext = k.plaintext;
    std::vector<uint8_t> data(k.len);
    // The pattern repeats every 256 bytes and the fragments start at multiples of 1426 or 1446, so
    // fragments in the wrong order would show up in joined.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE((*guard)->send_to(data, o, secp_identity2().id, 80).ok());
    if (k.sequence) {
      EXPECT_NE(o.sequence->value(), 0u);  // taken once, stored back
    }
    std::vector<protocol::Datagram> got;
    // A plaintext send is recorded as encoded bytes and has to be decoded first, starting 8 bytes
    // in; the other kind is recorded as the package itself.
    if (k.plaintext) {
      for (auto& raw : peer->raw_sent) {
        protocol::MergeMap map;
        uint8_t version = 0;
        auto d = protocol::DynamicPackage::decode_first(protocol::ConstBytes(raw.data() + 8, raw.size() - 8), map,
                                                        version);
        ASSERT_TRUE(d.ok());
        got.push_back(d->first.as<protocol::Datagram>());
      }
    } else {
      for (auto& p : peer->sent) got.push_back(p.as<protocol::Datagram>());
    }
    const size_t expect = k.pieces.empty() ? 1 : k.pieces.size();
    ASSERT_EQ(got.size(), expect);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < got.size(); ++i) {
      // In the row without a sequence both sides are empty, which compares equal too.
      EXPECT_EQ(got[i].sequence, o.sequence);
      EXPECT_EQ(got[i].from_vport, 5000);
      EXPECT_EQ(got[i].to_vport, 80);
      if (k.pieces.empty()) {
        EXPECT_FALSE(got[i].piece.has_value());
      } else {
        EXPECT_EQ(got[i].piece, std::make_pair(static_cast<uint8_t>(i), static_cast<uint8_t>(expect)));
        EXPECT_EQ(got[i].data.data.size(), k.pieces[i]);
      }
      joined.insert(joined.end(), got[i].data.data.begin(), got[i].data.data.end());
    }
    EXPECT_EQ(joined, data);
  }
  // More than 255 fragments have no form.
  DatagramOptions o;
  o.sequence = TempSeq(0);
  // With a header of 8 this fills exactly 256 fragments, one more than allowed.
  std::vector<uint8_t> huge(256 * 1426);
  EXPECT_EQ((*guard)->send_to(huge, o, secp_identity2().id, 80).error().code(), HalvoErrorCode::OutOfLimit);
}

// Goes through the background build twice, first with the device missing from the cache and then
// with it present. The caller sees the same Pending both times.
TEST_F(DatagramTest, SendWithoutTunnelIsPendingAndBuildsOne) {
  auto guard = manager().bind(5000);
  DatagramOptions o;
  tolm_base::log::ScopedCapture capture;
  auto r = (*guard)->send_to(std::vector<uint8_t>(10), o, secp_identity2().id, 80);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Pending);
  EXPECT_EQ(r.error().msg(), "pending on building tunnel");
  // The search is only posted by send_to, so nothing happens until the scheduler runs it.
  t_.scheduler->run_due();
  EXPECT_TRUE(capture->contains("failed for device not in cache"));
  EXPECT_TRUE(t_.builders->made.empty());

  // From here on the search finds the device, so the next job creates the container and starts a
  // builder.
  ASSERT_TRUE(t_.stack->device_cache().add(secp_identity2().id, secp_identity2().device));
  EXPECT_EQ((*guard)->send_to(std::vector<uint8_t>(10), o, secp_identity2().id, 80).error().code(),
            HalvoErrorCode::Pending);
  t_.scheduler->run_due();
  ASSERT_EQ(t_.builders->made.size(), 1u);  // a connect builder for the new container
  EXPECT_TRUE(t_.manager().container_of(secp_identity2().id));
  // Fragments that could not go out make the send Pending too.
  std::vector<uint8_t> big(3000);
  // Here the error comes from the count of unsent fragments: 3000 bytes with a header of 4 make
  // three of them.
  EXPECT_EQ((*guard)->send_to(big, o, secp_identity2().id, 80).error().code(), HalvoErrorCode::Pending);
}

// Covers fixed vports, what the end of a guard frees, and random vports drawn from a range small
// enough to run out.
TEST_F(DatagramTest, Binds) {
  auto a = manager().bind(5000);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(manager().bind(5000).error().msg(), "the vport is in-use");
  { auto low = manager().bind(80); }
  EXPECT_EQ(manager().bind(80).error().code(), HalvoErrorCode::AddrInUse);  // below 1024 stays bound
  { auto high = manager().bind(6000); }
  // From 1024 up the end of the guard frees the vport, so it can be bound again.
  EXPECT_TRUE(manager().bind(6000).ok());

  stack::DatagramConfig cfg;
  cfg.random_vport_min = 40000;
  // The upper end is excluded, which leaves two vports to hand out.
  cfg.random_vport_max = 40002;
  uint32_t draws = 0;
  // A counter stands in for the random source: the first bind draws 0 and gets 40000, the second
  // draws 1 and gets 40001, each at the first attempt.
  auto m = std::make_shared<DatagramManager>(t_.stack->weak(), cfg, [&] { return draws++; });
  auto r1 = m->bind(0);
  auto r2 = m->bind(0);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ((*r1)->vport(), 40000);
  EXPECT_EQ((*r2)->vport(), 40001);
  draws = 0;
  tolm_base::log::ScopedCapture capture;
  auto full = m->bind(0);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().msg(), "try random-vport failed");
  // Both vports are taken, so every draw hits a bound one until the attempts are used up. The
  // count rests on the default of random_vport_attempts, which cfg leaves unchanged.
  EXPECT_EQ(draws, 5u);
  EXPECT_TRUE(capture->contains("datagram bind random-vport failed."));
}

// Feeds the fragments in the order 2, 0, 1 with unusable ones in between. Those carry 9s, so one
// accepted by mistake would show in the joined data.
TEST_F(DatagramTest, ReassemblyInAnyOrderOnce) {
  auto guard = manager().bind(5000);
  ASSERT_TRUE(deliver(fragment(5000, 9, 2, 3, {5, 6})).ok());
  ASSERT_TRUE(deliver(fragment(5000, 9, 0, 3, {1, 2})).ok());
  ASSERT_TRUE(deliver(fragment(5000, 9, 0, 3, {9, 9})).ok());  // duplicate: ignored
  ASSERT_TRUE(deliver(fragment(5000, 9, 1, 4, {9, 9})).ok());  // another count: ignored
  ASSERT_TRUE(deliver(fragment(5000, 9, 3, 3, {9, 9})).ok());  // index past count: dropped
  // Index 1 is still missing, because the fragment that claimed a count of 4 was not kept.
  EXPECT_TRUE((*guard)->take_received().empty());
  ASSERT_TRUE(deliver(fragment(5000, 9, 1, 3, {3, 4})).ok());
  auto got = (*guard)->take_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(got[0].source, secp_identity2().id);
  EXPECT_EQ(got[0].from_vport, 7);
  // The whole charge has been given back, and the ignored fragments were not charged in the first
  // place.
  EXPECT_EQ((*guard)->frag_data_size(), 0u);
  ASSERT_TRUE(deliver(fragment(5000, 9, 1, 3, {3, 4})).ok());  // late fragment of a done datagram: a new entry
  // One fragment of one is a whole datagram; a fragment without sequence is dropped.
  ASSERT_TRUE(deliver(fragment(5000, 10, 0, 1, {7})).ok());
  auto nseq = fragment(5000, 11, 0, 2, {1});
  nseq.sequence.reset();
  ASSERT_TRUE(deliver(nseq).ok());
  got = (*guard)->take_received();
  // Only the datagram of one fragment arrives; the late fragment waits in its new entry and the
  // one without a sequence left no trace.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, std::vector<uint8_t>{7});

  // Nothing is bound to 5001, so the manager refuses the package before any tunnel sees it.
  auto unbound = deliver(fragment(5001, 9, 0, 1, {1}));
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().msg(), "no datagram-tunnel bind");
}

// Checks the two ways memory is bounded: the sweep removes what stays incomplete, and the limit
// turns fragments away when the table is full.
TEST_F(DatagramTest, IncompleteDatagramsExpireAndMemoryStaysUnderTheLimit) {
  auto guard = manager().bind(5000);
  ASSERT_TRUE(deliver(fragment(5000, 9, 0, 3, std::vector<uint8_t>(100))).ok());
  const uint64_t held = (*guard)->frag_data_size();
  EXPECT_EQ(held, 100 + DatagramTunnel::kFragmentOverhead);
  t_.scheduler->advance(30s);
  EXPECT_EQ((*guard)->frag_data_size(), held);  // its sweep at 30 s finds it not yet expired
  // A later sweep, now past the expiry time, removes the entry together with its charge.
  t_.scheduler->advance(10s);
  EXPECT_EQ((*guard)->frag_data_size(), 0u);
  EXPECT_EQ((*guard)->pending_fragment_keys(), 0u);

  stack::DatagramConfig cfg;
  // The first value is the limit in bytes and the second the lifetime in microseconds.
  cfg.fragment_limits = {4096, 30000000};
  // Constructed directly and not through create(), so no sweep runs and the limit alone has to
  // hold the table down.
  auto tun = std::make_shared<DatagramTunnel>(t_.stack->weak(), 5002, cfg, 1);
  // Empty fragments of ever new datagrams still count against the limit.
  for (uint32_t seq = 1; seq <= 20; ++seq) ASSERT_TRUE(tun->on_package(fragment(5002, seq, 0, 2, {}), secp_identity2().id, "", false).ok());
  EXPECT_LE(tun->frag_data_size(), 4096u);
  // Each empty fragment costs exactly the overhead, so the limit holds that quotient, rounded
  // down. The 20 sends have to be at least as many, or the limit would not be reached.
  EXPECT_EQ(tun->pending_fragment_keys(), 4096 / DatagramTunnel::kFragmentOverhead);
}

// Checks that a waiter is woken once by the next datagram, that a second one is refused, and that
// the queue stays at its capacity.
TEST_F(DatagramTest, ReceiveQueueAndWaiter) {
  auto guard = manager().bind(5000);
  std::vector<ReceivedDatagram> woke;
  ASSERT_TRUE((*guard)->recv_v([&](std::vector<ReceivedDatagram> v) { woke = std::move(v); }).ok());
  EXPECT_EQ((*guard)->recv_v([](std::vector<ReceivedDatagram>) {}).error().code(), HalvoErrorCode::ErrorState);
  protocol::Datagram d;
  d.to_vport = 5000;
  // The waiter runs inside this call, so woke is already filled when it returns.
  ASSERT_TRUE(deliver(d).ok());
  EXPECT_EQ(woke.size(), 1u);

  // The waiter was used up by the first datagram, so these stay in the queue.
  for (int i = 0; i < 101; ++i) {
    d.from_vport = static_cast<uint16_t>(i);
    ASSERT_TRUE(deliver(d).ok());
  }
  auto all = (*guard)->take_received();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().from_vport, 1);  // the 101st pushed out the first
}

// A remote that sends faster than the reader reads fills the queue with its
// own datagrams and then pushes out only those: a peer's datagrams sent in
// between all stay, and the reader takes the remotes in turn.
TEST_F(DatagramTest, AFloodingRemotePushesOutOnlyItsOwnDatagrams) {
  auto guard = manager().bind(5000);
  const DeviceId flooder = protocol::test::make_identity(40).id;
  const DeviceId peer = secp_identity2().id;
  protocol::Datagram d;
  d.to_vport = 5000;
  constexpr int kFlood = 1000;
  constexpr int kPeer = 10;
  int sent_by_peer = 0;
  // One peer datagram follows every 100 of the flooder's, after i = 99, 199 and so on up to 999,
  // so the peer's last arrives at the very end.
  for (int i = 0; i < kFlood; ++i) {
    d.from_vport = static_cast<uint16_t>(i);
    ASSERT_TRUE((*guard)->on_package(d, flooder, "flooder", false).ok());
    if (i % (kFlood / kPeer) == kFlood / kPeer - 1) {
      d.from_vport = static_cast<uint16_t>(sent_by_peer++);
      ASSERT_TRUE((*guard)->on_package(d, peer, "peer", false).ok());
    }
  }
  auto all = (*guard)->take_received();
  // The peer's 10 datagrams leave room for the flooder's newest 90, which are 910 to 999.
  ASSERT_EQ(all.size(), DatagramTunnel::kQueueCapacity);
  std::vector<uint16_t> from_peer;
  for (const auto& r : all)
    if (r.source == peer) from_peer.push_back(r.from_vport);
  EXPECT_EQ(from_peer, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // In turn, the peer first (its oldest came first): the two alternate
  // while both have datagrams left, each in its own order; the flooder's
  // are its newest. (The peer's last came after all of the flooder's, so it
  // is second in its turn.)
  for (size_t i = 0; i < 2 * kPeer; ++i) EXPECT_EQ(all[i].source == peer, i % 2 == (i < 18 ? 0u : 1u)) << i;
  // 1000 - (100 - 10) = 910, the oldest of the flooder's that survived.
  EXPECT_EQ(all[1].from_vport, static_cast<uint16_t>(kFlood - (DatagramTunnel::kQueueCapacity - kPeer)));
  // After ten turns only the flooder has datagrams left, so its newest ends the list.
  EXPECT_EQ(all.back().from_vport, static_cast<uint16_t>(kFlood - 1));
}

// What a remote's packages write, per package: one line a second of each
// kind, the next one saying how many it held back.
TEST_F(DatagramTest, LinesARemoteMakesPerPackagePassALimiter) {
  auto guard = manager().bind(5000);
  stack::DatagramConfig cfg;
  cfg.fragment_limits[0] = 0;  // no room: every fragment is past the limit
  auto tunnel = DatagramTunnel::create(t_.stack->weak(), 5001, cfg);
  tolm_base::log::ScopedCapture capture;
  constexpr int kPackages = 1000;
  protocol::Datagram unbound;
  unbound.to_vport = 4444;
  // The clock does not move during the loop, so all the packages fall within the same second. Each
  // fragment has its own sequence, so none is turned away as a duplicate before it reaches the
  // limit.
  for (int i = 0; i < kPackages; ++i) {
    EXPECT_EQ(deliver(unbound).error().msg(), "no datagram-tunnel bind");
    ASSERT_TRUE(tunnel->on_package(fragment(5001, static_cast<uint32_t>(i + 1), 0, 2, {1}), secp_identity2().id, "",
                                   false)
                    .ok());
  }
  const auto count = [&](std::string_view text) {
    size_t n = 0;
    for (const auto& e : capture->entries()) n += e.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  // The two kinds of line have separate limiters, so each gets its first line through.
  EXPECT_EQ(count("datagram recv data to unknown vport: 4444"), 1u);
  EXPECT_EQ(count("too many fragment, drop"), 1u);
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Warn, kManagerTarget, "suppressed=0"));
  // Time passes only here, which lets one more line through.
  t_.scheduler->advance(1s);
  EXPECT_EQ(deliver(unbound).error().msg(), "no datagram-tunnel bind");
  EXPECT_EQ(count("datagram recv data to unknown vport: 4444"), 2u);
  // Of the 1000 packages before it, one was written and 999 were held back.
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Warn, kManagerTarget,
                                "suppressed=" + std::to_string(kPackages - 1)));
}

// Sends encoded bytes through the container instead of calling the manager directly, so decoding
// and routing are covered as well.
TEST_F(DatagramTest, PlaintextRawDataReachesTheVport) {
  auto guard = manager().bind(5000);
  connect_peer();
  protocol::Datagram d;
  d.to_vport = 5000;
  d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>{1, 2});
  std::vector<uint8_t> raw(64);
  auto rest = protocol::encode_single_package(protocol::DynamicPackage(d), protocol::MutBytes(raw.data(), raw.size()));
  ASSERT_TRUE(rest.ok());
  // The encoder returns the unused rest of the buffer, so cutting that off leaves exactly the
  // bytes of the package.
  raw.resize(raw.size() - rest->size());
  ASSERT_EQ(raw[0], 0x30);
  ASSERT_TRUE(container_->on_raw_data(raw).ok());
  auto got = (*guard)->take_received();
  ASSERT_EQ(got.size(), 1u);
  // deliver() passes false for this flag; here the container has to set it for data that came in
  // unencrypted.
  EXPECT_TRUE(got[0].plaintext);
  EXPECT_EQ(got[0].data, (std::vector<uint8_t>{1, 2}));
}

}  // namespace
}  // namespace tolm_yro::datagram
