#include "tolm_meta_lib/client.h"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_meta_lib::client {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base_meta::view::ViewMethod;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a content-type value, lower case; empty when none.
std::string charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view v = trim(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return lower(v);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

HalvoError body_error(std::string text) {
  TOLM_ERROR(kTarget, "recv body error! err={}", text);
  return HalvoError::from_http(text);
}

}  // namespace

HalvoResult<MetaClient> MetaClient::create(const MetaTarget& target) {
  HALVO_TRY(std::string url, target.meta_url());
  TOLM_INFO(kTarget, "will select meta service url: target={}, url={}", loggable_text(target), loggable_url(url));
  return with_service_url(url);
}

HalvoResult<MetaClient> MetaClient::with_service_url(std::string_view url) {
  std::string text(url);
  if (text.empty() || text.back() != '/') text.push_back('/');
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || (!u->has_authority() && !u->is_path_absolute())) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      "MetaClient::with_service_url/url error: not an absolute base URL: " + loggable_url(text));
  }
  MetaClient c;
  c.base_url_ = std::string(u->buffer());
  c.logged_url_ = loggable_url(c.base_url_);
  c.options_.body_limit = kMaxAnswerBytes;
  return c;
}

void MetaClient::set_http_options_for_test(tolm_asio::HttpClientOptions options) {
  options_ = std::move(options);
  options_.body_limit = kMaxAnswerBytes;
}

HalvoResult<tolm_asio::HttpRequest> MetaClient::build_view_request(const ViewRequest& req) const {
  HALVO_TRY(std::string body, req.to_hex());
  boost::urls::url target(base_url_);
  auto ref = boost::urls::parse_relative_ref("view");
  auto r = target.resolve(*ref);
  if (!r) {
    return HalvoError(HalvoErrorCode::InvalidParam, "MetaClient::build_view_request/url error: " + r.error().message());
  }
  tolm_asio::HttpRequest http;
  http.method = "POST";
  http.url = std::string(target.buffer());
  http.headers.emplace_back("content-type", "text/plain;charset=utf-8");
  http.body = std::move(body);
  return http;
}

HalvoResult<tolm_asio::HttpRequest> MetaClient::raw_data_request(const ObjectId& id) const {
  return build_view_request(ViewRequest::raw_data(id));
}

HalvoResult<std::string> body_text(const tolm_asio::HttpResponse& resp) {
  std::string content_type;
  for (const auto& [name, value] : resp.headers) {
    if (lower(name) == "content-type") content_type = value;
  }
  std::string charset = charset_of(content_type);
  const std::string& body = resp.body;
  if (charset.empty() || charset == "utf-8") {
    if (!tolm_base::base::text::is_valid_utf8(body)) return body_error("stream did not contain valid UTF-8");
    return body;
  }
  if (charset == "us-ascii") {
    for (unsigned char c : body) {
      if (c >= 0x80) return body_error("stream did not contain valid us-ascii");
    }
    return body;
  }
  if (charset == "iso-8859-1") {
    std::string out;
    out.reserve(body.size());
    for (unsigned char c : body) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return body_error("unsupported charset: " + charset);
}

HalvoResult<ViewResponse> decode_answer(std::string_view text, std::vector<uint8_t>& buf) {
  HALVO_TRY(auto answer, ViewResponse::from_hex(text, buf));
  if (auto code = answer.error_code()) {
    if (*code == 1) return HalvoError(HalvoErrorCode::NotFound, "NotFound");
    return HalvoError(HalvoErrorCode::meta(*code), "meta err");
  }
  return std::move(std::get<ViewResponse>(answer.value));
}

Task<ViewResponse> MetaClient::request(tolm_asio::HttpRequest req, std::vector<uint8_t>& buf) const {
  TOLM_DEBUG(kTarget, "revev request url={}", loggable_url(req.url));
  auto resp = co_await tolm_asio::http_send(std::move(req), options_);
  if (!resp.ok()) {
    const HalvoError& e = resp.error();
    // The answer arrived but its body could not be read (broken off, over
    // the cap); anything else never got an answer.
    if (e.code() == HalvoErrorCode::HttpError) co_return body_error(e.msg());
    TOLM_ERROR(kTarget, "http connect error! host={}, err={}", logged_url_, e.msg());
    co_return HalvoError::from_http(e.msg());
  }
  HALVO_CO_TRY(std::string text, body_text(*resp));
  co_return decode_answer(text, buf);
}

HalvoResult<std::vector<uint8_t>> raw_data_of(ViewResponse resp) {
  if (resp.kind() != ViewMethod::RawData) return HalvoError(HalvoErrorCode::Unknown, "get desc failed");
  return std::move(std::get<ViewMethod::RawData>(resp.value));
}

HalvoResult<std::optional<NameRecord>> name_of(ViewResponse resp) {
  if (resp.kind() != ViewMethod::NameLookup) return HalvoError(HalvoErrorCode::Unknown, "get name info failed");
  return std::move(std::get<ViewMethod::NameLookup>(resp.value));
}

Task<std::vector<uint8_t>> MetaClient::get_raw_data(ObjectId id) const {
  HALVO_CO_TRY(auto http, raw_data_request(id));
  std::vector<uint8_t> buf;
  HALVO_CO_TRY(ViewResponse resp, co_await request(std::move(http), buf));
  co_return raw_data_of(std::move(resp));
}

HalvoResult<MetaObjectFetch> decode_object(const ObjectId& id, std::vector<uint8_t> raw) {
  auto decoded = AnyNamedObject::raw_decode(raw);
  if (!decoded.ok()) {
    std::string msg = "invalid object format! obj=" + id.to_string() + " err=" + decoded.error().to_string();
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidFormat, std::move(msg));
  }
  AnyNamedObject object = std::move(decoded->first);
  auto got = object.calculate_id();
  if (!got.ok() || *got != id) {
    std::string other = got.ok() ? got->to_string() : got.error().to_string();
    std::string msg = "get object from meta but got unmatch object id! expected=" + id.to_string() + ", got=" + other;
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::Unmatch, std::move(msg));
  }
  return MetaObjectFetch{std::move(object), std::move(raw)};
}

MetaObjectLookup object_lookup_of(const ObjectId& id, HalvoResult<std::vector<uint8_t>> raw) {
  if (!raw.ok()) {
    const HalvoError& e = raw.error();
    if (e.code() == HalvoErrorCode::NotFound) {
      TOLM_WARN(kTarget, "get object from meta chain but not found! obj={} err={}", id.to_string(), e.to_string());
      return MetaObjectLookup{std::optional<MetaObjectFetch>(), false};
    }
    std::string msg = "load object from meta chain failed! obj=" + id.to_string() + " err=" + e.to_string();
    TOLM_ERROR(kTarget, "{}", msg);
    return MetaObjectLookup{HalvoError(e.code(), std::move(msg)), false};
  }
  TOLM_INFO(kTarget, "get object from meta success: {}", id.to_string());
  auto fetched = decode_object(id, std::move(*raw));
  if (!fetched.ok()) return MetaObjectLookup{std::move(fetched).error(), true};
  return MetaObjectLookup{std::optional<MetaObjectFetch>(std::move(*fetched)), false};
}

boost::asio::awaitable<MetaObjectLookup> MetaClient::lookup_object(ObjectId id) const {
  auto raw = co_await get_raw_data(id);
  co_return object_lookup_of(id, std::move(raw));
}

Task<std::optional<MetaObjectFetch>> MetaClient::get_object(ObjectId id) const {
  auto lookup = co_await lookup_object(id);
  co_return std::move(lookup.result);
}

Task<std::optional<NameRecord>> MetaClient::get_name(std::string name) const {
  // Encoded once: a name that does not encode sends nothing.
  HALVO_CO_TRY(auto http, build_view_request(ViewRequest::name_lookup(name)));
  std::vector<uint8_t> buf;
  HALVO_CO_TRY(ViewResponse resp, co_await request(std::move(http), buf));
  co_return name_of(std::move(resp));
}

}  // namespace tolm_meta_lib::client
