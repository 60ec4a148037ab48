/*
 * Checks the wire form of the channel packages against byte strings written by hand, so an encoder
 * and decoder that share one mistake still fail. A value goes through encoded(), its bytes are
 * compared, and the type's raw_decode then reads them back without the command byte in front.
 * Interest and RespInterest travel in datagrams and take their session id from the datagram's
 * sequence, while PieceData and PieceControl carry theirs in the body. The last test enters
 * through the two decoders that choose a package by its first byte. Fixed-width integers are
 * big-endian here, except the length inside a chunk id.
 */
#include "tolm_yro/ndn/channel/packages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"
#include "tolm_yro/datagram/datagram.h"

namespace tolm_yro::ndn::channel {
namespace {

using protocol::test::cat;
using protocol::test::hex;
using tolm_base::HalvoErrorCode;

// C = the chunk id of "abc": 0x5C, the length 3 little-endian, the first 27
// bytes of the SHA-256 of "abc".
const std::vector<uint8_t> kC = hex("5C 03 00 00 00 ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff");

// Computes the id with the library's own hash, while kC spells it out; InterestByHand asserts that
// the two agree, which the other tests build on.
ChunkId chunk_c() {
  const uint8_t abc[] = {'a', 'b', 'c'};
  return *ChunkId::calculate(abc);
}

DeviceId device(uint8_t seed) { return protocol::test::make_identity(seed).id; }
std::vector<uint8_t> id_bytes(const DeviceId& id) {
  const auto& b = id.object_id().as_slice();
  return {b.begin(), b.end()};
}

// Encodes into a full-size buffer and keeps only what was written. The 0xEE filler makes a byte
// the encoder skipped show up in the comparison, where a zero could pass for a real field.
template <class T>
std::vector<uint8_t> encoded(const T& v) {
  std::vector<uint8_t> buf(kPackageBufferLen, 0xEE);
  MutBytes rest = buf;
  // Packages sent as datagrams have a raw_encode that also takes DatagramOptions; the others take
  // the buffer alone. The choice is made at compile time from the signature, so a new package type
  // needs no change here.
  if constexpr (requires { v.raw_encode(rest, std::declval<datagram::DatagramOptions&>()); }) {
    datagram::DatagramOptions options;
    auto r = v.raw_encode(MutBytes(buf), options);
    EXPECT_TRUE(r.ok());
    // The session id is not in the bytes of such a package, so the options are the one place where
    // it can be checked.
    EXPECT_EQ(options.sequence, v.session_id);
    rest = *r;
  } else {
    auto r = v.raw_encode(MutBytes(buf));
    EXPECT_TRUE(r.ok());
    rest = *r;
  }
  // raw_encode returns the unwritten tail, so the length written is the buffer's size less the
  // tail's.
  buf.resize(buf.size() - rest.size());
  return buf;
}

void expect_error(const tolm_base::HalvoError& e, HalvoErrorCode code, std::string_view msg) {
  EXPECT_EQ(e.code(), code) << e.to_string();
  EXPECT_EQ(e.msg(), msg);
}

// The form is a u16 of flags followed by a u32 for each value present. Bit 0 is stream, bit 1
// raptor, and bits 2 to 4 mark the three values.
TEST(PieceSessionTypeTest, RawFormsByHand) {
  struct Case {
    PieceSessionType type;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Stream with only the second value is 0x01 | 0x08 = 0x09, and an absent value takes no bytes.
  // Raptor with all three is 0x02 | 0x04 | 0x08 | 0x10 = 0x1E, so 2 + 12 = 14 bytes.
  const Case cases[] = {
      {PieceSessionType::unknown(), hex("00 00"), "Unknown"},
      {PieceSessionType::stream(), hex("00 01"), "Stream(None, None, None)"},
      {PieceSessionType::stream(std::nullopt, 7, std::nullopt), hex("00 09 00 00 00 07"), "Stream(None, Some(7), None)"},
      {PieceSessionType::raptor(1, 2, 3), hex("00 1E 00 00 00 01 00 00 00 02 00 00 00 03"), "Raptor(Some(1), Some(2), Some(3))"},
      {PieceSessionType::raptor(5), hex("00 06 00 00 00 05"), "Raptor(Some(5), None, None)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::test::bytes_of(c.type), c.bytes) << c.text;
    auto back = raw::decode_all<PieceSessionType>(c.bytes);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.type);
    EXPECT_EQ(c.type.debug_string(), c.text);
  }
}

TEST(PieceSessionTypeTest, DecodeOfFlagWords) {
  // Bit 0 wins over bit 1; value bits alone name no kind.
  auto both = raw::decode_all<PieceSessionType>(hex("00 03"));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, PieceSessionType::stream());
  auto bad = raw::decode<PieceSessionType>(hex("00 04"));
  ASSERT_FALSE(bad.ok());
  expect_error(bad.error(), HalvoErrorCode::InvalidData, "invalid flags");
  // Flags 0x05 promise a first value, but two of its four bytes are there.
  auto short_value = raw::decode<PieceSessionType>(hex("00 05 00 00"));
  ASSERT_FALSE(short_value.ok());
  expect_error(short_value.error(), HalvoErrorCode::OutOfLimit, "not enough buffer for u32");
  auto short_flags = raw::decode<PieceSessionType>(hex("00"));
  ASSERT_FALSE(short_flags.ok());
  expect_error(short_flags.error(), HalvoErrorCode::OutOfLimit, "not enough buffer for u16");
  // Bits above 4 are ignored.
  auto high = raw::decode_all<PieceSessionType>(hex("80 01"));
  ASSERT_TRUE(high.ok());
  EXPECT_EQ(*high, PieceSessionType::stream());
}

// After the command byte come a u16 saying which optional fields follow, the chunk id and the
// preferred session type.
TEST(ChannelPackagesTest, InterestByHand) {
  const ChunkId c = chunk_c();
  ASSERT_EQ(std::vector<uint8_t>(c.as_array().begin(), c.as_array().end()), kC);
  const DeviceId d = device(1);
  Interest plain{TempSeq(7), chunk_c(), PieceSessionType::stream(), std::nullopt, std::nullopt};
  Interest full{TempSeq(8), chunk_c(), PieceSessionType::stream(), d, std::string("ab")};
  const auto plain_bytes = cat({hex("00 00 00"), kC, hex("00 01")});
  // Flag bit 0 is the referer and bit 1 is `from`, and they are written in that order, although
  // the struct lists `from` first. The referer has a u16 length in front: 00 02, then "ab".
  const auto full_bytes = cat({hex("00 00 03"), kC, hex("00 01 00 02 61 62"), id_bytes(d)});
  EXPECT_EQ(encoded(plain), plain_bytes);
  EXPECT_EQ(encoded(full), full_bytes);
  for (const auto* i : {&plain, &full}) {
    const auto bytes = encoded(*i);
    // The body decoder starts at the field flags, so the command byte is dropped first.
    auto back = Interest::raw_decode(ConstBytes(bytes).subspan(1), i->session_id);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, *i);
    EXPECT_TRUE(back->second.empty());
  }
  // The session id is the datagram's sequence, whatever the body.
  auto none = Interest::raw_decode(ConstBytes(plain_bytes).subspan(1), std::nullopt);
  ASSERT_FALSE(none.ok());
  expect_error(none.error(), HalvoErrorCode::InvalidData, "Interest package should has sequence");
  // The sequence is looked at before the body: an empty buffer without one gives InvalidData, not
  // the OutOfLimit of a short read.
  auto empty = Interest::raw_decode({}, std::nullopt);
  ASSERT_FALSE(empty.ok());
  expect_error(empty.error(), HalvoErrorCode::InvalidData, "Interest package should has sequence");
  EXPECT_EQ(full.to_string(), "Interest { session_id: TempSeq(8), chunk: " + chunk_c().to_string() +
                                  ", prefer_type: Stream(None, None, None), from: Some(" + d.to_string() +
                                  "), referer: Some(\"ab\") }");
}

TEST(ChannelPackagesTest, InterestRefusals) {
  // `from` must name a device: the chunk id there is refused by the id decoder.
  const auto not_device = cat({hex("00 02"), kC, hex("00 01"), kC});
  auto r = Interest::raw_decode(not_device, TempSeq(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  // Cut anywhere, the body fails with the raw codec's OutOfLimit.
  const auto full = cat({hex("00 03"), kC, hex("00 01 00 02 61 62"), id_bytes(device(1))});
  // Each proper prefix is tried, the empty one included, so the cut falls inside every field and
  // on every border between them.
  for (size_t n = 0; n < full.size(); ++n) {
    auto cut = Interest::raw_decode(ConstBytes(full).first(n), TempSeq(1));
    ASSERT_FALSE(cut.ok()) << n;
    EXPECT_EQ(cut.error().code(), HalvoErrorCode::OutOfLimit) << n;
  }
  // A referer that does not fit the sender's buffer.
  Interest big{TempSeq(1), chunk_c(), PieceSessionType::stream(), std::nullopt, std::string(1500, 'x')};
  std::vector<uint8_t> buf(kPackageBufferLen);
  datagram::DatagramOptions options;
  auto e = big.raw_encode(buf, options);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code(), HalvoErrorCode::OutOfLimit);
  // A failed encode leaves the options as they were, so no sequence is set for a package that was
  // not made.
  EXPECT_FALSE(options.sequence);
}

// The error is a u16 after the chunk id: Pending is 256 (01 00), Unknown 255 (00 FF), Redirect 66
// (00 42). The smallest package is 1 + 2 + 32 + 2 = 37 bytes.
TEST(ChannelPackagesTest, RespInterestByHand) {
  RespInterest pending{TempSeq(7), chunk_c(), HalvoErrorCode::Pending, std::nullopt, std::nullopt, std::nullopt};
  const auto pending_bytes = cat({hex("01 00 00"), kC, hex("01 00")});
  EXPECT_EQ(pending_bytes.size(), 37u);
  EXPECT_EQ(encoded(pending), pending_bytes);
  RespInterest unknown = pending;
  unknown.err = HalvoErrorCode::Unknown;
  EXPECT_EQ(encoded(unknown), cat({hex("01 00 00"), kC, hex("00 FF")}));

  const DeviceId a = device(1);
  const DeviceId b = device(2);
  // All three optional fields are present, hence flags 0x07. Here the wire keeps the order of the
  // struct, with the referer between the two device ids.
  RespInterest full{TempSeq(9), chunk_c(), HalvoErrorCode::Redirect, a, std::string("r"), b};
  const auto full_bytes =
      cat({hex("01 00 07"), kC, hex("00 42"), id_bytes(a),
           hex("00 01 72"), id_bytes(b)});
  EXPECT_EQ(encoded(full), full_bytes);
  auto back = RespInterest::raw_decode(ConstBytes(full_bytes).subspan(1), TempSeq(9));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, full);

  // Wire codes the table lacks read Unknown.
  for (uint16_t wire : {uint16_t{17}, uint16_t{300}}) {
    // 300 is sent as 01 2C, which needs both bytes; 17 is 00 11. An unlisted code must not fail
    // the decode, since the rest of the package is still readable.
    const auto bytes = cat({hex("00 00"), kC, {static_cast<uint8_t>(wire >> 8), static_cast<uint8_t>(wire)}});
    auto d = RespInterest::raw_decode(bytes, TempSeq(1));
    ASSERT_TRUE(d.ok()) << wire;
    EXPECT_EQ(d->first.err, HalvoErrorCode::Unknown) << wire;
  }
  auto none = RespInterest::raw_decode(ConstBytes(pending_bytes).subspan(1), std::nullopt);
  ASSERT_FALSE(none.ok());
  expect_error(none.error(), HalvoErrorCode::InvalidData, "RespInterest package should has sequence");
}

// The header is the command byte, the estimate sequence, the session id, the chunk id and a 7-byte
// piece descriptor: 1 + 4 + 4 + 32 + 7 = 48. The descriptor is a type byte, a u32 index and a u16
// size, and 1416 is 05 88.
TEST(ChannelPackagesTest, PieceDataByHand) {
  const PieceDesc desc = PieceDesc::range(2, 1416);
  const auto header = cat({hex("60 00 00 00 00 00 00 00 07"), kC, hex("01 00 00 00 02 05 88")});
  // header_len leaves out the command byte, so it is 47 where the package is 48.
  ASSERT_EQ(header.size(), 1 + PieceData::header_len);
  std::vector<uint8_t> buf(kPackageBufferLen, 0xEE);
  auto rest = PieceData::encode_header(buf, TempSeq(7), chunk_c(), desc);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), buf.size() - 48);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 48), header);

  // Only bytes 1 to 4 change.
  std::vector<uint8_t> patched = buf;
  // The sequence is patched into a finished package in place. 01 02 03 04 is chosen so that each
  // patched byte equals its own offset, which the loop below uses.
  ASSERT_TRUE(PieceData::reset_estimate(patched, TempSeq(0x01020304)).ok());
  for (size_t i = 0; i < patched.size(); ++i) {
    if (i >= 1 && i <= 4) EXPECT_EQ(patched[i], i) << i;
    else EXPECT_EQ(patched[i], buf[i]) << i;
  }

  // A 48-byte package has no data; a zero estimate sequence is none.
  auto bare = PieceData::raw_decode(ConstBytes(header).subspan(1));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->est_seq);
  EXPECT_EQ(bare->session_id, TempSeq(7));
  EXPECT_EQ(bare->chunk, chunk_c());
  EXPECT_EQ(bare->desc, desc);
  EXPECT_TRUE(bare->data.empty());

  PieceData with{TempSeq(3), TempSeq(7), chunk_c(), desc, {1, 2, 3}};
  // Whatever follows the 48 header bytes is the piece's data; no length field goes with it.
  const auto with_bytes = cat({hex("60 00 00 00 03 00 00 00 07"), kC, hex("01 00 00 00 02 05 88 01 02 03")});
  EXPECT_EQ(encoded(with), with_bytes);
  auto back = PieceData::raw_decode(ConstBytes(with_bytes).subspan(1));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, with);

  // Descriptor type 0 is raptor and 1 is range; 2 must be refused even though its bytes have the
  // right length.
  auto bad_type = PieceData::raw_decode(cat({hex("00 00 00 00 00 00 00 07"), kC, hex("02 00 00 00 02 05 88")}));
  ASSERT_FALSE(bad_type.ok());
  expect_error(bad_type.error(), HalvoErrorCode::InvalidData, "invalid piece desc type code");
  auto raptor = raw::decode_all<PieceDesc>(hex("00 00 00 00 01 00 02"));
  ASSERT_TRUE(raptor.ok());
  EXPECT_EQ(*raptor, PieceDesc::raptor(1, 2));
  EXPECT_EQ(raptor->debug_string(), "Raptor(1, 2)");
  EXPECT_EQ(desc.debug_string(), "Range(2, 1416)");
  // 46 bytes are one short of the 47-byte header, so the size field of the descriptor is cut in
  // half.
  auto cut = PieceData::raw_decode(ConstBytes(header).subspan(1, 46));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code(), HalvoErrorCode::OutOfLimit);
}

// The fixed part is the command byte, the field flags, the sequence, the session id, the chunk id
// and the control command: 1 + 2 + 4 + 4 + 32 + 1 = 44. Finish is 1 and Continue is 0.
TEST(ChannelPackagesTest, PieceControlByHand) {
  PieceControl finish{TempSeq(5), TempSeq(7), chunk_c(), PieceControlCommand::Finish, std::nullopt, std::nullopt};
  const auto finish_bytes = cat({hex("61 00 00 00 00 00 05 00 00 00 07"), kC, hex("01")});
  EXPECT_EQ(finish_bytes.size(), 44u);
  EXPECT_EQ(encoded(finish), finish_bytes);

  // Flags 0x03 announce the highest index, a u32, and the lost ranges: a count of 2, then a u32
  // start and end for each.
  PieceControl cont{TempSeq(5), TempSeq(7), chunk_c(), PieceControlCommand::Continue, 9,
                    LostIndex{{1, 3}, {5, 6}}};
  const auto cont_bytes = cat({hex("61 00 03 00 00 00 05 00 00 00 07"), kC,
                               hex("00 00 00 00 09 02 00 00 00 01 00 00 00 03 00 00 00 05 00 00 00 06")});
  EXPECT_EQ(encoded(cont), cont_bytes);
  for (const auto* c : {&finish, &cont}) {
    const auto bytes = encoded(*c);
    auto back = PieceControl::raw_decode(ConstBytes(bytes).subspan(1));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, *c);
  }
  // A buffer that ends before a field fails with that field's raw-codec
  // text; the lost ranges are a vector like any other.
  struct Short {
    size_t len;
    std::string_view msg;
  };
  // Each length ends just before a field: 0 before the command byte, 11 before the chunk id, 44
  // before the highest index, 48 before the count of ranges. An encoder that writes fields in
  // another order would give other texts.
  for (const Short& cut : {Short{0, "not enough buffer for u8"},
                           Short{11, "not enough buffer for encode ChunkId, except=32, got=0"},
                           Short{44, "not enough buffer for u32"}, Short{48, "not enough buffer for vec"}}) {
    std::vector<uint8_t> buf(cut.len);
    auto e = cont.raw_encode(MutBytes(buf));
    ASSERT_FALSE(e.ok()) << cut.len;
    expect_error(e.error(), HalvoErrorCode::OutOfLimit, cut.msg);
  }
  auto bad = PieceControl::raw_decode(cat({hex("00 00 00 00 00 05 00 00 00 07"), kC, hex("04")}));
  ASSERT_FALSE(bad.ok());
  expect_error(bad.error(), HalvoErrorCode::InvalidData, "invalid piece control command code");
  EXPECT_EQ(cont.to_string(), "PieceControl { sequence: TempSeq(5), session_id: TempSeq(7), chunk: " +
                                  chunk_c().to_string() +
                                  ", command: Continue, max_index: Some(9), lost_index: Some([1..3, 5..6]) }");
}

// A long list of lost ranges does not fit one package, so split_send() sends several Continue
// packages, each with the same fixed fields and a run of the ranges.
TEST(ChannelPackagesTest, SplitSendCutsRunsOf125) {
  // Stands in for a tunnel: keeps a copy of each package and reports its full length as sent. The
  // function holds a pointer to this object, so the object must outlive it.
  struct Sent {
    std::vector<std::vector<uint8_t>> packages;
    PieceControl::RawSend fn() {
      return [this](std::span<uint8_t> b) -> tolm_base::HalvoResult<size_t> {
        packages.emplace_back(b.begin(), b.end());
        return b.size();
      };
    }
  };
  LostIndex lost;
  // Starts are three apart, so every range is different and a lost, repeated or reordered one
  // shows in the comparison.
  for (uint32_t i = 0; i < 300; ++i) lost.push_back({i * 3, i * 3 + 1});
  PieceControl cont{TempSeq(5), TempSeq(7), chunk_c(), PieceControlCommand::Continue, 900, lost};
  Sent sent;
  ASSERT_TRUE(cont.split_send(8, sent.fn()).ok());
  ASSERT_EQ(sent.packages.size(), 3u);
  // The first argument of split_send() is the room left in front of each package, 8 bytes here,
  // which reach the send function as zeros. The highest index, 900, is 03 84 and is repeated in
  // every package.
  const auto head = cat({std::vector<uint8_t>(8, 0), hex("61 00 03 00 00 00 05 00 00 00 07"), kC,
                         hex("00 00 00 03 84")});
  const size_t runs[] = {125, 125, 50};
  size_t first = 0;
  for (size_t p = 0; p < 3; ++p) {
    const auto& pkg = sent.packages[p];
    // 1050 bytes after the header for a full run; the count takes 2 bytes
    // from 64 on, 1 below.
    const size_t count_len = runs[p] < 64 ? 1 : 2;
    // A full package is 8 + 48 + 2 + 1000 = 1058 bytes, the last one 8 + 48 + 1 + 400 = 457.
    ASSERT_EQ(pkg.size(), 8 + 1 + 2 + 4 + 4 + 32 + 1 + 4 + count_len + runs[p] * 8) << p;
    EXPECT_EQ(std::vector<uint8_t>(pkg.begin(), pkg.begin() + static_cast<long>(head.size())), head) << p;
    // Skips the 8 reserved bytes and the command byte.
    auto d = PieceControl::raw_decode(ConstBytes(pkg).subspan(9));
    ASSERT_TRUE(d.ok()) << p;
    EXPECT_EQ(d->first.max_index, 900u);
    // The runs must follow on from each other: ranges 0 to 124, 125 to 249, then 250 to 299.
    EXPECT_EQ(*d->first.lost_index, LostIndex(lost.begin() + static_cast<long>(first),
                                              lost.begin() + static_cast<long>(first + runs[p])));
    first += runs[p];
  }
  EXPECT_EQ(sent.packages[0].size() - 8, 1050u);

  // Anything but a Continue with ranges goes out once, as send() makes it.
  PieceControl finish{TempSeq(5), TempSeq(7), chunk_c(), PieceControlCommand::Finish, std::nullopt, std::nullopt};
  PieceControl empty{TempSeq(5), TempSeq(7), chunk_c(), PieceControlCommand::Continue, 3, LostIndex{}};
  PieceControl max_only{TempSeq(5), TempSeq(7), chunk_c(), PieceControlCommand::Continue, 3, std::nullopt};
  // An empty list of ranges still has to go out, or the Continue and its highest index would be
  // lost with it.
  for (const auto* c : {&finish, &empty, &max_only}) {
    Sent one;
    ASSERT_TRUE(c->split_send(2, one.fn()).ok());
    ASSERT_EQ(one.packages.size(), 1u);
    EXPECT_EQ(one.packages[0], cat({hex("00 00"), encoded(*c)}));
  }
  // The tunnel's failure stops the split.
  int calls = 0;
  // The same value made three packages above, so a single call shows that nothing is sent after
  // the first failure, whose error comes back unchanged.
  auto r = cont.split_send(8, [&](std::span<uint8_t>) -> tolm_base::HalvoResult<size_t> {
    ++calls;
    return tolm_base::HalvoError(HalvoErrorCode::ErrorState, "tunnel's dead");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(calls, 1);
  expect_error(r.error(), HalvoErrorCode::ErrorState, "tunnel's dead");
}

TEST(ChannelPackagesTest, RespEstimateByHand) {
  RespEstimate e{TempSeq(9), 2};
  const auto bytes = hex("62 00 00 00 09 00 00 00 00 00 00 00 02");
  // kLen counts the command byte, unlike PieceData::header_len: 1 + 4 for the sequence + 8 for the
  // u64 = 13.
  ASSERT_EQ(bytes.size(), RespEstimate::kLen);
  EXPECT_EQ(encoded(e), bytes);
  auto back = RespEstimate::raw_decode(ConstBytes(bytes).subspan(1));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, e);
}

// Datagrams and raw packages have separate sets of first bytes: 0 and 1 for
// decode_channel_datagram, 0x60 to 0x62 for decode_channel_package. A byte from the wrong set is
// refused.
TEST(ChannelPackagesTest, FirstByteDispatch) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool datagram;
    std::optional<HalvoErrorCode> code;  // none: decodes
    std::string msg;
  };
  // Code 1 as a raw package is a known command that does not belong there, while 0x99 is no
  // command at all, so their messages differ. An empty message on a failing case means that only
  // the code is compared.
  const std::vector<Case> cases = {
      {"interest", cat({hex("00 00 00"), kC, hex("00 01")}), true, std::nullopt, ""},
      {"resp", cat({hex("01 00 00"), kC, hex("01 00")}), true, std::nullopt, ""},
      {"datagram 2", hex("02 00 00"), true, HalvoErrorCode::InvalidParam, "invalid channel command value"},
      {"empty datagram", {}, true, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"interest cut", hex("00 00 00 5C"), true, HalvoErrorCode::OutOfLimit, ""},
      {"piece", cat({hex("60 00 00 00 00 00 00 00 07"), kC, hex("01 00 00 00 02 05 88")}), false, std::nullopt, ""},
      {"control", cat({hex("61 00 00 00 00 00 05 00 00 00 07"), kC, hex("01")}), false, std::nullopt, ""},
      {"estimate", hex("62 00 00 00 09 00 00 00 00 00 00 00 02"), false, std::nullopt, ""},
      {"estimate cut", hex("62 00 00 00 09 00 00"), false, HalvoErrorCode::OutOfLimit, "not enough buffer for u64"},
      {"tunnel code", hex("01 00 00"), false, HalvoErrorCode::InvalidParam, "invalid channel command value"},
      {"unknown code", hex("99 00"), false, HalvoErrorCode::InvalidParam, "invalid package command type value"},
      {"empty raw", {}, false, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
  };
  for (const auto& c : cases) {
    // The two decoders return different types, so each outcome is reduced to a result without a
    // value. It starts out as success and is replaced only on failure.
    tolm_base::HalvoResult<void> r;
    if (c.datagram) {
      auto d = decode_channel_datagram(c.bytes, TempSeq(3));
      if (!d.ok()) r = d.error();
    } else {
      auto d = decode_channel_package(c.bytes);
      if (!d.ok()) r = d.error();
    }
    ASSERT_EQ(r.ok(), !c.code.has_value()) << c.name;
    if (c.code) {
      EXPECT_EQ(r.error().code(), *c.code) << c.name;
      if (!c.msg.empty()) {
        EXPECT_EQ(r.error().msg(), c.msg) << c.name;
      }
    }
  }
  // Cases 0 and 7 are picked by position, so a row added above them must shift these indices. The
  // session id 3 comes from the argument, as the bytes hold none.
  auto interest = decode_channel_datagram(cases[0].bytes, TempSeq(3));
  ASSERT_TRUE(interest.ok());
  EXPECT_EQ(std::get<Interest>(*interest).session_id, TempSeq(3));
  auto estimate = decode_channel_package(cases[7].bytes);
  ASSERT_TRUE(estimate.ok());
  EXPECT_EQ(std::get<RespEstimate>(*estimate), (RespEstimate{TempSeq(9), 2}));
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
