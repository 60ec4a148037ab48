// YroHttpRequestor between two stacks on loopback: A's requestor opens a
// stream to vport 84 of B, where a small blocking HTTP peer answers.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tolm_lib_testing/two_stacks.h"
#include "test_objects.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_lib_testing/fake_http_requestor.h"
#include "tolm_test/eventually.h"

namespace tolm_lib {
namespace {

using namespace std::chrono_literals;
using test::Io;
using test::Side;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_lib_testing::ManualRequestorTimer;

// An error read from an answer, as the value of a task.
struct Got {
  // Wrapping the decoded error keeps two outcomes apart: a task that co_returns a HalvoError has
  // itself failed, while a Got is a success whose value happens to be an error.
  HalvoError error;
};

using test::run_bounded;

// Both sides are built from io, so io has to stay declared first: members are constructed in this
// order and destroyed in reverse. Only A's stack takes the given config.
struct Pair {
  Io io;
  Side a;
  Side b;
  explicit Pair(tolm_yro::stack::YroStackConfig config = {}) : a(io, 1, std::move(config)), b(io, 2) {}
  // Each call makes a new requestor aimed at B's reachable description on vport 84. Tests that
  // move the clock by hand pass a ManualRequestorTimer; the others leave the timer null.
  YroHttpRequestor requestor(std::shared_ptr<RequestorTimer> timer = nullptr) {
    return YroHttpRequestor(a.stack, b.reachable(), 84, std::move(timer));
  }
};

// The order of the headers counts, because one test compares the sent bytes exactly: the two set
// here come first, then those encode_object_info appends along with the body.
HttpRequest post_request(const std::string& addr, const NONObjectInfo& object) {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/non/";
  req.headers = {{"tolm-dec-id", test::id_of(3).to_string()}, {"tolm-non-action", "post-object"}};
  NONRequestorHelper::encode_object_info(req, object);
  return req;
}

// B's peer for one request: takes the stream, reads the request, writes
// `answer` (in two parts with `between` run in the middle when `split` is
// set), then holds the stream until the caller lets it go.
struct Peer {
  // Written by the peer's thread, as is caller_closed, so a test may read either one only after
  // join().
  std::string request;
  bool caller_closed = false;
  std::thread thread;

  // The split is a byte offset into the answer, and 0 means one single write. The thread keeps
  // this and a reference to b, so the Peer must stay where it is and b must outlive it.
  Peer(Side& b, std::string answer, size_t split = 0, std::function<void()> between = nullptr) {
    thread = std::thread([this, &b, answer = std::move(answer), split, between = std::move(between)] {
      auto g = test::accept_one(b);
      // With no stream accepted, request stays empty and caller_closed stays false, so the checks
      // on them fail in the test.
      if (!g) return;
      request = test::read_until(*g, test::request_complete).bytes;
      if (split == 0) {
        (void)test::write_all(*g, answer);
      } else {
        (void)test::write_all(*g, std::string_view(answer).substr(0, split));
        if (between) between();
        (void)test::write_all(*g, std::string_view(answer).substr(split));
      }
      // The predicate is never met, so further bytes do not stop this read; ended then tells
      // whether the caller let go of its stream.
      caller_closed = test::read_until(*g, [](const std::string&) { return false; }).ended;
    });
  }
  // The joinable check lets a test join early to read the results and the destructor call this
  // again without harm.
  void join() {
    if (thread.joinable()) thread.join();
  }
  // A failed ASSERT returns from the test early, and destroying a std::thread that is still
  // joinable would terminate the process.
  ~Peer() { join(); }
};

// The length is written as given and not measured from a body, so a test can declare 70000 bytes
// and send only 100. Headers keep the caller's order, with Content-Length last.
std::string head(unsigned status, const HttpHeaders& headers, size_t length) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  return out + fmt::format("Content-Length: {}\r\n\r\n", length);
}

TEST(YroHttpRequestorTest, AnObjectAnswerAndWhatWasSent) {
  Pair p;
  const auto device = test::make_device(9);
  const auto raw = test::encode(device);
  const ObjectId id = test::device_id_of(device);
  const std::string body(raw.begin(), raw.end());
  Peer peer(p.b, head(200, {{"tolm-object-id", id.to_string()}}, body.size()) + body);

  auto r = p.requestor();
  EXPECT_EQ(r.remote_addr(), p.b.me.id.to_string() + ":84");
  EXPECT_EQ(r.remote_device(), p.b.me.id);
  // The capture has to exist before the request is sent, since the connect and success lines
  // checked at the end are logged during the send.
  ScopedCapture cap;
  RequestConnInfo ci;
  // The response lives in the coroutine, so it is gone once the task ends. That closes the stream,
  // which ends the peer's last read and lets join() return.
  auto task = [&]() -> HttpTask<NONObjectInfo> {
    HALVO_CO_TRY(auto resp, co_await r.send_with_conn_info(post_request(r.remote_addr(), NONObjectInfo(id, raw)), &ci));
    if (resp.status != 200) co_return HalvoError(HalvoErrorCode::Failed, "status");
    // The object id comes from the answer's header and is handed to the body's decoder;
    // decode_and_verify then checks the object itself before the task counts as a success.
    HALVO_CO_TRY(ObjectId header, RequestorHelper::decode_header<ObjectId>(resp.headers, kHeaderObjectId));
    HALVO_CO_TRY(auto info, co_await decode_object_info(resp, header));
    HALVO_CO_CHECK(info.decode_and_verify());
    co_return info;
  };
  // The result has two layers: an empty optional means the task did not finish in time, reported
  // as hung, and inside it is the task's own value or error.
  auto got = run_bounded(task());
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().to_string() : "hung");
  EXPECT_EQ((*got)->object_raw, raw);
  ASSERT_TRUE(ci.has_value());
  EXPECT_EQ(ci->second.addr().port, p.b.udp().addr().port);
  peer.join();
  // The request line, a host from the URL, the length, the request's own
  // headers as they stood, then the body.
  const std::string expect_head = "POST /non/ HTTP/1.1\r\nHost: " + r.remote_addr() + "\r\nContent-Length: " +
                                  std::to_string(raw.size()) + "\r\ntolm-dec-id: " + test::id_of(3).to_string() +
                                  "\r\ntolm-non-action: post-object\r\ntolm-object-id: " + id.to_string() +
                                  "\r\ncontent-type: application/octet-stream\r\n\r\n";
  EXPECT_EQ(peer.request, expect_head + body);
  EXPECT_TRUE(peer.caller_closed);  // the stream went with the response
  const std::string addr = r.remote_addr();
  EXPECT_TRUE(cap->contains(LogLevel::Debug, kBaseRequestorTarget, "will create yro stream connection to " + addr));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kBaseRequestorTarget, "yro connect to " + addr + " success, seq=TempSeq("));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kBaseRequestorTarget, "http-yro request to " + addr + " success! during="));
}

// One requestor serves every case while each case has its own peer for a single request, so every
// send has to open a new stream.
TEST(YroHttpRequestorTest, ErrorAnswersReachTheCallerAsTheTablesSay) {
  Pair p;
  auto r = p.requestor();
  struct Case {
    unsigned status;
    std::string body;
    HalvoErrorCode code;
    std::string msg;
  };
  // The expected error depends on status and body together. An empty 404 gives NotFound with no
  // message, a 500 with the text "plain" gives Unknown with that text as its message, and a 500
  // carrying an encoded Reject gives Reject back. A 204 gives Ok.
  const Case cases[] = {
      {204, "", HalvoErrorCode::Ok, ""},
      {404, R"({"code":"4","msg":"x"})", HalvoErrorCode::NotFound, "x"},
      {404, "", HalvoErrorCode::NotFound, ""},
      {500, "plain", HalvoErrorCode::Unknown, "plain"},
      {500, RequestorHelper::error_body(HalvoError(HalvoErrorCode::Reject, "no")), HalvoErrorCode::Reject, "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Peer peer(p.b, head(c.status, {{"content-type", "application/json"}}, c.body.size()) + c.body);
    auto task = [&]() -> HttpTask<Got> {
      // A closed requestor completes at once and goes on working.
      co_await r.close();
      HttpRequest req{"GET", "http://" + r.remote_addr() + "/non/", {}, ""};
      HALVO_CO_TRY(auto resp, co_await r.send(std::move(req)));
      // A wrong status fails the task itself, so it can't be mistaken for the error decoded from
      // the body below.
      if (resp.status != c.status) co_return HalvoError(HalvoErrorCode::Failed, "status");
      // The response is moved in and not kept, so the stream is released by the end of the task
      // and the peer sees the caller close it.
      HalvoError e = co_await error_from_resp(std::move(resp));
      co_return Got{std::move(e)};
    };
    auto got = run_bounded(task());
    ASSERT_TRUE(got && got->ok()) << (got ? got->error().to_string() : "hung");
    EXPECT_EQ((*got)->error.code(), c.code);
    EXPECT_EQ((*got)->error.msg(), c.msg);
    peer.join();
    EXPECT_TRUE(peer.caller_closed);
    EXPECT_TRUE(peer.request.starts_with("GET /non/ HTTP/1.1\r\nHost: ")) << peer.request;
  }
}

TEST(YroHttpRequestorTest, TheBodyIsReadAfterTheHead) {
  Pair p;
  auto r = p.requestor();
  std::promise<void> head_seen;
  // Declared before the peer because its thread uses seen by reference; the peer is destroyed
  // first and joins that thread.
  auto seen = head_seen.get_future();
  const std::string body = "the body";
  // The split falls exactly at the end of the head, so the eight bytes of the body wait for
  // head_seen. The 5s bound frees the peer's thread should send fail and the promise never be set.
  Peer peer(p.b, head(200, {}, body.size()) + body, head(200, {}, body.size()).size(),
            [&seen] { (void)seen.wait_for(5s); });
  auto task = [&]() -> HttpTask<std::string> {
    HttpRequest req{"GET", "http://" + r.remote_addr() + "/non/", {}, ""};
    HALVO_CO_TRY(auto resp, co_await r.send(std::move(req)));
    head_seen.set_value();  // the peer sends the body only now
    co_return co_await resp.read_body(1024);
  };
  auto got = run_bounded(task());
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().to_string() : "hung");
  EXPECT_EQ(**got, body);
}

TEST(YroHttpRequestorTest, OverLongBodiesAndHeadsFail) {
  Pair p;
  auto r = p.requestor();
  {
    // Declared longer than an object may be: refused before it is read.
    Peer peer(p.b, head(200, {{"tolm-object-id", test::id_of(1).to_string()}}, 70000) + std::string(100, 'x'));
    // The peer sends 100 of the 70000 declared bytes and then holds the stream open, so waiting
    // for the full body would not end in an answer. The refusal has to come from the declared
    // length.
    auto task = [&]() -> HttpTask<NONObjectInfo> {
      HttpRequest req{"GET", "http://" + r.remote_addr() + "/non/", {}, ""};
      HALVO_CO_TRY(auto resp, co_await r.send(std::move(req)));
      co_return co_await decode_object_info(resp, test::id_of(1));
    };
    auto got = run_bounded(task());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().code(), HalvoErrorCode::OutOfLimit);
  }
  {
    // Chunked, with no length up front: cut off once past the cap.
    std::string chunked = "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hex 1000 is 4096 bytes, so 20 chunks carry 81920. With the cap of 16384 passed below, four
    // chunks fit exactly and the fifth goes over. No closing zero chunk is sent, so the body never
    // ends by itself.
    for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(4096, 'y') + "\r\n";
    Peer peer(p.b, chunked);
    auto task = [&]() -> HttpTask<Got> {
      HttpRequest req{"GET", "http://" + r.remote_addr() + "/non/", {}, ""};
      HALVO_CO_TRY(auto resp, co_await r.send(std::move(req)));
      HalvoError e = co_await error_from_resp(std::move(resp), 16 * 1024);
      co_return Got{std::move(e)};
    };
    auto got = run_bounded(task());
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ((*got)->error.code(), HalvoErrorCode::OutOfLimit);
  }
  {
    ScopedCapture cap;
    // Here the head itself is too long, with a 9000 byte header value, so send fails before there
    // is any response to read a body from.
    Peer peer(p.b, "HTTP/1.1 200 OK\r\nx-long: " + std::string(9000, 'z') + "\r\nContent-Length: 0\r\n\r\n");
    auto got = run_bounded(r.send(HttpRequest{"GET", "http://" + r.remote_addr() + "/non/", {}, ""}));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().code(), HalvoErrorCode::Unknown);
    EXPECT_TRUE(got->error().msg().starts_with("http-yro request to " + r.remote_addr() + " failed! during="))
        << got->error().msg();
    EXPECT_TRUE(got->error().msg().find(", seq=TempSeq(") != std::string::npos);
    // The caller's error and the logged line carry the same text, including the elapsed time and
    // the sequence, so one can be matched to the other.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kBaseRequestorTarget, got->error().msg()));
  }
}

// A head is taken only as HTTP/1.1 with a status HTTP defines; anything
// else is a malformed head, a codec failure.
TEST(YroHttpRequestorTest, AHeadOfAnotherVersionOrStatusRangeIsACodecFailure) {
  Pair p;
  auto r = p.requestor();
  struct Case {
    const char* status_line;
    bool taken;
  };
  // The statuses sit on both sides of each limit: 099 and 100, then 599 and 600. The HTTP/1.0 line
  // has a good status, so only its version can get it refused. A 100 is handed to the caller like
  // any other response.
  for (const Case& c : {Case{"HTTP/1.0 200 OK", false}, Case{"HTTP/1.1 000 X", false}, Case{"HTTP/1.1 099 X", false},
                        Case{"HTTP/1.1 100 X", true}, Case{"HTTP/1.1 599 X", true}, Case{"HTTP/1.1 600 X", false},
                        Case{"HTTP/1.1 999 X", false}}) {
    SCOPED_TRACE(c.status_line);
    Peer peer(p.b, std::string(c.status_line) + "\r\nContent-Length: 0\r\n\r\n");
    auto got = run_bounded(r.send(HttpRequest{"GET", "http://" + r.remote_addr() + "/non/", {}, ""}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ok(), c.taken) << (got->ok() ? "" : got->error().to_string());
    if (!got->ok()) EXPECT_EQ(got->error().code(), HalvoErrorCode::Unknown);
  }
}

TEST(YroHttpRequestorTest, ACutOffRequestClosesItsStream) {
  Pair p;
  auto timer = std::make_shared<ManualRequestorTimer>();
  auto r = p.requestor(timer);
  ScopedCapture cap;
  // Filled in by the caller's thread and read only after caller.join().
  std::optional<HalvoResult<HttpResponse>> got;
  // The request runs on a thread of its own because this thread plays the peer and moves the clock
  // meanwhile.
  std::thread caller([&] { got = run_bounded(r.send_timeout(HttpRequest{"GET", "http://" + r.remote_addr() + "/non/", {}, ""}, 600s)); });
  auto g = test::accept_one(p.b);
  ASSERT_TRUE(g);
  EXPECT_TRUE(test::request_complete(test::read_until(*g, test::request_complete).bytes));
  // The time limit sleeps in a task of its own, which may start only after
  // the whole request went out: the clock moves once it sleeps, or the
  // sleep would begin past the move and never end.
  (void)tolm_test::eventually([&] { return timer->sleepers() != 0; }, 5s);
  EXPECT_EQ(timer->sleepers(), 1U);
  // The head never comes: the time limit cuts the request off.
  timer->advance(600s);
  // The peer still holds its end, so the end seen here comes from the requestor dropping the
  // stream at the time limit.
  EXPECT_TRUE(test::read_until(*g, [](const std::string&) { return false; }).ended);
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().code(), HalvoErrorCode::Timeout);
  EXPECT_EQ(got->error().msg(), "request timeout, remote=" + r.remote_addr());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kBaseRequestorTarget, "request timeout, remote=" + r.remote_addr()));
}

// The caller's context ends while its request waits for the answer: what
// the request held goes with the context (nothing is left for the leak
// check at exit), and the answer and the end that come after it wake
// nothing of the context that is gone.
TEST(YroHttpRequestorTest, AContextEndedMidRequestLeavesNothingBehind) {
  Pair p;
  auto r = p.requestor();
  // Held in an optional so that the test can destroy the context at a chosen moment, while the
  // requestor, the stacks and the peer's stream live on.
  std::optional<boost::asio::io_context> ctx(std::in_place);
  boost::asio::co_spawn(
      *ctx,
      [&r]() -> boost::asio::awaitable<void> {
        HttpRequest req{"GET", "http://" + r.remote_addr() + "/non/", {}, ""};
        (void)co_await r.send(std::move(req));
      },
      boost::asio::detached);
  std::thread caller([&ctx] { ctx->run(); });
  auto g = test::accept_one(p.b);
  if (g) {
    EXPECT_TRUE(test::request_complete(test::read_until(*g, test::request_complete).bytes));
  }
  // The order matters: stop makes run() return with the request still suspended, join makes sure
  // no thread is inside the context, and only then may reset destroy it together with the waiting
  // coroutine.
  ctx->stop();
  caller.join();
  ctx.reset();
  // Checked only now, since returning earlier would have destroyed a thread that was still
  // joinable.
  ASSERT_TRUE(g);
  EXPECT_TRUE(test::write_all(*g, head(200, {}, 0)));
}

// No peer is listening here, so the InvalidParam must come from the requestor's own check of the
// headers. The first case sets the remote device header itself; the second has a line break in its
// value, which would start a new header line on the wire.
TEST(YroHttpRequestorTest, RefusesHeadersItMustNotSend) {
  Pair p;
  auto r = p.requestor();
  for (const HttpHeaders& headers : {HttpHeaders{{"tolm-remote-device", p.a.me.id.to_string()}},
                                     HttpHeaders{{"tolm-req-path", "/a\r\nx-injected: 1"}}}) {
    auto got = run_bounded(r.send(HttpRequest{"GET", "http://" + r.remote_addr() + "/non/", headers, ""}));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().code(), HalvoErrorCode::InvalidParam);
  }
}

TEST(YroHttpRequestorTest, AnUnreachableDeviceIsRetriedAfter2And4Seconds) {
  tolm_yro::stack::YroStackConfig config;
  // Quick failures: the tunnel's build bounds a connect as much as the
  // stream's own time-out does.
  config.stream.connect_timeout = 300ms;
  config.tunnel.connect_timeout = 300ms;
  config.tunnel.udp_connect_timeout = 300ms;
  Pair p(std::move(config));
  // B's description, with a port nobody listens on.
  Endpoint nowhere = p.b.udp();
  {
    // A short-lived side takes a port and gives it up at the end of this block, which leaves an
    // endpoint that was real but has no one behind it.
    auto probe = Side(p.io, 7);
    nowhere = probe.udp();
  }
  nowhere.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
  // The description keeps B's identity and changes only the endpoint, so remote_addr() still names
  // B.
  const tolm_base::Device silent = test::signed_device(p.b.me, {nowhere});
  auto timer = std::make_shared<ManualRequestorTimer>();
  // Two retries mean up to three connects, with a wait after the first failure and another after
  // the second; the third failure is returned to the caller.
  RetryHttpRequestor r(std::make_unique<YroHttpRequestor>(p.a.stack, silent, 84, timer), 2, true, std::nullopt);
  EXPECT_EQ(r.remote_addr(), p.b.me.id.to_string() + ":84");
  ScopedCapture cap;
  std::optional<HalvoResult<HttpResponse>> got;
  std::thread caller([&] { got = run_bounded(r.send(HttpRequest{"GET", "http://" + r.remote_addr() + "/non/", {}, ""})); });
  size_t asked = 0;
  // asked counts the waits already handled. At first waits() grows from 0 to 1 and the clock moves
  // 2s; the second connect fails, waits() grows to 2 and the clock moves 4s. Advancing before a
  // wait is registered would leave that wait sleeping.
  for (auto wait : {2s, 4s}) {
    (void)tolm_test::eventually([&] { return timer->waits().size() != asked; }, 5s);
    ASSERT_EQ(timer->waits().size(), ++asked);
    timer->advance(wait);
  }
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().code(), HalvoErrorCode::ConnectFailed);
  EXPECT_TRUE(got->error().msg().starts_with("connect to " + r.remote_addr() + " failed! during=")) << got->error().msg();
  // The exact list also shows that no third wait was asked for after the last failure.
  EXPECT_EQ(timer->waits(), (std::vector<std::chrono::nanoseconds>{2s, 4s}));
  const std::string addr = r.remote_addr();
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kBaseRequestorTarget,
                            "yro connect to " + addr + " error, now will retry after 2 secs"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kBaseRequestorTarget,
                            "yro connect to " + addr + " error, now will retry after 4 secs"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kBaseRequestorTarget, "yro connect to " + addr + " extend max retry limit"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kBaseRequestorTarget, "connect to " + addr + " failed! during="));
}

}  // namespace
}  // namespace tolm_lib

namespace tolm_lib {
namespace {

// A body whose read fails at once whatever the cap, standing in for a stream cut after its head
// arrived.
class BrokenBody final : public HttpBodyStream {
 public:
  boost::asio::awaitable<HalvoResult<std::string>> read_all(size_t) override {
    co_return HalvoError(HalvoErrorCode::ConnectionReset, "cut");
  }
};

// These cases need no stacks, since the bodies are built in memory. Each check that goes wrong
// fails the task with its own message, so the test output names the case.
TEST(HttpResponseTest, BodyReadersOverWholeAndBrokenBodies) {
  ScopedCapture cap;
  auto task = [&]() -> HttpTask<Got> {
    HttpResponse broken;
    broken.status = 200;
    broken.body = std::make_unique<BrokenBody>();
    auto info = co_await decode_object_info(broken, test::id_of(1));
    if (info.ok()) co_return HalvoError(HalvoErrorCode::Failed, "read a broken body");
    HttpResponse whole = HttpResponse::whole(200, {}, std::string(10, 'x'));
    // Ten bytes against a cap of nine: one byte too many is enough for OutOfLimit.
    auto capped = co_await decode_object_info(whole, test::id_of(1), 9);
    if (capped.ok() || capped.error().code() != HalvoErrorCode::OutOfLimit) {
      co_return HalvoError(HalvoErrorCode::Failed, "a body past its cap");
    }
    HttpResponse empty = HttpResponse::whole(200, {}, "");
    auto none = co_await decode_object_info(empty, test::id_of(2));
    // An empty body is not an error to the decoder; it yields an object info that reports itself
    // empty.
    if (!none.ok() || !none->is_empty()) co_return HalvoError(HalvoErrorCode::Failed, "an empty body");
    co_return Got{std::move(info).error()};
  };
  auto got = run_bounded(task());
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().to_string() : "hung");
  // The stream's ConnectionReset does not reach the caller as such: decode_object_info reports
  // IoError, with the object's id in the message and in the log.
  EXPECT_EQ((*got)->error.code(), HalvoErrorCode::IoError);
  EXPECT_TRUE((*got)->error.msg().starts_with("read object bytes request/response error! obj=" +
                                              test::id_of(1).to_string() + " "));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kNonRequestorTarget, "read object bytes request/response error! obj="));
}

}  // namespace
}  // namespace tolm_lib
