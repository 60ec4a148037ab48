/*
 * Builds HTTP answers and reads them to their end, as either an error or an object. The body is a
 * one-shot stream owned by the response: read_body moves it out, so a later read on the same
 * response gives an empty string. error_from_resp and decode_object_info both go through read_body
 * with the caller's size limit.
 */
#include "tolm_lib/base/http_response.h"

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/base/requestor_helper.h"

namespace tolm_lib {

namespace {

// A body already held in memory. read_all moves the bytes out, so it is good for one successful
// read.
class WholeBody final : public HttpBodyStream {
 public:
  explicit WholeBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<HalvoResult<std::string>> read_all(size_t limit) override {
    // A body of exactly limit bytes still passes.
    if (bytes_.size() > limit) {
      co_return HalvoError(HalvoErrorCode::OutOfLimit,
                           fmt::format("HttpResponse::read_body/length error: {} bytes, at most {}", bytes_.size(), limit));
    }
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

}  // namespace

HttpResponse HttpResponse::whole(unsigned status, HttpHeaders headers, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  // An empty body leaves the pointer null, which read_body answers with an empty string.
  if (!body.empty()) r.body = std::make_unique<WholeBody>(std::move(body));
  return r;
}

boost::asio::awaitable<HalvoResult<std::string>> HttpResponse::read_body(size_t limit) {
  if (!body) co_return std::string();
  // The local keeps the stream alive across the await, while the member is already null for a
  // later read.
  auto stream = std::move(body);
  co_return co_await stream->read_all(limit);
}

boost::asio::awaitable<HalvoError> error_from_resp(HttpResponse resp, size_t limit) {
  const unsigned status = resp.status;
  HalvoResult<std::string> text = co_await resp.read_body(limit);
  // Bytes that are no text become a failed result, so error_from_body falls back to the status's
  // code and keeps them out of the message.
  if (text.ok() && !tolm_base::base::text::is_valid_utf8(*text)) {
    text = HalvoError(HalvoErrorCode::InvalidData, "error_from_resp/body error: the body is no UTF-8 text");
  }
  co_return RequestorHelper::error_from_body(status, text);
}

boost::asio::awaitable<HalvoResult<NONObjectInfo>> decode_object_info(HttpResponse& resp, const ObjectId& object_id,
                                                                     size_t limit) {
  auto bytes = co_await resp.read_body(limit);
  if (!bytes.ok()) {
    // OutOfLimit passes through unchanged so the caller can tell it apart; other failures become
    // IoError and keep their cause in the text.
    if (bytes.error().code() == HalvoErrorCode::OutOfLimit) co_return std::move(bytes).error();
    std::string msg = fmt::format("read object bytes request/response error! obj={} {}", object_id.to_string(),
                                  bytes.error().to_string());
    TOLM_ERROR(kNonRequestorTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::IoError, std::move(msg));
  }
  co_return NONObjectInfo(object_id, std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

}  // namespace tolm_lib
