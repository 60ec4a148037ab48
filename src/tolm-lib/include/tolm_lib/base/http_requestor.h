#pragma once
// Requestors: one HTTP/1.1 request to one remote device, its response back.
// YroHttpRequestor opens a new yro stream for every request (never pooled)
// and runs the exchange on it; RetryHttpRequestor wraps another requestor,
// limits each attempt and repeats attempts whose stream did not connect
// (ConnectFailed only), waiting 2 s, 4 s ... (or 2 s, 4 s, 6 s ...) between
// them. Callers hold requestors as boxed HttpRequestor objects.
//
// Time limits and waits run on a RequestorTimer, so tests can move time by
// hand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/objects/device.h"
#include "tolm_lib/base/http_response.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_lib {

using tolm_base::Endpoint;
template <class T>
using HttpTask = boost::asio::awaitable<HalvoResult<T>>;

inline constexpr std::string_view kBaseRequestorTarget = "tolm_lib::base::base_requestor";

// The stream that carried a request: (local, remote).
using RequestConnInfo = std::optional<std::pair<Endpoint, Endpoint>>;
// A request until it is written to a connected stream; a call that failed
// before that leaves it here for the next attempt.
using RequestSlot = std::optional<HttpRequest>;

class RequestorTimer {
 public:
  virtual ~RequestorTimer() = default;
  // True once `d` has passed; false when the awaiting task was cancelled
  // first.
  virtual boost::asio::awaitable<bool> sleep(std::chrono::nanoseconds d) = 0;
  // The steady clock.
  static std::shared_ptr<RequestorTimer> system();
};

class HttpRequestor {
 public:
  explicit HttpRequestor(std::shared_ptr<RequestorTimer> timer = nullptr)
      : timer_(timer ? std::move(timer) : RequestorTimer::system()) {}
  virtual ~HttpRequestor() = default;

  virtual std::string remote_addr() const = 0;
  virtual std::optional<DeviceId> remote_device() const = 0;

  // The interface's own operations, built on request and
  // request_with_timeout; a request never sent is dropped when they end.
  HttpTask<HttpResponse> send(HttpRequest req);
  HttpTask<HttpResponse> send_with_conn_info(HttpRequest req, RequestConnInfo* ci);
  HttpTask<HttpResponse> send_with_conn_info_timeout(HttpRequest req, RequestConnInfo* ci,
                                                     std::chrono::nanoseconds limit);
  HttpTask<HttpResponse> send_timeout(HttpRequest req, std::chrono::nanoseconds limit);
  // `request` against the time limit: past it the pending request is
  // cancelled (its stream dropped) and the call fails with Timeout
  // "request timeout, remote=<remote_addr>" (logged).
  HttpTask<HttpResponse> request_with_timeout(RequestSlot& slot, std::chrono::nanoseconds limit, RequestConnInfo* ci);

  // `slot` holds a request; it is taken only when it is about to be written.
  virtual HttpTask<HttpResponse> request(RequestSlot& slot, RequestConnInfo* ci) = 0;
  virtual std::unique_ptr<HttpRequestor> box_clone() const = 0;
  virtual boost::asio::awaitable<void> close() = 0;

  const std::shared_ptr<RequestorTimer>& timer() const { return timer_; }

 private:
  std::shared_ptr<RequestorTimer> timer_;
};

class YroHttpRequestor final : public HttpRequestor {
 public:
  YroHttpRequestor(tolm_yro::stack::YroStackRef stack, const tolm_base::Device& device, uint16_t vport,
                   std::shared_ptr<RequestorTimer> timer = nullptr);

  // "<device id>:<vport>"
  std::string remote_addr() const override;
  std::optional<DeviceId> remote_device() const override { return device_id_; }
  // Connects a new stream (ConnectFailed "connect to <addr> failed!
  // during=<ms>ms, <error>" when that fails, the request left in the slot)
  // and runs the exchange on it (Unknown "http-yro request to <addr>
  // failed! during=<ms>ms, seq=TempSeq(<n>), <codec error>"). Any status is
  // a success here. A request header with a control byte, or one naming
  // tolm-remote-device (only the receiving side writes that), is refused
  // with InvalidParam before anything is sent.
  HttpTask<HttpResponse> request(RequestSlot& slot, RequestConnInfo* ci) override;
  std::unique_ptr<HttpRequestor> box_clone() const override;
  boost::asio::awaitable<void> close() override;

 private:
  tolm_yro::stack::YroStackRef stack_;
  tolm_base::Device device_;
  uint16_t vport_;
  DeviceId device_id_;
};

class RetryHttpRequestor final : public HttpRequestor {
 public:
  // At most 2^kMaxRetry seconds are waited before one attempt; a larger
  // max_retry is taken as this.
  static constexpr uint32_t kMaxRetry = 16;

  // The waits run on `timer`, by default the inner requestor's.
  RetryHttpRequestor(std::unique_ptr<HttpRequestor> inner, uint32_t max_retry, bool exponential,
                     std::optional<std::chrono::nanoseconds> timeout, std::shared_ptr<RequestorTimer> timer = nullptr);

  std::string remote_addr() const override { return inner_->remote_addr(); }
  std::optional<DeviceId> remote_device() const override { return inner_->remote_device(); }
  HttpTask<HttpResponse> request(RequestSlot& slot, RequestConnInfo* ci) override;
  // The inner requestor alone: no retries, no time limit.
  std::unique_ptr<HttpRequestor> box_clone() const override { return inner_->box_clone(); }
  boost::asio::awaitable<void> close() override;

  uint32_t max_retry() const { return max_retry_; }

 private:
  std::unique_ptr<HttpRequestor> inner_;
  uint32_t max_retry_;
  bool exponential_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

}  // namespace tolm_lib
