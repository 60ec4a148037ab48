/*
 * Pins the receipt's wire format against a fixed byte string and checks the limits of its fields.
 * The cases share one sample receipt and its 38 expected bytes: some compare the two directly,
 * others overwrite or cut bytes and look at the error code and text. Short output buffers, the log
 * entry and the signed wrapper are covered as well.
 */
#include "tolm_yro/protocol/sn_service_receipt.h"

#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::protocol {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using tolm_base::HalvoErrorCode;
namespace raw = tolm_base::codec::raw;

std::chrono::system_clock::time_point unix_secs(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// The five counts differ from one another so that two swapped fields would change the bytes. The
// duration is a whole number of milliseconds, as equality after decoding requires.
SnServiceReceipt golden_receipt() {
  SnServiceReceipt r;
  r.version = SnServiceReceiptVersion::Current;
  r.grade = SnServiceGrade::Fine;
  r.rto = 300;
  r.duration = 1500ms;
  r.start_time = unix_secs(1609459200);  // 2021-01-01T00:00:00Z
  r.ping_count = 1;
  r.ping_resp_count = 2;
  r.called_count = 3;
  r.call_peer_count = 4;
  r.connect_peer_count = 5;
  r.call_delay = 7;
  return r;
}

// version, grade, rto, duration ms, start (us since 1601), five counts, delay.
const Bytes kGolden = {0x01, 0x04, 0x01, 0x2c, 0x00, 0x00, 0x05, 0xdc, 0x00, 0x2f, 0x16, 0x61, 0xb4,
                       0x6b, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                       0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x07};

TEST(SnServiceReceiptTest, GoldenBytesBothWays) {
  SnServiceReceipt r = golden_receipt();
  // 1 + 1 + 2 + 4 + 8 + 5 * 4 + 2 = 38 bytes.
  EXPECT_EQ(*raw::measure(r), 38u);
  EXPECT_EQ(*raw::to_vec(r), kGolden);
  auto back = raw::decode_all<SnServiceReceipt>(kGolden);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->debug_string(),
            "SnServiceReceipt { version: Current, grade: Fine, rto: 300, duration: 1.5s, start_time: "
            "2021-01-01T00:00:00+00:00,13253932800000000, ping_count: 1, ping_resp_count: 2, called_count: 3, "
            "call_peer_count: 4, connect_peer_count: 5, call_delay: 7 }");
}

TEST(SnServiceReceiptTest, DurationTravelsInWholeMilliseconds) {
  SnServiceReceipt r = golden_receipt();
  // This is 1000.9 ms: the fraction is cut, not rounded, which leaves 1000, or 03 e8, at offsets 4
  // to 7.
  r.duration = 1000900us;
  Bytes wire = *raw::to_vec(r);
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 8), (Bytes{0x00, 0x00, 0x03, 0xe8}));
  EXPECT_EQ(raw::decode_all<SnServiceReceipt>(wire)->duration, std::chrono::nanoseconds(1s));
  // 2^32 + 2 ms does not fit in the 32-bit field, and only the low part, 2, is kept.
  r.duration = std::chrono::milliseconds(0x100000000LL + 2);  // wraps
  wire = *raw::to_vec(r);
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 8), (Bytes{0x00, 0x00, 0x00, 0x02}));
}

TEST(SnServiceReceiptTest, DecodeValuesAndFailures) {
  // Overwrites bytes of a copy in place and never grows it, so at plus the number of new bytes
  // must stay within 38. Offset 0 is the version, 1 the grade and 8 the start time.
  auto with = [](size_t at, Bytes bytes) {
    Bytes b = kGolden;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* what;
    Bytes input;
    HalvoErrorCode code;  // Ok: decodes
    std::string msg;
  };
  // The cases sit on both sides of each limit: grade 5 passes and 6 fails, and the start times
  // differ by one microsecond. With the version byte alone, the grade is the first field to find
  // nothing left.
  const Case cases[] = {
      {"start at the unix epoch", with(8, {0x00, 0x29, 0x5e, 0x96, 0x48, 0x86, 0x40, 0x00}), HalvoErrorCode::Ok, ""},
      {"one microsecond before", with(8, {0x00, 0x29, 0x5e, 0x96, 0x48, 0x86, 0x3f, 0xff}), HalvoErrorCode::InvalidData,
       "invalid timestamp"},
      {"37 bytes", Bytes(kGolden.begin(), kGolden.end() - 1), HalvoErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"grade 5", with(1, {5}), HalvoErrorCode::Ok, ""},
      {"grade 6", with(1, {6}), HalvoErrorCode::InvalidParam, "invalid SnServiceGrade value"},
      {"version 0", with(0, {0}), HalvoErrorCode::Ok, ""},
      {"version 2", with(0, {2}), HalvoErrorCode::UnSupport, "unsupport version(2)"},
      {"empty", Bytes{}, HalvoErrorCode::OutOfLimit, "not enough buffer for decode SnServiceReceiptVersion, except=1, got=0"},
      {"version only", Bytes{1}, HalvoErrorCode::OutOfLimit, "not enough buffer for decode SnServiceGrade, except=1, got=0"},
  };
  for (const auto& c : cases) {
    auto d = SnServiceReceipt::raw_decode(c.input);
    if (c.code == HalvoErrorCode::Ok) {
      // The message operands are evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(d) << c.what << ": " << d.error().to_string();
    } else {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error().code(), c.code) << c.what;
      EXPECT_EQ(d.error().msg(), c.msg) << c.what;
    }
  }
  // The table shows only that these inputs decode; here the resulting values are checked too.
  EXPECT_EQ(SnServiceReceipt::raw_decode(with(8, {0x00, 0x29, 0x5e, 0x96, 0x48, 0x86, 0x40, 0x00}))->first.start_time,
            unix_secs(0));
  EXPECT_EQ(SnServiceReceipt::raw_decode(with(1, {5}))->first.grade, SnServiceGrade::Wonderfull);
  EXPECT_EQ(debug_name(SnServiceGrade::Wonderfull), "Wonderfull");
}

TEST(SnServiceReceiptTest, ShortEncodeBuffersKeepWhatFitAndLogTheByteFields) {
  // Must exist before the first encode, or the log entry checked at the end would be missed.
  tolm_base::log::ScopedCapture cap;
  SnServiceReceipt r = golden_receipt();
  struct Case {
    size_t len;
    std::string msg;
  };
  const Case cases[] = {
      {0, "not enough buffer for encode SnServiceReceiptVersion, except=1, got=0"},
      {1, "not enough buffer for encode SnServiceGrade, except=1, got=0"},
      {3, "not enough buffer for u16"},
      {37, "not enough buffer for u16"},
  };
  for (const auto& c : cases) {
    // The filler 0xEE does not occur in kGolden, so a byte that was not written cannot pass for a
    // correct one.
    Bytes out(c.len, 0xEE);
    auto rest = r.raw_encode(out, std::nullopt);
    ASSERT_FALSE(rest) << c.len;
    EXPECT_EQ(rest.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(rest.error().msg(), c.msg);
    // Counts the bytes of the fields that fit whole. With 3 bytes, version and grade fit but rto
    // needs two more, so 2 are written; with 37, call_delay lacks one byte, so 36 are.
    size_t written = c.len == 37 ? 36 : std::min<size_t>(c.len, 2);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)),
              Bytes(kGolden.begin(), kGolden.begin() + static_cast<std::ptrdiff_t>(written)));
  }
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Error, kReceiptTarget,
                            "not enough buffer for encode SnServiceGrade, except=1, got=0"));
}

TEST(SnServiceReceiptTest, ReceiptWithSignatureIsTheReceiptThenTheSignature) {
  ReceiptWithSignature rs{golden_receipt(), tolm_base::crypto::signature::Signature()};
  Bytes wire = *raw::to_vec(rs);
  Bytes sig = *raw::to_vec(rs.signature);
  // Has to stop the test on a mismatch, because the slices below rely on at least 38 bytes.
  ASSERT_EQ(wire.size(), 38 + sig.size());
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 38), kGolden);
  EXPECT_EQ(Bytes(wire.begin() + 38, wire.end()), sig);
  auto back = raw::decode_all<ReceiptWithSignature>(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rs);
  // The receipt alone is not enough: after its 38 bytes nothing is left for the signature.
  EXPECT_FALSE(raw::decode_all<ReceiptWithSignature>(kGolden));
}

}  // namespace
}  // namespace tolm_yro::protocol
