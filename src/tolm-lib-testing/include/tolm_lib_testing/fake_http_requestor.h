#pragma once
// For the tests of requestor users: a RequestorTimer whose time moves only
// by hand, and an HttpRequestor that answers from a script.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolm_lib/base/http_requestor.h"

namespace tolm_lib_testing {

// Sleeps end when advance() moves the time past them (or when their task
// is cancelled). Every wait asked for is kept, in order.
class ManualRequestorTimer final : public tolm_lib::RequestorTimer,
                                   public std::enable_shared_from_this<ManualRequestorTimer> {
 public:
  boost::asio::awaitable<bool> sleep(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  // Sleeps under way.
  size_t sleepers() const;
  std::vector<std::chrono::nanoseconds> waits() const;

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// Answers request() with the scripted results in order (the last one
// again once the script runs out); a ConnectFailed leaves the request in
// its slot, anything else takes it. Counts the calls.
class FakeHttpRequestor final : public tolm_lib::HttpRequestor {
 public:
  using Result = tolm_base::HalvoResult<tolm_lib::HttpResponse>;
  // A scripted answer: an error, or a whole response.
  struct Step {
    // NOLINTNEXTLINE(google-explicit-constructor): a script reads as a list of outcomes.
    Step(tolm_base::HalvoError e) : error(std::move(e)) {}
    // NOLINTNEXTLINE(google-explicit-constructor)
    Step(unsigned s, tolm_lib::HttpHeaders h = {}, std::string b = {}, std::chrono::nanoseconds d = {})
        : status(s), headers(std::move(h)), body(std::move(b)), delay(d) {}

    std::optional<tolm_base::HalvoError> error;
    unsigned status = 200;
    tolm_lib::HttpHeaders headers;
    std::string body;
    // Waits (on the timer) for this long before answering.
    std::chrono::nanoseconds delay{0};
  };

  explicit FakeHttpRequestor(std::string remote_addr, std::shared_ptr<tolm_lib::RequestorTimer> timer = nullptr);

  void script(std::vector<Step> steps);
  size_t calls() const;
  std::vector<tolm_lib::HttpRequest> taken() const;

  std::string remote_addr() const override { return remote_addr_; }
  std::optional<tolm_base::DeviceId> remote_device() const override { return std::nullopt; }
  tolm_lib::HttpTask<tolm_lib::HttpResponse> request(tolm_lib::RequestSlot& slot,
                                                     tolm_lib::RequestConnInfo* ci) override;
  std::unique_ptr<tolm_lib::HttpRequestor> box_clone() const override;
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Step> steps;
    size_t calls = 0;
    std::vector<tolm_lib::HttpRequest> taken;
  };
  FakeHttpRequestor(std::string remote_addr, std::shared_ptr<tolm_lib::RequestorTimer> timer,
                    std::shared_ptr<Shared> shared);
  std::string remote_addr_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolm_lib_testing
