// Strangers try a stack's chunk transfer, beside a peer that uses it: two
// stacks on loopback (A the peer, B the device tried), strangers with keys
// of their own that send B a first box, an Interest and a piece nobody
// asked for from a bare interface and then read nothing, and ten thousand
// more whose Interests reach B's vport 1 from device ids nobody knows. What
// they leave on B (channels, sessions, key-store remotes) stays within the
// caps, and is gone once the idle period has passed on the hand-moved
// clocks; what they make B write passes its limiters; A's download is not
// held up.
#include <gtest/gtest.h>

#include <cstring>

#include "tolm_yro_testing/channel_loopback_rig.h"
#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro_testing/udp_peer.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/unique_id.h"
#include "tolm_yro/datagram/datagram.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using chunk::test::make_chunk;
using protocol::test::Identity;
using protocol::test::make_identity;
using test::open_ndn_peer;
using test::pump_until;
using tolm_base::log::LogLevel;

// Strangers with keys of their own (one key pair shared, a device of its
// own each), and the bare interface they all send from.
class Strangers {
 public:
  explicit Strangers(std::shared_ptr<const types::WallClock> clock) {
    peer_.iface->set_clock_for_test(std::move(clock));
  }

  Identity make(uint32_t n) const {
    tolm_base::UniqueId::Bytes u{};
    std::memcpy(u.data(), &n, sizeof(n));
    u[8] = 0x67;
    tolm_base::DeviceBodyContent body;
    body.name = "stranger-" + std::to_string(n);
    auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                 tolm_base::DeviceDescContent{tolm_base::UniqueId(u)}, std::move(body))
                 .build();
    d.desc.public_key = shared_.device.desc.public_key;
    const DeviceId id = *tolm_base::device_id(d.desc);
    return Identity{shared_.key, std::move(d), id, shared_.signer};
  }

  // The first box under a new key, an Interest for `chunk` as a datagram on
  // vport 1, and a piece of a session nobody asked for; the key.
  history::MixAesKey contact(const Identity& s, const test::NdnPeer& to, const ChunkId& chunk, uint32_t session) {
    protocol::SynTunnel syn = interface::testing_udp::syn_of(s, *to.id);
    syn.sequence = TempSeq(session);
    syn.from_device_desc = stack::test::device_at(s, tolm_base::halvo_time_now());
    syn.send_time = tolm_base::halvo_time_now();
    auto made = to.id->device.desc.public_key.gen_aeskey_and_encrypt();
    EXPECT_TRUE(made.ok());
    const history::MixAesKey key{made->first, *history::AesKey::random()};
    protocol::Exchange ex = protocol::Exchange::from_syn_tunnel(syn, made->second, key.mix_key);
    EXPECT_TRUE(ex.sign(*s.signer).ok());
    protocol::PackageBox first(to.id->id, key);
    first.push(std::move(ex)).push(std::move(syn));
    EXPECT_TRUE(peer_.iface->send_box_to({}, first, to.udp()).ok());

    std::vector<uint8_t> body(kPackageBufferLen);
    datagram::DatagramOptions o;
    auto rest = Interest{TempSeq(session), chunk, PieceSessionType::stream(), {}, {}}.raw_encode(body, o);
    EXPECT_TRUE(rest.ok());
    body.resize(body.size() - rest->size());
    protocol::Datagram d;
    d.to_vport = kChannelVport;
    d.from_vport = kChannelVport;
    d.sequence = o.sequence;
    d.data = tolm_base::codec::raw::TailedOwnedData(std::move(body));
    protocol::PackageBox second(to.id->id, key);
    second.push(std::move(d));
    EXPECT_TRUE(peer_.iface->send_box_to({}, second, to.udp()).ok());

    const auto c = make_chunk(3000, session);
    std::vector<uint8_t> raw(kPackageBufferLen);
    auto piece = chunk::test::piece_of(c, 0, TempSeq(session + 1)).raw_encode(MutBytes(raw).subspan(8));
    EXPECT_TRUE(piece.ok());
    raw.resize(raw.size() - piece->size());
    EXPECT_TRUE(peer_.iface->send_raw_data(key, raw, to.udp()).ok());
    return key;
  }

 private:
  const Identity shared_ = make_identity(91);
  // The interface's own identity, which the boxes do not name.
  const Identity own_ = make_identity(90);
  interface::testing_udp::Peer peer_{own_};
};

// A device id of its own for each n, which no key or container names.
DeviceId unknown_id(uint32_t n) {
  tolm_base::UniqueId::Bytes b{};
  std::memcpy(b.data(), &n, sizeof(n));
  b[8] = 0x68;
  tolm_base::DeviceDesc desc(tolm_base::DeviceDescContent{tolm_base::UniqueId(b)});
  desc.public_key = protocol::test::secp_identity().device.desc.public_key;
  return *tolm_base::device_id(desc);
}

size_t transfer_lines(const tolm_base::log::CaptureSink& cap) {
  size_t n = 0;
  for (const auto& e : cap.entries()) {
    const bool ours = e.target.rfind("tolm_yro::ndn", 0) == 0 || e.target.rfind("tolm_yro::datagram", 0) == 0;
    n += ours && e.level <= LogLevel::Info ? 1 : 0;
  }
  return n;
}

TEST(ChannelStrangerTest, StrangersLeaveNothingPastTheIdlePeriodAndAPeerKeepsDownloading) {
  tolm_yro::test::IoThreads io;
  stack::YroStackConfig config;
  config.ndn.max_sessionless_channels = 256;
  config.ndn.channel_manager_tick = 50ms;
  auto keys_clock = std::make_shared<types::ManualWallClock>(std::chrono::system_clock::now());
  static const Identity peer = make_identity(71);
  static const Identity tried = make_identity(72);
  auto a = open_ndn_peer(io, peer, config);
  auto b = open_ndn_peer(io, tried, config, keys_clock);
  ASSERT_TRUE(test::join_udp(*a, *b));
  const auto held = make_chunk(2000, 3);
  b->handler->add(chunk::ChunkContent(held.data));
  const interface::UdpInterface& at_b = b->net->listener().udp().front();
  Strangers strangers(keys_clock);

  tolm_base::log::ScopedCapture cap;
  const uint64_t started = b->scheduler->now();
  // Strangers with keys: a first box, an Interest, a piece, then silence.
  constexpr uint32_t kKeyed = 64;
  std::vector<DeviceId> keyed;
  const uint64_t received = at_b.received_for_test();
  for (uint32_t i = 0; i < kKeyed; ++i) {
    const Identity s = strangers.make(i);
    keyed.push_back(s.id);
    strangers.contact(s, *b, held.id, 1000 + 2 * i);
  }
  ASSERT_TRUE(pump_until(*a, *b, [&] { return at_b.received_for_test() >= received + 3 * kKeyed; }, 30s));
  // Ten thousand device ids, an Interest each, on B's vport 1.
  constexpr uint32_t kUnknown = 10000;
  auto vport = b->stack->datagram_manager().tunnel_of(kChannelVport);
  ASSERT_TRUE(vport);
  for (uint32_t i = 0; i < kUnknown; ++i) {
    std::vector<uint8_t> body(kPackageBufferLen);
    datagram::DatagramOptions o;
    auto rest = Interest{TempSeq(i + 1), held.id, PieceSessionType::stream(), {}, {}}.raw_encode(body, o);
    ASSERT_TRUE(rest.ok());
    body.resize(body.size() - rest->size());
    protocol::Datagram d;
    d.to_vport = kChannelVport;
    d.from_vport = kChannelVport;
    d.sequence = o.sequence;
    d.data = tolm_base::codec::raw::TailedOwnedData(std::move(body));
    ASSERT_TRUE(vport->on_package(d, unknown_id(i), "stranger", false).ok());
    if (i % 50 == 49) b->scheduler->run_due();
  }
  b->scheduler->run_due();

  // What they hold on B: channels within the cap, no download session for
  // the pieces nobody asked for, the upload sessions within theirs.
  {
    const auto channels = b->manager->channels();
    EXPECT_LE(channels.size(), size_t{256} + kKeyed + 1);
    size_t downloads = 0;
    size_t uploads = 0;
    for (const auto& c : channels) {
      downloads += c->download_session_count();
      uploads += c->upload_session_count() + c->canceled_upload_count();
    }
    EXPECT_EQ(downloads, 0u);
    EXPECT_LE(uploads, size_t{kKeyed});
    // Nor any session for their pieces, not even a canceled one.
    size_t for_pieces = 0;
    for (uint32_t i = 0; i < kKeyed; ++i) {
      auto c = b->manager->channel_of(keyed[i]);
      for_pieces += c && c->find_download(TempSeq(1000 + 2 * i + 1)) ? 1 : 0;
    }
    EXPECT_EQ(for_pieces, 0u);
  }
  // A's download of another chunk goes on meanwhile.
  const auto wanted = make_chunk(1u << 20, 4);
  b->handler->add(chunk::ChunkContent(wanted.data));
  auto fetch = test::start_fetch(*a, *b, wanted.id, 7);
  ASSERT_TRUE(pump_until(*a, *b, [&] { return fetch.ended(); }, 60s));
  EXPECT_EQ(fetch.session->state(), DownloadSessionState::finished());
  // What they made B write: a line a second of each kind (the channel and
  // its tunnel, the Interests, the sessions, the controls, the views, the
  // datagrams), over the seconds the clocks moved.
  const uint64_t seconds = (b->scheduler->now() - started) / 1'000'000 + 1;
  EXPECT_LE(transfer_lines(cap.sink()), 8 * seconds + 40) << seconds << " s";

  // The idle period passes.
  // Only time-outs are awaited now: the clocks leap.
  ASSERT_TRUE(pump_until(*a, *b, [&] { return b->manager->channels().empty(); }, 60s, 400));
  // The key store's minute sweep comes with the next key it stores.
  keys_clock->advance(11min);
  const uint64_t before_late = at_b.received_for_test();
  const Identity late = strangers.make(kKeyed);
  strangers.contact(late, *b, held.id, 5000);
  ASSERT_TRUE(pump_until(*a, *b, [&] { return at_b.received_for_test() >= before_late + 3; }, 10s));
  ASSERT_TRUE(pump_until(*a, *b, [&] { return b->stack->keystore().remote_keys_for_test(late.id).has_value(); }, 5s));
  size_t left = 0;
  for (const auto& id : keyed) left += b->stack->keystore().remote_keys_for_test(id).has_value() ? 1 : 0;
  EXPECT_EQ(left, 0u);
  EXPECT_LE(b->stack->keystore().counts_for_test().remotes, 2u);
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
