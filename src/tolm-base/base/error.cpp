/*
 * Defines how error kinds map to the 16-bit numbers peers exchange, and how errors are built,
 * copied and printed. A single table gives each kind its name and number; the meta and dec
 * families instead add a sub code to a base, and numbers that can't be placed become Unknown with
 * a log entry. The from_ functions turn failures of other layers into an error with a prefixed
 * message and an origin, which holds the unprefixed text. logged_error builds one without an
 * origin and writes it to the log first.
 */
#include "tolm_base/base/error.h"
#include "tolm_base/base/logged_error.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::base::error {
namespace {

constexpr std::string_view kTarget = "tolm_base::base::error";

// An entry's position is the Kind value and wire is the number sent. The two differ: numbers have
// gaps and are not fully ascending, as HexError 106 stands before RsaError 105, so going from
// number to kind takes a search.
struct KindInfo {
  std::string_view name;
  uint16_t wire;
};

// Index order; the wire codes are fixed by what peers send.
constexpr std::array<KindInfo, HalvoErrorCode::kKindCount> kKinds = {{
    {"Ok", 0}, {"Failed", 1}, {"InvalidParam", 2}, {"Timeout", 3}, {"NotFound", 4},
    {"AlreadyExists", 5}, {"NotSupport", 6}, {"ErrorState", 7}, {"InvalidFormat", 8},
    {"Expired", 9}, {"OutOfLimit", 10}, {"InternalError", 11}, {"PermissionDenied", 12},
    {"ConnectionRefused", 13}, {"ConnectionReset", 14}, {"ConnectionAborted", 15},
    {"NotConnected", 16},
    {"AddrInUse", 18}, {"AddrNotAvailable", 19}, {"Interrupted", 20}, {"InvalidInput", 21},
    {"InvalidData", 22}, {"WriteZero", 23}, {"UnexpectedEof", 24}, {"BrokenPipe", 25},
    {"WouldBlock", 26}, {"UnSupport", 27}, {"Unmatch", 28}, {"ExecuteError", 29},
    {"Reject", 30}, {"Ignored", 31}, {"InvalidSignature", 32},
    {"AlreadyExistsAndSignatureMerged", 33}, {"TargetNotFound", 34}, {"Aborted", 35},
    {"ConnectFailed", 40}, {"ConnectInterZoneFailed", 41}, {"InnerPathNotFound", 42},
    {"RangeNotSatisfiable", 43},
    {"Conflict", 50}, {"OutofSessionLimit", 60}, {"Redirect", 66},
    {"MongoDBError", 99}, {"SqliteError", 100}, {"UrlError", 101}, {"ZipError", 102},
    {"HttpError", 103}, {"JsonError", 104},
    {"HexError", 106}, {"RsaError", 105},
    {"CryptoError", 107}, {"MpscSendError", 108}, {"MpscRecvError", 109}, {"IoError", 110},
    {"NetworkError", 111},
    {"CodeError", 250}, {"UnknownYroError", 253}, {"UnknownIOError", 254}, {"Unknown", 255},
    {"Pending", 256}, {"NotChange", 257}, {"NotMatch", 258}, {"NotImplement", 259},
    {"NotInit", 260}, {"ParseError", 261}, {"NotHandled", 262},
    {"MetaError", 5000}, {"DecError", 15000},
}};

// These bases have to equal the numbers of the MetaError and DecError entries in the table.
constexpr uint16_t kMetaBase = 5000;
constexpr uint16_t kDecBase = 15000;

}  // namespace

std::string_view HalvoErrorCode::kind_name(Kind kind) {
  return kind < kKindCount ? kKinds[kind].name : std::string_view("Unknown");
}

// out is left untouched when the index is out of range.
bool HalvoErrorCode::kind_from_index(uint64_t index, Kind& out) {
  if (index >= kKindCount) return false;
  out = static_cast<Kind>(index);
  return true;
}

// Family 1 is meta and 2 is dec, each with value as the sub code. Any other family treats value as
// a complete wire number.
HalvoErrorCode HalvoErrorCode::from_family(uint8_t family, uint16_t value) {
  switch (family) {
    case 1: return meta(value);
    case 2: return dec(value);
    default: return from_u16(value);
  }
}

// A sub code above its family's limit is logged and sent as the highest one allowed, so that it
// can't run past the family's range. Such a code doesn't survive a round trip.
uint16_t HalvoErrorCode::as_u16() const {
  if (kind_ == MetaError) {
    if (sub_ <= kMetaMaxSub) return static_cast<uint16_t>(kMetaBase + sub_);
    TOLM_ERROR(kTarget, "meta error code out of limit: {}", sub_);
    return kMetaBase + kMetaMaxSub;
  }
  if (kind_ == DecError) {
    if (sub_ <= kDecMaxSub) return static_cast<uint16_t>(kDecBase + sub_);
    TOLM_ERROR(kTarget, "dec error code out of limit: {}", sub_);
    return static_cast<uint16_t>(kDecBase + kDecMaxSub);
  }
  return kKinds[kind_].wire;
}

// Below 5000 the table is searched, from 5000 a limited range is meta, and from 15000 up
// everything is dec, so 15007 becomes dec(7). The numbers between the two families belong to no
// one and give Unknown.
HalvoErrorCode HalvoErrorCode::from_u16(uint16_t v) {
  if (v < kMetaBase) {
    // Stops before MetaError, so a kind without a sub code has to be placed ahead of it to be
    // found.
    for (uint16_t i = 0; i < MetaError; ++i) {
      if (kKinds[i].wire == v) return static_cast<Kind>(i);
    }
    TOLM_ERROR(kTarget,
               "unknown system error code: {} unknown variant `{}` for enum "
               "tolm_base::base::error::HalvoSystemErrorCode",
               v, v);
    // The received number survives only in the log line; converting the result back gives 255.
    return Unknown;
  }
  if (v <= kMetaBase + kMetaMaxSub) return meta(static_cast<uint16_t>(v - kMetaBase));
  if (v < kDecBase) {
    TOLM_ERROR(kTarget, "unknown error code: {}", v);
    return Unknown;
  }
  return dec(static_cast<uint16_t>(v - kDecBase));
}

std::string HalvoErrorCode::debug_string() const {
  if (has_sub_code()) return fmt::format("{}({})", kind_name(kind_), sub_);
  return std::string(kind_name(kind_));
}

std::string HalvoErrorCode::to_string() const { return fmt::format("{}", as_u16()); }

// The names follow the order of Kind, so a new kind has to be added at the same position here.
std::string_view HalvoOriginError::kind_name(Kind kind) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "IoError",  "JsonError",     "HttpError",      "UrlError",
      "ZipError", "HttpStatusCodeError", "SqliteError", "HexError",
      "RsaError", "CodeError",     "ParseIntError",  "ParseFloatError",
      "AddrParseError", "StripPrefixError", "ParseUtf8Error", "ErrorMsg"};
  return kind < kNames.size() ? kNames[kind] : std::string_view("ErrorMsg");
}

std::string HalvoOriginError::debug_string() const {
  return fmt::format("{}({})", kind_name(kind), detail);
}

HalvoError::HalvoError(HalvoErrorCode code, std::string msg, HalvoOriginError origin)
    : code_(code), msg_(std::move(msg)), origin_(std::make_unique<HalvoOriginError>(std::move(origin))) {}

// The origin is not copied, so the target ends up without one. The self-assignment check matters
// because the reset would otherwise discard the object's own origin.
HalvoError& HalvoError::operator=(const HalvoError& other) {
  if (this != &other) {
    code_ = other.code_;
    msg_ = other.msg_;
    origin_.reset();
  }
  return *this;
}

// A timeout, which has no origin, prints as "err: (Timeout, future has timed out, None)".
std::string HalvoError::to_string() const {
  std::string origin = origin_ ? fmt::format("Some({})", origin_->debug_string()) : "None";
  return fmt::format("err: ({}, {}, {})", code_.debug_string(), msg_, origin);
}

std::string HalvoError::debug_string() const { return quote_debug(to_string()); }

HalvoErrorCode code_from_errno(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return HalvoErrorCode::PermissionDenied;
    case ENOENT: return HalvoErrorCode::NotFound;
    case EINTR: return HalvoErrorCode::Interrupted;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so listing it as well would be a
    // duplicate case.
    case EAGAIN: return HalvoErrorCode::WouldBlock;
    case EEXIST: return HalvoErrorCode::AlreadyExists;
    case EINVAL: return HalvoErrorCode::InvalidInput;
    case EPIPE: return HalvoErrorCode::BrokenPipe;
    case EADDRINUSE: return HalvoErrorCode::AddrInUse;
    case EADDRNOTAVAIL: return HalvoErrorCode::AddrNotAvailable;
    case ECONNABORTED: return HalvoErrorCode::ConnectionAborted;
    case ECONNRESET: return HalvoErrorCode::ConnectionReset;
    case ENOTCONN: return HalvoErrorCode::NotConnected;
    case ETIMEDOUT: return HalvoErrorCode::Timeout;
    case ECONNREFUSED: return HalvoErrorCode::ConnectionRefused;
    default: return HalvoErrorCode::UnknownIOError;
  }
}

// With ENOENT and what set to "open" the message is "io_error: open: No such file or directory (os
// error 2)". The origin gets the same text without the prefix, plus the errno value.
HalvoError HalvoError::from_errno(int err, std::string_view what) {
  std::string text = what.empty() ? fmt::format("{} (os error {})", std::strerror(err), err)
                                  : fmt::format("{}: {} (os error {})", what, std::strerror(err), err);
  // text is copied here, not moved, because the next line still needs it for the message.
  HalvoOriginError origin{HalvoOriginError::IoError, text, err};
  return HalvoError(code_from_errno(err), "io_error: " + text, std::move(origin));
}

HalvoError HalvoError::from_io(const std::error_code& ec, std::string_view what) {
  // Values in these two categories are errno numbers on Linux. Those of other categories can't be
  // mapped that way and become UnknownIOError.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value(), what);
  }
  std::string text = what.empty() ? ec.message() : fmt::format("{}: {}", what, ec.message());
  HalvoOriginError origin{HalvoOriginError::IoError, text, ec.value()};
  return HalvoError(HalvoErrorCode::UnknownIOError, "io_error: " + text, std::move(origin));
}

// The status goes only into the origin; the message doesn't mention it.
HalvoError HalvoError::from_http(std::string_view text, int status) {
  return HalvoError(HalvoErrorCode::HttpError, fmt::format("http_error: {}", text),
                    HalvoOriginError{HalvoOriginError::HttpError, std::string(text), status});
}

HalvoError HalvoError::from_parse_int(std::string_view text) {
  return HalvoError(HalvoErrorCode::InvalidFormat, fmt::format("parse_int_error: {}", text),
                    HalvoOriginError{HalvoOriginError::ParseIntError, std::string(text), 0});
}

HalvoError HalvoError::from_addr_parse(std::string_view text) {
  return HalvoError(HalvoErrorCode::InvalidFormat, fmt::format("parse_int_error: {}", text),
                    HalvoOriginError{HalvoOriginError::AddrParseError, std::string(text), 0});
}

HalvoError HalvoError::from_hex(std::string_view text) {
  return HalvoError(HalvoErrorCode::HexError, fmt::format("hex error: {}", text),
                    HalvoOriginError{HalvoOriginError::HexError, std::string(text), 0});
}

HalvoError HalvoError::from_rsa(std::string_view text) {
  return HalvoError(HalvoErrorCode::RsaError, fmt::format("rsa error: {}", text),
                    HalvoOriginError{HalvoOriginError::RsaError, std::string(text), 0});
}

HalvoError HalvoError::timeout() { return HalvoError(HalvoErrorCode::Timeout, "future has timed out"); }

// Quotes text and escapes control characters, so the result stays on one line. Bytes from 0x80 up
// pass through unchanged, which keeps UTF-8 characters whole.
std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // unsigned matters: with a signed char, bytes from 0x80 up would be negative and fall into the
  // control character branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

HalvoError logged_error(std::string_view target, HalvoErrorCode code, std::string msg, const char* file,
                        uint32_t line) {
  // Logged before msg is moved into the error. Passing it as an argument to "{}" keeps braces
  // inside the message from being read as format fields.
  log::write(log::LogLevel::Error, target, file, line, "{}", msg);
  return HalvoError(code, std::move(msg));
}

}  // namespace tolm_base::base::error
