#include "tolm_debug/bug_report/reporters.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_debug/bug_report/manager.h"

namespace tolm_debug::bug_report {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::log::LogLevel;

ReportContext context(std::string channel) {
  return ReportContext{"zel-revev", "x86_64-unknown-linux-gnu", "1.2.3", std::move(channel)};
}

panic::TolmPanicInfo sample_info() {
  return panic::TolmPanicInfo{"thread 'a' panicked at 'x'\n0: 0x0000000000001000",
                              "thread 'a' panicked at 'x'\n 0# f", "0123456789abcdef0123456789abcdef"};
}

// Records each request and answers with a fixed outcome.
struct FakePost {
  std::vector<HttpPostRequest> seen;
  HalvoResult<HttpPostResponse> answer = HttpPostResponse{200, "ok"};
  HttpPost fn() {
    return [this](const HttpPostRequest& r) -> HalvoResult<HttpPostResponse> {
      seen.push_back(r);
      if (!answer.ok()) return HalvoError(answer.error().code(), answer.error().msg());
      return *answer;
    };
  }
};

TEST(PanicReportRequestTest, JsonBodyIsExact) {
  auto req = PanicReportRequest::create("zel-miner", "zel-revev", sample_info(), context("beta"));
  EXPECT_EQ(req.to_string(),
            R"({"product_name":"zel-miner","service_name":"zel-revev","exe_name":"zel-revev",)"
            R"("target":"x86_64-unknown-linux-gnu","version":"1.2.3","channel":"beta",)"
            R"("info":{"msg":"thread 'a' panicked at 'x'\n0: 0x0000000000001000",)"
            R"("msg_with_symbol":"thread 'a' panicked at 'x'\n 0# f",)"
            R"("hash":"0123456789abcdef0123456789abcdef"}})");
}

TEST(PanicReportRequestTest, ExeNameFromPath) {
  EXPECT_EQ(exe_name_of("/usr/bin/zel-revev"), "zel-revev");
  EXPECT_EQ(exe_name_of("/"), "[unknown]");
  EXPECT_EQ(exe_name_of(""), "[unknown]");
  EXPECT_EQ(exe_name_of("/opt/bad\xff\xfe"), "[unknown]");
  EXPECT_EQ(exe_name_of("/opt/caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(HttpBugReporterTest, OnlyStatus200IsDelivered) {
  struct Case {
    unsigned status;
    bool delivered;
  } cases[] = {{200, true}, {201, false}, {204, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    tolm_base::log::ScopedCapture cap;
    FakePost fake;
    fake.answer = HttpPostResponse{c.status, "busy"};
    auto reporter = HttpBugReporter::create("http://127.0.0.1:8080/panic", context("beta"), fake.fn());
    ASSERT_TRUE(reporter.ok());
    EXPECT_TRUE((*reporter)->notify("zel-miner", "zel-revev", sample_info()).ok());
    ASSERT_EQ(fake.seen.size(), 1u);
    EXPECT_EQ(fake.seen[0].url, "http://127.0.0.1:8080/panic");
    EXPECT_EQ(fake.seen[0].content_type, "application/json");
    EXPECT_EQ(fake.seen[0].body,
              PanicReportRequest::create("zel-miner", "zel-revev", sample_info(), context("beta")).to_string());
    constexpr std::string_view t = "tolm_debug::bug_report::http_reporter";
    EXPECT_TRUE(cap->contains(LogLevel::Info, t, "addr=127.0.0.1:8080"));
    if (c.delivered) {
      EXPECT_TRUE(cap->contains(LogLevel::Info, t, "post to notify addr success"));
    } else {
      EXPECT_TRUE(cap->contains(LogLevel::Error, t,
                                fmt::format("post to notify addr failed! addr=http://127.0.0.1:8080/panic, "
                                            "status={}, msg=Ok(\"busy\")",
                                            c.status)));
    }
  }
}

TEST(HttpBugReporterTest, TransportFailuresKeepTheirKind) {
  struct Case {
    HalvoErrorCode code;
    const char* text;
  } cases[] = {
      {HalvoErrorCode::NotFound, "resolve dns error: example.invalid:80, no such host"},
      {HalvoErrorCode::ConnectFailed, "connect to example.invalid:80 error: no such host"},
      {HalvoErrorCode::Timeout, "post to notify addr failed! addr=http://example.invalid/p, error: no such host"},
  };
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture cap;
    FakePost fake;
    fake.answer = HalvoError(c.code, "no such host");
    auto reporter = HttpBugReporter::create("http://example.invalid/p", context("beta"), fake.fn());
    ASSERT_TRUE(reporter.ok());
    auto r = (*reporter)->post(PanicReportRequest::create("p", "s", sample_info(), context("beta")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg(), c.text);
    EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_debug::bug_report::http_reporter", c.text));
  }
}

TEST(HttpBugReporterTest, RefusesUnusableUrls) {
  for (const char* url : {"not a url", "/relative/path", "ftp://host/x", "http:///nohost", "http://h:0/x"}) {
    SCOPED_TRACE(url);
    auto r = HttpBugReporter::create(url, context("beta"), FakePost().fn());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  }
  EXPECT_TRUE(HttpBugReporter::create("https://reports.example:8443/p?q=1", context("beta"), FakePost().fn()).ok());
}

TEST(DingtalkNotifierTest, BodyIsExact) {
  auto req = PanicReportRequest::create("zel-miner", "zel-revev", panic::TolmPanicInfo{"m", "s", "h"},
                                        context("nightly"));
  EXPECT_EQ(DingtalkNotifier::message_text(req),
            "TOLM service panic report: \nproduct:zel-miner\nservice:zel-revev\nbin:zel-revev\n"
            "channel:nightly\ntarget:x86_64-unknown-linux-gnu\nversion:1.2.3\n"
            R"(msg:{"msg":"m","msg_with_symbol":"s","hash":"h"})");
  EXPECT_EQ(DingtalkNotifier::request_body(req, false),
            R"({"at":{"atMobiles":[],"isAtAll":false},"msgtype":"text","text":{"content":)"
            R"("TOLM service panic report: \nproduct:zel-miner\nservice:zel-revev\nbin:zel-revev\n)"
            R"(channel:nightly\ntarget:x86_64-unknown-linux-gnu\nversion:1.2.3\n)"
            R"(msg:{\"msg\":\"m\",\"msg_with_symbol\":\"s\",\"hash\":\"h\"}"}})");
}

TEST(DingtalkNotifierTest, NotifiesAllOffNightlyAndNeedsA2xx) {
  struct Case {
    const char* channel;
    HalvoResult<HttpPostResponse> answer;
    bool delivered;
    bool at_all;
  };
  std::vector<Case> cases;
  cases.push_back({"nightly", HttpPostResponse{200, "{}"}, true, false});
  cases.push_back({"stable", HttpPostResponse{200, "{}"}, true, true});
  cases.push_back({"beta", HttpPostResponse{500, "down"}, false, true});
  cases.push_back({"beta", HalvoError(HalvoErrorCode::Timeout, "timed out"), false, true});
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture cap;
    FakePost fake;
    fake.answer = c.answer.ok() ? HalvoResult<HttpPostResponse>(*c.answer)
                                : HalvoResult<HttpPostResponse>(HalvoError(c.answer.error().code(), c.answer.error().msg()));
    DingtalkNotifier n("https://robot.example/robot/send?access_token=abc", context(c.channel), fake.fn());
    auto r = n.send(PanicReportRequest::create("p", "s", sample_info(), context(c.channel)));
    EXPECT_EQ(r.ok(), c.delivered);
    ASSERT_EQ(fake.seen.size(), 1u);
    EXPECT_EQ(fake.seen[0].url, "https://robot.example/robot/send?access_token=abc");
    EXPECT_NE(fake.seen[0].body.find(c.at_all ? "\"isAtAll\":true" : "\"isAtAll\":false"), std::string::npos);
    constexpr std::string_view t = "tolm_debug::bug_report::dingtalk_notify";
    if (c.delivered) {
      EXPECT_TRUE(cap->contains(LogLevel::Info, t, "report to dingtalk success!"));
    } else {
      EXPECT_TRUE(cap->contains(LogLevel::Error, t, "report to dingtalk error! "));
      EXPECT_EQ(r.error().code(), HalvoErrorCode::Unknown);
    }
  }
}

TEST(RedactUrlTest, HidesUserAndQueryValues) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case& c : {
           Case{"https://robot.example/robot/send?access_token=0123abcd",
                "https://robot.example/robot/send?access_token=***"},
           Case{"http://user:pw@h:81/p?a=1&b", "http://***@h:81/p?a=***&b"},
           Case{"http://h/p", "http://h/p"},
           // Empty queries, and queries a fragment follows.
           Case{"http://h/p?#", "http://h/p?#"},
           Case{"http://h/p?#f", "http://h/p?#f"},
           Case{"http://h/p?", "http://h/p?"},
           Case{"http://h/p?&#f", "http://h/p?&#f"},
           Case{"http://h/p?a=1#f", "http://h/p?a=***#f"},
           Case{"http://h/p?=1&&b=#f=2", "http://h/p?=***&&b=***#f=2"},
           Case{"http://h/p?a=1=2&t=%41", "http://h/p?a=***&t=***"},
       }) {
    EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
  }
}

struct ManagerCase {
  const char* toml;
  const char* channel;
  std::vector<std::string> kinds;  // "http:<url>" or "dingtalk:<url>", in order
  std::vector<std::string> errors;
};

std::string kind_of(const panic::BugReportHandler* h) {
  if (auto d = dynamic_cast<const DingtalkNotifier*>(h)) return "dingtalk:" + d->webhook();
  if (dynamic_cast<const HttpBugReporter*>(h)) return "http";
  return "?";
}

TEST(BugReportManagerTest, BuildsReportersFromConfig) {
  BuiltinWebhook builtin{"robot.example", std::string(64, 'a')};
  std::string builtin_entry = "dingtalk:" + builtin.url();
  ManagerCase cases[] = {
      {"", "nightly", {builtin_entry}, {}},
      {"", "beta", {}, {}},
      {"", "stable", {}, {}},
      {"report = { http = \"http://127.0.0.1:1/p\", dingtalk = \"https://d.example/robot/send?access_token=t\" }",
       "beta",
       {"dingtalk:https://d.example/robot/send?access_token=t", "http"},
       {}},
      {"report = \"oops\"",
       "nightly",
       {builtin_entry},
       {"invalid dump config format! content=", "load report config error! "}},
      {"report = { http = 5 }", "beta", {}, {"unknown report.http config node: Integer(5)"}},
      {"report = { dingtalk = true }", "beta", {}, {"unknown report.dingtalk config node: Boolean(true)"}},
      {"report = { mail = \"x\" }", "beta", {}, {"unknown report config node: mail="}},
      {"report = { http = \"not a url\" }", "nightly", {builtin_entry}, {"HttpBugReporter::create/url error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    tolm_base::log::ScopedCapture cap;
    toml::table config = toml::parse(c.toml);
    auto m = BugReportManager::from_config(config.get("report"), context(c.channel), builtin, FakePost().fn());
    std::vector<std::string> kinds;
    for (size_t i = 0; i < m->size(); ++i) kinds.push_back(kind_of(m->at(i)));
    EXPECT_EQ(kinds, c.kinds);
    for (const auto& e : c.errors) {
      EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_debug::bug_report::manager", e)) << e;
    }
  }
}

TEST(BugReportManagerTest, EmptyBuiltinWebhookSendsNothing) {
  auto m = BugReportManager::from_config(nullptr, context("nightly"), BuiltinWebhook{}, FakePost().fn());
  EXPECT_EQ(m->size(), 0u);
}

TEST(BugReportManagerTest, LoggedWebhookHidesItsToken) {
  tolm_base::log::ScopedCapture cap;
  toml::table config = toml::parse("report = { dingtalk = \"https://d.example/robot/send?access_token=secret1\" }");
  auto m = BugReportManager::from_config(config.get("report"), context("beta"), {}, FakePost().fn());
  EXPECT_TRUE(cap->contains(LogLevel::Info, "tolm_debug::bug_report::manager",
                            "load report.dingtalk from config: https://d.example/robot/send?access_token=***"));
  EXPECT_FALSE(cap->contains("secret1"));
}

// A token in a report setting of the wrong shape must not reach the log:
// the error lines show the value redacted.
TEST(BugReportManagerTest, WrongShapesLogNoToken) {
  const char* cases[] = {
      // report is not a table
      R"(report = "https://d.example/robot/send?access_token=tok1")",
      // report.http / report.dingtalk are not strings
      R"(report = { http = ["https://u:tok1@r.example/p"] })",
      R"(report = { dingtalk = { url = "https://d.example/robot/send?access_token=tok1" } })",
      R"(report = { dingtalk = { access_token = "tok1" } })",
      // unknown keys
      R"(report = { webhook = "https://d.example/robot/send?access_token=tok1" })",
      R"(report = { mail = "https://d.example/send?sig=tok1" })",
      R"(report = { mail = { token = "tok1", to = ["smtp://x:tok1@m.example"] } })",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    tolm_base::log::ScopedCapture cap;
    toml::table config = toml::parse(c);
    auto m = BugReportManager::from_config(config.get("report"), context("beta"), {}, FakePost().fn());
    EXPECT_EQ(m->size(), 0u);
    EXPECT_FALSE(cap->entries().empty());
    EXPECT_FALSE(cap->contains("tok1"));
  }
  tolm_base::log::ScopedCapture cap;
  toml::table config = toml::parse(R"(report = { mail = "https://d.example/send?sig=tok1&v=2" })");
  (void)BugReportManager::from_config(config.get("report"), context("beta"), {}, FakePost().fn());
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_debug::bug_report::manager",
                            R"(unknown report config node: mail=String("https://d.example/send?sig=***&v=***"))"));
}

TEST(BugReportManagerTest, NotifiesEveryReporterInOrderWhateverTheyReturn) {
  FakePost fake;
  fake.answer = HalvoError(HalvoErrorCode::ConnectFailed, "refused");
  BugReportManager m;
  m.add(std::make_unique<DingtalkNotifier>("https://a.example/robot/send", context("beta"), fake.fn()));
  m.add(*HttpBugReporter::create("http://b.example/p", context("beta"), fake.fn()));
  EXPECT_TRUE(m.notify("p", "s", sample_info()).ok());
  ASSERT_EQ(fake.seen.size(), 2u);
  EXPECT_EQ(fake.seen[0].url, "https://a.example/robot/send");
  EXPECT_EQ(fake.seen[1].url, "http://b.example/p");
}

}  // namespace
}  // namespace tolm_debug::bug_report
