// Boxes in their datagram and stream forms between two in-process ends.
#include "tolm_yro_testing/test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/interface/box_frames.h"
#include "tolm_yro/interface/tcp_frame.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/protocol/keystore_lookup.h"

namespace tolm_yro::protocol {
namespace {

using test::cat;
using test::hex;
using test::Identity;
using test::MapKeystore;
namespace tcp = interface::tcp;
namespace udp = interface::udp_datagram;

// Fixed, so that the encoder, the key store and hash_bytes salt with the same minute whatever the
// real time is.
constexpr uint64_t kMinute = 29'000'000;

// A first contact from `from` to `to`: a fresh key for to's public key and
// the signed Exchange built from the SynTunnel.
struct FirstContact {
  // The same key the box holds, kept beside it for tests that compare or decrypt by hand.
  MixAesKey key;
  PackageBox box;
};

// With version 0, unversioned packages may follow the SynTunnel in the same box; any other value
// makes the decoder refuse them.
SynTunnel syn_of(const Identity& from, const Identity& to, uint8_t version = 0) {
  SynTunnel syn;
  syn.protocol_version = version;
  syn.sequence = TempSeq(0x31);
  syn.to_device_id = to.id;
  syn.from_device_desc = from.device;
  syn.send_time = 0x4444;
  return syn;
}

FirstContact first_contact(const Identity& from, const Identity& to) {
  auto made = to.device.desc.public_key.gen_aeskey_and_encrypt();
  EXPECT_TRUE(made.ok());
  // The encrypted block carries just the AES key. The mix key is a fixed test value that reaches
  // the receiver inside the Exchange.
  MixAesKey key{made->first, test::counting_pair(7).mix_key};
  SynTunnel syn = syn_of(from, to);
  Exchange ex = Exchange::from_syn_tunnel(syn, made->second, key.mix_key);
  // Signing comes after the Exchange has been built from the SynTunnel, the key block and the mix
  // key, and before it is moved into the box.
  EXPECT_TRUE(ex.sign(*from.signer).ok());
  PackageBox box(to.id, key);
  box.push(std::move(ex)).push(std::move(syn));
  return {key, std::move(box)};
}

// Overwrites the minute the caller's context may hold, and returns no bytes if the encoding fails.
std::vector<uint8_t> encode_box(const PackageBox& box, PackageBoxEncodeContext ctx = {}) {
  ctx.minute = kMinute;
  std::vector<uint8_t> buf(kMaxBoxLen);
  auto rest = raw_encode_with_context(box, buf, ctx);
  EXPECT_TRUE(rest.ok()) << (rest.ok() ? "" : rest.error().to_string());
  if (!rest.ok()) return {};
  // The encoder returns the unused end of the buffer: if 30600 of the 30720 bytes remain, the box
  // is the first 120.
  buf.resize(buf.size() - rest->size());
  return buf;
}

// Takes the bytes by value because decoding decrypts in place; the caller's own copy stays as it
// was sent.
HalvoResult<PackageBox> decode_box(std::vector<uint8_t> bytes, MapKeystore& ks) {
  return raw_decode_in_place(bytes, PackageBoxDecodeContext{ks, {}});
}

// The hash as it appears in an encrypted box, without the plaintext flag.
std::vector<uint8_t> hash_bytes(const MixAesKey& key) {
  auto h = key.salted_hash(kMinute);
  return {h.bytes.begin(), h.bytes.end()};
}

// Both directions between an RSA-2048 device and a secp256k1 device: the
// key block first (256 or 33 bytes), then the mix hash; later boxes are
// found by the mix hash alone.
TEST(PackageBoxTest, FirstContactThenMixHash) {
  struct Case {
    const Identity& from;
    const Identity& to;
    size_t block;
  };
  const std::vector<Case> cases = {{test::secp_identity(), test::rsa2048_identity(), 256},
                                   {test::rsa2048_identity(), test::secp_identity(), 33}};
  for (const auto& c : cases) {
    auto fc = first_contact(c.from, c.to);
    const auto bytes = encode_box(fc.box);
    const auto& block = fc.box.packages[0].as<Exchange>().key_encrypted;
    ASSERT_EQ(block.size(), c.block);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(bytes.begin() + c.block, bytes.begin() + c.block + 8, hash_bytes(fc.key).begin()));
    // Past the key block and the hash there are just whole cipher blocks.
    EXPECT_EQ((bytes.size() - c.block - 8) % 16, 0u);

    MapKeystore receiver(c.to);
    auto got = decode_box(bytes, receiver);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->remote, c.from.id);
    EXPECT_TRUE(got->key.enc_key == fc.key.enc_key);
    EXPECT_TRUE(got->key.mix_key == fc.key.mix_key);
    ASSERT_EQ(got->packages.size(), 2u);
    const auto& ex = got->packages[0].as<Exchange>();
    EXPECT_EQ(ex.key_encrypted, block);
    // The signature is checked against the receiver's id, so the same Exchange shown to another
    // device would not verify.
    EXPECT_TRUE(ex.verify(c.to.id));
    EXPECT_EQ(got->packages[1].as<SynTunnel>().from_device_desc, c.from.device);
    // A box opened through its key block takes the path that never calls confirm_by_mix_hash.
    EXPECT_TRUE(receiver.confirmed.empty());

    // Decoding returns the new key but does not store it; without this step the next box would be
    // taken for a key block.
    receiver.add(got->key, got->remote, kMinute);
    PackageBox later(c.to.id, fc.key);
    // No Exchange is pushed, so the encoder writes no key block and the box starts with its hash.
    later.push(PingTunnel{1, 2, 3});
    auto again = decode_box(encode_box(later), receiver);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->remote, c.from.id);
    EXPECT_EQ(again->packages.at(0).as<PingTunnel>().recv_data, 3u);
    EXPECT_EQ(receiver.confirmed.size(), 1u);
  }
}

// Two real key stores, an RSA-2048 device and a secp256k1 device: the first
// box carries the key block, the answer is found by its mix hash, and the
// key the first side made is confirmed only by an answer that decodes.
TEST(PackageBoxTest, BetweenTwoKeystores) {
  // Both stores share this clock, which stands 10 seconds into the minute, so a hash salted by one
  // side is looked up under the same minute by the other.
  auto clock = std::make_shared<types::ManualWallClock>(types::wall_time_from_unix_secs(kMinute * 60 + 10));
  const auto& a = test::rsa2048_identity();
  const auto& b = test::secp_identity();
  for (int dir = 0; dir < 2; ++dir) {
    // New stores for each direction, so that a key left from the first pass cannot be found in the
    // second.
    history::Keystore ka(a.key, a.device.desc, history::KeystoreConfig{}, clock);
    history::Keystore kb(b.key, b.device.desc, history::KeystoreConfig{}, clock);
    KeystoreLookup la(ka), lb(kb);
    const Identity& from = dir == 0 ? a : b;
    const Identity& to = dir == 0 ? b : a;
    history::Keystore& ks_from = dir == 0 ? ka : kb;
    history::Keystore& ks_to = dir == 0 ? kb : ka;
    KeystoreLookup& l_from = dir == 0 ? la : lb;
    KeystoreLookup& l_to = dir == 0 ? lb : la;

    auto made = ks_from.create_key(to.device.desc, true);
    ASSERT_TRUE(made.ok());
    // The starting point for the two state checks below, which would prove nothing if the key
    // began as confirmed.
    ASSERT_TRUE(made->is_unconfirmed());
    SynTunnel syn = syn_of(from, to);
    Exchange ex = Exchange::from_syn_tunnel(syn, made->key_encrypted, made->key.mix_key);
    ASSERT_TRUE(ex.sign(*ks_from.signer()).ok());
    PackageBox box(to.id, made->key);
    box.push(std::move(ex)).push(syn);
    PackageBoxEncodeContext ctx;
    // Taken from the store rather than left unset, since an unset minute would come from the
    // system clock and not from the manual one.
    ctx.minute = ks_from.unix_minute();
    std::vector<uint8_t> buf(kMaxBoxLen);
    auto rest = raw_encode_with_context(box, buf, ctx);
    ASSERT_TRUE(rest.ok());
    buf.resize(buf.size() - rest->size());
    // The area is a multiple of 16, so the remainder shows the prefix alone: 41 % 16 is 9 with the
    // 33-byte block, and 264 % 16 is 8 with the 256-byte one.
    EXPECT_EQ(buf.size() % 16, (dir == 0 ? 33u + 8 : 256u + 8) % 16);

    auto got = raw_decode_in_place(buf, PackageBoxDecodeContext{l_to, {}});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->remote, from.id);
    ASSERT_TRUE(got->packages[0].as<Exchange>().verify(to.id));
    // Gives the receiving store the key, which the box itself brought; the answer below is sent
    // under it.
    ks_to.add_key(got->key, got->remote);

    // The answer under the same key: found by its hash, no key block.
    PackageBox answer(from.id, got->key);
    answer.push(AckAckTunnel{TempSeq(9)});
    // Encoded anew for each attempt, because the first copy is damaged on purpose and then
    // decrypted in place.
    auto encode_answer = [&] {
      std::vector<uint8_t> out(kMaxBoxLen);
      PackageBoxEncodeContext actx;
      actx.minute = ks_to.unix_minute();
      auto r = raw_encode_with_context(answer, out, actx);
      EXPECT_TRUE(r.ok());
      out.resize(out.size() - r->size());
      return out;
    };
    auto broken = encode_answer();
    // Only the last byte changes. The hash in front is intact, so the key is still found and the
    // failure comes after the lookup.
    broken.back() ^= 0x01;
    EXPECT_FALSE(raw_decode_in_place(broken, PackageBoxDecodeContext{l_from, {}}).ok());
    // The failed decode returned before confirm_by_mix_hash, so the key's state must not have
    // moved.
    EXPECT_TRUE(ks_from.get_key_by_remote(to.id, false)->is_unconfirmed());
    auto good = encode_answer();
    auto back = raw_decode_in_place(good, PackageBoxDecodeContext{l_from, {}});
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->remote, to.id);
    EXPECT_EQ(back->packages.at(0).as<AckAckTunnel>().seq, TempSeq(9));
    EXPECT_EQ(ks_from.get_key_by_remote(to.id, false)->state, history::KeyState::Confirmed);
  }
}

TEST(PackageBoxTest, IgnoreExchangeAndPlaintext) {
  const auto& me = test::secp_identity();
  const auto& peer = test::secp_identity2();
  auto fc = first_contact(me, peer);

  PackageBoxEncodeContext ignore;
  // Skips the key block along with the Exchange, so the box starts with the hash and the SynTunnel
  // becomes the first package written.
  ignore.ignore_exchange = true;
  auto bytes = encode_box(fc.box, ignore);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 8, hash_bytes(fc.key).begin()));
  std::vector<uint8_t> area(bytes.begin() + 8, bytes.end());
  // Decrypted by hand instead of through a key store, so that the plain bytes themselves can be
  // compared.
  auto n = fc.key.enc_key.inplace_decrypt(area, area.size());
  ASSERT_TRUE(n.ok());
  area.resize(*n);
  MergeContext empty;
  std::vector<uint8_t> alone(4096);
  // Encoded with the First role and an empty context, which is how the box must have treated the
  // SynTunnel once the Exchange was skipped.
  auto rest = fc.box.packages[1].raw_encode_with_context(alone, empty, Role::First);
  ASSERT_TRUE(rest.ok());
  alone.resize(alone.size() - rest->size());
  EXPECT_EQ(area, alone);  // the SynTunnel alone, all fields written
  // Bytes 1 and 2 are the big-endian flags word behind the command byte. 0x000F has the four
  // lowest bits set.
  EXPECT_EQ(area.at(1), 0x00);
  EXPECT_EQ(area.at(2), 0x0F);

  PackageBox plain_box(peer.id, fc.key);
  plain_box.push(PingTunnel{1, 2, 3});
  PackageBoxEncodeContext plain;
  plain.plaintext = true;
  auto plain_bytes = encode_box(plain_box, plain);
  auto want_hash = hash_bytes(fc.key);
  // The encoder sets this bit on the hash of a plaintext box, so the expected hash needs it too.
  want_hash[0] |= 0x80;
  // Command 04, then flags 0007 for three fields, then 4, 8 and 8 bytes of values: 23 bytes
  // without padding.
  EXPECT_EQ(plain_bytes, cat({want_hash, hex("04 0007 00000001 0000000000000002 0000000000000003")}));

  // On UDP a plaintext box under a known key is raw data.
  MapKeystore ks(peer);
  ks.add(fc.key, me.id, kMinute);
  auto got = udp::sort(plain_bytes, ks);
  auto* rd = std::get_if<udp::RawData>(&got);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->key.remote, me.id);
  EXPECT_EQ(std::vector<uint8_t>(rd->data.begin(), rd->data.end()), hex("04 0007 00000001 0000000000000002 0000000000000003"));
}

// After a versioned package with version 1, a later version-0 package ends
// a UDP box quietly; the same packages in a TCP stream box fail it.
TEST(PackageBoxTest, NotSupportTruncatesUdpButFailsTcp) {
  const auto& me = test::secp_identity();
  const auto& peer = test::secp_identity2();
  const MixAesKey key = test::counting_pair(8);
  PackageBox box(peer.id, key);
  SessionData sd;
  sd.send_time = 5;
  // The SynTunnel decodes and leaves version 1 behind. SessionData is unversioned, so read_code
  // refuses it at its command byte.
  box.push(syn_of(me, peer, 1)).push(std::move(sd));

  MapKeystore ks(peer);
  ks.add(key, me.id, kMinute);
  auto got = decode_box(encode_box(box), ks);
  ASSERT_TRUE(got.ok());
  // The box still counts as decoded; the caller is not told that a package was cut off.
  ASSERT_EQ(got->packages.size(), 1u);
  EXPECT_EQ(got->packages[0].cmd_code(), PackageCmdCode::SynTunnel);

  std::vector<uint8_t> frame(kMaxBoxLen);
  auto rest = tcp::encode_box(box, frame);
  ASSERT_TRUE(rest.ok());
  frame.resize(frame.size() - rest->size());
  // Steps over the two-byte frame header, leaving the encrypted area that the stream decoder
  // expects.
  MutBytes body = MutBytes(frame).subspan(2);
  auto tcp_got = tcp::decode_box(body, me.id, key);
  ASSERT_FALSE(tcp_got.ok());
  EXPECT_EQ(tcp_got.error().code(), HalvoErrorCode::NotSupport);
}

TEST(PackageBoxTest, KeyBlockWithoutExchangeAndShortInputs) {
  const auto& me = test::secp_identity();
  const auto& peer = test::secp_identity2();
  auto made = peer.device.desc.public_key.gen_aeskey_and_encrypt();
  ASSERT_TRUE(made.ok());
  PackageBox box(peer.id, MixAesKey{made->first, test::counting_pair(9).mix_key});
  box.push(PingTunnel{});
  // The block is put in front by hand, since the encoder writes one only for a box whose first
  // package is an Exchange.
  auto bytes = cat({made->second, encode_box(box)});
  MapKeystore ks(peer);
  auto got = decode_box(bytes, ks);
  ASSERT_FALSE(got.ok());
  // The block opens and the PingTunnel decodes, but nothing in the box names the sender or gives
  // the mix key.
  EXPECT_EQ(got.error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(got.error().msg(), "unkown mix_key");

  // An unknown hash and no key block: the key's error, returned quietly
  // (the receiver logs its drops within its own limit).
  {
    tolm_base::log::ScopedCapture capture;
    // Sent without the block this time, so the hash and the cipher text behind it are tried as a
    // key block.
    auto bad = decode_box(encode_box(box), ks);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(capture->entries().empty());
  }

  // 0 to 7 bytes: dropped quietly, with the reason from 1 byte on (the
  // interface logs it within its limiter).
  for (size_t len = 0; len < 8; ++len) {
    tolm_base::log::ScopedCapture capture;
    std::vector<uint8_t> d(len, 0x01);
    const bool raw_shape = len > 0 && len % 2 == 0;
    // Lengths 2, 4 and 6 begin with 0x81, whose top bit is set, and must be reported as having a
    // raw header. The others keep 0x01 and must not.
    if (raw_shape) d[0] = 0x81;
    auto r = udp::sort(d, ks);
    const auto* dropped = std::get_if<udp::Dropped>(&r);
    ASSERT_NE(dropped, nullptr) << len;
    // An empty datagram is dropped without an error; from one byte on the error is there.
    EXPECT_EQ(dropped->error.has_value(), len > 0) << len;
    EXPECT_EQ(dropped->raw_header, raw_shape) << len;
    for (const auto& e : capture->entries())
      EXPECT_GT(e.level, tolm_base::log::LogLevel::Info) << len << ": " << e.message;
  }

  // A found key with an empty plain area: a box without packages on UDP; on
  // TCP the first package must be there.
  const MixAesKey key = test::counting_pair(10);
  ks.add(key, me.id, kMinute);
  // Encrypting zero plain bytes gives a padding-only area, and the checks below use its 16 bytes
  // as a complete one.
  std::vector<uint8_t> empty_area(16);
  auto n = key.enc_key.inplace_encrypt(empty_area, 0);
  ASSERT_TRUE(n.ok());
  auto none = decode_box(cat({hash_bytes(key), empty_area}), ks);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->packages.empty());
  // The stream form is strict, so it looks for a first command byte even when nothing was
  // decrypted.
  EXPECT_FALSE(tcp::decode_box(empty_area, me.id, key).ok());

  // A buffer shorter than the key block.
  auto fc = first_contact(me, peer);
  // Shorter than the 33-byte key block of a secp256k1 receiver, so encoding stops before the hash
  // is reached.
  std::vector<uint8_t> small(20);
  tolm_base::log::ScopedCapture capture;
  auto rest = raw_encode_with_context(fc.box, small, {});
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(capture->contains("try encode exchange without public-key"));
}

// An SN call's payload box leaves out what the call carries, and the callee
// takes it back from the SnCalled, the sender's id included.
TEST(PackageBoxTest, SnCallPayloadPreset) {
  const auto& caller = test::secp_identity();
  const auto& callee = test::secp_identity2();
  SnCall call;
  call.seq = TempSeq(0x51);
  call.sn_peer_id = test::make_identity(20).id;
  call.to_peer_id = callee.id;
  call.from_peer_id = caller.id;
  call.peer_info = caller.device;
  call.send_time = 0x6161;

  const MixAesKey key = test::counting_pair(11);
  PackageBox payload(callee.id, key);
  SynTunnel syn;
  // The SynTunnel repeats the call's values in these four fields, so a matching preset lets the
  // encoder leave them out.
  syn.sequence = call.seq;
  syn.to_device_id = call.to_peer_id;
  syn.from_device_desc = caller.device;
  syn.send_time = call.send_time;
  SnPing ping;
  ping.seq = TempSeq(3);
  ping.sn_peer_id = call.to_peer_id;
  ping.from_peer_id = caller.id;
  ping.send_time = call.send_time;
  payload.push(syn).push(ping);

  PackageBoxEncodeContext ctx;
  ctx.fixed_values = MergeContext::from_sn_call(call);
  // Presetting the merge context gives even the first package the Merged role. Holding the same
  // values as fixed_values, it makes the SynTunnel's keyed fields compare equal.
  ctx.merge_context = ctx.fixed_values;
  auto bytes = encode_box(payload, ctx);
  std::vector<uint8_t> area(bytes.begin() + 8, bytes.end());
  auto n = key.enc_key.inplace_decrypt(area, area.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(area.at(1), 0x00);
  EXPECT_EQ(area.at(2), 0x00);  // the SynTunnel: nothing of its own

  SnCalled called;
  called.seq = TempSeq(1);
  called.sn_peer_id = call.sn_peer_id;
  called.to_peer_id = call.to_peer_id;
  // from_sn_called takes the caller's device from here and computes the caller's id from it.
  called.peer_info = caller.device;
  called.call_seq = call.seq;
  called.call_send_time = call.send_time;
  MapKeystore ks(callee);
  ks.add(key, caller.id, kMinute);
  // A separate scratch leaves bytes encrypted, so they can be decoded a second time below.
  std::vector<uint8_t> scratch(bytes.size());
  auto got = raw_decode_with_scratch(bytes, scratch, PackageBoxDecodeContext{ks, MergeContext::from_sn_called(called)});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->packages.size(), 2u);
  const auto& s = got->packages[0].as<SynTunnel>();
  EXPECT_EQ(s.sequence, call.seq);
  EXPECT_EQ(s.to_device_id, callee.id);
  EXPECT_EQ(s.from_device_desc, caller.device);
  EXPECT_EQ(s.send_time, call.send_time);
  // The SnCalled was given no caller id as such; this one was computed from its peer_info.
  EXPECT_EQ(got->packages[1].as<SnPing>().from_peer_id, std::optional<DeviceId>(caller.id));

  // Without the preset the same bytes do not decode.
  std::vector<uint8_t> scratch2(bytes.size());
  // With no preset the SynTunnel is read in the First role, where its zero flags word means that
  // required fields are missing.
  EXPECT_FALSE(raw_decode_with_scratch(bytes, scratch2, PackageBoxDecodeContext{ks, {}}).ok());
}

TEST(TcpFrameTest, HeadersAndRawData) {
  const auto& me = test::secp_identity();
  const MixAesKey key = test::counting_pair(12);
  PackageBox box(me.id, key);
  Datagram dg;
  dg.data = TailedOwnedData(std::vector<uint8_t>(284, 0x33));
  box.push(dg);
  PackageBoxEncodeContext plain;
  // Leaves the area unpadded, which makes the exact frame length below predictable from the data
  // size.
  plain.plaintext = true;
  std::vector<uint8_t> frame(kMaxBoxLen);
  tolm_base::log::ScopedCapture capture;
  auto rest = tcp::encode_first_box(box, frame, plain);
  ASSERT_TRUE(rest.ok());
  // The frame is the 2-byte header and a 300-byte body. The header bytes 0x01 and 0x2C also read
  // 300, so the length counts the body without the header.
  EXPECT_EQ(frame.size() - rest->size(), 302u);
  EXPECT_EQ(frame[0], 0x01);
  EXPECT_EQ(frame[1], 0x2C);
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Info, "tolm_yro::interface::tcp",
                                "packagebox FirstBoxEncodeContext buf_len=30720 box_header_len=2"));
  std::vector<uint8_t> one(1);
  // A single byte cannot even hold the two-byte header.
  EXPECT_EQ(tcp::encode_box(box, one).error().msg(), "buffer not enough");

  // 0x8000 stands for a box of 32768 bytes. That is over the 30720 limit given here but passes
  // below with a limit of 40000.
  auto big = tcp::read_header(0x8000, kMaxBoxLen);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().msg(), "buffer not enough");
  auto box_h = tcp::read_header(0x8000, 40000);
  ASSERT_TRUE(box_h.ok());
  EXPECT_FALSE(box_h->raw_data);
  EXPECT_EQ(box_h->body_len, 32768u);
  // Above 0x8000 the top bit marks raw data and the low 15 bits give its length, here 1.
  auto raw1 = tcp::read_header(0x8001, kMaxBoxLen);
  ASSERT_TRUE(raw1.ok());
  EXPECT_TRUE(raw1->raw_data);
  EXPECT_EQ(raw1->body_len, 1u);

  std::vector<uint8_t> out(0x9000);
  auto w = tcp::encode_raw_data(hex("AB"), out);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), hex("8001 AB"));
  // Zero bytes of raw data would need the header 0x8000, which read_header takes for a box of
  // 32768 bytes.
  EXPECT_EQ(tcp::encode_raw_data({}, out).error().code(), HalvoErrorCode::InvalidParam);
  // The length has 15 bits, so 0x7FFF is the longest raw data that fits and 0x8000 is one too
  // many.
  EXPECT_EQ(tcp::encode_raw_data(std::vector<uint8_t>(0x8000), out).error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_TRUE(tcp::encode_raw_data(std::vector<uint8_t>(0x7FFF), out).ok());
}

TEST(TcpFrameTest, FirstFrameRule) {
  const auto& me = test::secp_identity();
  const auto& peer = test::secp_identity2();
  MapKeystore ks(peer);
  Endpoint from;
  std::vector<uint8_t> four(4);
  // Raw data holds no packages that could tell who is connecting, so it is refused as a first
  // frame.
  auto raw = interface::accept_first_frame(interface::TcpFrame{true, four}, ks, peer.id, from);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(raw.error().msg(), "recv first box raw data from " + from.to_string());

  auto fc = first_contact(me, peer);
  auto good = encode_box(fc.box);
  auto ok = interface::accept_first_frame(interface::TcpFrame{false, good}, ks, peer.id, from);
  ASSERT_TRUE(ok.ok());
  // The store knew no key for this peer, so the id comes from the Exchange in the frame.
  EXPECT_EQ(ok->remote, me.id);

  // Signed for another device than the one that accepts.
  MapKeystore third(me);
  auto fc2 = first_contact(peer, me);
  auto bytes = encode_box(fc2.box);
  // The box is encrypted for me and opens with its key, but the accepting id passed here is
  // another device's, so the signature check is what fails.
  auto wrong = interface::accept_first_frame(interface::TcpFrame{false, bytes}, third, test::make_identity(30).id, from);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(wrong.error().msg(), "sign-verify failed");

  // A box frame that decodes to no package.
  const MixAesKey key = test::counting_pair(10);
  ks.add(key, me.id, kMinute);
  std::vector<uint8_t> empty_area(16);
  ASSERT_TRUE(key.enc_key.inplace_encrypt(empty_area, 0).ok());
  auto none_bytes = cat({hash_bytes(key), empty_area});
  auto none = interface::accept_first_frame(interface::TcpFrame{false, none_bytes}, ks, peer.id, from);
  ASSERT_FALSE(none.ok());
  // The key is known and the box decodes without error, so this refusal comes from the first-frame
  // rule and not from the codec.
  EXPECT_EQ(none.error().msg(), "no package");
}

}  // namespace
}  // namespace tolm_yro::protocol
