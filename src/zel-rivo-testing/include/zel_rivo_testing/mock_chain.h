#pragma once
// A chain RPC node for tests, on 127.0.0.1 with a port from the kernel,
// over HTTP or HTTPS. Each test scripts the answers by path: a standing
// answer or a handler that computes it, and answers queued for the next
// requests (served first, in order).
// Every request is recorded with its body.
//
//   auto chain = *MockChain::start();
//   chain->queue_reply("/v1/chain/get_info", MockReply::drop());
//   chain->set_reply("/v1/chain/get_info", MockReply::json(R"({...})"));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"

namespace zel_rivo_testing {

struct MockReply {
  enum class Action {
    Answer,   // status, content type and body
    Drop,     // read the request, close without a word
    CutBody,  // promise more body than is sent, then close
  };
  Action action = Action::Answer;
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};

  static MockReply json(std::string body, unsigned status = 200);
  static MockReply text(std::string content_type, std::string body, unsigned status = 200);
  static MockReply drop();
  static MockReply cut_body(std::string body);
};

struct MockRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

// Computes the answer from the request; runs on the server's thread.
using MockHandler = std::function<MockReply(const MockRequest&)>;

struct MockTls {
  std::string cert_pem;
  std::string key_pem;
};

class MockChain {
 public:
  [[nodiscard]] static tolm_base::HalvoResult<std::unique_ptr<MockChain>> start(
      std::optional<MockTls> tls = std::nullopt);
  ~MockChain();
  MockChain(const MockChain&) = delete;
  MockChain& operator=(const MockChain&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..."
  std::string url() const;

  void set_reply(const std::string& path, MockReply reply);
  void queue_reply(const std::string& path, MockReply reply);
  // Answers a path from its requests; a queued reply still comes first, and
  // the handler takes the place of any standing reply.
  void set_handler(const std::string& path, MockHandler handler);

  std::vector<MockRequest> requests() const;
  std::vector<MockRequest> requests(std::string_view path) const;

 private:
  struct Impl;
  explicit MockChain(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (taken from the kernel, then
// closed), for refused connections.
[[nodiscard]] uint16_t closed_port();

}  // namespace zel_rivo_testing
