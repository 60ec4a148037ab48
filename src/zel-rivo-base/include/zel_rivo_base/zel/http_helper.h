#pragma once
// The chain client's HTTP transport: one POST, the answer read as text and
// then strictly as JSON into the caller's record; and the attempt loop that
// every operation runs around it (three attempts, the next one at once and
// only after ConnectFailed).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/http_client.h"
#include "tolm_base/base/result.h"
#include "zel_rivo_base/zel/json_record.h"

namespace boost::json {
class value;
}

namespace zel_rivo_base::zel {

using tolm_base::HalvoResult;
template <class T>
using Task = boost::asio::awaitable<T>;

struct PostRequest {
  std::string url;
  std::string body;
  std::optional<std::string> content_type;
};

// One exchange into *record. ConnectFailed: no answer or an unreadable
// body; InvalidData: an answer (of any status) that is not the record.
Task<HalvoResult<void>> http_post_record(const PostRequest& request,
                                         const tolm_asio::HttpClientOptions& options,
                                         const json::RecordDesc& desc, void* record);

// Up to three exchanges of the same request; after three ConnectFailed,
// Failed with "<operation> failed" (logged under log_target).
Task<HalvoResult<void>> http_post_record_with_attempts(const PostRequest& request,
                                                       const tolm_asio::HttpClientOptions& options,
                                                       const json::RecordDesc& desc, void* record,
                                                       std::string_view operation,
                                                       std::string_view log_target);

// Compact JSON of a value, members in insertion order.
std::string json_body(const boost::json::value& body);

// An outside party's answer as it may appear in an error text or a log line:
// at most its first 512 bytes, with every byte outside printable ASCII (and
// the backslash) escaped, and the full length named when it was cut.
std::string answer_excerpt(std::string_view body);
inline constexpr size_t kAnswerExcerptLimit = 512;

// The start-up warning for a chain or tracker address that is plain http://
// to another machine (`what` names the setting); none for https:// or a
// loopback host.
std::optional<std::string> plain_http_warning(std::string_view url, std::string_view what);

template <class R>
Task<HalvoResult<R>> http_post_text(std::string url, std::string body,
                                    std::optional<std::string> content_type,
                                    tolm_asio::HttpClientOptions options) {
  R record{};
  PostRequest req{std::move(url), std::move(body), std::move(content_type)};
  HALVO_CO_CHECK(co_await http_post_record(req, options, R::json_desc(), &record));
  co_return record;
}

template <class R>
Task<HalvoResult<R>> http_post_text(std::string url, std::string body,
                                    std::optional<std::string> content_type) {
  return http_post_text<R>(std::move(url), std::move(body), std::move(content_type),
                           tolm_asio::HttpClientOptions{});
}

template <class R>
Task<HalvoResult<R>> http_post_json(std::string url, const boost::json::value& body,
                                    tolm_asio::HttpClientOptions options) {
  R record{};
  PostRequest req{std::move(url), json_body(body), "application/json"};
  HALVO_CO_CHECK(co_await http_post_record(req, options, R::json_desc(), &record));
  co_return record;
}

template <class R>
Task<HalvoResult<R>> http_post_json(std::string url, const boost::json::value& body) {
  return http_post_json<R>(std::move(url), body, tolm_asio::HttpClientOptions{});
}

}  // namespace zel_rivo_base::zel
