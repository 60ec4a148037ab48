#pragma once
// The `tolm-` headers of object requests and answers, and errors over HTTP:
// typed header readers (the last value of a repeated header wins), the
// percent form of "tolm-req-path", the two status tables, the JSON error
// body. Plain code over the header lists of tolm_asio's message records;
// the asynchronous body readers are in http_message.h.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "tolm_asio/http_client.h"
#include "tolm_asio/http_server.h"
#include "tolm_base/base/result.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/non/def.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_lib {

using tolm_asio::HttpHeaders;

inline constexpr std::string_view kRequestorHelperTarget = "tolm_lib::base::requestor_helper";
inline constexpr std::string_view kNonRequestorTarget = "tolm_lib::non::requestor";

inline constexpr std::string_view kHeaderObjectId = "tolm-object-id";
inline constexpr std::string_view kHeaderDecId = "tolm-dec-id";
inline constexpr std::string_view kHeaderRemoteDevice = "tolm-remote-device";
inline constexpr std::string_view kHeaderSource = "tolm-source";
inline constexpr std::string_view kHeaderNonAction = "tolm-non-action";
inline constexpr std::string_view kHeaderReqPath = "tolm-req-path";
inline constexpr std::string_view kHeaderFlags = "tolm-flags";
inline constexpr std::string_view kHeaderApiLevel = "tolm-api-level";
inline constexpr std::string_view kHeaderTarget = "tolm-target";
inline constexpr std::string_view kHeaderAttributes = "tolm-attributes";
inline constexpr std::string_view kHeaderObjectUpdateTime = "tolm-object-update-time";
inline constexpr std::string_view kHeaderObjectExpiresTime = "tolm-object-expires-time";
inline constexpr std::string_view kHeaderInnerPath = "tolm-inner-path";

inline constexpr std::string_view kOctetStreamMime = "application/octet-stream";
inline constexpr std::string_view kJsonMime = "application/json";

// The parsers of the header value types; the text of a failure is what the
// "invalid header format" message ends with.
template <class T>
struct HeaderValue;

template <>
struct HeaderValue<ObjectId> {
  static HalvoResult<ObjectId> parse(std::string_view text) { return ObjectId::from_str(text); }
};
template <>
struct HeaderValue<DeviceId> {
  static HalvoResult<DeviceId> parse(std::string_view text) { return DeviceId::from_str(text); }
};
template <>
struct HeaderValue<NONAction> {
  static HalvoResult<NONAction> parse(std::string_view text) { return non_action_from_str(text); }
};
template <>
struct HeaderValue<NONAPILevel> {
  static HalvoResult<NONAPILevel> parse(std::string_view text) { return non_api_level_from_str(text); }
};
// Unsigned decimal digits only: no sign, no blank, no empty text.
HalvoResult<uint64_t> parse_decimal(std::string_view text, uint64_t max);
template <class T>
  requires std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>
struct HeaderValue<T> {
  static HalvoResult<T> parse(std::string_view text) {
    HALVO_TRY(uint64_t v, parse_decimal(text, std::numeric_limits<T>::max()));
    return static_cast<T>(v);
  }
};

struct RequestorHelper {
  // Every value of the header (names match without regard to case), in
  // arrival order.
  static std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name);
  // The last value, or null.
  static const std::string* last_header(const HttpHeaders& headers, std::string_view name);
  // A byte a header value must not carry: CR, LF and the other controls
  // (horizontal tab aside).
  static bool is_valid_header_value(std::string_view value);
  // Replaces every earlier value of the name; a value with a control byte is
  // refused (InvalidParam) and nothing changes.
  [[nodiscard]] static HalvoResult<void> insert_header(HttpHeaders& headers, std::string_view name,
                                                       std::string value);
  static void remove_header(HttpHeaders& headers, std::string_view name);

  // NotFound "header not found: <name>"; InvalidFormat "invalid header
  // format: <name> = <value> <cause>"; both logged.
  template <class T>
  [[nodiscard]] static HalvoResult<T> decode_header(const HttpHeaders& headers, std::string_view name) {
    const std::string* value = last_header(headers, name);
    if (!value) return header_not_found(name);
    return parse_header<T>(name, *value);
  }
  template <class T>
  [[nodiscard]] static HalvoResult<std::optional<T>> decode_optional_header(const HttpHeaders& headers,
                                                                            std::string_view name) {
    const std::string* value = last_header(headers, name);
    if (!value) return std::optional<T>();
    HALVO_TRY(T v, parse_header<T>(name, *value));
    return std::optional<T>(std::move(v));
  }

  // Every byte but the ASCII letters and digits as "%XX" (upper-case hex).
  static std::string percent_encode(std::string_view text);
  // "%" and two hex digits back to the byte; any other character, a "%"
  // without two hex digits included, as it stands. No UTF-8 check.
  static std::string percent_decode(std::string_view text);
  [[nodiscard]] static HalvoResult<void> encode_header_value(HttpHeaders& headers, std::string_view name,
                                                             std::string_view text);
  // Percent-decoded and checked to be UTF-8 (InvalidFormat, logged).
  [[nodiscard]] static HalvoResult<std::string> decode_encoded_header_value(std::string_view name,
                                                                            std::string_view value);
  [[nodiscard]] static HalvoResult<std::optional<std::string>> decode_optional_encoded_header(
      const HttpHeaders& headers, std::string_view name);

  // The status tables. A kind outside the first is 500 with the warning
  // "unknown error code: <wire code>".
  static unsigned error_code_to_status(HalvoErrorCode code);
  static HalvoErrorCode status_to_error_code(unsigned status);

  // {"code":"<decimal wire code>","msg":"<message>"}
  static std::string error_body(const HalvoError& error);
  // The short text a peer is told for a code, one per kind ("not found").
  static std::string_view answer_text(HalvoErrorCode code);
  // The error body of an answer: the code and its short text; the message
  // stays with this side.
  static std::string answer_body(const HalvoError& error);
  // The answer for the peer: the status of the kind, the answer body as
  // "application/json" (the whole error logged); an Ok error is 204 with
  // no body and no type.
  static tolm_asio::HttpServerResponse trans_error(HalvoError error);
  // The same answer for a request a peer can send as often as it likes: the
  // warning passes `limiter` at `now_us` (microseconds of the caller's
  // steady clock), the next one that passes with the count it held back.
  static tolm_asio::HttpServerResponse trans_error(HalvoError error, tolm_yro::types::LogLimiter& limiter,
                                                   uint64_t now_us);
  // The error a failed answer stands for, from its status and the body text
  // already read (or the failure of reading it): the peer's error body as
  // it stands, else the status's kind with the text as message (logged).
  static HalvoError error_from_body(unsigned status, const HalvoResult<std::string>& body);

  static HalvoError header_not_found(std::string_view name);
  static HalvoError invalid_header(std::string_view name, std::string_view value, std::string_view cause);

 private:
  template <class T>
  static HalvoResult<T> parse_header(std::string_view name, const std::string& value) {
    auto parsed = HeaderValue<T>::parse(value);
    if (!parsed.ok()) {
      return invalid_header(name, value, cause_text(parsed.error()));
    }
    return std::move(*parsed);
  }
  static std::string cause_text(const HalvoError& error);
};

struct NONRequestHandler {
  // "tolm-req-path", "tolm-flags", "tolm-api-level", "tolm-target", in this
  // order, the first failure returned; absent flags are 0, an absent level
  // Router.
  [[nodiscard]] static HalvoResult<NONInputRequestCommon> decode_common_headers(const HttpHeaders& headers,
                                                                                const RequestSourceInfo& source);
  // "tolm-object-id" (replacing earlier values) and, when there are bytes,
  // the body as "application/octet-stream"; the decoded object is not used.
  static void encode_object_response(tolm_asio::HttpServerResponse& resp, const NONObjectInfo& info);
  // 200, with the object when the outcome carries one.
  static tolm_asio::HttpServerResponse encode_response(const std::optional<NONObjectInfo>& object);
};

struct NONRequestorHelper {
  // "tolm-object-id" and, when there are bytes, the body as
  // "application/octet-stream"; empty bytes set the id alone.
  static void encode_object_info(tolm_asio::HttpRequest& req, const NONObjectInfo& info);
};

}  // namespace tolm_lib
