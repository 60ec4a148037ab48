#pragma once
// Error values of the whole system: a kind from the fixed code table, a
// message naming type, operation and field, and optionally the outside error
// that caused it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tolm_base::base::error {

// The plain wire codes plus the two range markers of the meta and dec codes.
using HalvoSystemErrorCode = uint16_t;

class HalvoErrorCode {
 public:
  // Kinds in index order; the index is what the raw codec writes.
  enum Kind : uint16_t {
    Ok, Failed, InvalidParam, Timeout, NotFound, AlreadyExists, NotSupport, ErrorState,
    InvalidFormat, Expired, OutOfLimit, InternalError, PermissionDenied, ConnectionRefused,
    ConnectionReset, ConnectionAborted, NotConnected,
    AddrInUse, AddrNotAvailable, Interrupted, InvalidInput, InvalidData, WriteZero,
    UnexpectedEof, BrokenPipe, WouldBlock, UnSupport, Unmatch, ExecuteError, Reject, Ignored,
    InvalidSignature, AlreadyExistsAndSignatureMerged, TargetNotFound, Aborted,
    ConnectFailed, ConnectInterZoneFailed, InnerPathNotFound, RangeNotSatisfiable,
    Conflict, OutofSessionLimit, Redirect,
    MongoDBError, SqliteError, UrlError, ZipError, HttpError, JsonError,
    HexError, RsaError,
    CryptoError, MpscSendError, MpscRecvError, IoError, NetworkError,
    CodeError, UnknownYroError, UnknownIOError, Unknown,
    Pending, NotChange, NotMatch, NotImplement, NotInit, ParseError, NotHandled,
    MetaError, DecError,
  };
  static constexpr uint16_t kKindCount = 68;
  static constexpr uint16_t kMetaMaxSub = 999;
  static constexpr uint16_t kDecMaxSub = 50535;

  constexpr HalvoErrorCode() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): kinds read as codes everywhere.
  constexpr HalvoErrorCode(Kind kind, uint16_t sub = 0)
      : kind_(kind), sub_(kind == MetaError || kind == DecError ? sub : 0) {}

  static constexpr HalvoErrorCode meta(uint16_t sub) { return {MetaError, sub}; }
  static constexpr HalvoErrorCode dec(uint16_t sub) { return {DecError, sub}; }

  // Family 0: a system code, 1: a meta sub-code, 2: a dec sub-code.
  static HalvoErrorCode from_family(uint8_t family, uint16_t value);

  constexpr Kind kind() const { return kind_; }
  constexpr uint16_t index() const { return kind_; }
  constexpr uint16_t sub_code() const { return sub_; }
  constexpr bool has_sub_code() const { return kind_ == MetaError || kind_ == DecError; }

  // Wire code; sub-codes beyond their range are clamped (and logged).
  uint16_t as_u16() const;
  static HalvoErrorCode from_u16(uint16_t v);
  // Index to kind, for decoders; false when the index names no kind.
  static bool kind_from_index(uint64_t index, Kind& out);

  // The kind's name, with "(sub)" for the meta and dec kinds.
  std::string debug_string() const;
  // The decimal wire code.
  std::string to_string() const;
  static std::string_view kind_name(Kind kind);

  friend constexpr bool operator==(HalvoErrorCode a, HalvoErrorCode b) {
    return a.kind_ == b.kind_ && a.sub_ == b.sub_;
  }

 private:
  Kind kind_ = Ok;
  uint16_t sub_ = 0;
};

// The outside error behind a HalvoError. It keeps what the outside error said
// (its own debug text) and, where one exists, its number.
struct HalvoOriginError {
  enum Kind : uint8_t {
    IoError, JsonError, HttpError, UrlError, ZipError, HttpStatusCodeError, SqliteError,
    HexError, RsaError, CodeError, ParseIntError, ParseFloatError, AddrParseError,
    StripPrefixError, ParseUtf8Error, ErrorMsg,
  };
  Kind kind = ErrorMsg;
  std::string detail;  // the wrapped error's own debug text
  int64_t number = 0;  // errno, HTTP status or code where the kind has one

  static std::string_view kind_name(Kind kind);
  std::string debug_string() const;  // Kind(detail)
};

class HalvoError {
 public:
  HalvoError() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  HalvoError(HalvoErrorCode code) : code_(code) {}
  HalvoError(HalvoErrorCode code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  HalvoError(HalvoErrorCode code, std::string msg, HalvoOriginError origin);
  // A bare text is an error of unknown kind.
  explicit HalvoError(std::string msg) : code_(HalvoErrorCode::Unknown), msg_(std::move(msg)) {}

  // A copy keeps code and message; the origin stays with the original.
  HalvoError(const HalvoError& other) : code_(other.code_), msg_(other.msg_) {}
  HalvoError& operator=(const HalvoError& other);
  HalvoError(HalvoError&&) noexcept = default;
  HalvoError& operator=(HalvoError&&) noexcept = default;
  ~HalvoError() = default;

  HalvoErrorCode code() const { return code_; }
  const std::string& msg() const { return msg_; }
  const HalvoOriginError* origin() const { return origin_.get(); }

  // err: (Kind, msg, None | Some(Origin(...)))
  std::string to_string() const;
  // The text form as a quoted, escaped literal.
  std::string debug_string() const;

  // Outside errors.
  static HalvoError from_errno(int err, std::string_view what = {});
  static HalvoError from_io(const std::error_code& ec, std::string_view what = {});
  static HalvoError from_http(std::string_view text, int status = 0);
  static HalvoError from_parse_int(std::string_view text);
  static HalvoError from_addr_parse(std::string_view text);
  static HalvoError from_hex(std::string_view text);
  static HalvoError from_rsa(std::string_view text);
  static HalvoError timeout();

 private:
  HalvoErrorCode code_;
  std::string msg_;
  std::unique_ptr<HalvoOriginError> origin_;
};

// The code an operating-system error number maps to.
HalvoErrorCode code_from_errno(int err);

// Escapes a text as a double-quoted literal (quotes, backslashes, controls).
std::string quote_debug(std::string_view text);

}  // namespace tolm_base::base::error

namespace tolm_base {
using base::error::HalvoError;
using base::error::HalvoErrorCode;
using base::error::HalvoOriginError;
}  // namespace tolm_base
