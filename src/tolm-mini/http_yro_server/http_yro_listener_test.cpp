// The HTTP-over-yro listener between two stacks on loopback: what it tells
// the application of a request's origin, keep-alive across error answers,
// its vport held once, its connection caps and its request time limit.
#include "tolm_mini/http_yro_server/http_yro_listener.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "stack/stack_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_lib_testing/fake_http_requestor.h"
#include "tolm_test/eventually.h"
#include "tolm_mini_testing/yro_front.h"

namespace tolm_mini::http_yro_server {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using namespace std::chrono_literals;

// An application whose one route echoes what reached it of the
// tolm-remote-device header, every value.
struct EchoApp {
  std::shared_ptr<HttpApp> app = std::make_shared<HttpApp>();
  EchoApp() {
    EXPECT_TRUE(app->add_route("POST", "/who", [](tolm_asio::HttpServerRequest req)
                                                   -> boost::asio::awaitable<tolm_asio::HttpServerResponse> {
                     std::string seen;
                     for (auto v : tolm_lib::RequestorHelper::header_values(req.headers, "tolm-remote-device")) {
                       seen += std::string(v) + ";";
                     }
                     co_return tolm_asio::HttpServerResponse::text(200, seen);
                   }).ok());
    EXPECT_TRUE(app->add_route("", "*", &HttpListener::default_endpoint).ok());
  }
};

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(HttpYroListenerTest, TheStreamNamesTheRemoteAndErrorsKeepTheConnection) {
  EchoApp echo;
  test::YroFront f(echo.app);
  EXPECT_EQ(f.listener->listen_text(), f.b.me.id.to_string() + ":84");
  EXPECT_EQ(f.listener->protocol(), tolm_lib::NONInputProtocol::HttpYro);
  EXPECT_EQ(f.listener->address().error().code(), HalvoErrorCode::NotSupport);

  auto g = f.raw_stream();
  ASSERT_TRUE(g);
  ScopedCapture cap;
  const std::string forged = stack::test::device_id_of(0x44).to_string();
  // A 404, then a post with forged headers, on one connection.
  ASSERT_TRUE(tolm_lib::test::write_all(*g, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = test::read_answer(*g);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 404 ")) << first;
  EXPECT_NE(first.find("Content-Type: application/json"), std::string::npos) << first;
  EXPECT_EQ(body_of(first), R"({"code":"4","msg":"not found"})");
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kHttpListenerTarget, "request not handled: method=GET, path=/favicon.ico"));
  ASSERT_TRUE(tolm_lib::test::write_all(*g, "POST /who HTTP/1.1\r\nHost: x\r\ntolm-remote-device: " + forged +
                                                "\r\nTolm-Remote-Device: " + forged +
                                                "\r\nContent-Length: 0\r\n\r\n"));
  const std::string second = test::read_answer(*g);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 ")) << second;
  EXPECT_EQ(body_of(second), f.a.me.id.to_string() + ";");
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kHttpYroListenerTarget, "yro http request complete with error! status=404"));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kHttpYroListenerTarget,
                            "recv yro http request: source=" + f.a.me.id.to_string()));

  // A preflight is answered on the stream as in process.
  ASSERT_TRUE(tolm_lib::test::write_all(*g, "OPTIONS /non/ HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n\r\n"));
  const std::string pre = test::read_answer(*g);
  EXPECT_TRUE(pre.starts_with("HTTP/1.1 200 ")) << pre;
  for (const char* line : {"access-control-allow-methods: GET, POST, PUT, DELETE, OPTIONS",
                           "access-control-max-age: 86400", "access-control-allow-origin: *",
                           "access-control-allow-headers: *"}) {
    EXPECT_NE(pre.find(line), std::string::npos) << line << "\n" << pre;
  }
  // An answer without a type names none.
  EXPECT_EQ(pre.find("Content-Type"), std::string::npos) << pre;
}

TEST(HttpYroListenerTest, RequestsThatArriveTogetherAreEachAnswered) {
  EchoApp echo;
  test::YroFront f(echo.app);
  auto g = f.raw_stream();
  ASSERT_TRUE(g);
  // One write: the second request is at hand when the first is read, and
  // what that read takes past the first stays for the second.
  ASSERT_TRUE(tolm_lib::test::write_all(*g, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
                                            "POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  const std::string first = test::read_answer(*g);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 404 ")) << first;
  const std::string second = test::read_answer(*g);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 ")) << second;
  EXPECT_EQ(body_of(second), f.a.me.id.to_string() + ";");
}

// A 1.0 request is answered in 1.1, which is what the stack's own reader
// takes, and keeps its connection only when it asked to.
TEST(HttpYroListenerTest, AnHttp10RequestIsAnsweredInHttp11) {
  EchoApp echo;
  test::YroFront f(echo.app);
  struct Case {
    const char* request;
    bool kept;
    const char* connection;  // the answer's Connection line, or nullptr for none
  };
  for (const Case& c : {
           Case{"POST /who HTTP/1.0\r\nContent-Length: 0\r\n\r\n", false, "Connection: close\r\n"},
           Case{"POST /who HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true,
                "Connection: keep-alive\r\n"},
           Case{"POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", true, nullptr},
       }) {
    SCOPED_TRACE(c.request);
    auto g = f.raw_stream();
    ASSERT_TRUE(g);
    ASSERT_TRUE(tolm_lib::test::write_all(*g, c.request));
    const std::string answer = test::read_answer(*g);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_EQ(body_of(answer), f.a.me.id.to_string() + ";");
    const auto head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    if (c.connection) {
      EXPECT_NE(head.find(c.connection), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
    }
    if (c.kept) {
      ASSERT_TRUE(tolm_lib::test::write_all(*g, c.request));
      EXPECT_TRUE(test::read_answer(*g).starts_with("HTTP/1.1 200 "));
    } else {
      const auto rest = tolm_lib::test::read_until(*g, [](const std::string&) { return false; });
      EXPECT_TRUE(rest.ended);
      EXPECT_TRUE(rest.bytes.empty()) << rest.bytes;
    }
  }
}

TEST(HttpYroListenerTest, ASecondListenerOnTheVportIsRefused) {
  EchoApp echo;
  test::YroFront f(echo.app);
  HttpYroListener second(f.b.stack, 84, echo.app);
  ScopedCapture cap;
  auto r = test::run_bounded(second.start());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().code(), HalvoErrorCode::AlreadyExists);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kHttpYroListenerTarget,
                            "interface yro listen error! listen=" + second.listen_text()));

  std::vector<std::unique_ptr<ObjectListener>> list;
  start_yro_sync_listener(list, f.b.stack, {84, 85}, echo.app);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[1]->listen_text(), f.b.me.id.to_string() + ":85");
}

TEST(HttpYroListenerTest, ConnectionsPastTheCapAreNotServed) {
  EchoApp echo;
  HttpYroListenerConfig config;
  config.max_connections_per_remote = 1;
  config.max_connections_per_stranger = 1;
  test::YroFront f(echo.app, config);
  auto held = f.raw_stream();
  ASSERT_TRUE(held);
  // The held connection is served...
  ASSERT_TRUE(tolm_lib::test::write_all(*held, "POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(test::read_answer(*held).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(f.listener->open_connections_of(f.a.me.id), 1U);
  // ...and a second one of the same remote is closed unanswered, the
  // first left as it was.
  auto over = f.raw_stream();
  ASSERT_TRUE(over);
  (void)tolm_lib::test::write_all(*over, "POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  const auto got = tolm_lib::test::read_until(*over, tolm_lib::test::request_complete);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.bytes.empty()) << got.bytes;
  EXPECT_EQ(f.listener->open_connections(), 1U);
  ASSERT_TRUE(tolm_lib::test::write_all(*held, "POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(test::read_answer(*held).starts_with("HTTP/1.1 200 "));
  // Once it ends, the remote may connect again.
  held.reset();
  EXPECT_TRUE(tolm_test::eventually([&] { return f.listener->open_connections() == 0; }, 5s));
}

TEST(HttpYroListenerTest, ARequestNotReadInTimeEndsItsConnection) {
  EchoApp echo;
  auto timer = std::make_shared<tolm_lib_testing::ManualRequestorTimer>();
  HttpYroListenerConfig config;
  config.timer = timer;
  test::YroFront f(echo.app, config);
  auto g = f.raw_stream();
  ASSERT_TRUE(g);
  ASSERT_TRUE(tolm_lib::test::write_all(*g, "POST /who HTTP/1.1\r\n"));
  // The connection's wait for its request is under way, its first byte in:
  // the request limit alone is left.
  const auto has_request_limit = [&] {
    const auto waits = timer->waits();
    return std::find(waits.begin(), waits.end(), std::chrono::nanoseconds(60s)) != waits.end();
  };
  (void)tolm_test::eventually([&] { return timer->sleepers() == 1 && has_request_limit(); }, 5s);
  ASSERT_EQ(timer->sleepers(), 1U);
  EXPECT_TRUE(has_request_limit());
  ScopedCapture cap;
  timer->advance(60s);
  const auto rest = tolm_lib::test::read_until(*g, [](const std::string&) { return false; });
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(rest.bytes.empty()) << rest.bytes;
}

// A clock the test moves by hand, in microseconds.
struct HandClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'000'000);
  FrontClock clock() const {
    return [n = now] { return n->load(); };
  }
};

// The four lines of a request no route serves (its arrival, the default
// endpoint's warning, the error answer's and its completion) pass a
// limiter each: 100 of them within one second of the limiters' clock leave
// one of each; the next, a second later, says how many were held back. A
// request that is served is logged as before.
TEST(HttpYroListenerTest, UnservedRequestsLogThroughTheirLimiters) {
  HandClock hand;
  HttpListener app(hand.clock());
  ASSERT_TRUE(app.server()
                  .add_route("POST", "/who",
                             [](tolm_asio::HttpServerRequest) -> boost::asio::awaitable<tolm_asio::HttpServerResponse> {
                               co_return tolm_asio::HttpServerResponse::text(200, "me");
                             })
                  .ok());
  HttpYroListenerConfig config;
  config.clock = hand.clock();
  // Not paced: the clock stands still.
  config.stranger_rate.per_second = 0;
  test::YroFront f(app.handle(), config);
  auto g = f.raw_stream();
  ASSERT_TRUE(g);
  ScopedCapture cap;
  constexpr int kRequests = 60;
  auto ask = [&](const std::string& request) {
    EXPECT_TRUE(tolm_lib::test::write_all(*g, request));
    return test::read_answer(*g);
  };
  for (int i = 0; i < kRequests; ++i) {
    const std::string answer = ask("DELETE /x/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  }
  struct Line {
    LogLevel level;
    std::string_view target;
    std::string text;
  };
  const std::vector<Line> lines{
      {LogLevel::Info, kHttpYroListenerTarget, "recv yro http request: source=" + f.a.me.id.to_string()},
      {LogLevel::Warn, kHttpListenerTarget, "request not handled: method=DELETE, path=/x/"},
      {LogLevel::Warn, tolm_lib::kRequestorHelperTarget, "error answer: status=404, "},
      {LogLevel::Warn, kHttpYroListenerTarget, "yro http request complete with error! status=404"},
  };
  auto count = [&](const Line& l, std::string_view also = {}) {
    size_t n = 0;
    for (const auto& e : cap->entries())
      if (e.level == l.level && e.target == l.target && e.message.find(l.text) != std::string::npos &&
          e.message.find(also) != std::string::npos)
        ++n;
    return n;
  };
  for (const auto& l : lines) EXPECT_EQ(count(l), 1U) << l.text;
  hand.now->fetch_add(1'000'000);
  ASSERT_TRUE(ask("DELETE /x/last HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404 "));
  for (const auto& l : lines) {
    EXPECT_EQ(count(l), 2U) << l.text;
    EXPECT_EQ(count(l, ", suppressed=" + std::to_string(kRequests - 1)), 1U) << l.text;
  }
  // Served requests are not held back.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ask("POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(count(lines[0], "method=POST, path=/who"), 3U);
}

// A connection kept open without a request ends at the idle limit, shorter
// than the request's: before its first request and after an answer alike,
// without an error, its slot free again. (A stream whose remote never sent
// a byte is let go unestablished: it ends on the remote's side only with
// the stream's own time-out.)
TEST(HttpYroListenerTest, ASilentConnectionEndsAtTheIdleLimit) {
  EchoApp echo;
  auto timer = std::make_shared<tolm_lib_testing::ManualRequestorTimer>();
  HttpYroListenerConfig config;
  config.timer = timer;
  test::YroFront f(echo.app, config);
  ScopedCapture cap;
  for (const bool asked_first : {false, true}) {
    SCOPED_TRACE(asked_first);
    auto g = f.raw_stream();
    ASSERT_TRUE(g);
    if (asked_first) {
      ASSERT_TRUE(tolm_lib::test::write_all(*g, "POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
      EXPECT_TRUE(test::read_answer(*g).starts_with("HTTP/1.1 200 "));
    }
    // The waits for the next request: its first byte, and the whole.
    ASSERT_TRUE(tolm_test::eventually([&] { return timer->sleepers() == 2; }, 5s));
    timer->advance(15s);
    EXPECT_TRUE(tolm_test::eventually([&] { return f.listener->open_connections() == 0; }, 5s));
    if (asked_first) {
      const auto rest = tolm_lib::test::read_until(*g, [](const std::string&) { return false; });
      EXPECT_TRUE(rest.ended);
      EXPECT_TRUE(rest.bytes.empty()) << rest.bytes;
    }
  }
  EXPECT_FALSE(cap->contains(LogLevel::Error, kHttpYroListenerTarget, "yro http accept error"));
}

// Every request of one remote takes its turn, whatever its method or path:
// past the burst, the next waits a second at one a second (on the front's
// timer and clock) before it is answered.
TEST(HttpYroListenerTest, EveryMethodOfAStrangerPastItsRateWaitsItsTurn) {
  EchoApp echo;
  HandClock hand;
  auto timer = std::make_shared<tolm_lib_testing::ManualRequestorTimer>();
  HttpYroListenerConfig config;
  config.clock = hand.clock();
  config.timer = timer;
  config.stranger_rate = stack::PostRateLimit{1, 2, 16};
  test::YroFront f(echo.app, config);
  auto g = f.raw_stream();
  ASSERT_TRUE(g);
  auto ask = [&](const std::string& method, const std::string& path) {
    return tolm_lib::test::write_all(*g, method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  };
  // The burst, at once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ask("POST", "/who"));
    EXPECT_TRUE(test::read_answer(*g).starts_with("HTTP/1.1 200 ")) << i;
  }
  auto paced_waits = [&] {
    size_t n = 0;
    for (auto w : timer->waits()) n += w == std::chrono::nanoseconds(1s) ? 1 : 0;
    return n;
  };
  size_t waited = 0;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/non/"}, {"PUT", "/non"}, {"DELETE", "/x"}, {"POST", "/who"}, {"OPTIONS", "/"}}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(ask(method, path));
    // Held until its turn comes: a wait of a second on the timer.
    ASSERT_TRUE(tolm_test::eventually([&] { return paced_waits() == waited + 1; }, 5s));
    ++waited;
    hand.now->fetch_add(1'000'000);
    timer->advance(1s);
    const std::string answer = test::read_answer(*g);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
  }
  EXPECT_EQ(paced_waits(), 5U);
}

// Strangers together leave room for the devices the stack vouches for: 16
// of them, two streams each, hold no more than the total less what is kept
// for the vouched, and a known peer's streams are all served.
TEST(HttpYroListenerTest, SixteenStrangersLeaveTheKnownPeerItsSlots) {
  EchoApp echo;
  auto known = std::make_shared<std::optional<tolm_base::DeviceId>>();
  HttpYroListenerConfig config;
  config.max_connections = 8;
  config.reserved_for_vouched = 4;
  config.max_connections_per_stranger = 2;
  config.max_connections_per_remote = 4;
  config.vouched = [known](const tolm_base::DeviceId& id) { return *known && **known == id; };
  test::YroFront f(echo.app, config);
  *known = f.a.me.id;
  std::vector<std::unique_ptr<tolm_lib::test::Side>> strangers;
  std::vector<tolm_yro::stream::StreamGuard> held;
  for (uint8_t i = 0; i < 16; ++i) {
    strangers.push_back(std::make_unique<tolm_lib::test::Side>(f.io, static_cast<uint8_t>(10 + i)));
    for (int j = 0; j < 2; ++j)
      if (auto s = f.raw_stream_from(*strangers.back())) held.push_back(std::move(*s));
  }
  EXPECT_TRUE(tolm_test::eventually([&] { return f.listener->open_stranger_connections() == 4; }, 5s));
  EXPECT_EQ(f.listener->open_connections(), 4U);
  std::vector<tolm_yro::stream::StreamGuard> mine;
  for (int i = 0; i < 4; ++i) {
    auto g = f.raw_stream();
    ASSERT_TRUE(g) << i;
    ASSERT_TRUE(tolm_lib::test::write_all(*g, "POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(test::read_answer(*g).starts_with("HTTP/1.1 200 ")) << i;
    mine.push_back(std::move(*g));
  }
  EXPECT_EQ(f.listener->open_connections_of(f.a.me.id), 4U);
  EXPECT_EQ(f.listener->open_stranger_connections(), 4U);
  mine.clear();
  held.clear();
  strangers.clear();
}

}  // namespace
}  // namespace tolm_mini::http_yro_server
