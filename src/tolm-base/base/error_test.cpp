/*
 * Checks the numbering, text and raw bytes of HalvoErrorCode, then the construction, text and
 * origin of HalvoError. The table kRows drives one loop that takes each plain kind through its
 * wire code, name and raw form and back again. Later tests cover the kinds that carry a sub code,
 * the clamping of those sub codes, and wire numbers that belong to no kind. Where a log line is
 * expected, a ScopedCapture is created before the call and the line is matched on level, target
 * and text. The last test maps errno values to kinds.
 */
#include "tolm_base/base/error.h"

#include <cerrno>
#include <tuple>

#include <gtest/gtest.h>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"

namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace raw = tolm_base::codec::raw;
// Target under which the error code logs its complaints; the capture checks match on it as well as
// on the text.
constexpr std::string_view kTarget = "tolm_base::base::error";

// The index goes into the raw form and the wire number is the u16 code, and the two must not be
// mixed up. They agree up to 16 and then part, since wire 17 is unused: AddrInUse has index 17 and
// wire 18. Their order can differ too: HexError is 48 and 106, RsaError 49 and 105.
struct KindRow {
  HalvoErrorCode::Kind kind;
  uint16_t index;
  uint16_t wire;
  const char* name;
};

// Written out from the code table, every kind.
const KindRow kRows[] = {
    {HalvoErrorCode::Ok, 0, 0, "Ok"},
    {HalvoErrorCode::Failed, 1, 1, "Failed"},
    {HalvoErrorCode::InvalidParam, 2, 2, "InvalidParam"},
    {HalvoErrorCode::Timeout, 3, 3, "Timeout"},
    {HalvoErrorCode::NotFound, 4, 4, "NotFound"},
    {HalvoErrorCode::AlreadyExists, 5, 5, "AlreadyExists"},
    {HalvoErrorCode::NotSupport, 6, 6, "NotSupport"},
    {HalvoErrorCode::ErrorState, 7, 7, "ErrorState"},
    {HalvoErrorCode::InvalidFormat, 8, 8, "InvalidFormat"},
    {HalvoErrorCode::Expired, 9, 9, "Expired"},
    {HalvoErrorCode::OutOfLimit, 10, 10, "OutOfLimit"},
    {HalvoErrorCode::InternalError, 11, 11, "InternalError"},
    {HalvoErrorCode::PermissionDenied, 12, 12, "PermissionDenied"},
    {HalvoErrorCode::ConnectionRefused, 13, 13, "ConnectionRefused"},
    {HalvoErrorCode::ConnectionReset, 14, 14, "ConnectionReset"},
    {HalvoErrorCode::ConnectionAborted, 15, 15, "ConnectionAborted"},
    {HalvoErrorCode::NotConnected, 16, 16, "NotConnected"},
    {HalvoErrorCode::AddrInUse, 17, 18, "AddrInUse"},
    {HalvoErrorCode::AddrNotAvailable, 18, 19, "AddrNotAvailable"},
    {HalvoErrorCode::Interrupted, 19, 20, "Interrupted"},
    {HalvoErrorCode::InvalidInput, 20, 21, "InvalidInput"},
    {HalvoErrorCode::InvalidData, 21, 22, "InvalidData"},
    {HalvoErrorCode::WriteZero, 22, 23, "WriteZero"},
    {HalvoErrorCode::UnexpectedEof, 23, 24, "UnexpectedEof"},
    {HalvoErrorCode::BrokenPipe, 24, 25, "BrokenPipe"},
    {HalvoErrorCode::WouldBlock, 25, 26, "WouldBlock"},
    {HalvoErrorCode::UnSupport, 26, 27, "UnSupport"},
    {HalvoErrorCode::Unmatch, 27, 28, "Unmatch"},
    {HalvoErrorCode::ExecuteError, 28, 29, "ExecuteError"},
    {HalvoErrorCode::Reject, 29, 30, "Reject"},
    {HalvoErrorCode::Ignored, 30, 31, "Ignored"},
    {HalvoErrorCode::InvalidSignature, 31, 32, "InvalidSignature"},
    {HalvoErrorCode::AlreadyExistsAndSignatureMerged, 32, 33, "AlreadyExistsAndSignatureMerged"},
    {HalvoErrorCode::TargetNotFound, 33, 34, "TargetNotFound"},
    {HalvoErrorCode::Aborted, 34, 35, "Aborted"},
    {HalvoErrorCode::ConnectFailed, 35, 40, "ConnectFailed"},
    {HalvoErrorCode::ConnectInterZoneFailed, 36, 41, "ConnectInterZoneFailed"},
    {HalvoErrorCode::InnerPathNotFound, 37, 42, "InnerPathNotFound"},
    {HalvoErrorCode::RangeNotSatisfiable, 38, 43, "RangeNotSatisfiable"},
    {HalvoErrorCode::Conflict, 39, 50, "Conflict"},
    {HalvoErrorCode::OutofSessionLimit, 40, 60, "OutofSessionLimit"},
    {HalvoErrorCode::Redirect, 41, 66, "Redirect"},
    {HalvoErrorCode::MongoDBError, 42, 99, "MongoDBError"},
    {HalvoErrorCode::SqliteError, 43, 100, "SqliteError"},
    {HalvoErrorCode::UrlError, 44, 101, "UrlError"},
    {HalvoErrorCode::ZipError, 45, 102, "ZipError"},
    {HalvoErrorCode::HttpError, 46, 103, "HttpError"},
    {HalvoErrorCode::JsonError, 47, 104, "JsonError"},
    {HalvoErrorCode::HexError, 48, 106, "HexError"},
    {HalvoErrorCode::RsaError, 49, 105, "RsaError"},
    {HalvoErrorCode::CryptoError, 50, 107, "CryptoError"},
    {HalvoErrorCode::MpscSendError, 51, 108, "MpscSendError"},
    {HalvoErrorCode::MpscRecvError, 52, 109, "MpscRecvError"},
    {HalvoErrorCode::IoError, 53, 110, "IoError"},
    {HalvoErrorCode::NetworkError, 54, 111, "NetworkError"},
    {HalvoErrorCode::CodeError, 55, 250, "CodeError"},
    {HalvoErrorCode::UnknownYroError, 56, 253, "UnknownYroError"},
    {HalvoErrorCode::UnknownIOError, 57, 254, "UnknownIOError"},
    {HalvoErrorCode::Unknown, 58, 255, "Unknown"},
    {HalvoErrorCode::Pending, 59, 256, "Pending"},
    {HalvoErrorCode::NotChange, 60, 257, "NotChange"},
    {HalvoErrorCode::NotMatch, 61, 258, "NotMatch"},
    {HalvoErrorCode::NotImplement, 62, 259, "NotImplement"},
    {HalvoErrorCode::NotInit, 63, 260, "NotInit"},
    {HalvoErrorCode::ParseError, 64, 261, "ParseError"},
    {HalvoErrorCode::NotHandled, 65, 262, "NotHandled"},
};

TEST(HalvoErrorCodeTest, EveryPlainKindHasItsIndexWireCodeAndName) {
  // Pins the table at indexes 0 to 65, so dropping a row by mistake fails here instead of quietly
  // testing less.
  ASSERT_EQ(std::size(kRows), 66u);
  for (const auto& row : kRows) {
    HalvoErrorCode code(row.kind);
    // Adds the row's name to a failure message, since the checks below share the same lines for 66
    // rows.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code.index(), row.index);
    EXPECT_EQ(code.as_u16(), row.wire);
    // Wire codes must be unique for this to hold: a number shared by two kinds could read back as
    // just one of them.
    EXPECT_EQ(HalvoErrorCode::from_u16(row.wire), code);
    EXPECT_EQ(code.debug_string(), row.name);
    EXPECT_EQ(code.to_string(), std::to_string(row.wire));
    auto bytes = raw::to_vec(code);
    ASSERT_TRUE(bytes.ok());
    // The raw form holds the index, not the wire code, in a variable-length integer. Values below
    // 64 fit in one byte; from 64 on, the 0x40 bit marks a two-byte form. ParseError, index 64,
    // becomes 40 40, and NotHandled, index 65, becomes 40 41.
    if (row.index < 64) {
      EXPECT_EQ(*bytes, std::vector<uint8_t>{static_cast<uint8_t>(row.index)});
    } else {
      EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x40, static_cast<uint8_t>(row.index)}));
    }
    auto back = raw::decode<HalvoErrorCode>(*bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, code);
  }
}

TEST(HalvoErrorCodeTest, SubCodeRangesAndTheirEdges) {
  struct Case {
    uint16_t wire;
    HalvoErrorCode expect;
  };
  // A meta sub code n travels as 5000 + n and stops at 999, wire 5999. A dec sub code travels as
  // 15000 + n and stops at 50535, because 15000 + 50535 = 65535 fills the u16.
  const Case cases[] = {
      {5000, HalvoErrorCode::meta(0)},   {5001, HalvoErrorCode::meta(1)},
      {5999, HalvoErrorCode::meta(999)}, {15000, HalvoErrorCode::dec(0)},
      {15001, HalvoErrorCode::dec(1)},   {65535, HalvoErrorCode::dec(50535)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoErrorCode::from_u16(c.wire), c.expect) << c.wire;
    EXPECT_EQ(c.expect.as_u16(), c.wire);
  }
  EXPECT_EQ(HalvoErrorCode::meta(12).debug_string(), "MetaError(12)");
  EXPECT_EQ(HalvoErrorCode::dec(7).debug_string(), "DecError(7)");
}

// Too large a sub code becomes the largest one of its own range, so it cannot run into another
// range or wrap around. meta(1000) turns into 5999 and not 6000, and dec(60000) into 65535, where
// a plain 16-bit sum would give 75000 - 65536 = 9464.
TEST(HalvoErrorCodeTest, OutOfRangeSubCodesClampAndLog) {
  ScopedCapture cap;
  EXPECT_EQ(HalvoErrorCode::meta(1000).as_u16(), 5999);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "meta error code out of limit: 1000"));
  EXPECT_EQ(HalvoErrorCode::dec(60000).as_u16(), 65535);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "dec error code out of limit: 60000"));
  // The text form shows the clamped wire number, not the sub code that was passed in.
  EXPECT_EQ(HalvoErrorCode::meta(1000).to_string(), "5999");
}

TEST(HalvoErrorCodeTest, UnknownWireCodesReadAsUnknownWithTheirLogLine) {
  struct Case {
    uint16_t wire;
    const char* line;
  };
  // The first four numbers lie in gaps of the system range: 17 between 16 and 18, 36 between 35
  // and 40, 251 between 250 and 253, and 4999 just below meta. The last two are the edges of the
  // gap between meta and dec, which logs a different text.
  const Case cases[] = {
      {17, "unknown system error code: 17 unknown variant `17` for enum "
           "tolm_base::base::error::HalvoSystemErrorCode"},
      {36, "unknown system error code: 36 "},
      {251, "unknown system error code: 251 "},
      {4999, "unknown system error code: 4999 "},
      {6000, "unknown error code: 6000"},
      {14999, "unknown error code: 14999"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each number keeps a line logged for an earlier row from satisfying this
    // one.
    ScopedCapture cap;
    EXPECT_EQ(HalvoErrorCode::from_u16(c.wire), HalvoErrorCode(HalvoErrorCode::Unknown)) << c.wire;
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.line)) << c.wire;
  }
}

TEST(HalvoErrorCodeTest, RawFormOfSubCodesAndUnknownIndex) {
  auto meta = raw::to_vec(HalvoErrorCode::meta(7));
  ASSERT_TRUE(meta.ok());
  // Index 66 in its two-byte form, 40 42, followed by the sub code as a big-endian u16. The sub
  // code is written bare, without the 5000 that the wire number adds.
  EXPECT_EQ(*meta, (std::vector<uint8_t>{0x40, 0x42, 0x00, 0x07}));
  auto dec = raw::to_vec(HalvoErrorCode::dec(0x1234));
  ASSERT_TRUE(dec.ok());
  // dec follows meta with index 67, and 12 34 shows the byte order of the sub code.
  EXPECT_EQ(*dec, (std::vector<uint8_t>{0x40, 0x43, 0x12, 0x34}));

  // Index 68 is the first one past dec, so the integer itself decodes well and the failure comes
  // from the unknown index.
  const uint8_t index68[] = {0x40, 0x44};
  auto bad = raw::decode<HalvoErrorCode>(index68);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotSupport);
  // rfind with position 0 can match at the start alone, which makes it a prefix test. The text
  // between the prefix and the kind's name is left unchecked.
  EXPECT_EQ(bad.error().msg().rfind("file:", 0), 0u);
  EXPECT_TRUE(bad.error().msg().ends_with(" NotSupport"));

  // The index for meta is complete but one byte of its two-byte sub code is missing, so the
  // message comes from the u16 read.
  const uint8_t short_sub[] = {0x40, 0x42, 0x00};
  auto s = raw::decode<HalvoErrorCode>(short_sub);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().msg(), "not enough buffer for u16");
}

TEST(HalvoErrorCodeTest, FamiliesSelectSystemMetaAndDec) {
  // Family 0 takes a wire code, not an index: 106 is HexError, whose index is 48. Families 1 and 2
  // take the bare sub code.
  EXPECT_EQ(HalvoErrorCode::from_family(0, 106), HalvoErrorCode(HalvoErrorCode::HexError));
  EXPECT_EQ(HalvoErrorCode::from_family(1, 3), HalvoErrorCode::meta(3));
  EXPECT_EQ(HalvoErrorCode::from_family(2, 3), HalvoErrorCode::dec(3));
}

TEST(HalvoErrorTest, TextFormsAndCloneDropsOrigin) {
  HalvoError plain(HalvoErrorCode::NotFound, "object not found");
  // The three parts are the kind, the message and the origin, with None standing for an error that
  // has no origin.
  EXPECT_EQ(plain.to_string(), "err: (NotFound, object not found, None)");
  // The debug form is the text form in quotes, with inner quotes and the newline escaped.
  EXPECT_EQ(HalvoError(HalvoErrorCode::Failed, "say \"hi\"\n").debug_string(),
            "\"err: (Failed, say \\\"hi\\\"\\n, None)\"");

  HalvoError io = HalvoError::from_errno(ENOENT, "open /x");
  EXPECT_EQ(io.code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(io.msg().rfind("io_error: ", 0), 0u);
  // Must stop the test on failure, because the checks that follow are about an error that does
  // carry an origin.
  ASSERT_NE(io.origin(), nullptr);
  EXPECT_NE(io.to_string().find("Some(IoError("), std::string::npos);
  // A copy keeps the code and the message but loses the origin, so code that needs the origin
  // later has to move the error.
  HalvoError copy = io;
  EXPECT_EQ(copy.code(), io.code());
  EXPECT_EQ(copy.msg(), io.msg());
  EXPECT_EQ(copy.origin(), nullptr);

  // An error built from a message alone has no kind to go by and gets Unknown.
  EXPECT_EQ(HalvoError(std::string("bare")).code(), HalvoErrorCode::Unknown);
  EXPECT_EQ(HalvoError::timeout().msg(), "future has timed out");
  auto addr = HalvoError::from_addr_parse("invalid IP address syntax");
  EXPECT_EQ(addr.code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(addr.msg().rfind("parse_int_error: ", 0), 0u);
}

TEST(HalvoErrorTest, OperatingSystemErrorsMapToKinds) {
  // EPERM and EACCES share one kind, so the original errno cannot be recovered from the code.
  // ENOSPC and EISDIR stand for values without a kind of their own, which end up as
  // UnknownIOError.
  const std::pair<int, HalvoErrorCode::Kind> cases[] = {
      {EPERM, HalvoErrorCode::PermissionDenied},   {EACCES, HalvoErrorCode::PermissionDenied},
      {ENOENT, HalvoErrorCode::NotFound},          {EINTR, HalvoErrorCode::Interrupted},
      {EAGAIN, HalvoErrorCode::WouldBlock},        {EEXIST, HalvoErrorCode::AlreadyExists},
      {EINVAL, HalvoErrorCode::InvalidInput},      {EPIPE, HalvoErrorCode::BrokenPipe},
      {EADDRINUSE, HalvoErrorCode::AddrInUse},     {EADDRNOTAVAIL, HalvoErrorCode::AddrNotAvailable},
      {ECONNABORTED, HalvoErrorCode::ConnectionAborted},
      {ECONNRESET, HalvoErrorCode::ConnectionReset}, {ENOTCONN, HalvoErrorCode::NotConnected},
      {ETIMEDOUT, HalvoErrorCode::Timeout},        {ECONNREFUSED, HalvoErrorCode::ConnectionRefused},
      {ENOSPC, HalvoErrorCode::UnknownIOError},    {EISDIR, HalvoErrorCode::UnknownIOError},
  };
  for (const auto& [err, kind] : cases) {
    // Streams the errno number, since a failure would otherwise not tell which row it came from.
    EXPECT_EQ(HalvoError::from_errno(err).code(), HalvoErrorCode(kind)) << err;
  }
}

}  // namespace
