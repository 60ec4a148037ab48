// The reporters against loopback servers, through the project's HTTP client.

#include "tolm_debug/bug_report/http_post.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "panic/panic_test_support.h"
#include "tolm_debug/bug_report/reporters.h"
#include "tolm_test/temp_dir.h"
#include "zel_rivo_testing/mock_chain.h"
#include "zel_rivo_testing/test_pki.h"

namespace tolm_debug::bug_report {
namespace {

using tolm_base::HalvoErrorCode;
using zel_rivo_testing::MockChain;
using zel_rivo_testing::MockReply;

// With the beta channel nightly() is false, which is why the robot test below expects a body that
// addresses everyone.
ReportContext context() { return ReportContext{"zel-revev", "x86_64-unknown-linux-gnu", "1.2.3", "beta"}; }

// The quotes and the line break in the message make the JSON escaping part of what is tested.
panic::TolmPanicInfo info() {
  return panic::TolmPanicInfo{"thread 'a' panicked at 'x \"q\"'\n0: 0x0000000000001000", "sym", "00ff00ff00ff00ff00ff00ff00ff00ff"};
}

// A loopback port that takes connections into its backlog and never
// answers them.
class SilentServer {
 public:
  // The kernel completes connections for a listening socket by itself. Because accept() is never
  // called, a client can connect and send, then waits for an answer that does not come.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is zero, so bind picks a free one and getsockname reads back which
    // it was. The order matters: the number is known only after bind.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // ASSERT macros return from the enclosing function and cannot be used in a constructor, so a
      // failed setup ends the process.
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(HttpReportDeliveryTest, LoopbackServerReceivesTheReportByteForByte) {
  auto server = MockChain::start();
  ASSERT_TRUE(server.ok());
  (*server)->queue_reply("/panic", MockReply::text("text/plain", "ok", 200));
  (*server)->queue_reply("/panic", MockReply::text("text/plain", "made", 201));
  (*server)->queue_reply("/panic", MockReply::text("text/plain", "down", 500));
  auto reporter = HttpBugReporter::create((*server)->url() + "/panic?k=v", context(), default_http_post());
  ASSERT_TRUE(reporter.ok());
  auto request = PanicReportRequest::create("zel-miner", "zel-revev", info(), context());
  EXPECT_TRUE((*reporter)->post(request).ok());
  // The queued replies are used in order, so this post meets the 201. The reporter accepts 200
  // alone and treats other success codes as failures.
  auto second = (*reporter)->post(request);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().msg().find("status=201"), std::string::npos) << second.error().msg();
  auto third = (*reporter)->post(request);
  ASSERT_FALSE(third.ok());
  // The answer's body is part of the error text, in quoted form.
  EXPECT_NE(third.error().msg().find("status=500, msg=Ok(\"down\")"), std::string::npos);

  auto seen = (*server)->requests("/panic");
  // The refused reports reached the server as well: a failure here concerns the answer, not the
  // sending. Three requests for three posts also show that nothing was retried.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/panic?k=v");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared as text, not as parsed JSON, so the order of the members and the escaping are fixed
  // too.
  EXPECT_EQ(seen[0].body,
            R"({"product_name":"zel-miner","service_name":"zel-revev","exe_name":"zel-revev",)"
            R"("target":"x86_64-unknown-linux-gnu","version":"1.2.3","channel":"beta",)"
            R"("info":{"msg":"thread 'a' panicked at 'x \"q\"'\n0: 0x0000000000001000",)"
            R"("msg_with_symbol":"sym","hash":"00ff00ff00ff00ff00ff00ff00ff00ff"}})");
}

TEST(HttpReportDeliveryTest, RobotMessageGoesOverVerifiedTls) {
  // The certificate covers both the name and the address of the loopback host, so the URL's host
  // matches whichever form the server reports.
  auto pki = zel_rivo_testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.ok());
  auto server = MockChain::start(zel_rivo_testing::MockTls{pki->server_cert_pem, pki->server_key_pem});
  ASSERT_TRUE(server.ok());
  (*server)->set_reply("/robot/send", MockReply::json(R"({"errcode":0})"));
  tolm_test::TestTempDir dir;
  std::string ca = (dir.path() / "ca.pem").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the client loads it.
  std::ofstream(ca) << pki->ca_cert_pem;
  std::string webhook = (*server)->url() + "/robot/send?access_token=" + std::string(64, 'b');
  auto request = PanicReportRequest::create("zel-miner", "zel-revev", info(), context());

  DingtalkNotifier trusted(webhook, context(), default_http_post(ca));
  EXPECT_TRUE(trusted.send(request).ok());
  auto seen = (*server)->requests("/robot/send");
  ASSERT_EQ(seen.size(), 1u);
  // The flag is true because the context's channel is not nightly.
  EXPECT_EQ(seen[0].body, DingtalkNotifier::request_body(request, true));

  // Without the test CA the certificate is refused and nothing arrives.
  DingtalkNotifier untrusted(webhook, context(), default_http_post());
  EXPECT_FALSE(untrusted.send(request).ok());
  // The count stays at the one request from the notifier that had the CA file.
  EXPECT_EQ((*server)->requests("/robot/send").size(), 1u);
}

TEST(HttpReportDeliveryTest, RefusedAndSilentEndpointsFail) {
  // Nobody listens on this port, so the connection is turned down at once and the 10 second
  // timeout plays no part.
  auto refused = default_http_post()(HttpPostRequest{
      "http://127.0.0.1:" + std::to_string(zel_rivo_testing::closed_port()) + "/p", "application/json", "{}",
      std::chrono::seconds(10)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::ConnectFailed);

  SilentServer silent;
  // Here the connection succeeds and only the 300 ms timeout can end the wait. The test asks for a
  // failure without fixing its code.
  auto stalled = default_http_post()(HttpPostRequest{"http://127.0.0.1:" + std::to_string(silent.port()) + "/p",
                                                     "application/json", "{}", std::chrono::milliseconds(300)});
  ASSERT_FALSE(stalled.ok());
}

// A reporter that gets no answer must not hold up the exit of a panicking process. The child
// reports to a silent server under a 500 ms deadline, and still has to end with status 255 and
// leave one panic log.
TEST(HttpReportDeliveryTest, SilentEndpointDoesNotKeepAPanickedProcessAlive) {
  SilentServer silent;
  panic::testing::PanicChild child;
  child.report_deadline = std::chrono::milliseconds(500);
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/panic";
  // The URL is captured by value, so the factory does not depend on the local variable.
  child.reporter_factory = [url] {
    return std::move(*HttpBugReporter::create(url, ReportContext::of_process(), default_http_post()));
  };
  EXPECT_EQ(child.run([] { TOLM_PANIC("report into the void"); }), 255);
  EXPECT_EQ(child.panic_logs().size(), 1u);
}

}  // namespace
}  // namespace tolm_debug::bug_report
