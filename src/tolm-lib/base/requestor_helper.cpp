/*
 * Translates between typed values and errors on one side and HTTP headers, statuses and bodies on
 * the other. Header lookups ignore ASCII case and the last of several equal names wins, while
 * writers remove the old entries before they add one. An outgoing error passes through
 * trans_error, which picks the status and sends the code with a fixed text; error_from_body does
 * the reverse and trusts a JSON body's code over the status. The object encoders put the id in a
 * header and the raw bytes in the body.
 */
#include "tolm_lib/base/requestor_helper.h"

#include <algorithm>
#include <array>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/codec/json_codec.h"

namespace tolm_lib {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

// Takes both letter cases and gives -1 for anything else, which percent_decode uses to leave a
// sequence as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares header names with ASCII letters folded by hand, so the result does not depend on the
// locale.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Strict form: digits alone, so a sign, a space or an empty text is refused, while leading zeros
// pass. max is the largest value accepted and must be at least 9, or max - digit below could wrap.
HalvoResult<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return HalvoError(HalvoErrorCode::InvalidFormat, "cannot parse integer from empty string");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return HalvoError(HalvoErrorCode::InvalidFormat, "invalid digit found in string");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so v cannot overflow. With max 4294967295 and v 429496729,
    // a digit 5 gives the bound 429496729 and passes, while a digit 6 gives 429496728 and is
    // refused.
    if (v > (max - digit) / 10) {
      return HalvoError(HalvoErrorCode::InvalidFormat, "number too large to fit in target type");
    }
    v = v * 10 + digit;
  }
  return v;
}

// The views point into the headers' own strings, in the order they stand there, so they must not
// outlive the headers or a change to them.
std::vector<std::string_view> RequestorHelper::header_values(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) out.emplace_back(v);
  }
  return out;
}

const std::string* RequestorHelper::last_header(const HttpHeaders& headers, std::string_view name) {
  // Walking from the back makes the last duplicate win. The pointer returned belongs to headers
  // and is null when the name is absent.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (same_name(it->first, name)) return &it->second;
  }
  return nullptr;
}

// Refuses the control bytes, CR and LF among them, that could end a header line early. Tab is
// allowed, and so are bytes from 0x80 up.
bool RequestorHelper::is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20 without
    // this cast.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

HalvoResult<void> RequestorHelper::insert_header(HttpHeaders& headers, std::string_view name, std::string value) {
  // The check comes before the removal, so a refused value leaves the old header in place.
  if (!is_valid_header_value(value) || !is_valid_header_value(name) || name.empty()) {
    std::string msg = fmt::format("RequestorHelper::insert_header/value error: {} carries a control byte", name);
    TOLM_ERROR(kRequestorHelperTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidParam, std::move(msg));
  }
  // Drops all entries of that name in whatever case, so one remains after the insert, at the end
  // of the list.
  remove_header(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
  return tolm_base::halvo_ok();
}

void RequestorHelper::remove_header(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
}

// Logs while it builds the error, as invalid_header does, so a caller can return the result
// without a log line of its own.
HalvoError RequestorHelper::header_not_found(std::string_view name) {
  std::string msg = "header not found: " + std::string(name);
  TOLM_ERROR(kRequestorHelperTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
}

HalvoError RequestorHelper::invalid_header(std::string_view name, std::string_view value, std::string_view cause) {
  std::string msg = fmt::format("invalid header format: {} = {} {}", name, value, cause);
  TOLM_ERROR(kRequestorHelperTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
}

std::string RequestorHelper::cause_text(const HalvoError& error) { return error.to_string(); }

// Escapes all bytes but ASCII letters and digits, "-", "." and "_" included, so the result is
// plain ASCII and fit for a header. For example "/" is 0x2F, whose halves 2 and 15 give "%2F".
std::string RequestorHelper::percent_encode(std::string_view text) {
  std::string out;
  // Three characters for each byte is the worst case, so the string does not grow again.
  out.reserve(text.size() * 3);
  // The unsigned type keeps c >> 4 within 0 to 15, the range of kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Cannot fail: a "%" without two hex digits after it is copied as it stands. The result may be any
// bytes, so whoever needs text has to check it, as decode_encoded_header_value does. A "+" stays a
// plus.
std::string RequestorHelper::percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%2", i + 2 is 2 and equals the size, so the "%" is
    // copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step skips the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

HalvoResult<void> RequestorHelper::encode_header_value(HttpHeaders& headers, std::string_view name,
                                                       std::string_view text) {
  // The encoded text holds no control byte, so a failure here can come from the name alone.
  return insert_header(headers, name, percent_encode(text));
}

HalvoResult<std::string> RequestorHelper::decode_encoded_header_value(std::string_view name, std::string_view value) {
  std::string decoded = percent_decode(value);
  if (!tolm_base::base::text::is_valid_utf8(decoded)) {
    // The error quotes the value as received, still encoded, not the decoded bytes.
    return invalid_header(name, value, "invalid utf-8 sequence");
  }
  return decoded;
}

// An absent header is a success holding nullopt; a header that is there but does not decode is a
// failure. Callers must check both levels.
HalvoResult<std::optional<std::string>> RequestorHelper::decode_optional_encoded_header(const HttpHeaders& headers,
                                                                                        std::string_view name) {
  const std::string* value = last_header(headers, name);
  if (!value) return std::optional<std::string>();
  HALVO_TRY(std::string decoded, decode_encoded_header_value(name, *value));
  return std::optional<std::string>(std::move(decoded));
}

// Several kinds share a status, so the status alone does not bring the kind back. The JSON body
// carries the exact code for that.
unsigned RequestorHelper::error_code_to_status(HalvoErrorCode code) {
  using K = HalvoErrorCode::Kind;
  switch (code.kind()) {
    case K::Ok: return 204;
    case K::InvalidParam:
    case K::InvalidFormat:
    case K::InvalidInput:
    case K::InvalidData: return 400;
    case K::PermissionDenied:
    case K::Reject: return 403;
    case K::NotFound:
    case K::InnerPathNotFound: return 404;
    case K::Ignored: return 406;
    case K::AlreadyExists: return 409;
    case K::RangeNotSatisfiable: return 416;
    case K::Unknown: return 500;
    case K::NotHandled: return 501;
    case K::Timeout:
    case K::ErrorState:
    case K::ConnectFailed:
    case K::ConnectInterZoneFailed: return 504;
    // Kinds without a case of their own, such as Failed, end here. The log gets the full number,
    // so meta(3) shows as 5003 and not just as its kind.
    default:
      TOLM_WARN(kRequestorHelperTarget, "unknown error code: {}", code.as_u16());
      return 500;
  }
}

// The fallback when a body names no code, and no exact inverse of error_code_to_status:
// InvalidParam goes out as 400 and comes back as InvalidData, and AlreadyExists goes out as 409
// and comes back as Unknown.
HalvoErrorCode RequestorHelper::status_to_error_code(unsigned status) {
  if (status >= 200 && status <= 299) return HalvoErrorCode::Ok;
  switch (status) {
    case 400: return HalvoErrorCode::InvalidData;
    case 403: return HalvoErrorCode::Reject;
    case 404: return HalvoErrorCode::NotFound;
    case 406: return HalvoErrorCode::Ignored;
    case 416: return HalvoErrorCode::RangeNotSatisfiable;
    case 501: return HalvoErrorCode::NotHandled;
    case 504: return HalvoErrorCode::Timeout;
    default: return HalvoErrorCode::Unknown;
  }
}

std::string RequestorHelper::error_body(const HalvoError& error) {
  return tolm_base::codec::json::error_to_json_text(error);
}

namespace {

// What a peer is told of each kind. Messages name paths, ids, handlers and
// requests, which are this device's business: they stay in its log.
constexpr std::array<std::string_view, HalvoErrorCode::kKindCount> kAnswerTexts = {
    "ok",                        // Ok
    "failed",                    // Failed
    "invalid param",             // InvalidParam
    "timeout",                   // Timeout
    "not found",                 // NotFound
    "already exists",            // AlreadyExists
    "not supported",             // NotSupport
    "error state",               // ErrorState
    "invalid format",            // InvalidFormat
    "expired",                   // Expired
    "out of limit",              // OutOfLimit
    "internal error",            // InternalError
    "permission denied",         // PermissionDenied
    "connection refused",        // ConnectionRefused
    "connection reset",          // ConnectionReset
    "connection aborted",        // ConnectionAborted
    "not connected",             // NotConnected
    "address in use",            // AddrInUse
    "address not available",     // AddrNotAvailable
    "interrupted",               // Interrupted
    "invalid input",             // InvalidInput
    "invalid data",              // InvalidData
    "write zero",                // WriteZero
    "unexpected eof",            // UnexpectedEof
    "broken pipe",               // BrokenPipe
    "would block",               // WouldBlock
    "unsupported",               // UnSupport
    "unmatch",                   // Unmatch
    "execute error",             // ExecuteError
    "rejected",                  // Reject
    "ignored",                   // Ignored
    "invalid signature",         // InvalidSignature
    "already exists, signature merged",  // AlreadyExistsAndSignatureMerged
    "target not found",          // TargetNotFound
    "aborted",                   // Aborted
    "connect failed",            // ConnectFailed
    "connect inter-zone failed",  // ConnectInterZoneFailed
    "inner path not found",      // InnerPathNotFound
    "range not satisfiable",     // RangeNotSatisfiable
    "conflict",                  // Conflict
    "out of session limit",      // OutofSessionLimit
    "redirect",                  // Redirect
    "database error",            // MongoDBError
    "database error",            // SqliteError
    "url error",                 // UrlError
    "zip error",                 // ZipError
    "http error",                // HttpError
    "json error",                // JsonError
    "hex error",                 // HexError
    "rsa error",                 // RsaError
    "crypto error",              // CryptoError
    "channel send error",        // MpscSendError
    "channel receive error",     // MpscRecvError
    "io error",                  // IoError
    "network error",             // NetworkError
    "code error",                // CodeError
    "transport error",           // UnknownYroError
    "io error",                  // UnknownIOError
    "unknown",                   // Unknown
    "pending",                   // Pending
    "not changed",               // NotChange
    "not match",                 // NotMatch
    "not implemented",           // NotImplement
    "not initialized",           // NotInit
    "parse error",               // ParseError
    "not handled",               // NotHandled
    "meta error",                // MetaError
    "dec error",                 // DecError
};
// The table is indexed by kind, so its order must follow the enum. A kind added after DecError
// stops the build here; one added in the middle needs its text at the same position, or the later
// texts shift.
static_assert(HalvoErrorCode::DecError + 1 == HalvoErrorCode::kKindCount);

}  // namespace

// The lookup goes by kind, so all codes of the meta range share one text. A kind past the table
// reads as "unknown".
std::string_view RequestorHelper::answer_text(HalvoErrorCode code) {
  const auto kind = code.kind();
  return kind < kAnswerTexts.size() ? kAnswerTexts[kind] : std::string_view("unknown");
}

std::string RequestorHelper::answer_body(const HalvoError& error) {
  // The code is kept in full and the message is replaced: meta(3) goes out as 5003 with "meta
  // error".
  return error_body(HalvoError(error.code(), std::string(answer_text(error.code()))));
}

namespace {

// What trans_error answers: a 204 bare, any other status with the JSON
// error body; `warn` says so in the log.
template <class Warn>
tolm_asio::HttpServerResponse requestor_error_answer(const HalvoError& error, Warn warn) {
  // Both trans_error overloads build their answer here and differ in how they log.
  tolm_asio::HttpServerResponse r;
  r.status = RequestorHelper::error_code_to_status(error.code());
  if (r.status == 204) {
    // A 204 carries no body: on a kept-alive connection one would be read
    // as the head of the next answer. The sender reads an empty 204 as Ok.
    r.content_type.clear();
    return r;
  }
  // Reached after the 204 return, so an Ok error leaves no warning.
  warn(r.status);
  r.content_type = std::string(kJsonMime);
  r.body = RequestorHelper::answer_body(error);
  return r;
}

}  // namespace

tolm_asio::HttpServerResponse RequestorHelper::trans_error(HalvoError error) {
  // The log line has the error's full text, while the peer gets the short one from answer_body.
  return requestor_error_answer(error, [&](unsigned status) {
    TOLM_WARN(kRequestorHelperTarget, "error answer: status={}, {}", status, error.to_string());
  });
}

tolm_asio::HttpServerResponse RequestorHelper::trans_error(HalvoError error, tolm_yro::types::LogLimiter& limiter,
                                                           uint64_t now_us) {
  return requestor_error_answer(error, [&](unsigned status) {
    uint64_t held = 0;
    // The limiter decides about the log line alone; the answer is built either way. held is filled
    // by the call and printed as the number of lines suppressed.
    if (limiter.allow_at(now_us, held)) {
      TOLM_WARN(kRequestorHelperTarget, "error answer: status={}, {}, suppressed={}", status, error.to_string(), held);
    }
  });
}

// Picks the best account of a failure in a fixed order: a read failure, an empty body, a JSON
// error, then the raw text. The status supplies the code wherever the body does not.
HalvoError RequestorHelper::error_from_body(unsigned status, const HalvoResult<std::string>& body) {
  const HalvoErrorCode code = status_to_error_code(status);
  if (!body.ok()) {
    TOLM_ERROR(kRequestorHelperTarget, "read error string from response error: {}", body.error().to_string());
    // An over-long body is not read: say so rather than hide it behind the
    // status's kind.
    if (body.error().code() == HalvoErrorCode::OutOfLimit) return body.error();
    return HalvoError(code);
  }
  // An empty body is no fault, as with a 204, so nothing is logged.
  if (body->empty()) return HalvoError(code);
  auto parsed = tolm_base::codec::json::error_from_json_text(*body);
  // The peer's own code wins over the status: a 500 whose body says 22 comes back as InvalidData.
  if (parsed.ok()) return std::move(parsed->error);
  TOLM_ERROR(kRequestorHelperTarget, "invalid error string from response: {}, {}", *body, parsed.error().to_string());
  // Text that is no JSON error is kept whole as the message, with the code taken from the status.
  return HalvoError(code, *body);
}

// Reads the headers shared by the object requests. The source comes from the caller and not from
// any header, so a request cannot name its own.
HalvoResult<NONInputRequestCommon> NONRequestHandler::decode_common_headers(const HttpHeaders& headers,
                                                                            const RequestSourceInfo& source) {
  using H = RequestorHelper;
  // Each HALVO_TRY returns on failure, so with several bad headers the first in this order is
  // reported, whatever their order in the request.
  HALVO_TRY(auto req_path, H::decode_optional_encoded_header(headers, kHeaderReqPath));
  HALVO_TRY(auto flags, H::decode_optional_header<uint32_t>(headers, kHeaderFlags));
  HALVO_TRY(auto level, H::decode_optional_header<NONAPILevel>(headers, kHeaderApiLevel));
  HALVO_TRY(auto target, H::decode_optional_header<ObjectId>(headers, kHeaderTarget));
  NONInputRequestCommon common;
  common.req_path = std::move(req_path);
  common.source = source;
  // An absent level or flags header gets a default, while an absent path or target stays empty for
  // the caller to see.
  common.level = level.value_or(default_non_api_level());
  common.target = target;
  common.flags = flags.value_or(0);
  return common;
}

void NONRequestHandler::encode_object_response(tolm_asio::HttpServerResponse& resp, const NONObjectInfo& info) {
  // Takes out an id already set, in any letter case, so the answer does not carry two. The status
  // and the other headers are left alone.
  RequestorHelper::remove_header(resp.headers, kHeaderObjectId);
  resp.headers.emplace_back(std::string(kHeaderObjectId), info.object_id.to_string());
  if (info.object_raw.empty()) {
    // No body, so no type: the answer's default one would name a text.
    resp.body.clear();
    resp.content_type.clear();
    return;
  }
  resp.body.assign(info.object_raw.begin(), info.object_raw.end());
  resp.content_type = std::string(kOctetStreamMime);
}

// Without an object the answer is a bare 200 with no id header, which differs from an object
// without bytes, whose id is still sent.
tolm_asio::HttpServerResponse NONRequestHandler::encode_response(const std::optional<NONObjectInfo>& object) {
  tolm_asio::HttpServerResponse r;
  r.status = 200;
  if (object) encode_object_response(r, *object);
  return r;
}

void NONRequestorHelper::encode_object_info(tolm_asio::HttpRequest& req, const NONObjectInfo& info) {
  RequestorHelper::remove_header(req.headers, kHeaderObjectId);
  req.headers.emplace_back(std::string(kHeaderObjectId), info.object_id.to_string());
  // An object without bytes adds its id and leaves the request's body and type as they were.
  if (info.object_raw.empty()) return;
  req.body.assign(info.object_raw.begin(), info.object_raw.end());
  // A request keeps its type among the plain headers, unlike the answer with its content_type
  // field, so an old one has to be removed first.
  RequestorHelper::remove_header(req.headers, "content-type");
  req.headers.emplace_back("content-type", std::string(kOctetStreamMime));
}

}  // namespace tolm_lib
