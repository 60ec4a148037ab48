/*
 * Posts a request and reads the JSON answer into a caller's record, with helpers for log-friendly
 * excerpts and plain http warnings. The error code links the two posting functions: a single post
 * reports ConnectFailed for trouble in transport or body encoding, and the repeating one tries
 * again on that code alone. Other errors reach the caller unchanged.
 */
#include "zel_rivo_base/zel/http_helper.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/serial_buffer.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::http_helper";
using tolm_base::HalvoErrorCode;

}  // namespace

std::string json_body(const boost::json::value& body) { return boost::json::serialize(body); }

// The limit counts input bytes before escaping, so the result can be up to four times longer plus
// the size note. A newline becomes \n, and byte 0xe9 becomes \xe9. Backslashes are doubled so that
// a literal \n in the body stays distinguishable from a newline.
std::string answer_excerpt(std::string_view body) {
  std::string_view shown = body.substr(0, kAnswerExcerptLimit);
  std::string out;
  out.reserve(shown.size() + 32);
  for (char ch : shown) {
    auto b = static_cast<unsigned char>(ch);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b >= 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(ch);
    }
  }
  if (shown.size() < body.size()) out += fmt::format("... ({} bytes in all)", body.size());
  return out;
}

std::optional<std::string> plain_http_warning(std::string_view url, std::string_view what) {
  auto parsed = tolm_asio::parse_http_url(url);
  // An address that does not parse fails its first request with its own error.
  if (!parsed.ok() || parsed->tls) return std::nullopt;
  const std::string& host = parsed->host_addr;
  bool loopback = host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
  if (loopback) return std::nullopt;
  return fmt::format(
      "{} {} is plain http: requests and answers cross the network unprotected and a machine on the way can "
      "change them; use an https address",
      what, url);
}

// The request, options, desc and record must outlive the task, since it holds only references and
// a pointer. record must point to the type that desc describes, and it may be partly filled when
// InvalidData comes back.
Task<HalvoResult<void>> http_post_record(const PostRequest& request,
                                         const tolm_asio::HttpClientOptions& options,
                                         const json::RecordDesc& desc, void* record) {
  auto url = tolm_asio::parse_http_url(request.url);
  if (!url.ok()) {
    co_return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget,
                        fmt::format("invalid address {} err={}", request.url, url.error().msg()));
  }
  tolm_asio::HttpRequest req;
  req.method = "POST";
  req.url = request.url;
  if (request.content_type) req.headers.emplace_back("content-type", *request.content_type);
  req.body = request.body;

  auto resp = co_await tolm_asio::http_send(std::move(req), options);
  if (!resp.ok()) {
    const auto& e = resp.error();
    // The mapping decides what gets repeated: transport errors become ConnectFailed, while
    // InvalidParam passes through because the same request would fail again.
    if (e.code() == HalvoErrorCode::HttpError) {
      co_return ZEL_ERROR(HalvoErrorCode::ConnectFailed, kTarget,
                          fmt::format("recv body error! err={}", e.msg()));
    }
    if (e.code() == HalvoErrorCode::InvalidParam) co_return std::move(resp).error();
    co_return ZEL_ERROR(HalvoErrorCode::ConnectFailed, kTarget,
                        fmt::format("http connect error! host={}, err={}", url->host, e.msg()));
  }
  // The status is not looked at: an error answer that is a valid record is
  // an answer.
  const std::string& body = resp->body;
  if (utf8_lossy(body) != body) {
    co_return ZEL_ERROR(HalvoErrorCode::ConnectFailed, kTarget,
                        "recv body error! err=body is not valid UTF-8");
  }
  auto read = json::read_record(body, desc, record);
  if (!read.ok()) {
    co_return ZEL_ERROR(HalvoErrorCode::InvalidData, kTarget,
                        fmt::format("recv {} error! err={}", answer_excerpt(body), read.error().msg()));
  }
  co_return tolm_base::halvo_ok();
}

// Makes up to three attempts with no pause between them. ConnectFailed arises before the record is
// written, so a new attempt finds it untouched. A post whose answer was lost may already have
// taken effect, so the operation must tolerate repetition. After the third failure the last
// error's detail is replaced by a general message.
Task<HalvoResult<void>> http_post_record_with_attempts(const PostRequest& request,
                                                       const tolm_asio::HttpClientOptions& options,
                                                       const json::RecordDesc& desc, void* record,
                                                       std::string_view operation,
                                                       std::string_view log_target) {
  constexpr int kMaxAttempts = 3;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto r = co_await http_post_record(request, options, desc, record);
    if (r.ok() || r.error().code() != HalvoErrorCode::ConnectFailed) co_return r;
  }
  co_return ZEL_ERROR(HalvoErrorCode::Failed, log_target, fmt::format("{} failed", operation));
}

}  // namespace zel_rivo_base::zel
