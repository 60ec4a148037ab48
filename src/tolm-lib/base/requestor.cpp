/*
 * Sends HTTP requests and, in RetryHttpRequestor, repeats those whose connection failed. The send
 * variants put the request in a RequestSlot and hand it to request or request_with_timeout. The
 * retrying requestor passes one slot to its inner requestor on each attempt.
 */
#include <algorithm>

#include "tolm_base/log/log.h"
#include "tolm_lib/base/http_requestor.h"

namespace tolm_lib {

HttpTask<HttpResponse> HttpRequestor::send(HttpRequest req) {
  // The slot is passed by reference, so it lives in this coroutine's frame until the await is
  // done.
  RequestSlot slot(std::move(req));
  co_return co_await request(slot, nullptr);
}

HttpTask<HttpResponse> HttpRequestor::send_with_conn_info(HttpRequest req, RequestConnInfo* ci) {
  RequestSlot slot(std::move(req));
  co_return co_await request(slot, ci);
}

HttpTask<HttpResponse> HttpRequestor::send_with_conn_info_timeout(HttpRequest req, RequestConnInfo* ci,
                                                                  std::chrono::nanoseconds limit) {
  RequestSlot slot(std::move(req));
  co_return co_await request_with_timeout(slot, limit, ci);
}

HttpTask<HttpResponse> HttpRequestor::send_timeout(HttpRequest req, std::chrono::nanoseconds limit) {
  RequestSlot slot(std::move(req));
  co_return co_await request_with_timeout(slot, limit, nullptr);
}

// The base is initialised first, so inner->timer() is read before inner is moved into inner_. A
// max_retry above kMaxRetry is cut to it.
RetryHttpRequestor::RetryHttpRequestor(std::unique_ptr<HttpRequestor> inner, uint32_t max_retry, bool exponential,
                                       std::optional<std::chrono::nanoseconds> timeout,
                                       std::shared_ptr<RequestorTimer> timer)
    : HttpRequestor(timer ? std::move(timer) : inner->timer()),
      inner_(std::move(inner)),
      max_retry_(std::min(max_retry, kMaxRetry)),
      exponential_(exponential),
      timeout_(timeout) {}

HttpTask<HttpResponse> RetryHttpRequestor::request(RequestSlot& slot, RequestConnInfo* ci) {
  uint32_t count = 0;
  for (;;) {
    HalvoResult<HttpResponse> r = HalvoError(HalvoErrorCode::Unknown);
    if (timeout_) {
      // The limit holds for one attempt, not for the whole loop with its waits.
      r = co_await inner_->request_with_timeout(slot, *timeout_, ci);
    } else {
      r = co_await inner_->request(slot, ci);
    }
    // Another attempt needs a ConnectFailed error and a slot that still tests true.
    if (r.ok() || r.error().code() != HalvoErrorCode::ConnectFailed || !slot) co_return r;
    // The limit counts retries, not attempts: with 2, the request is tried up to three times.
    if (count >= max_retry_) {
      TOLM_WARN(kBaseRequestorTarget, "yro connect to {} extend max retry limit", inner_->remote_addr());
      co_return r;
    }
    ++count;
    // count is already raised here, so the waits are 2, 4, 8 seconds when exponential and 2, 4, 6
    // otherwise. The shift needs count below 64, which rests on kMaxRetry.
    const uint64_t wait = exponential_ ? (uint64_t{1} << count) : uint64_t{2} * count;
    TOLM_WARN(kBaseRequestorTarget, "yro connect to {} error, now will retry after {} secs", inner_->remote_addr(),
              wait);
    // A caller that gives up meanwhile gets the last failure.
    const bool waited = co_await timer()->sleep(std::chrono::seconds(wait));
    if (!waited) co_return r;
  }
}

boost::asio::awaitable<void> RetryHttpRequestor::close() { co_await inner_->close(); }

}  // namespace tolm_lib
