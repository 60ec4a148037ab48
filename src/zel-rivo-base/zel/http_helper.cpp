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
                        fmt::format("recv {} error! err={}", body, read.error().msg()));
  }
  co_return tolm_base::halvo_ok();
}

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
