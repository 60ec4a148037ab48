#include "tolm_yro/interface/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tolm_yro/interface/sock_addr.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/udp_peer.h"
#include "tolm_base/log/log.h"
#include "tolm_test/eventually.h"
#include "tolm_yro/protocol/keystore_lookup.h"

namespace tolm_yro::interface {
namespace {

using testing_udp::Peer;
using testing_udp::RecordingStack;
using testing_udp::syn_of;
using testing_udp::udp_ep;
using namespace std::chrono_literals;
using protocol::Exchange;
using protocol::PackageCmdCode;
using protocol::SnPing;
using protocol::SynTunnel;
using protocol::test::Identity;
using tolm_base::HalvoErrorCode;
using tolm_base::SocketAddr;

constexpr uint64_t kMinute = testing_udp::kMinute;

// A datagram sent from a plain socket, for bytes the interface must judge.
void send_plain(const Endpoint& to, const std::vector<uint8_t>& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.addr().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The first 8 bytes of SHA-256(mix_key || minute as u64 little-endian),
// bit 7 of byte 0 set: the raw-data header computed without our code.
std::array<uint8_t, 8> raw_header_by_hand(const history::MixAesKey& key, uint64_t minute) {
  std::vector<uint8_t> in(key.mix_key.as_slice().begin(), key.mix_key.as_slice().end());
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(minute >> (8 * i)));
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(in.data(), in.size(), md);
  std::array<uint8_t, 8> h{};
  std::copy(md, md + 8, h.begin());
  h[0] |= 0x80;
  return h;
}

TEST(UdpDatagramTest, SortsByTheTopBitAndTheKeyStore) {
  const auto& local = protocol::test::secp_identity();
  const auto& remote = protocol::test::secp_identity2();
  protocol::test::MapKeystore keys(local);
  auto known = protocol::test::counting_pair(1);
  keys.add(known, remote.id, kMinute);
  auto header = raw_header_by_hand(known, kMinute);
  std::vector<uint8_t> raw(header.begin(), header.end());
  raw.insert(raw.end(), {0x30, 0x01, 0x02});
  auto unknown_header = raw_header_by_hand(protocol::test::counting_pair(90), kMinute);
  std::vector<uint8_t> unknown(unknown_header.begin(), unknown_header.end());
  unknown.resize(64, 0x55);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int kind;  // 0 dropped silently, 1 dropped on the raw header, 2 dropped as a box, 3 raw data
  };
  std::vector<Case> cases = {
      {"empty", {}, 0},
      {"5-byte raw", {0x80, 1, 2, 3, 4}, 1},
      {"unknown digest", unknown, 2},
      {"known digest", raw, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sorted = udp_datagram::sort(c.bytes, keys);
    if (c.kind == 3) {
      auto* r = std::get_if<udp_datagram::RawData>(&sorted);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->key.remote, remote.id);
      EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), (std::vector<uint8_t>{0x30, 0x01, 0x02}));
      continue;
    }
    auto* d = std::get_if<udp_datagram::Dropped>(&sorted);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->error.has_value(), c.kind != 0);
    EXPECT_EQ(d->raw_header, c.kind == 1);
    if (c.kind == 1) {
      EXPECT_EQ(d->error->code(), HalvoErrorCode::OutOfLimit);
    }
  }
}

TEST(UdpInterfaceTest, BindsOnTheSystemsPortAndRefusesATakenOne) {
  Peer a(protocol::test::secp_identity());
  EXPECT_NE(a.iface->local().addr().port, 0);
  EXPECT_GT(a.iface->granted_recv_buffer(), 0);
  auto again = UdpInterface::bind(a.iface->local(), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), HalvoErrorCode::AddrInUse);

  auto v6 = UdpInterface::bind(udp_ep("[::1]:0"), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(v6.ok());
  auto v6_again = UdpInterface::bind(v6->local(), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(v6_again.ok());
  EXPECT_EQ(v6_again.error().code(), HalvoErrorCode::AlreadyExists);
  EXPECT_EQ(v6_again.error().msg(), "bind port failed");
}

// Raw data goes out under the minute's digest and reaches the stack of the
// peer that knows the key; a box under a known key reaches its dispatch.
TEST(UdpInterfaceTest, CarriesRawDataAndBoxesUnderAKnownKey) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), b(ib);
  auto key = protocol::test::counting_pair(3);
  b.stack->keystore().add_key(key, ia.id);

  std::vector<uint8_t> buf(kRawDataHeaderLen, 0);
  buf.insert(buf.end(), {0x30, 9, 8, 7});
  auto sent = a.iface->send_raw_data(key, buf, b.iface->local());
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, 12u);
  // The digest of counting_pair(3)'s mix key for minute 29000000, top bit
  // set, then the payload as given.
  EXPECT_EQ(buf, protocol::test::hex("fd5bef675169ea41 30090807"));

  PackageBox box(ib.id, key);
  box.push(syn_of(ia, ib));
  ASSERT_TRUE(a.iface->send_box_to({}, box, b.iface->local()).ok());

  ASSERT_TRUE(b.stack->wait_for(1, 1));
  EXPECT_EQ(b.stack->raw[0].remote, ia.id);
  EXPECT_EQ(b.stack->raw[0].data, (std::vector<uint8_t>{0x30, 9, 8, 7}));
  EXPECT_TRUE(b.stack->raw[0].from.eq(a.iface->local()));
  EXPECT_EQ(b.stack->boxes[0].box.remote, ia.id);
  ASSERT_EQ(b.stack->boxes[0].box.packages.size(), 1u);
  EXPECT_EQ(b.stack->boxes[0].box.packages[0].cmd_code(), PackageCmdCode::SynTunnel);
}

// Junk under hashes nobody knows fails to decode on every datagram: the
// lines it gives are the interface's own, through its limiter (one a
// second), with nothing below it writing a line of its own.
TEST(UdpInterfaceTest, JunkDatagramsLogWithinTheLimiter) {
  Peer a(protocol::test::secp_identity()), b(protocol::test::secp_identity2());
  tolm_base::log::ScopedCapture capture;
  const auto start = std::chrono::steady_clock::now();
  std::mt19937 rng(5);
  std::vector<uint8_t> junk(300);
  const auto settle = [&](uint64_t count) {
    (void)tolm_test::eventually([&] { return b.iface->received_for_test() >= count; }, 500ms);
  };
  for (uint64_t i = 1; i <= 3000; ++i) {
    for (auto& x : junk) x = static_cast<uint8_t>(rng());
    junk[0] &= 0x7f;
    (void)a.iface->send_buf_to(junk, b.iface->local());
    if (i % 100 == 0) settle(i - 50);  // no more in flight than the socket holds
  }
  settle(3000);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t lines = 0;
  for (const auto& e : capture->entries())
    if (e.level == tolm_base::log::LogLevel::Error || e.level == tolm_base::log::LogLevel::Warn) ++lines;
  EXPECT_GE(b.iface->received_for_test(), 2900u);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), secs + 2) << secs << " s";
}

// Datagrams under unknown hashes from one source open key blocks up to its
// bucket (a second's worth at once, then the rate); the rest are dropped and
// counted, and another source still has its own bucket.
TEST(UdpInterfaceTest, KeyBlockOpensPerSourceAreRated) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), c(protocol::test::rsa2048_identity(), {}, "127.0.0.2:0");
  Peer b(ib, UdpInterfaceConfig{52428800, 0, false, 20});
  std::vector<uint8_t> junk(300, 0x11);
  const auto settle = [&](uint64_t count) {
    (void)tolm_test::eventually([&] { return b.iface->received_for_test() >= count; }, 500ms);
  };
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 1; i <= 200; ++i) {
    (void)a.iface->send_buf_to(junk, b.iface->local());
    if (i % 50 == 0) settle(i);
  }
  settle(200);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(b.iface->received_for_test(), 200u);
  // A datagram is counted as it comes in and refused a little later; the
  // receive thread takes them one after another, so once one from another
  // source behind them is in, A's 200 are all sorted.
  (void)c.iface->send_buf_to(junk, b.iface->local());
  settle(201);
  const uint64_t refused = b.iface->key_blocks_refused();
  const uint64_t opened = 200 - refused;
  EXPECT_GE(opened, 20u);
  EXPECT_LE(static_cast<double>(opened), 21 + 20 * secs) << secs << " s";
  // Another source, its own bucket.
  for (int i = 0; i < 4; ++i) (void)c.iface->send_buf_to(junk, b.iface->local());
  settle(205);
  EXPECT_EQ(b.iface->key_blocks_refused(), refused);
}

// A burst the receive thread takes several datagrams at a time: each is
// handed on once, in order, with its own length and bytes, also when a
// longer datagram came before it in the same call.
TEST(UdpInterfaceTest, ABurstArrivesWholeAndInOrder) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), b(ib);
  auto key = protocol::test::counting_pair(3);
  b.stack->keystore().add_key(key, ia.id);
  constexpr size_t kCount = 40;
  auto payload_of = [](size_t i) {
    // Lengths alternate long and short; the bytes name the datagram.
    std::vector<uint8_t> p(i % 2 == 0 ? 1400 - i : 3 + i, static_cast<uint8_t>(i));
    p[0] = 0x30;
    return p;
  };
  for (size_t i = 0; i < kCount; ++i) {
    std::vector<uint8_t> buf(kRawDataHeaderLen, 0);
    auto p = payload_of(i);
    buf.insert(buf.end(), p.begin(), p.end());
    ASSERT_TRUE(a.iface->send_raw_data(key, buf, b.iface->local()).ok());
  }
  ASSERT_TRUE(b.stack->wait_for(kCount, 0));
  ASSERT_EQ(b.stack->raw.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(b.stack->raw[i].data, payload_of(i)) << "datagram " << i;
}

// Raw data handed over as a list goes out as the single sends' datagrams,
// in order, past a batch's length and with runs of one size: each buffer
// gets the digest the single send writes.
TEST(UdpInterfaceTest, ARawDataListArrivesAsTheSingleSendsDatagrams) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), b(ib);
  auto key = protocol::test::counting_pair(3);
  b.stack->keystore().add_key(key, ia.id);
  constexpr size_t kCount = UdpInterface::kSendBatch + 6;
  auto payload_of = [](size_t i) {
    // Mostly full pieces, a short one now and then and at the end.
    std::vector<uint8_t> p(i % 20 == 19 || i + 1 == kCount ? 100 + i : 1464, static_cast<uint8_t>(i));
    p[0] = 0x60;
    return p;
  };
  std::vector<std::vector<uint8_t>> bufs;
  for (size_t i = 0; i < kCount; ++i) {
    bufs.emplace_back(kRawDataHeaderLen, 0);
    auto p = payload_of(i);
    bufs.back().insert(bufs.back().end(), p.begin(), p.end());
  }
  std::vector<std::span<uint8_t>> list(bufs.begin(), bufs.end());
  auto sent = a.iface->send_raw_data_list(key, list, b.iface->local());
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, kCount);
  // The digest of counting_pair(3)'s mix key for the interface's minute.
  const auto header = protocol::test::hex("fd5bef675169ea41");
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bufs[i].begin())) << "buffer " << i;
  }
  ASSERT_TRUE(b.stack->wait_for(kCount, 0));
  ASSERT_EQ(b.stack->raw.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(b.stack->raw[i].data, payload_of(i)) << "datagram " << i;
  // An empty list sends nothing and is no failure.
  auto none = a.iface->send_raw_data_list(key, {}, b.iface->local());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

// A stranger's first box [Exchange, SynTunnel]: its key is taken only once
// the Exchange verifies for this device and the stack took the box; a forged
// one is logged and dropped, one whose first package the stack refuses
// leaves nothing, and raw data under either key read right behind it goes
// nowhere.
TEST(UdpInterfaceTest, TakesAStrangersKeyOnlyFromAVerifiedExchangeOfATakenBox) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), b(ib);
  const SynTunnel syn = syn_of(ia, ib);
  SynTunnel refused_syn = syn;
  refused_syn.sequence = types::TempSeq(6);  // its own signed Exchange
  auto exchange_for = [&](uint8_t seed, const SynTunnel& s) {
    auto made = ib.device.desc.public_key.gen_aeskey_and_encrypt();
    EXPECT_TRUE(made.ok());
    history::MixAesKey key{made->first, protocol::test::counting_pair(seed).mix_key};
    Exchange ex = Exchange::from_syn_tunnel(s, made->second, key.mix_key);
    EXPECT_TRUE(ex.sign(*ia.signer).ok());
    return std::make_pair(key, ex);
  };
  auto [key, ex] = exchange_for(40, syn);
  auto [forged_key, bad] = exchange_for(41, syn);
  bad.send_time += 1;  // no longer what was signed
  auto [refused_key, refused_ex] = exchange_for(42, refused_syn);
  std::vector<uint8_t> raw(kRawDataHeaderLen, 0);
  raw.push_back(0x30);

  tolm_base::log::ScopedCapture capture;
  PackageBox forged(ib.id, forged_key);
  forged.push(bad).push(syn);
  ASSERT_TRUE(a.iface->send_box_to({}, forged, b.iface->local()).ok());
  ASSERT_TRUE(a.iface->send_raw_data(forged_key, raw, b.iface->local()).ok());
  b.stack->refuse_boxes = true;
  PackageBox refused(ib.id, refused_key);
  refused.push(refused_ex).push(refused_syn);
  ASSERT_TRUE(a.iface->send_box_to({}, refused, b.iface->local()).ok());
  ASSERT_TRUE(b.stack->wait_for(0, 1));
  b.stack->refuse_boxes = false;
  ASSERT_TRUE(a.iface->send_raw_data(refused_key, raw, b.iface->local()).ok());
  PackageBox good(ib.id, key);
  good.push(ex).push(syn);
  ASSERT_TRUE(a.iface->send_box_to({}, good, b.iface->local()).ok());
  // Raw data under the good key arrives: it was stored before the next
  // datagram was read.
  ASSERT_TRUE(a.iface->send_raw_data(key, raw, b.iface->local()).ok());

  ASSERT_TRUE(b.stack->wait_for(1, 2));
  EXPECT_EQ(b.stack->boxes[1].box.remote, ia.id);
  EXPECT_EQ(b.stack->boxes[1].box.packages.size(), 2u);
  EXPECT_EQ(b.stack->raw[0].remote, ia.id);
  auto found = b.stack->keystore().get_key_by_remote(ia.id, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->key.same_key(key));
  EXPECT_EQ(b.stack->keystore().remote_keys_for_test(ia.id), 1u);
  EXPECT_TRUE(b.stack->keystore().get_key_by_mix_hash(key.base_hash(), false, false).has_value());
  EXPECT_FALSE(b.stack->keystore().get_key_by_mix_hash(forged_key.base_hash(), false, false).has_value());
  EXPECT_FALSE(b.stack->keystore().get_key_by_mix_hash(refused_key.base_hash(), false, false).has_value());
  // The forged box and the raw data behind the forged and the refused box
  // never reached the dispatch.
  EXPECT_EQ(b.stack->total(), 3u);
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Warn, "tolm_yro::interface::udp", "exchg verify failed, from "));
}

TEST(UdpInterfaceTest, SnOnlyCarriesSuperNodePackagesOnly) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia);
  Peer b(ib, UdpInterfaceConfig{52428800, 0, true});
  auto key = protocol::test::counting_pair(5);
  b.stack->keystore().add_key(key, ia.id);

  // Sends from an SN-only interface.
  PackageBox syn_box(ia.id, key);
  syn_box.push(syn_of(ib, ia));
  auto r = b.iface->send_box_to({}, syn_box, a.iface->local());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::UnSupport);
  EXPECT_EQ(r.error().msg(), "interface is only for sn");
  std::vector<uint8_t> raw(kRawDataHeaderLen + 1, 0x30);
  EXPECT_EQ(b.iface->send_raw_data(key, raw, a.iface->local()).error().msg(), "interface is only for sn");

  // Receipts on it: raw data and a tunnel box are dropped, an SnPing passes.
  ASSERT_TRUE(a.iface->send_raw_data(key, raw, b.iface->local()).ok());
  PackageBox to_b(ib.id, key);
  to_b.push(syn_of(ia, ib));
  ASSERT_TRUE(a.iface->send_box_to({}, to_b, b.iface->local()).ok());
  PackageBox ping(ib.id, key);
  ping.push(SnPing{});
  ASSERT_TRUE(a.iface->send_box_to({}, ping, b.iface->local()).ok());
  ASSERT_TRUE(b.stack->wait_for(0, 1));
  EXPECT_EQ(b.stack->boxes[0].box.packages[0].cmd_code(), PackageCmdCode::SnPing);
  EXPECT_EQ(b.stack->total(), 1u);
  EXPECT_EQ(b.iface->received_for_test(), 3u);
}

TEST(UdpInterfaceTest, SimulatedLossDropsWhenTheByteIsBelowTheShare) {
  const auto& ia = protocol::test::secp_identity();
  struct Case {
    uint8_t sim_loss;
    uint8_t byte;
    bool goes_out;
  };
  for (Case c : {Case{0, 0, true}, Case{255, 254, false}, Case{255, 255, true}, Case{128, 127, false},
                 Case{128, 128, true}}) {
    SCOPED_TRACE(testing::Message() << int(c.sim_loss) << "/" << int(c.byte));
    Peer a(ia, UdpInterfaceConfig{52428800, c.sim_loss, false});
    Peer sink(protocol::test::secp_identity2());
    a.iface->set_random_for_test([b = c.byte] { return b; });
    std::vector<uint8_t> bytes{0x01, 0x02, 0x03};
    auto r = a.iface->send_buf_to(bytes, sink.iface->local());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3u);  // a dropped send still reports the whole length
    if (c.goes_out) {
      EXPECT_TRUE(tolm_test::eventually([&] { return sink.iface->received_for_test() != 0; }, 5s));
      EXPECT_EQ(sink.iface->received_for_test(), 1u);
    } else {
      // A datagram sent after it arrives alone.
      a.iface->set_random_for_test([] { return uint8_t{255}; });
      ASSERT_TRUE(a.iface->send_buf_to(bytes, sink.iface->local()).ok());
      EXPECT_TRUE(tolm_test::eventually([&] { return sink.iface->received_for_test() != 0; }, 5s));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(sink.iface->received_for_test(), 1u);
    }
  }
}

TEST(UdpInterfaceTest, OuterEndpointUpdatesAndResets) {
  Peer a(protocol::test::secp_identity());
  Endpoint o1 = udp_ep("1.2.3.4:5000"), o2 = udp_ep("1.2.3.4:5001");
  EXPECT_EQ(a.iface->update_outer(o1), UpdateOuterResult::Update);
  EXPECT_EQ(a.iface->update_outer(o1), UpdateOuterResult::None);
  EXPECT_EQ(a.iface->update_outer(o2), UpdateOuterResult::Reset);
  EXPECT_TRUE(a.iface->outer()->eq(o2));
  Endpoint moved = udp_ep("127.0.0.1:1");
  UdpInterface same = a.iface->reset(moved);
  EXPECT_TRUE(same.ptr_eq(*a.iface));
  EXPECT_TRUE(a.iface->local().eq(moved));
  EXPECT_FALSE(a.iface->outer().has_value());
  EXPECT_EQ(a.iface->update_outer(o1), UpdateOuterResult::Update);
  EXPECT_EQ(a.iface->to_string(), "UdpInterface {local:" + moved.to_string() + "}");
}

TEST(UdpInterfaceTest, SendBoxMultSendsOnlyWithinAnAddressFamily) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), b(ib);
  auto key = protocol::test::counting_pair(6);
  b.stack->keystore().add_key(key, ia.id);
  PackageBox box(ib.id, key);
  box.push(syn_of(ia, ib));
  std::vector<std::pair<UdpInterface, Endpoint>> targets = {{*a.iface, udp_ep("[::1]:9")},
                                                            {*a.iface, b.iface->local()}};
  int results = 0;
  auto n = UdpInterface::send_box_mult({}, box, targets, [&](const UdpInterface&, const Endpoint& to, auto& r) {
    ++results;
    EXPECT_TRUE(to.eq(b.iface->local()));
    EXPECT_TRUE(r.ok());
  });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(results, 1);
  ASSERT_TRUE(b.stack->wait_for(0, 1));
}

// The loop survives what it cannot read and ends when the stack is gone.
TEST(UdpInterfaceTest, ReceiveLoopSurvivesBadDatagramsAndEndsWithItsStack) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), b(ib);
  auto key = protocol::test::counting_pair(8);
  b.stack->keystore().add_key(key, ia.id);
  send_plain(b.iface->local(), {});
  send_plain(b.iface->local(), {0x80, 1, 2, 3, 4});
  send_plain(b.iface->local(), std::vector<uint8_t>(100, 0x11));
  PackageBox box(ib.id, key);
  box.push(syn_of(ia, ib));
  ASSERT_TRUE(a.iface->send_box_to({}, box, b.iface->local()).ok());
  ASSERT_TRUE(b.stack->wait_for(0, 1));
  EXPECT_EQ(b.stack->total(), 1u);

  std::weak_ptr<RecordingStack> gone = b.stack;
  b.stack.reset();
  // The receive thread may still hold the stack for the box it just handed
  // on; it lets go once that call returns.
  EXPECT_TRUE(tolm_test::eventually([&] { return gone.expired(); }, 2s));
  // stop() in the destructor still joins a loop that ended on its own.
}

// A list of boxes to one endpoint: box i carries one Datagram whose bytes
// name it, the lengths alternating long and short; runs of five go under
// the second key.
std::vector<PackageBox> numbered_boxes(size_t n, const history::MixAesKey& k1, const DeviceId& r1,
                                       const history::MixAesKey& k2, const DeviceId& r2) {
  std::vector<PackageBox> boxes;
  for (size_t i = 0; i < n; ++i) {
    const bool second = (i / 5) % 2 == 1;
    PackageBox box(second ? r2 : r1, second ? k2 : k1);
    protocol::Datagram d;
    d.from_vport = 1;
    d.to_vport = static_cast<uint16_t>(i);
    d.data = tolm_base::codec::raw::TailedOwnedData(
        std::vector<uint8_t>(i % 2 == 0 ? 1300 - i : 7 + i, static_cast<uint8_t>(i)));
    box.push(std::move(d));
    boxes.push_back(std::move(box));
  }
  return boxes;
}

std::vector<uint8_t> datagram_form(const PackageBox& box, const protocol::PackageBoxEncodeContext& ctx) {
  std::vector<uint8_t> buf(kUdpBufferLen);
  auto rest = protocol::raw_encode_with_context(box, buf, ctx);
  EXPECT_TRUE(rest.ok());
  buf.resize(rest.ok() ? buf.size() - rest->size() : 0);
  return buf;
}

// A list send puts on the wire exactly the bytes one send_box_to per box
// would, encrypted or plaintext, across batches and under two keys; over
// loopback every box arrives once, in order, under its own key.
TEST(UdpInterfaceTest, ListSendCarriesEveryBoxInOrderWithTheSingleSendsBytes) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  const auto& other = protocol::test::rsa2048_identity();
  Peer a(ia), b(ib);
  auto k1 = protocol::test::counting_pair(11);
  auto k2 = protocol::test::counting_pair(40);
  b.stack->keystore().add_key(k1, ia.id);
  b.stack->keystore().add_key(k2, other.id);
  constexpr size_t kCount = 2 * UdpInterface::kSendBatch + 22;
  const auto boxes = numbered_boxes(kCount, k1, ib.id, k2, ib.id);

  for (bool plaintext : {false, true}) {
    protocol::PackageBoxEncodeContext ctx;
    ctx.minute = kMinute;
    ctx.plaintext = plaintext;
    std::vector<std::vector<uint8_t>> wire;
    a.iface->set_send_list_for_test([&](std::span<const std::span<const uint8_t>> list) {
      for (auto d : list) wire.emplace_back(d.begin(), d.end());
      return static_cast<int>(list.size());
    });
    auto sent = a.iface->send_boxes_to(ctx, boxes, b.iface->local());
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(*sent, kCount);
    ASSERT_EQ(wire.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(wire[i], datagram_form(boxes[i], ctx)) << "datagram " << i << (plaintext ? " plaintext" : "");
    }
  }

  // Through the kernel in lists of one batch and a few more, each awaited,
  // so a small receive buffer holds a whole list.
  a.iface->set_send_list_for_test(nullptr);
  const std::span<const PackageBox> all(boxes);
  for (size_t at = 0; at < kCount;) {
    const size_t n = std::min(UdpInterface::kSendBatch + 6, kCount - at);
    auto sent = a.iface->send_boxes_to({}, all.subspan(at, n), b.iface->local());
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(*sent, n);
    at += n;
    ASSERT_TRUE(b.stack->wait_for(0, at));
  }
  ASSERT_EQ(b.stack->boxes.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    const PackageBox& got = b.stack->boxes[i].box;
    EXPECT_EQ(got.remote, (i / 5) % 2 == 1 ? other.id : ia.id) << "box " << i;
    ASSERT_EQ(got.packages.size(), 1u) << "box " << i;
    ASSERT_EQ(got.packages[0].cmd_code(), PackageCmdCode::Datagram) << "box " << i;
    const auto& d = got.packages[0].as<protocol::Datagram>();
    EXPECT_EQ(d.to_vport, i) << "box " << i;
    EXPECT_EQ(d.data, boxes[i].packages[0].as<protocol::Datagram>().data) << "box " << i;
  }
}

// The kernel may take a list in parts or refuse one datagram of it: the
// rest is offered again from where it stopped, a refused datagram is not
// offered again and holds back none behind it, an interrupted call is
// retried, and a list of which the kernel took nothing fails with the
// kernel's error instead of reporting success.
TEST(UdpInterfaceTest, ListSendGoesOnFromWhereTheKernelStopped) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia);
  auto key = protocol::test::counting_pair(21);
  constexpr size_t kCount = 6;
  const auto boxes = numbered_boxes(kCount, key, ib.id, key, ib.id);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;

  struct Case {
    const char* name;
    std::vector<int> script;  // a call each: > 0 takes that many, < 0 fails with that errno; then all
    std::vector<size_t> taken;
    std::optional<int> failure;  // the errno the whole send fails with
  };
  const std::vector<Case> cases = {
      {"whole", {}, {0, 1, 2, 3, 4, 5}, std::nullopt},
      {"in parts", {2, 1, 2}, {0, 1, 2, 3, 4, 5}, std::nullopt},
      {"refused in the middle", {2, -EMSGSIZE}, {0, 1, 3, 4, 5}, std::nullopt},
      {"refused first and last", {-ENOBUFS, 4, -ENOBUFS}, {1, 2, 3, 4}, std::nullopt},
      {"interrupted", {-EINTR, 3, -EINTR}, {0, 1, 2, 3, 4, 5}, std::nullopt},
      {"refused every one", std::vector<int>(kCount, -ENOBUFS), {}, ENOBUFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t call = 0;
    std::vector<std::vector<uint8_t>> taken;
    a.iface->set_send_list_for_test([&](std::span<const std::span<const uint8_t>> list) {
      EXPECT_FALSE(list.empty());
      const int step = call < c.script.size() ? c.script[call] : static_cast<int>(list.size());
      ++call;
      if (step < 0) {
        errno = -step;
        return -1;
      }
      const size_t n = std::min(static_cast<size_t>(step), list.size());
      for (size_t i = 0; i < n; ++i) taken.emplace_back(list[i].begin(), list[i].end());
      return static_cast<int>(n);
    });
    auto sent = a.iface->send_boxes_to(ctx, boxes, udp_ep("127.0.0.1:9"));
    ASSERT_EQ(taken.size(), c.taken.size());
    for (size_t i = 0; i < c.taken.size(); ++i) {
      EXPECT_EQ(taken[i], datagram_form(boxes[c.taken[i]], ctx)) << "taken " << i;
    }
    if (c.failure) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().code(), tolm_base::HalvoError::from_errno(*c.failure).code());
    } else {
      ASSERT_TRUE(sent.ok()) << sent.error().to_string();
      EXPECT_EQ(*sent, c.taken.size());
    }
  }
}

// Simulated loss in a list: a datagram whose byte is below the share is
// dropped but counted as taken, and exactly the others reach the kernel, in
// order.
TEST(UdpInterfaceTest, ListSendDropsBySimulatedLossAndCountsTheDropped) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia, UdpInterfaceConfig{52428800, 128, false});
  auto key = protocol::test::counting_pair(31);
  constexpr size_t kCount = 9;
  const auto boxes = numbered_boxes(kCount, key, ib.id, key, ib.id);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;
  // Datagrams 1, 2, 5 and 8 draw a byte below the share.
  const std::vector<uint8_t> draws = {200, 3, 127, 128, 255, 0, 140, 129, 50};
  size_t drawn = 0;
  a.iface->set_random_for_test([&] { return draws[drawn++ % draws.size()]; });
  std::vector<std::vector<uint8_t>> wire;
  a.iface->set_send_list_for_test([&](std::span<const std::span<const uint8_t>> list) {
    for (auto d : list) wire.emplace_back(d.begin(), d.end());
    return static_cast<int>(list.size());
  });
  auto sent = a.iface->send_boxes_to(ctx, boxes, udp_ep("127.0.0.1:9"));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, kCount);
  EXPECT_EQ(drawn, kCount);
  const std::vector<size_t> kept = {0, 3, 4, 6, 7};
  ASSERT_EQ(wire.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(wire[i], datagram_form(boxes[kept[i]], ctx)) << "kept " << i;
}

// Boxes of one Datagram each, payload i `payloads[i]` bytes that name it
// (equal payloads, equal datagrams).
std::vector<PackageBox> sized_boxes(const std::vector<size_t>& payloads, const history::MixAesKey& key,
                                    const DeviceId& remote) {
  std::vector<PackageBox> boxes;
  for (size_t i = 0; i < payloads.size(); ++i) {
    PackageBox box(remote, key);
    protocol::Datagram d;
    d.from_vport = 1;
    d.to_vport = 7;
    d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(payloads[i], static_cast<uint8_t>(i)));
    box.push(std::move(d));
    boxes.push_back(std::move(box));
  }
  return boxes;
}

std::vector<size_t> repeat(size_t n, size_t payload) { return std::vector<size_t>(n, payload); }
std::vector<size_t> join(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Datagrams of one size to one endpoint go to the kernel as one run, which
// a shorter datagram ends and a longer one does not join; a run stays
// within 65507 bytes and a batch. The runs carry the single sends' bytes.
TEST(UdpInterfaceTest, ListSendGoesInRunsOfOneSize) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia);
  if (!a.iface->sends_in_runs()) GTEST_SKIP() << "no segmentation offload in this kernel";
  auto key = protocol::test::counting_pair(23);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;
  // Datagrams of a 1200-byte payload: how many fit in one run's bytes.
  const size_t big = datagram_form(sized_boxes({1200}, key, ib.id)[0], ctx).size();
  const size_t per_run = UdpInterface::kRunBytes / big;
  ASSERT_LT(per_run, UdpInterface::kSendBatch);

  struct Case {
    const char* name;
    std::vector<size_t> payloads;
    std::vector<std::pair<size_t, bool>> runs;  // datagrams in it, cut by the kernel
  };
  const std::vector<Case> cases = {
      {"alone", {1200}, {{1, false}}},
      {"one size", repeat(5, 1200), {{5, true}}},
      {"the last shorter", join({repeat(4, 1200), {300}}), {{5, true}}},
      {"a shorter one ends the run", {1200, 300, 1200, 1200}, {{2, true}, {2, true}}},
      {"a longer one starts a run", {300, 300, 1200}, {{2, true}, {1, false}}},
      {"two shorter in a row", {1200, 300, 300, 700}, {{2, true}, {1, false}, {1, false}}},
      {"no more bytes than a datagram holds", repeat(per_run + 3, 1200), {{per_run, true}, {3, true}}},
      {"not across batches", repeat(UdpInterface::kSendBatch + 2, 10), {{UdpInterface::kSendBatch, true}, {2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boxes = sized_boxes(c.payloads, key, ib.id);
    std::vector<std::pair<size_t, bool>> runs;
    std::vector<std::vector<uint8_t>> wire;
    a.iface->set_send_runs_for_test([&](std::span<const UdpInterface::SendRun> list) {
      for (const auto& run : list) {
        runs.emplace_back(run.datagrams.size(), run.segment != 0);
        // Every datagram of a cut run is the segment long but the last.
        if (run.segment != 0) {
          EXPECT_EQ(run.segment, run.datagrams[0].size());
          for (size_t i = 0; i + 1 < run.datagrams.size(); ++i) EXPECT_EQ(run.datagrams[i].size(), run.segment);
          EXPECT_LE(run.datagrams.back().size(), run.segment);
        }
        size_t bytes = 0;
        for (auto d : run.datagrams) {
          bytes += d.size();
          wire.emplace_back(d.begin(), d.end());
        }
        EXPECT_LE(bytes, UdpInterface::kRunBytes);
      }
      return static_cast<int>(list.size());
    });
    auto sent = a.iface->send_boxes_to(ctx, boxes, udp_ep("127.0.0.1:9"));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(*sent, boxes.size());
    EXPECT_EQ(runs, c.runs);
    ASSERT_EQ(wire.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(wire[i], datagram_form(boxes[i], ctx)) << "datagram " << i;
  }
}

// A run the kernel will not cut goes again a datagram at a time. A refusal
// of the offload itself stops runs on the socket for good; one of a run
// longer than the path takes stops only runs that long; when the datagrams
// fail alone as well, the run was not at fault and runs go on. A run
// refused for want of buffers is refused datagrams, not tried again.
TEST(UdpInterfaceTest, ARunTheKernelWillNotCutGoesOneByOne) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  auto key = protocol::test::counting_pair(27);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;
  // Two runs: three of 1200 bytes and one of 300 (a shorter last), then
  // two of 300.
  const auto boxes = sized_boxes(join({repeat(3, 1200), repeat(3, 300)}), key, ib.id);
  const size_t big = datagram_form(boxes[0], ctx).size();

  struct Case {
    const char* name;
    int refusal;          // errno of each cut run of a segment at least `refused_from`
    size_t refused_from;
    bool alone_fails;     // the datagrams fail alone as well (with EINVAL)
    std::vector<size_t> alone;       // datagrams that went one by one
    size_t taken;                    // 0: the send fails with EINVAL
    bool runs_after;
    std::vector<size_t> alone_next;  // one by one in a second send of the same list
  };
  const std::vector<size_t> all = {0, 1, 2, 3, 4, 5};
  const std::vector<Case> cases = {
      {"offload refused", EINVAL, 0, false, all, 6, false, all},
      {"offload broken", EIO, 0, false, all, 6, false, all},
      {"offload unknown", ENOPROTOOPT, 0, false, all, 6, false, all},
      // Then the long ones go as entries of their own, beside shorter runs.
      {"longer than the path", EMSGSIZE, big, false, {0, 1, 2, 3}, 6, true, {}},
      {"destination refuses", EINVAL, 0, true, all, 0, true, all},
      {"no buffers", ENOBUFS, big, false, {}, 2, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer a(ia);
    if (!a.iface->sends_in_runs()) GTEST_SKIP() << "no segmentation offload in this kernel";
    std::vector<std::vector<uint8_t>> in_runs, alone;
    a.iface->set_send_runs_for_test([&](std::span<const UdpInterface::SendRun> list) {
      const auto& run = list.front();
      if (run.segment != 0 && run.segment >= c.refused_from) {
        errno = c.refusal;
        return -1;
      }
      for (auto d : run.datagrams) in_runs.emplace_back(d.begin(), d.end());
      return 1;
    });
    a.iface->set_send_list_for_test([&](std::span<const std::span<const uint8_t>> list) {
      if (c.alone_fails) {
        errno = EINVAL;
        return -1;
      }
      alone.emplace_back(list.front().begin(), list.front().end());
      return 1;
    });
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first send" : "second send");
      in_runs.clear();
      alone.clear();
      auto sent = a.iface->send_boxes_to(ctx, boxes, udp_ep("127.0.0.1:9"));
      if (c.taken == 0) {
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().code(), tolm_base::HalvoError::from_errno(EINVAL).code());
      } else {
        ASSERT_TRUE(sent.ok()) << sent.error().to_string();
        EXPECT_EQ(*sent, c.taken);
      }
      const auto& want_alone = round == 0 ? c.alone : c.alone_next;
      if (c.alone_fails) {
        EXPECT_TRUE(alone.empty());
      } else {
        ASSERT_EQ(alone.size(), want_alone.size());
        for (size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(alone[i], datagram_form(boxes[want_alone[i]], ctx));
      }
      // The rest went in runs, in order, each once.
      std::vector<size_t> rest;
      for (size_t i = 0; i < boxes.size(); ++i) {
        const bool went_alone = std::find(want_alone.begin(), want_alone.end(), i) != want_alone.end();
        const bool refused = c.refusal == ENOBUFS && i < 4;
        if (!went_alone && !refused) rest.push_back(i);
      }
      ASSERT_EQ(in_runs.size(), rest.size());
      for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(in_runs[i], datagram_form(boxes[rest[i]], ctx));
      EXPECT_EQ(a.iface->sends_in_runs(), c.runs_after);
    }
  }
}

// A plain socket that does not coalesce receives from a list send in runs
// the very datagrams single sends would make: in order, each its size, over
// IPv4 and IPv6.
TEST(UdpInterfaceTest, RunsReachAPlainSocketAsTheSingleSendsDatagrams) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  auto key = protocol::test::counting_pair(29);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;
  const auto boxes = sized_boxes(
      join({repeat(20, 1200), {500}, repeat(3, 800), {800, 90}, repeat(50, 1300), {7}, repeat(10, 1200)}), key, ib.id);

  for (const char* at : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(at);
    Peer a(ia, {}, at);
    const bool runs = a.iface->sends_in_runs();
    const Endpoint plain_at = udp_ep(at);
    int fd = ::socket(plain_at.addr().ip.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int rcvbuf = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    const SockAddr sa = to_sock_addr(plain_at.addr());
    ASSERT_EQ(::bind(fd, sa.ptr(), sa.len), 0);
    auto bound = bound_addr(fd);
    ASSERT_TRUE(bound.has_value());
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    auto sent =
        a.iface->send_boxes_to(ctx, boxes, Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *bound));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(*sent, boxes.size());
    std::vector<uint8_t> buf(70000);
    for (size_t i = 0; i < boxes.size(); ++i) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0) << "datagram " << i;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), datagram_form(boxes[i], ctx)) << "datagram " << i;
    }
    ::close(fd);
    EXPECT_EQ(a.iface->sends_in_runs(), runs);
  }
}

// A box's datagram for one package, made without our encoder's box path:
// the first 8 bytes of SHA-256(mix_key || minute as u64 little-endian) with
// bit 7 of byte 0 clear (set, and the package left plain, for plaintext),
// then the package's own bytes under AES-256-CBC/PKCS#7 with the enc key's
// first 32 bytes and the IV behind them, as OpenSSL alone gives them.
std::vector<uint8_t> one_package_by_hand(const history::MixAesKey& key, uint64_t minute,
                                         const protocol::DynamicPackage& package, bool plaintext) {
  const auto header = raw_header_by_hand(key, minute);
  std::vector<uint8_t> out(header.begin(), header.end());
  if (!plaintext) out[0] &= 0x7F;
  std::vector<uint8_t> plain(kUdpBufferLen);
  auto rest = protocol::encode_single_package(package, plain);
  EXPECT_TRUE(rest.ok());
  plain.resize(rest.ok() ? plain.size() - rest->size() : 0);
  if (plaintext) {
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  const auto k = key.enc_key.as_slice();
  std::vector<uint8_t> cipher(plain.size() + 16);
  int n = 0;
  int last = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), k.data() + 32), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, cipher.data() + n, &last), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), cipher.begin(), cipher.begin() + n + last);
  return out;
}

// A plain socket on 127.0.0.1 with a kernel port, whose reads wait at most
// 5 s: where a test takes what an interface sent. The caller closes it.
std::optional<std::pair<int, Endpoint>> plain_receiver() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const SockAddr sa = to_sock_addr(udp_ep("127.0.0.1:0").addr());
  auto bound = ::bind(fd, sa.ptr(), sa.len) == 0 ? bound_addr(fd) : std::nullopt;
  if (!bound) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return std::make_pair(fd, Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *bound));
}

// Packages a tunnel sends without a box around them, alone through the
// socket and as a list (in runs and one by one, more than a batch), go on
// the wire each as its own box's datagram, encrypted or plaintext.
TEST(UdpInterfaceTest, BarePackagesGoAsTheirOwnBoxes) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia);
  auto key = protocol::test::counting_pair(53);
  std::vector<protocol::DynamicPackage> packages;
  const size_t sizes[] = {1300, 0, 15, 16, 1399, 7};
  for (size_t i = 0; i < UdpInterface::kSendBatch + 9; ++i) {
    protocol::Datagram d;
    d.from_vport = 3;
    d.to_vport = static_cast<uint16_t>(i);
    d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(sizes[i % 6], static_cast<uint8_t>(i)));
    packages.emplace_back(std::move(d));
  }
  auto receiver = plain_receiver();
  ASSERT_TRUE(receiver.has_value());
  const int fd = receiver->first;
  const Endpoint to = receiver->second;
  std::vector<uint8_t> buf(70000);

  for (bool plaintext : {false, true}) {
    SCOPED_TRACE(plaintext ? "plaintext" : "encrypted");
    protocol::PackageBoxEncodeContext ctx;
    ctx.minute = kMinute;
    ctx.plaintext = plaintext;
    for (size_t i = 0; i < 6; ++i) {
      auto sent = a.iface->send_package_list_to(ctx, ib.id, key, std::span(packages).subspan(i, 1), to);
      ASSERT_TRUE(sent.ok()) << sent.error().to_string();
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0) << "package " << i;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n),
                one_package_by_hand(key, kMinute, packages[i], plaintext))
          << "package " << i;
    }
    for (bool runs : {true, false}) {
      SCOPED_TRACE(runs ? "in runs" : "one by one");
      std::vector<std::vector<uint8_t>> wire;
      a.iface->set_send_list_for_test([&](std::span<const std::span<const uint8_t>> list) {
        for (auto d : list) wire.emplace_back(d.begin(), d.end());
        return static_cast<int>(list.size());
      });
      UdpInterface::SendRuns take_run = [&](std::span<const UdpInterface::SendRun> list) {
        for (auto d : list.front().datagrams) wire.emplace_back(d.begin(), d.end());
        return 1;
      };
      a.iface->set_send_runs_for_test(runs ? take_run : nullptr);
      auto sent = a.iface->send_packages_to(ctx, ib.id, key, packages, to);
      ASSERT_TRUE(sent.ok()) << sent.error().to_string();
      EXPECT_EQ(*sent, packages.size());
      ASSERT_EQ(wire.size(), packages.size());
      for (size_t i = 0; i < packages.size(); ++i) {
        EXPECT_EQ(wire[i], one_package_by_hand(key, kMinute, packages[i], plaintext)) << "package " << i;
      }
    }
    a.iface->set_send_list_for_test(nullptr);
    a.iface->set_send_runs_for_test(nullptr);
  }
  ::close(fd);
}

// A box that fills the send buffer so that its padding has no room fails,
// alone or in a list, with the key's own error (what encoding it into a
// buffer of that size gives), and sends nothing; a box a block shorter
// goes.
TEST(UdpInterfaceTest, ABoxWithNoRoomForItsPaddingFailsAsTheKeySays) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia);
  auto key = protocol::test::counting_pair(61);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;
  auto datagram_of = [](size_t n) {
    protocol::Datagram d;
    d.from_vport = 1;
    d.to_vport = 2;
    d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(n, 0x33));
    return protocol::DynamicPackage(std::move(d));
  };
  // The longest payload whose box still fits the buffer unencrypted: its
  // padding cannot fit behind it.
  size_t full = 0;
  for (size_t n = kUdpBufferLen - 64; n < kUdpBufferLen; ++n) {
    std::vector<uint8_t> buf(kUdpBufferLen);
    const auto p = datagram_of(n);
    auto unsealed = protocol::raw_encode_unsealed(key, std::span(&p, 1), buf, ctx, kMinute);
    if (unsealed.ok()) full = n;
  }
  ASSERT_GT(full, 0u);
  const std::vector<protocol::DynamicPackage> too_long = {datagram_of(full)};
  std::vector<uint8_t> buf(kUdpBufferLen);
  auto want = protocol::raw_encode_with_context(key, too_long, buf, ctx, kMinute);
  ASSERT_FALSE(want.ok());
  std::vector<size_t> wire;
  a.iface->set_send_list_for_test([&](std::span<const std::span<const uint8_t>> list) {
    for (auto d : list) wire.push_back(d.size());
    return static_cast<int>(list.size());
  });
  UdpInterface::SendRuns take_run = [&](std::span<const UdpInterface::SendRun> list) {
    for (auto d : list.front().datagrams) wire.push_back(d.size());
    return 1;
  };
  a.iface->set_send_runs_for_test(take_run);
  auto receiver = plain_receiver();
  ASSERT_TRUE(receiver.has_value());
  const int fd = receiver->first;
  const Endpoint to = receiver->second;

  struct Case {
    const char* what;
    std::function<tolm_base::HalvoResult<size_t>(std::span<const protocol::DynamicPackage>)> send;
  };
  const Case cases[] = {
      {"alone", [&](auto p) { return a.iface->send_package_list_to(ctx, ib.id, key, p, to); }},
      {"in a list", [&](auto p) { return a.iface->send_packages_to(ctx, ib.id, key, p, to); }},
  };
  std::vector<uint8_t> got(70000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wire.clear();
    auto refused = c.send(too_long);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), want.error().code());
    EXPECT_EQ(refused.error().msg(), want.error().msg());
    EXPECT_TRUE(wire.empty());
    const std::vector<protocol::DynamicPackage> shorter = {datagram_of(full - 16)};
    auto sent = c.send(shorter);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    std::vector<uint8_t> expected(kUdpBufferLen);
    auto rest = protocol::raw_encode_with_context(key, shorter, expected, ctx, kMinute);
    ASSERT_TRUE(rest.ok()) << rest.error().to_string();
    expected.resize(expected.size() - rest->size());
    if (std::string_view(c.what) == "alone") {
      const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), expected);
    } else {
      EXPECT_EQ(wire, std::vector<size_t>{expected.size()});
    }
  }
  ::close(fd);
}

// Sends `datagrams` (of one size, the last maybe shorter) from a plain
// socket as one run the kernel cuts, which loopback hands a receiver that
// coalesces as one buffer.
void send_as_one_run(const Endpoint& to, const std::vector<std::vector<uint8_t>>& datagrams) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.addr().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> bytes;
  for (const auto& d : datagrams) bytes.insert(bytes.end(), d.begin(), d.end());
  iovec iov{bytes.data(), bytes.size()};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr h{};
  h.msg_name = &sa;
  h.msg_namelen = sizeof(sa);
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = 103;  // UDP_SEGMENT
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto segment = static_cast<uint16_t>(datagrams.front().size());
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  EXPECT_EQ(::sendmsg(fd, &h, 0), static_cast<ssize_t>(bytes.size())) << errno;
  ::close(fd);
}

// Raw-data datagrams of the given lengths under `header`, the first body
// byte a Datagram's 0x30, the rest filled with `fill` + their index.
std::vector<std::vector<uint8_t>> raw_datagrams(const std::array<uint8_t, 8>& header, const std::vector<size_t>& lens,
                                                size_t fill) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t len : lens) {
    std::vector<uint8_t> d(header.begin(), header.end());
    d.resize(len, static_cast<uint8_t>(fill + datagrams.size()));
    d[kRawDataHeaderLen] = 0x30;
    datagrams.push_back(std::move(d));
  }
  return datagrams;
}

// Datagrams a sender had the kernel cut from one run, coalesced again for
// the interface's socket: each reaches the stack alone, in order, whole.
TEST(UdpInterfaceTest, CoalescedDatagramsArriveOneByOne) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer b(ib);
  if (!b.iface->sends_in_runs()) GTEST_SKIP() << "no segmentation offload in this kernel";
  auto key = protocol::test::counting_pair(33);
  b.stack->keystore().add_key(key, ia.id);
  const auto header = raw_header_by_hand(key, kMinute);
  // Runs of raw data: 12 of 1000 bytes and a 300-byte one, then 5 of 64.
  const std::vector<std::vector<size_t>> runs = {join({repeat(12, 1000), {300}}), repeat(5, 64)};
  std::vector<std::vector<uint8_t>> sent;
  for (const auto& run : runs) {
    auto datagrams = raw_datagrams(header, run, sent.size());
    send_as_one_run(b.iface->local(), datagrams);
    sent.insert(sent.end(), datagrams.begin(), datagrams.end());
  }
  ASSERT_TRUE(b.stack->wait_for(sent.size(), 0));
  ASSERT_EQ(b.stack->raw.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(b.stack->raw[i].data, std::vector<uint8_t>(sent[i].begin() + kRawDataHeaderLen, sent[i].end()))
        << "datagram " << i;
  }
  EXPECT_EQ(b.iface->received_for_test(), sent.size());
  EXPECT_GE(b.iface->coalesced_for_test(), 1u);
}

// Lone datagrams and runs in turn, each waited for before the next goes:
// a read that brought one plain datagram (no coalescing note) or one run
// leaves the next read as able to split a run and to name its sender.
TEST(UdpInterfaceTest, RunsAndLoneDatagramsInTurnEachArriveWhole) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer b(ib);
  if (!b.iface->sends_in_runs()) GTEST_SKIP() << "no segmentation offload in this kernel";
  auto key = protocol::test::counting_pair(41);
  b.stack->keystore().add_key(key, ia.id);
  const auto header = raw_header_by_hand(key, kMinute);
  // Each row is one send: a single length a lone datagram, more a run.
  const std::vector<std::vector<size_t>> sends = {{700}, repeat(6, 200), {90}, {1200}, join({repeat(4, 500), {30}}),
                                                  repeat(3, 64), {16}};
  std::vector<std::vector<uint8_t>> sent;
  for (const auto& lens : sends) {
    auto datagrams = raw_datagrams(header, lens, sent.size() + 1);
    if (datagrams.size() == 1) {
      send_plain(b.iface->local(), datagrams.front());
    } else {
      send_as_one_run(b.iface->local(), datagrams);
    }
    sent.insert(sent.end(), datagrams.begin(), datagrams.end());
    ASSERT_TRUE(b.stack->wait_for(sent.size(), 0)) << "after " << sent.size();
  }
  ASSERT_EQ(b.stack->raw.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(b.stack->raw[i].data, std::vector<uint8_t>(sent[i].begin() + kRawDataHeaderLen, sent[i].end()))
        << "datagram " << i;
    EXPECT_EQ(b.stack->raw[i].from.addr().ip.to_string(), "127.0.0.1") << "datagram " << i;
    EXPECT_NE(b.stack->raw[i].from.addr().port, 0) << "datagram " << i;
  }
  EXPECT_EQ(b.iface->received_for_test(), sent.size());
  EXPECT_GE(b.iface->coalesced_for_test(), 3u);
}

// Boxes of one coalesced buffer under two keys, one box broken and one
// under a key the store does not know: each decodes under its own key and
// comes from that key's remote, the broken one and the stranger are dropped
// alone.
TEST(UdpInterfaceTest, BoxesOfACoalescedBufferTakeEachItsOwnKey) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  const auto& other = protocol::test::rsa2048_identity();
  Peer b(ib);
  if (!b.iface->sends_in_runs()) GTEST_SKIP() << "no segmentation offload in this kernel";
  auto k1 = protocol::test::counting_pair(35);
  auto k2 = protocol::test::counting_pair(37);
  auto unknown = protocol::test::counting_pair(39);
  b.stack->keystore().add_key(k1, ia.id);
  b.stack->keystore().add_key(k2, other.id);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;
  const std::vector<int> keys_of = {1, 1, 2, 1, 1, 0, 1, 2, 2};  // 0: unknown to b
  const size_t broken = 4;
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < keys_of.size(); ++i) {
    const auto& key = keys_of[i] == 1 ? k1 : keys_of[i] == 2 ? k2 : unknown;
    datagrams.push_back(datagram_form(sized_boxes({500}, key, ib.id)[0], ctx));
    // The last cipher block spoilt: its padding no longer reads.
    if (i == broken) datagrams.back().back() ^= 0x5a;
  }
  ASSERT_EQ(datagrams.front().size(), datagrams.back().size());
  send_as_one_run(b.iface->local(), datagrams);

  const std::vector<size_t> delivered = {0, 1, 2, 3, 6, 7, 8};
  ASSERT_TRUE(b.stack->wait_for(0, delivered.size()));
  // Whatever was dropped was dropped by now: the last datagram is in.
  ASSERT_EQ(b.stack->boxes.size(), delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(b.stack->boxes[i].box.remote, keys_of[delivered[i]] == 1 ? ia.id : other.id) << "box " << i;
  }
  EXPECT_EQ(b.iface->received_for_test(), datagrams.size());
  EXPECT_GE(b.iface->coalesced_for_test(), 1u);
}

}  // namespace
}  // namespace tolm_yro::interface
