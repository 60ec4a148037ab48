// Package encodings against bytes written out from the field tables.
#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "tolm_yro_testing/test_util.h"
#include "tolm_yro/protocol/dynamic_package.h"

namespace tolm_yro::protocol {
namespace {

using test::cat;
using test::hex;

// Encodes into a fixed 4096-byte buffer and trims it by what the encoder left: a remainder of 4073
// bytes gives a 23-byte package. The context belongs to the caller, because a First call fills it
// and later Merged calls on the same context leave out the fields it already holds. A failed
// encode records a test failure and yields an empty vector.
template <class P>
std::vector<uint8_t> encode_as(const P& p, MergeContext& ctx, Role role) {
  std::vector<uint8_t> buf(4096);
  auto rest = p.raw_encode_with_context(buf, ctx, role);
  EXPECT_TRUE(rest.ok()) << (rest.ok() ? "" : rest.error().to_string());
  if (!rest.ok()) return {};
  buf.resize(buf.size() - rest->size());
  return buf;
}

// The fresh context means nothing from an earlier package can influence the result, so packages
// made here can be joined in any order without depending on each other for a field.
template <class P>
std::vector<uint8_t> encode_first(const P& p) {
  MergeContext ctx;
  return encode_as(p, ctx, Role::First);
}

// A package's bytes as a first package.
std::vector<uint8_t> first_bytes(const DynamicPackage& p) {
  std::vector<uint8_t> buf(1 << 17);
  MergeContext ctx;
  auto rest = p.raw_encode_with_context(buf, ctx, Role::First);
  EXPECT_TRUE(rest.ok()) << (rest.ok() ? "" : rest.error().to_string());
  if (!rest.ok()) return {};
  buf.resize(buf.size() - rest->size());
  return buf;
}

// Decodes a run of packages as a box body: the first as first, then merged.
// The reading in place that a received box goes through must agree with it
// package for package, in the box's version and in the error, and leave a
// package that failed out of its list.
std::vector<DynamicPackage> decode_run(const std::vector<uint8_t>& bytes, HalvoError* error = nullptr) {
  std::vector<DynamicPackage> out;
  MergeMap map;
  // Passed by reference to each decode and kept for the whole run, so that a package read earlier
  // can cause a later one to be refused for its version.
  uint8_t version = 0;
  ConstBytes rest(bytes);
  std::optional<HalvoError> failed;
  while (!rest.empty()) {
    // The role follows from the output: while it is empty the package is First, and after one
    // success the rest are Merged. A failing first package ends the loop, so it is not retried
    // under another role.
    auto d = DynamicPackage::decode(rest, map, out.empty() ? Role::First : Role::Merged, version);
    if (!d) {
      failed = d.error();
      // Written on failure alone; a caller's error object keeps its old value when the run decodes
      // to the end. Packages decoded before the failure are still returned, which lets tests check
      // how far the run got.
      if (error != nullptr) *error = d.error();
      break;
    }
    out.push_back(std::move(d->first));
    rest = d->second;
  }

  std::vector<DynamicPackage> appended;
  MergeMap in_place_map;
  uint8_t in_place_version = 0;
  ConstBytes left(bytes);
  std::optional<HalvoError> in_place_failed;
  while (!left.empty()) {
    // Remembers the length so that a failed decode_append can be shown to leave the list as it
    // was, with no half-read package at its end.
    const size_t before = appended.size();
    auto after = DynamicPackage::decode_append(left, in_place_map, appended.empty() ? Role::First : Role::Merged,
                                               in_place_version, appended);
    if (!after) {
      EXPECT_EQ(appended.size(), before);
      in_place_failed = after.error();
      break;
    }
    left = *after;
  }
  EXPECT_EQ(in_place_version, version);
  EXPECT_EQ(in_place_failed.has_value(), failed.has_value());
  if (in_place_failed && failed) {
    EXPECT_EQ(in_place_failed->code(), failed->code());
    EXPECT_EQ(in_place_failed->msg(), failed->msg());
  }
  EXPECT_EQ(appended.size(), out.size());
  // Stops at the shorter list, since a length mismatch has been reported above without ending the
  // function and indexing past either list would be undefined.
  for (size_t i = 0; i < std::min(appended.size(), out.size()); ++i) {
    EXPECT_EQ(appended[i].cmd_code(), out[i].cmd_code());
    EXPECT_EQ(appended[i].version(), out[i].version());
    // Contents are compared by encoding both packages again as First with a fresh context, so
    // fields that were filled in from the map during decoding take part too.
    EXPECT_EQ(first_bytes(appended[i]), first_bytes(out[i]));
  }
  return out;
}

std::vector<uint8_t> id_bytes(const DeviceId& id) {
  auto s = id.object_id().as_slice();
  return {s.begin(), s.end()};
}

// Reads the presence word that follows the command byte, high byte first: 04 00 07 gives 0x0007.
// Needs at least three bytes; at() throws on less, as with the empty vector a failed encode
// returns.
uint16_t flags_of(const std::vector<uint8_t>& package) {
  return static_cast<uint16_t>(package.at(1) << 8 | package.at(2));
}

TEST(PackageCmdCodeTest, ExactlyTheTableConverts) {
  const std::map<uint8_t, std::string> table = {
      {0x00, "Exchange"},        {0x01, "SynTunnel"},        {0x02, "AckTunnel"},
      {0x03, "AckAckTunnel"},    {0x04, "PingTunnel"},       {0x05, "PingTunnelResp"},
      {0x20, "SnCall"},          {0x21, "SnCallResp"},       {0x22, "SnCalled"},
      {0x23, "SnCalledResp"},    {0x24, "SnPing"},           {0x25, "SnPingResp"},
      {0x30, "Datagram"},        {0x40, "SessionData"},      {0x41, "TcpSynConnection"},
      {0x42, "TcpAckConnection"}, {0x43, "TcpAckAckConnection"}, {0x50, "SynProxy"},
      {0x51, "AckProxy"},        {0x60, "PieceData"},        {0x61, "PieceControl"},
      {0x62, "ChannelEstimate"},
  };
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // Walking all 256 values also catches codes accepted by mistake, not just missing ones.
  for (int v = 0; v < 256; ++v) {
    auto code = package_cmd_code_try_from(static_cast<uint8_t>(v));
    auto it = table.find(static_cast<uint8_t>(v));
    if (it == table.end()) {
      ASSERT_FALSE(code.ok()) << v;
      EXPECT_EQ(code.error().code(), HalvoErrorCode::InvalidParam);
      EXPECT_EQ(code.error().msg(), "invalid package command type value");
    } else {
      ASSERT_TRUE(code.ok()) << v;
      EXPECT_EQ(as_u8(*code), v);
      EXPECT_EQ(to_string(*code), it->second);
    }
  }
}

TEST(DynamicPackageTest, CodeAndVersionFollowTheHeldType) {
  SnPing ping;
  ping.protocol_version = 2;
  DynamicPackage a(ping);
  EXPECT_EQ(a.cmd_code(), PackageCmdCode::SnPing);
  EXPECT_EQ(a.version(), 2);
  DynamicPackage b(Datagram{});
  EXPECT_EQ(b.cmd_code(), PackageCmdCode::Datagram);
  EXPECT_EQ(b.version(), 0);
  // Builds the package in place, so the version must come from SynTunnel's own default rather than
  // from a value passed in.
  DynamicPackage c(std::in_place_type<SynTunnel>);
  EXPECT_EQ(c.cmd_code(), PackageCmdCode::SynTunnel);
  EXPECT_EQ(c.version(), SynTunnel{}.protocol_version);
  // Every alternative sits at the index of its code.
  std::apply([](auto... p) { EXPECT_TRUE(((DynamicPackage(p).cmd_code() == decltype(p)::kCmdCode) && ...)); },
             std::tuple<Exchange, SynTunnel, AckTunnel, AckAckTunnel, PingTunnel, PingTunnelResp, SnCall,
                        SnCallResp, SnCalled, SnCalledResp, SnPing, SnPingResp, Datagram, SessionData,
                        TcpSynConnection, TcpAckConnection, TcpAckAckConnection, SynProxy, AckProxy>{});
}

// Two refusals are kept apart here. Bytes 0x60 and 0x62 convert to a command code but have no
// package type to dispatch to, giving InvalidData; 0x06 and 0x31 fail the conversion itself,
// giving InvalidParam. The lone 0x62 shows that the code is judged before the flags word is read,
// or the error would be a lack of input.
TEST(DynamicPackageTest, DispatchRefusals) {
  MergeMap map;
  uint8_t version = 0;
  struct Case {
    std::vector<uint8_t> bytes;
    HalvoErrorCode code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {{}, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {{0x60, 0x00, 0x00}, HalvoErrorCode::InvalidData, "package cmd code "},
      {{0x62}, HalvoErrorCode::InvalidData, "package cmd code "},
      {{0x06, 0x00, 0x00}, HalvoErrorCode::InvalidParam, "invalid package command type value"},
      {{0x31, 0x00, 0x00}, HalvoErrorCode::InvalidParam, "invalid package command type value"},
  };
  for (const auto& c : cases) {
    auto d = DynamicPackage::decode_first(c.bytes, map, version);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().code(), c.code);
    EXPECT_EQ(d.error().msg(), c.msg);
  }
}

// Once a package with protocol version 1 has been read, a later version-0 package in the same run
// is refused with NotSupport. The version 1 need not come first: PingTunnel, SynTunnel v1,
// SessionData decodes two and stops at the third. Exchange is the exception and still decodes
// behind version 1.
TEST(DynamicPackageTest, ProtocolVersionRule) {
  const auto& me = test::secp_identity();
  SynTunnel syn1;
  syn1.protocol_version = 1;
  syn1.from_device_desc = me.device;
  syn1.to_device_id = me.id;
  SynTunnel syn0 = syn1;
  syn0.protocol_version = 0;
  AckTunnel ack1;
  ack1.protocol_version = 1;
  ack1.to_device_desc = me.device;
  SessionData sd;
  sd.send_time = 9;
  const auto sd_bytes = encode_first(sd);  // a tail package: only ever last
  Exchange ex;
  ex.to_device_id = me.id;
  ex.from_device_desc = me.device;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Number of packages returned before the run ends, so a refused case counts those ahead of the
    // refused package.
    size_t decoded;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"v1 then version-0", cat({encode_first(syn1), encode_first(PingTunnel{})}), 1, true},
      {"v0 then version-0", cat({encode_first(syn0), encode_first(PingTunnel{})}), 2, false},
      {"version-0 then v1 then version-0", cat({encode_first(PingTunnel{}), encode_first(syn1), sd_bytes}), 2, true},
      {"ack v1 then AckAckTunnel", cat({encode_first(ack1), encode_first(AckAckTunnel{})}), 1, true},
      {"ack v1 then PingTunnelResp", cat({encode_first(ack1), encode_first(PingTunnelResp{})}), 1, true},
      {"v1 then Exchange", cat({encode_first(syn1), encode_first(ex)}), 2, false},
      {"Exchange then version-0", cat({encode_first(ex), encode_first(PingTunnel{})}), 2, false},
  };
  for (const auto& c : cases) {
    // Each package in these runs was encoded as First with its fields written out, so a failure
    // here comes from the version rule and not from a field that could not be merged.
    HalvoError err;
    auto got = decode_run(c.bytes, &err);
    EXPECT_EQ(got.size(), c.decoded) << c.name;
    if (c.refused) {
      EXPECT_EQ(err.code(), HalvoErrorCode::NotSupport) << c.name;
      EXPECT_EQ(err.msg(), "greater protocol version") << c.name;
    }
  }
}

TEST(PackageGoldenTest, PingTunnelAndDatagram) {
  PingTunnel ping{0x01020304, 0x1112131415161718, 0x2122232425262728};
  EXPECT_EQ(encode_first(ping), hex("04 0007 01020304 1112131415161718 2122232425262728"));
  // One command byte, two flag bytes, a four-byte field and two eight-byte fields: 1 + 2 + 4 + 8 +
  // 8 = 23.
  EXPECT_EQ(encode_first(ping).size(), 23u);

  Datagram dg;
  dg.to_vport = 0x0102;
  dg.from_vport = 0x0304;
  dg.data = TailedOwnedData(std::vector<uint8_t>{0xAA, 0xBB});
  const auto bytes = encode_first(dg);
  // The word 0x0C03 has four bits set, for the two ports, the type byte 01 and the data. The data
  // carries no length; it runs to the end of the input, so a Datagram has to be last in its box.
  EXPECT_EQ(bytes, hex("30 0C03 0102 0304 01 AABB"));
  auto back = decode_run(bytes);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].as<Datagram>().data.data, (std::vector<uint8_t>{0xAA, 0xBB}));

  // Same bytes with the type changed from 01 to 02, which must fail the decode instead of passing
  // through as an unknown kind.
  auto bad = hex("30 0C03 0102 0304 02 AABB");
  HalvoError err;
  EXPECT_TRUE(decode_run(bad, &err).empty());
  EXPECT_EQ(err.code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(err.msg(), "unknown datagram-type");

  Datagram full = dg;
  full.sequence = TempSeq(7);
  full.piece = std::make_pair(uint8_t{1}, uint8_t{3});
  full.create_time = 0x42;
  // The three optional fields add 0xB0 to the word, 0x0C03 + 0xB0 = 0x0CB3, and sit between the
  // ports and the type byte.
  EXPECT_EQ(encode_first(full), hex("30 0CB3 0102 0304 00000007 0103 0000000000000042 01 AABB"));
}

TEST(PackageGoldenTest, SessionDataSynAndDecodedPresenceBits) {
  SessionData syn;
  syn.stream_pos = 1;
  syn.ack_stream_pos = 2;
  syn.session_id = IncreaseId(3);
  syn.send_time = 4;
  syn.syn_info = SessionSynInfo{TempSeq(5), IncreaseId(6), 7};
  syn.payload = TailedOwnedData(std::vector<uint8_t>{0xEE});
  syn.flags = SessionData::kSyn;
  // The word 0x0044 mixes two kinds of bits: 0x0004 is kSyn, set by the caller in flags, and
  // 0x0040 is a presence bit that the encoder adds by itself.
  EXPECT_EQ(encode_first(syn), hex("40 0044 0000000000000001 0000000000000002 00000003 0000000000000004 "
                                   "00000005 00000006 0007 EE"));

  const auto word4054 = hex(
      "40 4054 0000000000000001 0000000000000002 01 0000000000000100 00000010 00000003 0000000000000004 "
      "00000005 00000006 0007 00000009 EEFF");
  // 0x4054 is 0x0044 plus 0x4010, the two extra bits standing for the sack and to_session_id. The
  // sack is a one-byte count followed by an eight-byte position and a four-byte length per range,
  // here 0x100 and 0x10.
  auto got = decode_run(word4054);
  ASSERT_EQ(got.size(), 1u);
  const auto& sd = got[0].as<SessionData>();
  ASSERT_TRUE(sd.sack.has_value());
  EXPECT_EQ(sd.sack->ranges, (std::vector<StreamRange>{{0x100, 0x10}}));
  EXPECT_EQ(sd.send_time, 4u);
  EXPECT_EQ(sd.syn_info, (SessionSynInfo{TempSeq(5), IncreaseId(6), 7}));
  EXPECT_EQ(sd.to_session_id, std::optional<IncreaseId>(IncreaseId(9)));
  EXPECT_EQ(sd.payload.data, (std::vector<uint8_t>{0xEE, 0xFF}));
  // The presence bits stay with the codec: a re-encode writes the same word.
  EXPECT_EQ(sd.flags, SessionData::kSyn);
  EXPECT_EQ(encode_first(sd), word4054);

  // With no payload the input ends right after the last header field. That must read as an empty
  // payload, not as a lack of input.
  SessionData empty_tail = syn;
  empty_tail.payload = {};
  auto e = decode_run(encode_first(empty_tail));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].as<SessionData>().payload.data.empty());
}

TEST(PackageGoldenTest, SessionDataIdPartBitAndRefusals) {
  SessionData ack;
  ack.flags = SessionData::kAckPackageId;
  ack.id_part = SessionDataPackageIdPart{IncreaseId(0x11), 0x22};
  auto bytes = encode_first(ack);
  // 0x0042 is kAckPackageId, 0x0002, plus the presence bit 0x0040. Switching to kPackageId below
  // changes the low bits alone, giving 0x0041 with the same id_part.
  EXPECT_EQ(flags_of(bytes), 0x0042);
  EXPECT_EQ(decode_run(bytes).at(0).as<SessionData>().id_part, ack.id_part);
  ack.flags = SessionData::kPackageId;
  EXPECT_EQ(flags_of(encode_first(ack)), 0x0041);

  StreamRanges many;
  // 255 is the largest count the one-byte prefix can hold. At 12 bytes a range the result is 1 +
  // 3060 = 3061 bytes; the last range starts at 1 + 12 * 254 = 3049, and its offset 7 is the low
  // byte of the eight-byte position, which is 1.
  many.ranges.resize(255, StreamRange{1, 2});
  auto r = tolm_base::codec::raw::to_vec(many);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u + 12 * 255);
  EXPECT_EQ(r->at(0), 0xFF);
  EXPECT_EQ(r->at(1 + 12 * 254 + 7), 1);

  struct Case {
    const char* name;
    SessionData p;
  };
  // Starts from default packages and gives each a single contradiction: a presence bit set by
  // hand, a caller flag without its field, a field without its flag, or a count beyond one byte.
  // The encoder must refuse these, because the word it wrote would not describe the body.
  std::vector<Case> cases(6);
  cases[0] = {"presence bit in flags", {}};
  cases[0].p.flags = 0x0040;
  cases[1] = {"Syn without syn_info", {}};
  cases[1].p.flags = SessionData::kSyn;
  cases[2] = {"syn_info without Syn", {}};
  cases[2].p.syn_info = SessionSynInfo{};
  cases[3] = {"id_part without its bit", {}};
  cases[3].p.id_part = SessionDataPackageIdPart{};
  cases[4] = {"PackageID without id_part", {}};
  cases[4].p.flags = SessionData::kPackageId;
  cases[5] = {"256 ranges", {}};
  cases[5].p.sack = StreamRanges{std::vector<StreamRange>(256)};
  for (const auto& c : cases) {
    // Large enough for 256 ranges, which need 1 + 12 * 256 = 3073 bytes, so that case is refused
    // for its count and not for want of space.
    std::vector<uint8_t> buf(8192);
    MergeContext ctx;
    auto rest = c.p.raw_encode_with_context(buf, ctx, Role::First);
    ASSERT_FALSE(rest.ok()) << c.name;
    EXPECT_EQ(rest.error().code(), HalvoErrorCode::InvalidParam) << c.name;
  }
}

TEST(PackageGoldenTest, ExchangeThenSynTunnelLeavesEverythingOut) {
  const auto& me = test::secp_identity();
  const auto& peer = test::secp_identity2();
  SynTunnel syn;
  syn.protocol_version = 0;
  syn.stack_version = 0x0A0B0C0D;
  syn.sequence = TempSeq(0x77);
  syn.to_device_id = peer.id;
  syn.from_device_desc = me.device;
  syn.send_time = 0x1234;
  Exchange ex = Exchange::from_syn_tunnel(syn, {1, 2, 3}, test::counting_pair(0).mix_key);

  // Shared by both encodes, and the order matters: Exchange records its fields as First, then
  // SynTunnel finds its own values there and omits them.
  MergeContext ctx;
  auto ex_bytes = encode_as(ex, ctx, Role::First);
  EXPECT_EQ(flags_of(ex_bytes), 0x003F);
  auto syn_bytes = encode_as(syn, ctx, Role::Merged);
  // An empty flags word still leaves five bytes of body: the protocol version and the stack
  // version have no presence bit and are written even when the rest is left out.
  EXPECT_EQ(syn_bytes, hex("01 0000 00 0A0B0C0D"));

  auto got = decode_run(cat({ex_bytes, syn_bytes}));
  ASSERT_EQ(got.size(), 2u);
  const auto& back = got[1].as<SynTunnel>();
  EXPECT_EQ(back.sequence, TempSeq(0x77));
  EXPECT_EQ(back.to_device_id, peer.id);
  EXPECT_EQ(back.send_time, 0x1234u);
  EXPECT_EQ(back.from_device_desc, me.device);
  // The encrypted key given to from_syn_tunnel does not come back from decoding, so a receiver has
  // to supply it from elsewhere before it can check the signature.
  EXPECT_TRUE(got[0].as<Exchange>().key_encrypted.empty());

  // First in its box, every field is written.
  auto alone = encode_first(syn);
  EXPECT_EQ(flags_of(alone), 0x000F);
  EXPECT_EQ(alone, cat({hex("01 000F 00 0A0B0C0D"), id_bytes(peer.id), hex("00000077"), test::bytes_of(me.device),
                        hex("0000000000001234")}));

  // A device equal by id but with another body is still left out, and the
  // receiver sees the first package's.
  MergeContext ctx2;
  auto ex2 = encode_as(ex, ctx2, Role::First);
  SynTunnel other = syn;
  other.from_device_desc = test::renamed(me.device, "elsewhere");
  auto syn2 = encode_as(other, ctx2, Role::Merged);
  // A zero word means the renamed device was treated as equal. The change in its body is therefore
  // lost to the receiver, as the next check shows.
  EXPECT_EQ(flags_of(syn2), 0x0000);
  EXPECT_EQ(decode_run(cat({ex2, syn2})).at(1).as<SynTunnel>().from_device_desc, me.device);
}

TEST(PackageGoldenTest, SnCallFlagsAndEndpointLists) {
  const auto& me = test::secp_identity();
  const auto& sn = test::secp_identity2();
  SnCall call;
  call.seq = TempSeq(0x01020304);
  call.sn_peer_id = sn.id;
  // Takes the id through its text form and back, so the expected bytes below also show that an id
  // parsed from text encodes the same as the original.
  call.to_peer_id = *DeviceId::try_from(*tolm_base::objects::object_id::ObjectId::from_str(sn.id.to_string()));
  call.from_peer_id = me.id;
  call.send_time = 0x55;
  call.payload = SizedOwnedData({0xAB, 0xCD});
  call.call_flag = true;
  auto bytes = encode_first(call);
  // call_flag has no bytes in the body; its bit 0x0200 in 0x03BF is the value. The two 00 bytes
  // after the ids are absent lists, each behind its own flag byte, whereas the missing peer_info
  // just leaves bit 6 clear.
  EXPECT_EQ(bytes, cat({hex("20 03BF 00 00000000 01020304"), id_bytes(sn.id), id_bytes(sn.id), id_bytes(me.id),
                        hex("00 00 0000000000000055 0002 ABCD")}));
  auto back = decode_run(bytes).at(0).as<SnCall>();
  EXPECT_TRUE(back.call_flag);
  EXPECT_FALSE(back.reverse_endpoint_array.has_value());
  EXPECT_FALSE(back.peer_info.has_value());

  // Present but empty: the byte 1 and an empty vector.
  call.reverse_endpoint_array = std::vector<Endpoint>{};
  auto with_empty = encode_first(call);
  EXPECT_EQ(with_empty.size(), bytes.size() + 1);
  // The offset skips 3 bytes of command and flags, 5 of protocol and stack version, 4 of seq and
  // three 32-byte ids, landing on byte 108. An absent list is the single byte 00 there; a present
  // empty one is 01 00, hence the one extra byte.
  EXPECT_EQ(with_empty.at(3 + 5 + 4 + 96), 0x01);
  EXPECT_EQ(with_empty.at(3 + 5 + 4 + 96 + 1), 0x00);
  auto back2 = decode_run(with_empty).at(0).as<SnCall>();
  ASSERT_TRUE(back2.reverse_endpoint_array.has_value());
  EXPECT_TRUE(back2.reverse_endpoint_array->empty());

  // Behind the Exchange built from it: seq, peer_info and send_time left
  // out; to_peer_id differs from the recorded "to_device_id" (the SN).
  call.reverse_endpoint_array.reset();
  call.call_flag = false;
  call.peer_info = me.device;
  call.to_peer_id = test::make_identity(9).id;
  Exchange ex = Exchange::from_sn_call(call, {}, test::counting_pair(1).mix_key);
  MergeContext ctx;
  auto ex_bytes = encode_as(ex, ctx, Role::First);
  auto call_bytes = encode_as(call, ctx, Role::Merged);
  // Against 0x03BF above, bits 0, 7 and 9 are clear: seq and send_time are merged, and call_flag
  // is now false. The ids, both lists and the payload are still written.
  EXPECT_EQ(flags_of(call_bytes), 0x013E);
  auto got = decode_run(cat({ex_bytes, call_bytes}));
  ASSERT_EQ(got.size(), 2u);
  const auto& c2 = got[1].as<SnCall>();
  EXPECT_EQ(c2.seq, call.seq);
  EXPECT_EQ(c2.send_time, call.send_time);
  EXPECT_EQ(c2.peer_info, call.peer_info);
  EXPECT_EQ(c2.to_peer_id, call.to_peer_id);
}

TEST(PackageGoldenTest, ProxyPackages) {
  const auto& me = test::secp_identity();
  const auto& to = test::secp_identity2();
  SynProxy syn;
  syn.seq = TempSeq(0x10);
  syn.to_peer_id = to.id;
  syn.to_peer_timestamp = 0x20;
  syn.from_peer_info = me.device;
  syn.mix_key = test::counting_pair(2).enc_key;
  auto first = encode_first(syn);
  EXPECT_EQ(first, cat({hex("50 001F 00 00000000 00000010"), id_bytes(to.id), hex("0000000000000020"),
                        test::bytes_of(me.device), test::bytes_of(syn.mix_key)}));

  Exchange ex = Exchange::from_syn_proxy(syn, {}, test::counting_pair(3).mix_key);
  MergeContext ctx;
  auto ex_bytes = encode_as(ex, ctx, Role::First);
  auto later = encode_as(syn, ctx, Role::Merged);
  // 0x0015 keeps seq, to_peer_timestamp and mix_key; to_peer_id and from_peer_info come from the
  // Exchange, as the decoded values confirm.
  EXPECT_EQ(flags_of(later), 0x0015);
  auto got = decode_run(cat({ex_bytes, later}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].as<SynProxy>().to_peer_id, to.id);
  EXPECT_EQ(got[1].as<SynProxy>().from_peer_info, me.device);

  MergeContext ctx2;
  // Encoded for its effect on ctx2. Behind another SynProxy the seq is omitted too, so the word
  // drops from 0x0015 to 0x0014, while the timestamp and key are written again although they are
  // equal.
  auto a = encode_as(syn, ctx2, Role::First);
  EXPECT_EQ(flags_of(encode_as(syn, ctx2, Role::Merged)), 0x0014);

  AckProxy ack;
  ack.seq = TempSeq(0x10);
  ack.to_peer_id = to.id;
  auto ack_bytes = encode_first(ack);
  EXPECT_EQ(ack_bytes, cat({hex("51 0003 00000010"), id_bytes(to.id)}));
  // 1 + 2 + 4 + 32 = 39 bytes; the unset err takes no room and leaves its bit 0x0008 clear.
  EXPECT_EQ(ack_bytes.size(), 39u);
  ack.err = HalvoErrorCode::meta(7);
  EXPECT_EQ(encode_first(ack), cat({hex("51 000B 00000010"), id_bytes(to.id), hex("4042 0007")}));
  ack.err = HalvoErrorCode::dec(1234);
  auto dec_bytes = encode_first(ack);
  // An error that carries a number is written as two 16-bit words, the kind and then the number:
  // 1234 is 0x04D2. The kind word alone differs between meta and dec, 4042 against 4043.
  EXPECT_EQ(dec_bytes, cat({hex("51 000B 00000010"), id_bytes(to.id), hex("4043 04D2")}));
  EXPECT_EQ(decode_run(dec_bytes).at(0).as<AckProxy>().err, HalvoErrorCode::dec(1234));
}

TEST(PackageGoldenTest, TcpHandshakeLaterPackages) {
  const auto& me = test::secp_identity();
  TcpSynConnection syn;
  syn.sequence = TempSeq(3);
  syn.to_device_id = me.id;
  syn.from_device_desc = me.device;
  TcpAckConnection ack;
  ack.sequence = TempSeq(3);
  ack.to_session_id = IncreaseId(0x99);
  ack.result = 1;
  ack.to_device_desc = me.device;
  ack.payload = TailedOwnedData(std::vector<uint8_t>{0x5A});
  MergeContext ctx;
  auto syn_bytes = encode_as(syn, ctx, Role::First);
  EXPECT_EQ(flags_of(syn_bytes), 0x00BF);
  auto ack_bytes = encode_as(ack, ctx, Role::Merged);
  // Fields merge by shared key and not by member name: to_device_desc is left out because it
  // equals the from_device_desc recorded by the first package. The word 0x0016 covers what
  // remains, the session id, the result and the payload.
  EXPECT_EQ(ack_bytes, hex("42 0016 00000099 01 5A"));

  // The first package in ctx2 has the same sequence but result 0, so the later one drops its
  // sequence and still writes result 4.
  TcpAckAckConnection aa{TempSeq(3), 4};
  MergeContext ctx2;
  (void)encode_as(TcpAckAckConnection{TempSeq(3), 0}, ctx2, Role::First);
  EXPECT_EQ(encode_as(aa, ctx2, Role::Merged), hex("43 0002 04"));
  EXPECT_EQ(encode_first(aa), hex("43 0003 00000003 04"));
}

// A later package that differs from the first under a key is written; a
// still later one equal to the first is left out and must decode to the
// first's value, not the intermediate one.
TEST(MergeTest, LaterDecodersRecordNothing) {
  const auto& me = test::secp_identity();
  SynTunnel syn;
  syn.sequence = TempSeq(5);
  syn.to_device_id = me.id;
  syn.from_device_desc = me.device;
  AckTunnel ack;
  ack.sequence = TempSeq(6);
  ack.to_device_desc = me.device;
  MergeContext ctx;
  // The calls share ctx and must run in order. A braced list guarantees evaluation from left to
  // right, which ordinary function arguments would not.
  auto bytes = cat({encode_as(syn, ctx, Role::First), encode_as(ack, ctx, Role::Merged),
                    encode_as(TcpAckAckConnection{TempSeq(5), 0}, ctx, Role::Merged)});
  auto got = decode_run(bytes);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].as<AckTunnel>().sequence, TempSeq(6));
  EXPECT_EQ(got[2].as<TcpAckAckConnection>().sequence, TempSeq(5));
}

TEST(MergeTest, OptionalKeyedFallsBackToTheContext) {
  const auto& me = test::secp_identity();
  SnPing first;
  first.sn_peer_id = me.id;
  first.from_peer_id = me.id;
  first.peer_info = me.device;
  SnPing bare;
  bare.sn_peer_id = me.id;
  // With nothing recorded before it, an unset optional field stays unset after decoding, and its
  // bit is missing from 0x0013.
  auto alone = decode_run(encode_first(bare));
  EXPECT_EQ(flags_of(encode_first(bare)), 0x0013);
  EXPECT_FALSE(alone.at(0).as<SnPing>().from_peer_id.has_value());
  EXPECT_FALSE(alone.at(0).as<SnPing>().peer_info.has_value());

  MergeContext ctx;
  auto bytes = cat({encode_as(first, ctx, Role::First), encode_as(bare, ctx, Role::Merged)});
  auto got = decode_run(bytes);
  ASSERT_EQ(got.size(), 2u);
  // The sender left these fields unset, yet the receiver sees the first package's values: a clear
  // bit means "same as recorded" when there is a record. An unset optional behind such a package
  // cannot be told apart from an equal one.
  EXPECT_EQ(got[1].as<SnPing>().from_peer_id, std::optional<DeviceId>(me.id));
  EXPECT_EQ(got[1].as<SnPing>().peer_info, std::optional<Device>(me.device));
}

TEST(MergeTest, NoMergedNames) {
  const auto& me = test::secp_identity();
  // Changes the flags word and leaves the body as it was. The leftover bytes do no harm to these
  // cases, since decoding is expected to stop at the field whose bit was cleared.
  auto patched = [](std::vector<uint8_t> b, uint16_t flags) {
    b[1] = static_cast<uint8_t>(flags >> 8);
    b[2] = static_cast<uint8_t>(flags);
    return b;
  };
  SynTunnel syn;
  syn.to_device_id = me.id;
  syn.from_device_desc = me.device;
  Exchange ex;
  ex.to_device_id = me.id;
  ex.from_device_desc = me.device;
  AckTunnel ack;
  ack.to_device_desc = me.device;
  SnCallResp resp;
  SnPingResp pr;
  struct Case {
    std::vector<uint8_t> bytes;
    std::string msg;
  };
  // The wording tells the two kinds of field apart. One that merges under a shared key is reported
  // by that key, such as device_desc or sequence, while one without a shared key is reported as
  // type and member, such as AckTunnel.mtu.
  const std::vector<Case> cases = {
      {patched(encode_first(syn), 0x000B), "field device_desc no merged"},
      {patched(encode_first(syn), 0x000D), "field sequence no merged"},
      {patched(encode_first(ex), 0x0037), "field Exchange.seq_key_sign no merged"},
      {patched(encode_first(ack), 0x0017), "field AckTunnel.mtu no merged"},
      {patched(encode_first(PingTunnel{}), 0x0003), "field PingTunnel.recv_data no merged"},
      {patched(encode_first(resp), 0x000B), "field SnCallResp.result no merged"},
      {patched(encode_first(pr), 0x0007), "field SnPingResp.end_point_array no merged"},
      // A later package with send_time left out after a first that had none.
      {cat({encode_first(PingTunnel{}), patched(encode_first(SessionData{}), 0x0000)}),
       "field send_time no merged"},
  };
  for (const auto& c : cases) {
    HalvoError err;
    decode_run(c.bytes, &err);
    EXPECT_EQ(err.code(), HalvoErrorCode::InvalidData) << c.msg;
    EXPECT_EQ(err.msg(), c.msg);
  }
  // Bits beyond the last field are ignored.
  EXPECT_EQ(decode_run(patched(encode_first(PingTunnel{}), 0xFFFF)).size(), 1u);
}

// A map filled beforehand can stand in for the first package: decoding as Merged takes sequence 7
// from it. The same bytes read as First with an empty map fail, because the word 0x0002 says the
// sequence is not in the body.
TEST(MergeTest, PresetSuppliesTheFirstPackage) {
  MergeMap preset;
  preset.sequence = TempSeq(7);
  auto bytes = hex("43 0002 04");  // TcpAckAckConnection without its sequence
  uint8_t version = 0;
  MergeMap with = preset;
  auto d = DynamicPackage::decode_merged(bytes, with, version);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first.as<TcpAckAckConnection>().sequence, TempSeq(7));
  EXPECT_EQ(d->first.as<TcpAckAckConnection>().result, 4);
  MergeMap fresh;
  auto e = DynamicPackage::decode_first(bytes, fresh, version);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().msg(), "field sequence no merged");
}

TEST(ExchangeTest, SignHashAgainstOpenSsl) {
  const auto& me = test::secp_identity();
  Exchange ex;
  ex.sequence = TempSeq(0xA1B2C3D4);
  ex.to_device_id = me.id;
  ex.send_time = 0x0102030405060708;
  ex.key_encrypted = {9, 8, 7};
  // The hash covers sequence, to_device_id, send_time and the encrypted key, joined in this order
  // as big-endian numbers and raw bytes, with no length in front of the key.
  const auto input = cat({hex("A1B2C3D4"), id_bytes(me.id), hex("0102030405060708 090807")});
  std::array<uint8_t, 32> want{};
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), want.data(), &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(ex.sign_hash().as_array(), want);

  // The mix hash: SHA-256 of the 48 key bytes and the minute, 8 bytes
  // little-endian; the first 8 bytes with the top bit cleared.
  const MixAesKey pair = test::counting_pair(4);
  const uint64_t minute = 29'000'000;
  auto salted = cat({std::vector<uint8_t>(pair.mix_key.as_slice().begin(), pair.mix_key.as_slice().end()),
                     hex("4081BA0100000000")});
  // Ties the hand-written hex above to the decimal minute: 0x01BA8140 stored low byte first is 40
  // 81 BA 01 followed by four zero bytes.
  ASSERT_EQ(minute, 0x01BA8140u);
  std::array<uint8_t, 32> digest{};
  ASSERT_EQ(EVP_Digest(salted.data(), salted.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
  digest[0] &= 0x7F;
  EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 8, pair.salted_hash(minute).bytes.begin()));
}

TEST(ExchangeTest, Verify) {
  const auto& me = test::secp_identity();
  const auto& peer = test::secp_identity2();
  Exchange ex;
  ex.sequence = TempSeq(1);
  ex.to_device_id = peer.id;
  ex.send_time = 2;
  ex.from_device_desc = me.device;
  ex.key_encrypted = {1, 2, 3};
  ex.mix_key = test::counting_pair(5).mix_key;
  // Signed before the cases copy it. Each copy is altered afterwards without signing again, so
  // verify sees an old signature over changed content.
  ASSERT_TRUE(ex.sign(*me.signer).ok());

  struct Case {
    const char* name;
    Exchange e;
    DeviceId expected;
    bool ok;
  };
  // In the second case the package is untouched and just the expected id differs, so verify must
  // compare the recipient as well as the signature.
  std::vector<Case> cases = {{"signed", ex, peer.id, true}, {"wrong to_device_id", ex, me.id, false}};
  cases.push_back({"changed key_encrypted", ex, peer.id, false});
  cases.back().e.key_encrypted[0] = 9;
  // The mix key is not part of the signed hash, so replacing it leaves the signature valid;
  // callers cannot rely on verify to detect a different mix key. The renamed device below passes
  // likewise, while another identity's device fails.
  cases.push_back({"changed mix_key", ex, peer.id, true});
  cases.back().e.mix_key = test::counting_pair(6).mix_key;
  cases.push_back({"changed from_device_desc body", ex, peer.id, true});
  cases.back().e.from_device_desc = test::renamed(me.device, "x");
  cases.push_back({"signed by another key", ex, peer.id, false});
  cases.back().e.from_device_desc = peer.device;
  for (const auto& c : cases) EXPECT_EQ(c.e.verify(c.expected), c.ok) << c.name;
}

TEST(SizedOwnedDataTest, LengthPrefixLimits) {
  using tolm_base::codec::raw::decode;
  // The prefix is a two-byte big-endian length. Five are announced and four follow, so the decode
  // fails instead of returning a short value.
  EXPECT_FALSE(decode<SizedOwnedData>(hex("0005 01020304")).ok());
  auto exact = decode<SizedOwnedData>(hex("0005 0102030405"));
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(exact->second.empty());
  EXPECT_EQ(decode<SizedOwnedData>(hex("0005 01020304")).error().msg(),
            "[raw_encode] buf not enough for SizedOwnedData");
  std::vector<uint8_t> buf(70000);
  EXPECT_TRUE(SizedOwnedData(std::vector<uint8_t>(65535)).raw_encode(buf, std::nullopt).ok());
  // 65535 is the most a two-byte length can express. One byte more would need 65538 bytes in
  // total, which the 70000-byte buffer could hold, so the InvalidParam comes from the length
  // limit.
  auto over = SizedOwnedData(std::vector<uint8_t>(65536)).raw_encode(buf, std::nullopt);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), HalvoErrorCode::InvalidParam);
  std::vector<uint8_t> small(4);
  // Three bytes of data need five with the prefix, one more than the buffer has.
  EXPECT_EQ(SizedOwnedData({1, 2, 3}).raw_encode(small, std::nullopt).error().msg(),
            "not enough buffer for SizedOwnedData");
}

// The list and byte-string instances as the packages use them.
TEST(RawInstanceTest, ListsInPackages) {
  using tolm_base::codec::raw::decode;
  const auto& me = test::secp_identity();
  // SnCall's lists behind a flag byte: 2 reads as absent, no error.
  std::vector<uint8_t> flagged = hex("02");
  auto absent = decode<std::optional<std::vector<Endpoint>>>(flagged);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->first.has_value());
  // 64 endpoints take the two-byte count 40 40.
  SnCalled called;
  called.peer_info = me.device;
  called.reverse_endpoint_array.resize(64);
  auto bytes = encode_first(called);
  // Skips 3 bytes of command and flags, the 4-byte seq and two 32-byte ids to reach the list's
  // count at offset 71.
  EXPECT_EQ(bytes.at(3 + 4 + 32 + 32), 0x40);
  EXPECT_EQ(bytes.at(3 + 4 + 32 + 32 + 1), 0x40);
  EXPECT_EQ(decode_run(bytes).at(0).as<SnCalled>().reverse_endpoint_array.size(), 64u);
  // A count of 2^32 in the eight-byte form (top bits 10), before any element.
  EXPECT_EQ(decode<std::vector<DeviceId>>(hex("8000000100000000")).error().msg(), "vec len overflow");
  // A People id in a device list: the mismatch, and no list.
  std::vector<uint8_t> people = cat({hex("01 48"), std::vector<uint8_t>(31, 0)});
  // The input is a count of one followed by 32 bytes of id, so its length is right and the type
  // code in the id is what makes the list fail.
  auto mismatch = decode<std::vector<DeviceId>>(people);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_NE(mismatch.error().msg().find("mismatch obj_type_code"), std::string::npos);
  // A count that claims more elements than the input holds fails without
  // reserving for the count.
  EXPECT_FALSE(decode<std::vector<Endpoint>>(hex("FFFFFFFF 00")).ok());
}

}  // namespace
}  // namespace tolm_yro::protocol
