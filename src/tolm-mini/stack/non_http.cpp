#include "tolm_mini/stack/non_http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"

namespace tolm_mini::stack::non_http {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HalvoError missing(std::string_view name) {
  std::string text = "header not found: " + std::string(name);
  TOLM_ERROR(kHandlerTarget, "{}", text);
  return HalvoError(HalvoErrorCode::NotFound, std::move(text));
}

HalvoError bad_header(std::string_view name, std::string_view value, std::string_view cause) {
  std::string text = fmt::format("invalid header format: {} = {} {}", name, value, cause);
  TOLM_ERROR(kHandlerTarget, "{}", text);
  return HalvoError(HalvoErrorCode::InvalidFormat, std::move(text));
}

HalvoResult<std::optional<ObjectId>> optional_id(const tolm_asio::HttpServerRequest& req, std::string_view name) {
  const std::string* v = req.header(name);
  if (!v) return std::optional<ObjectId>();
  auto id = ObjectId::from_str(*v);
  if (!id.ok()) return bad_header(name, *v, id.error().msg());
  return std::optional<ObjectId>(*id);
}

}  // namespace

std::string encode_req_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() * 3);
  for (unsigned char c : path) {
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

HalvoResult<std::string> decode_req_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return HalvoError(HalvoErrorCode::InvalidFormat, "decode_req_path/escape error: cut short");
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return HalvoError(HalvoErrorCode::InvalidFormat, "decode_req_path/escape error: no hex digits");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!tolm_base::base::text::is_valid_utf8(out)) {
    return HalvoError(HalvoErrorCode::InvalidFormat, "decode_req_path/utf8 error: the path is no UTF-8");
  }
  return out;
}

unsigned status_of(HalvoErrorCode code) {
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
    default:
      TOLM_WARN(kHandlerTarget, "unknown error code: {}", code.as_u16());
      return 500;
  }
}

HalvoErrorCode code_of_status(unsigned status) {
  if (status >= 200 && status < 300) return HalvoErrorCode::Ok;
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

std::string error_json(const HalvoError& e) {
  boost::json::object o;
  o["code"] = std::to_string(e.code().as_u16());
  o["msg"] = e.msg();
  return boost::json::serialize(o);
}

tolm_asio::HttpServerResponse error_answer(const HalvoError& e) {
  tolm_asio::HttpServerResponse r;
  r.status = status_of(e.code());
  r.content_type = "application/json";
  r.body = error_json(e);
  return r;
}

HalvoError error_of_answer(const tolm_asio::HttpResponse& resp) {
  const HalvoErrorCode code = code_of_status(resp.status);
  if (resp.body.empty()) return HalvoError(code);
  boost::system::error_code ec;
  auto v = boost::json::parse(resp.body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    const auto* c = o.if_contains("code");
    const auto* m = o.if_contains("msg");
    if (c && c->is_string() && m && m->is_string()) {
      uint16_t wire = 0;
      const auto& cs = c->as_string();
      auto [end, err] = std::from_chars(cs.data(), cs.data() + cs.size(), wire);
      if (err == std::errc() && end == cs.data() + cs.size()) {
        return HalvoError(HalvoErrorCode::from_u16(wire), std::string(m->as_string()));
      }
    }
  }
  TOLM_ERROR(kHandlerTarget, "invalid error string from response: {}", resp.body);
  return HalvoError(code, resp.body);
}

HalvoResult<PostObject> decode_post_object(const tolm_asio::HttpServerRequest& req) {
  PostObject out;
  auto& common = out.request.common;
  HALVO_TRY(out.dec_id, optional_id(req, "tolm-dec-id"));
  HALVO_TRY(auto source, optional_id(req, "tolm-source"));
  if (!source) return missing("tolm-source");
  common.source.protocol = tolm_lib::RequestProtocol::HttpLocal;
  common.source.zone.zone_category = tolm_lib::DeviceZoneCategory::OtherZone;
  common.source.zone.device = source;
  if (out.dec_id) common.source.dec = *out.dec_id;

  if (const std::string* action = req.header("tolm-non-action"); action && *action != "post-object") {
    std::string_view name = *action == "get-object"      ? "GetObject"
                            : *action == "put-object"    ? "PutObject"
                            : *action == "select-object" ? "SelectObject"
                            : *action == "delete-object" ? "DeleteObject"
                                                         : std::string_view();
    if (name.empty()) return bad_header("tolm-non-action", *action, "unknown action");
    std::string text = "invalid non post_object action! " + std::string(name);
    TOLM_ERROR(kHandlerTarget, "{}", text);
    return HalvoError(HalvoErrorCode::InvalidData, std::move(text));
  }
  if (const std::string* path = req.header("tolm-req-path")) {
    auto decoded = decode_req_path(*path);
    if (!decoded.ok()) return bad_header("tolm-req-path", *path, decoded.error().msg());
    common.req_path = std::move(*decoded);
  }
  if (const std::string* flags = req.header("tolm-flags")) {
    uint32_t f = 0;
    auto [end, err] = std::from_chars(flags->data(), flags->data() + flags->size(), f);
    if (err != std::errc() || end != flags->data() + flags->size() || flags->empty()) {
      return bad_header("tolm-flags", *flags, "no 32-bit decimal number");
    }
    common.flags = f;
  }
  common.level = tolm_lib::NONAPILevel::Router;
  if (const std::string* level = req.header("tolm-api-level")) {
    if (*level == "noc") {
      common.level = tolm_lib::NONAPILevel::NOC;
    } else if (*level == "non") {
      common.level = tolm_lib::NONAPILevel::NON;
    } else if (*level != "router") {
      return bad_header("tolm-api-level", *level, "no api level");
    }
  }
  HALVO_TRY(common.target, optional_id(req, "tolm-target"));
  HALVO_TRY(auto object_id, optional_id(req, "tolm-object-id"));
  if (!object_id) return missing("tolm-object-id");
  out.request.object.object_id = *object_id;
  out.request.object.object_raw.assign(req.body.begin(), req.body.end());
  if (out.request.object.object_raw.empty()) return out;

  auto decoded = tolm_base::AnyNamedObject::raw_decode(out.request.object.object_raw);
  if (!decoded.ok()) return std::move(decoded).error();
  HALVO_TRY(ObjectId computed, decoded->first.calculate_id());
  if (computed != *object_id) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("unmatch object id: header {}, computed {}", object_id->to_string(),
                                  computed.to_string()));
  }
  out.obj_type = decoded->first.obj_type();
  return out;
}

tolm_asio::HttpServerResponse encode_post_answer(const tolm_lib::NONPostObjectInputResponse& resp) {
  tolm_asio::HttpServerResponse r;
  r.status = 200;
  if (!resp.object) return r;
  r.content_type = "application/octet-stream";
  r.headers.emplace_back("tolm-object-id", resp.object->object_id.to_string());
  r.body.assign(resp.object->object_raw.begin(), resp.object->object_raw.end());
  return r;
}

tolm_asio::HttpRequest encode_post_object(const std::string& base_url, const tolm_lib::NONPostObjectOutputRequest& req,
                                          const ObjectId& default_dec_id) {
  tolm_asio::HttpRequest r;
  r.method = "POST";
  r.url = base_url + "/non/";
  const auto& c = req.common;
  r.headers.emplace_back("tolm-dec-id", c.dec_id.value_or(default_dec_id).to_string());
  if (c.req_path) r.headers.emplace_back("tolm-req-path", encode_req_path(*c.req_path));
  r.headers.emplace_back("tolm-non-action", "post-object");
  r.headers.emplace_back("tolm-api-level", std::string(tolm_lib::to_string(c.level)));
  if (c.target) r.headers.emplace_back("tolm-target", c.target->to_string());
  if (c.source) r.headers.emplace_back("tolm-source", c.source->to_string());
  r.headers.emplace_back("tolm-flags", std::to_string(c.flags));
  r.headers.emplace_back("tolm-object-id", req.object.object_id.to_string());
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.body.assign(req.object.object_raw.begin(), req.object.object_raw.end());
  return r;
}

HalvoResult<tolm_lib::NONPostObjectOutputResponse> decode_post_answer(const tolm_asio::HttpResponse& resp) {
  if (resp.status == 204 || resp.status < 200 || resp.status >= 300) return error_of_answer(resp);
  tolm_lib::NONPostObjectOutputResponse out;
  for (const auto& [name, value] : resp.headers) {
    if (name.size() != 14 || !std::equal(name.begin(), name.end(), "tolm-object-id", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      continue;
    }
    auto id = ObjectId::from_str(value);
    if (!id.ok()) return HalvoError(HalvoErrorCode::InvalidFormat, "invalid header format: tolm-object-id = " + value);
    tolm_lib::NONObjectInfo info;
    info.object_id = *id;
    info.object_raw.assign(resp.body.begin(), resp.body.end());
    out.object = std::move(info);
  }
  return out;
}

}  // namespace tolm_mini::stack::non_http
