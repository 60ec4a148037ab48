#include "tolm_yro/interface/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "protocol/test_util.h"
#include "testing/udp_peer.h"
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

// A stranger's first box [Exchange, SynTunnel]: its key is taken only once
// the Exchange verifies for this device; a forged one is dropped.
TEST(UdpInterfaceTest, TakesAStrangersKeyOnlyFromAVerifiedExchange) {
  const auto& ia = protocol::test::secp_identity();
  const auto& ib = protocol::test::secp_identity2();
  Peer a(ia), b(ib);
  auto made = ib.device.desc.public_key.gen_aeskey_and_encrypt();
  ASSERT_TRUE(made.ok());
  history::MixAesKey key{made->first, protocol::test::counting_pair(40).mix_key};
  SynTunnel syn = syn_of(ia, ib);
  Exchange ex = Exchange::from_syn_tunnel(syn, made->second, key.mix_key);
  ASSERT_TRUE(ex.sign(*ia.signer).ok());

  PackageBox forged(ib.id, key);
  Exchange bad = ex;
  bad.send_time += 1;  // no longer what was signed
  forged.push(bad).push(syn);
  ASSERT_TRUE(a.iface->send_box_to({}, forged, b.iface->local()).ok());
  PackageBox good(ib.id, key);
  good.push(ex).push(syn);
  ASSERT_TRUE(a.iface->send_box_to({}, good, b.iface->local()).ok());

  ASSERT_TRUE(b.stack->wait_for(0, 1));
  EXPECT_EQ(b.stack->boxes[0].box.remote, ia.id);
  EXPECT_EQ(b.stack->boxes[0].box.packages.size(), 2u);
  auto found = b.stack->keystore().get_key_by_remote(ia.id, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->key.same_key(key));
  // The forged box came first and never reached the dispatch.
  EXPECT_EQ(b.stack->total(), 1u);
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
      for (int i = 0; i < 500 && sink.iface->received_for_test() == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(sink.iface->received_for_test(), 1u);
    } else {
      // A datagram sent after it arrives alone.
      a.iface->set_random_for_test([] { return uint8_t{255}; });
      ASSERT_TRUE(a.iface->send_buf_to(bytes, sink.iface->local()).ok());
      for (int i = 0; i < 500 && sink.iface->received_for_test() == 0; ++i) std::this_thread::sleep_for(10ms);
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
  for (int i = 0; i < 2000 && !gone.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone.expired());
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

}  // namespace
}  // namespace tolm_yro::interface
