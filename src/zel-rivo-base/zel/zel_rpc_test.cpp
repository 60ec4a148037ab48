// The chain RPC against a scripted loopback node: exact bodies, the attempt
// loop, answer checking, the ABI cache, the block fallback, table queries and
// TLS verification.
#include "zel_rivo_base/zel/zel_rpc.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"
#include "zel_rivo_base/zel/zel_api.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_testing/error_text.h"
#include "zel_rivo_testing/mock_chain.h"
#include "zel_rivo_testing/test_pki.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using zel_rivo_testing::MockChain;
using zel_rivo_testing::MockReply;

using zel_rivo_testing::error_text;

// The tests look for chain_id "cid" and head_block_num 100 to see that the record was really
// filled from this answer.
const char* kRpcInfo =
    R"({"chain_id":"cid","head_block_num":100,"last_irreversible_block_num":90,"last_irreversible_block_id":"lib"})";
// Describes the same block 1234 as kBlock but with id "bid" instead of "gid", so a test can tell
// which endpoint supplied a result.
const char* kBlockInfo =
    R"({"timestamp":"2023-01-02T03:04:05.500","producer":"p","confirmed":0,"previous":"a","transaction_mroot":"b",)"
    R"("action_mroot":"c","schedule_version":1,"producer_signature":"s","id":"bid","block_num":1234,)"
    R"("ref_block_num":1234,"ref_block_prefix":5})";
const char* kBlock =
    R"({"timestamp":"2023-01-02T03:04:05.500","producer":"p","confirmed":0,"previous":"a","transaction_mroot":"b",)"
    R"("action_mroot":"c","schedule_version":1,"producer_signature":"s","id":"gid","block_num":1234,)"
    R"("ref_block_prefix":5,"transactions":[]})";
const char* kHeaderState =
    R"({"id":"hid","header":{"timestamp":"t","producer":"p","confirmed":0,"previous":"a","transaction_mroot":"b",)"
    R"("action_mroot":"c","schedule_version":1},"block_num":7,"dpos_proposed_irreversible_blocknum":6,)"
    R"("dpos_irreversible_blocknum":5})";
const char* kRo =
    R"({"head_block_num":1,"head_block_id":"h","last_irreversible_block_num":1,"last_irreversible_block_id":"l",)"
    R"("code_hash":"c","pending_transactions":[]})";
// Well-formed JSON that does not match the expected records. It stands for a node that answers but
// refuses, which is a different path from a broken connection.
const char* kChainError = R"({"code":500,"message":"Internal Service Error","error":{"code":3050003}})";

// Gives each test a mock node of its own, so request counts start at zero, and a client with
// default options. Tests copy rpc_ into their lambdas, and that shared ownership keeps the client
// alive while the coroutine runs.
class ZelRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = MockChain::start();
    // A fatal failure in SetUp() makes the framework skip the test body, so the tests can use
    // chain_ and rpc_ without checking them.
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    chain_ = std::move(*m);
    rpc_ = std::make_shared<ZelRpc>(chain_->url());
  }
  std::unique_ptr<MockChain> chain_;
  std::shared_ptr<ZelRpc> rpc_;
};

// Bodies are compared as whole strings, so member order, number or string form and the case of hex
// digits are all pinned. Reordering the assignments that build a body breaks this test.
TEST_F(ZelRpcTest, SendsExactBodies) {
  chain_->set_reply("/v1/chain/get_info", MockReply::json(kRpcInfo));
  chain_->set_reply("/v1/chain/get_block_info", MockReply::json(kBlockInfo));
  chain_->set_reply("/v1/chain/get_block", MockReply::json(kBlock));
  chain_->set_reply("/v1/chain/get_block_header_state", MockReply::json(kHeaderState));
  chain_->set_reply("/v1/chain/get_raw_abi",
                    MockReply::json(R"({"account_name":"a","code_hash":"","abi_hash":"","abi":""})"));
  chain_->set_reply("/v1/chain/push_transaction", MockReply::json(R"({"transaction_id":"tid","processed":{}})"));
  chain_->set_reply("/v1/chain/push_ro_transaction", MockReply::json(kRo));

  // Leaves out context free data and compression, which must still be sent, as "" and 0.
  PushTransactionArgs plain{{"SIG_K1_a", "SIG_K1_b"}, {0x0a, 0xff}, std::nullopt, std::nullopt};
  // Fills both optional fields: the bytes 0x01 0xab must appear as 01ab and the compression as 1.
  PushTransactionArgs packed{{"SIG_K1_a"}, {0x0a, 0xff}, std::vector<uint8_t>{0x01, 0xab}, uint8_t{1}};
  // An explicit compression of 0 must give the same output as an absent one, and empty inputs must
  // give an empty array and empty strings, not missing members.
  PushTransactionArgs zero{{}, {}, std::nullopt, uint8_t{0}};
  // Uses the same bytes as the calls above, yet the expected hex is 0AFF, because the read-only
  // body is written in upper case.
  auto push_ro = [](const ZelRpc& r) -> Task<bool> {
    std::vector<std::string> sigs{"SIG_K1_a"};
    std::vector<uint8_t> trx{0x0a, 0xff};
    auto res = co_await r.push_ro_transaction(sigs, trx, uint8_t{1}, true);
    co_return res.ok();
  };
  // The methods return different result types. Reducing each to a bool lets them share one table,
  // while the request that was sent is checked separately.
  struct Case {
    std::string path;
    std::function<Task<bool>(const ZelRpc&)> call;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/chain/get_info", [](const ZelRpc& r) -> Task<bool> { co_return (co_await r.get_info()).ok(); },
       "{}"},
      {"/v1/chain/get_block_info",
       [](const ZelRpc& r) -> Task<bool> { co_return (co_await r.get_block_info(1234)).ok(); },
       R"({"block_num":1234})"},
      {"/v1/chain/get_block",
       [](const ZelRpc& r) -> Task<bool> { co_return (co_await r.get_block("1234")).ok(); },
       R"({"block_num_or_id":"1234"})"},
      {"/v1/chain/get_block_header_state",
       [](const ZelRpc& r) -> Task<bool> { co_return (co_await r.get_block_header_state("-5")).ok(); },
       R"({"block_num_or_id":"-5"})"},
      {"/v1/chain/get_raw_abi",
       [](const ZelRpc& r) -> Task<bool> { co_return (co_await r.get_raw_abi("zel.token")).ok(); },
       R"({"account_name":"zel.token"})"},
      {"/v1/chain/push_transaction",
       [plain](const ZelRpc& r) -> Task<bool> { co_return (co_await r.push_transaction(plain)).ok(); },
       R"({"signatures":["SIG_K1_a","SIG_K1_b"],"compression":0,"packed_context_free_data":"","packed_trx":"0aff"})"},
      {"/v1/chain/push_transaction",
       [packed](const ZelRpc& r) -> Task<bool> { co_return (co_await r.push_transaction(packed)).ok(); },
       R"({"signatures":["SIG_K1_a"],"compression":1,"packed_context_free_data":"01ab","packed_trx":"0aff"})"},
      {"/v1/chain/push_transaction",
       [zero](const ZelRpc& r) -> Task<bool> { co_return (co_await r.push_transaction(zero)).ok(); },
       R"({"signatures":[],"compression":0,"packed_context_free_data":"","packed_trx":""})"},
      {"/v1/chain/push_ro_transaction",
       push_ro,
       R"({"transaction":{"signatures":["SIG_K1_a"],"compression":1,"packed_context_free_data":"","packed_trx":"0AFF"},"return_failure_traces":true})"},
  };
  for (const auto& c : cases) {
    // The node keeps its requests from case to case, and push_transaction occurs three times, so
    // the check is on growth by one rather than on a total for the path.
    size_t before = chain_->requests().size();
    auto rpc = rpc_;
    auto call = c.call;
    bool ok = tolm_test::run_coro([rpc, call]() -> Task<bool> { co_return co_await call(*rpc); });
    EXPECT_TRUE(ok) << c.path;
    auto reqs = chain_->requests();
    // One new request also shows that a success is not sent again. The assertion is fatal because
    // back() below needs an entry.
    ASSERT_EQ(reqs.size(), before + 1) << c.path;
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, c.path);
    EXPECT_EQ(reqs.back().content_type, "application/json");
    EXPECT_EQ(reqs.back().body, c.body);
  }
}

// Queued replies are used up in order before the standing one from set_reply() applies. Attempt
// one is dropped, attempt two breaks off inside the body, and attempt three succeeds, so both
// kinds of failure lead to another attempt.
TEST_F(ZelRpcTest, TwoFailuresThenSuccess) {
  chain_->queue_reply("/v1/chain/get_info", MockReply::drop());
  chain_->queue_reply("/v1/chain/get_info", MockReply::cut_body(R"({"chain_id":)"));
  chain_->set_reply("/v1/chain/get_info", MockReply::json(kRpcInfo));
  auto rpc = rpc_;
  auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->chain_id, "cid");
  EXPECT_EQ(r->head_block_num, 100);
  // Two failures plus the success; with a limit of two attempts this test would fail.
  EXPECT_EQ(chain_->requests("/v1/chain/get_info").size(), 3u);
}

// The dropped reply is a standing one, so it meets each attempt. After the third the loop gives up
// with Failed and an error that names the operation rather than the last transport error.
TEST_F(ZelRpcTest, ThreeFailuresGiveUp) {
  tolm_base::log::ScopedCapture cap;
  chain_->set_reply("/v1/chain/push_transaction", MockReply::drop());
  auto rpc = rpc_;
  auto r = tolm_test::run_coro([rpc]() { return rpc->push_transaction({}); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  // error_text() yields the text without its position, while msg() still holds the file name, as
  // the next check shows.
  EXPECT_EQ(error_text(r.error()), "push_transaction failed");
  EXPECT_NE(r.error().msg().find("http_helper.cpp:"), std::string::npos);
  EXPECT_EQ(chain_->requests().size(), 3u);
  // The final failure is logged under the target that ZelRpc passes in, whereas the connection
  // errors are logged under the helper's own target. Log filters can therefore tell the two apart.
  EXPECT_TRUE(cap->contains(LogLevel::Error, "zel_rivo_base::zel::zel_rpc", "push_transaction failed"));
  EXPECT_TRUE(cap->contains(LogLevel::Error, "zel_rivo_base::zel::http_helper",
                            "http connect error! host=127.0.0.1, err="));
}

// An answer whose body cannot be read as text counts as a transport failure and is tried again,
// unlike a readable answer that does not fit the record.
TEST(ZelRpcBodyTest, UnreadableBodiesAreRetried) {
  struct Case {
    MockReply reply;
    size_t body_limit;
  };
  // The first and third cases have a limit far above their body size, so the break and the bad
  // byte must be what fails them. kRpcInfo is much longer than 16 bytes, so the second fails on
  // size alone.
  const Case cases[] = {
      {MockReply::cut_body(R"({"chain_id":"x")"), 1024},  // the connection breaks mid-body
      {MockReply::json(kRpcInfo), 16},                       // over the size limit
      {MockReply::json("{\"chain_id\":\"\xff\"}"), 1024},  // not UTF-8
  };
  for (const auto& c : cases) {
    // A new node per case keeps the count of three requests separate.
    auto m = MockChain::start();
    ASSERT_TRUE(m.ok());
    auto chain = std::move(*m);
    chain->set_reply("/v1/chain/get_info", c.reply);
    tolm_asio::HttpClientOptions opts;
    opts.body_limit = c.body_limit;
    auto rpc = std::make_shared<ZelRpc>(chain->url(), opts);
    tolm_base::log::ScopedCapture cap;
    auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.error()), "get_info failed");
    EXPECT_EQ(chain->requests().size(), 3u);
    EXPECT_TRUE(cap->contains(LogLevel::Error, "zel_rivo_base::zel::http_helper", "recv body error! err="));
  }
}

// A body that was read but does not fit the record ends the call after one request with
// InvalidData. The status does not decide this: {} with status 200 fails just as the 500 and 502
// answers do.
TEST_F(ZelRpcTest, AnswerThatIsNoRecordFailsAtOnce) {
  struct Case {
    MockReply reply;
    std::string body;
  };
  const Case cases[] = {
      {MockReply::json(kChainError, 500), kChainError},
      {MockReply::text("text/html", "<html><body>bad gateway</body></html>", 502),
       "<html><body>bad gateway</body></html>"},
      {MockReply::json("{}", 200), "{}"},
  };
  for (const auto& c : cases) {
    auto m = MockChain::start();
    ASSERT_TRUE(m.ok());
    auto chain = std::move(*m);
    chain->set_reply("/v1/chain/get_info", c.reply);
    auto rpc = std::make_shared<ZelRpc>(chain->url());
    auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
    // rfind(text, 0) == 0 is a test for a prefix. The parser's own wording after err= is left open
    // on purpose of this check, so it may change freely.
    EXPECT_EQ(error_text(r.error()).rfind("recv " + c.body + " error! err=", 0), 0u) << r.error().msg();
    EXPECT_EQ(chain->requests().size(), 1u);
  }
}

// A large answer reaches the error text and the log cut to its first 512
// bytes, with control bytes escaped, and its full length named.
TEST(ZelRpcBodyTest, LargeAnswersAreCutAndEscapedInErrors) {
  // The start of the page holds the four bytes that need escaping: an escape byte, a carriage
  // return, a line feed and a backslash. They lie well inside the first 512 bytes, so the cut
  // cannot hide them.
  std::string page = "<html>\x1b[31mred\r\nline\\" + std::string(100000, 'x') + "</html>";
  auto m = MockChain::start();
  ASSERT_TRUE(m.ok());
  auto chain = std::move(*m);
  chain->set_reply("/v1/chain/get_info", MockReply::text("text/html", page, 502));
  auto rpc = std::make_shared<ZelRpc>(chain->url());
  tolm_base::log::ScopedCapture cap;
  auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
  // The expected text comes from the same function that the error path uses, so the checks that
  // follow first pin its form against literals and then look for it in the error.
  const std::string shown = answer_excerpt(page);
  EXPECT_EQ(shown.rfind("<html>\\x1b[31mred\\r\\nline\\\\xxx", 0), 0u) << shown.substr(0, 40);
  // The parts add up as 6 + 1 + 7 + 2 + 4 + 1 = 21 bytes before the run of x, then 100000, then 7
  // for the closing tag.
  ASSERT_EQ(page.size(), 100028u);
  // 512 bytes, six of them widened by their escapes, then the length.
  EXPECT_EQ(shown, shown.substr(0, 518) + "... (100028 bytes in all)");
  // The escape byte grows from one character to four, and the other three special bytes from one
  // to two, so 3 + 1 + 1 + 1 = 6 are added and 512 becomes 518.
  EXPECT_EQ(shown.size(), 518 + std::string("... (100028 bytes in all)").size());
  EXPECT_EQ(error_text(r.error()).rfind("recv " + shown + " error! err=", 0), 0u);
  // The excerpt takes 543 characters, which leaves ample room for the position and the parser's
  // message while still catching a page that is passed on whole.
  EXPECT_LT(r.error().msg().size(), 2000u);
  // The log must obey the same limits as the error. A raw escape byte there could start a terminal
  // colour sequence such as the one in this page.
  for (const auto& e : cap->entries()) {
    EXPECT_LT(e.message.size(), 2000u);
    EXPECT_EQ(e.message.find('\x1b'), std::string::npos);
  }
  // Short printable answers stay as they are.
  EXPECT_EQ(answer_excerpt(kChainError), kChainError);
}

// Loopback addresses are exempt in three spellings, by IPv4 number, by name and by bracketed IPv6
// number. An address that is no URL gives no warning either; it is reported when a call is made.
TEST(ZelRpcAddressTest, PlainHttpToAnotherMachineIsWarnedOf) {
  struct Case {
    const char* url;
    bool warns;
  };
  const Case cases[] = {
      {"http://10.1.2.3:8888", true},         {"http://chain.example", true},
      {"https://chain.example", false},       {"http://127.0.0.1:8888", false},
      {"http://localhost:8888/", false},      {"http://[::1]:8888", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto w = plain_http_warning(c.url, "zel_server");
    ASSERT_EQ(w.has_value(), c.warns);
    if (w) {
      // The message repeats the setting's name and the address as it was given.
      EXPECT_EQ(w->rfind(std::string("zel_server ") + c.url + " is plain http", 0), 0u) << *w;
    }
  }
  // The capture must exist before the client is built, because the constructor itself logs the
  // warning and no request is sent here.
  tolm_base::log::ScopedCapture cap;
  ZelRpc rpc("http://10.1.2.3:8888");
  EXPECT_TRUE(cap->contains(LogLevel::Warn, "zel_rivo_base::zel::zel_rpc", "zel_server http://10.1.2.3:8888 is plain http"));
}

// The overloads without options run with the client's defaults.
TEST_F(ZelRpcTest, PostHelpersWithDefaultOptions) {
  chain_->set_reply("/v1/chain/get_info", MockReply::json(kRpcInfo));
  const std::string url = chain_->url() + "/v1/chain/get_info";
  auto by_json = tolm_test::run_coro([url]() -> Task<HalvoResult<GetInfoResult>> {
    // The body and the value made from it are locals of this coroutine, so they stay alive until
    // the awaited post has finished.
    boost::json::object body;
    body["a"] = 1;
    boost::json::value v(std::move(body));
    co_return co_await http_post_json<GetInfoResult>(url, v);
  });
  ASSERT_TRUE(by_json.ok()) << by_json.error().to_string();
  EXPECT_EQ(by_json->chain_id, "cid");
  auto by_text = tolm_test::run_coro([url]() -> Task<HalvoResult<GetInfoResult>> {
    std::optional<std::string> type("application/json");
    co_return co_await http_post_text<GetInfoResult>(url, "{}", std::move(type));
  });
  ASSERT_TRUE(by_text.ok()) << by_text.error().to_string();
  EXPECT_EQ(by_text->head_block_num, 100);
  auto sent = chain_->requests("/v1/chain/get_info");
  // Both posts go to one path, so the list holds them in the order sent: the serialized value
  // first, then the text, which must arrive unchanged.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"a":1})");
  EXPECT_EQ(sent[1].body, "{}");
}

// The body decides, not the status: a valid record sent with status 500 is a success. Together
// with the {} case under status 200 this shows that the status is ignored in both directions.
TEST_F(ZelRpcTest, ErrorStatusWithValidRecordSucceeds) {
  chain_->set_reply("/v1/chain/get_info", MockReply::json(kRpcInfo, 500));
  auto rpc = rpc_;
  EXPECT_TRUE(tolm_test::run_coro([rpc]() { return rpc->get_info(); }).ok());
}

// The two failure kinds in one call. The dropped connection earns a second attempt, and the
// readable but unfitting "oops" then stops the loop, so there are two requests and not three.
TEST_F(ZelRpcTest, ConnectFailureThenBadAnswer) {
  chain_->queue_reply("/v1/chain/get_info", MockReply::drop());
  chain_->set_reply("/v1/chain/get_info", MockReply::text("text/plain", "oops"));
  auto rpc = rpc_;
  auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(chain_->requests().size(), 2u);
}

// The returned error names just the operation, so the log is where a maintainer finds which host
// refused. The IPv6 host must keep its brackets there.
TEST(ZelRpcAddressTest, RefusedConnectionsNameTheHost) {
  uint16_t port = zel_rivo_testing::closed_port();
  struct Case {
    std::string server;
    std::string host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port), "127.0.0.1"},
      {"http://[::1]:" + std::to_string(port), "[::1]"},
  };
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture cap;
    auto rpc = std::make_shared<ZelRpc>(c.server);
    auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
    EXPECT_EQ(error_text(r.error()), "get_info failed");
    // Counts one matching entry per attempt, since a single contains() check could not tell one
    // attempt from three.
    size_t connect_errors = 0;
    for (const auto& e : cap->entries()) {
      if (e.message.find("http connect error! host=" + c.host + ", err=") != std::string::npos) {
        ++connect_errors;
      }
    }
    EXPECT_EQ(connect_errors, 3u) << c.server;
  }
}

// The constructor drops exactly one trailing slash. "/" and "/base/" therefore behave like "" and
// "/base", while "//" keeps a slash and asks for //v1/chain/get_info, which is why that path has a
// reply of its own.
TEST(ZelRpcAddressTest, BaseAddressForms) {
  auto m = MockChain::start();
  ASSERT_TRUE(m.ok());
  auto chain = std::move(*m);
  chain->set_reply("/v1/chain/get_info", MockReply::json(kRpcInfo));
  chain->set_reply("//v1/chain/get_info", MockReply::json(kRpcInfo));
  chain->set_reply("/base/v1/chain/get_info", MockReply::json(kRpcInfo));
  struct Case {
    std::string suffix;
    std::string target;
  };
  const Case cases[] = {
      {"", "/v1/chain/get_info"},
      {"/", "/v1/chain/get_info"},
      {"//", "//v1/chain/get_info"},
      {"/base", "/base/v1/chain/get_info"},
      {"/base/", "/base/v1/chain/get_info"},
  };
  for (const auto& c : cases) {
    auto rpc = std::make_shared<ZelRpc>(chain->url() + c.suffix);
    ASSERT_TRUE(tolm_test::run_coro([rpc]() { return rpc->get_info(); }).ok()) << c.suffix;
    EXPECT_EQ(chain->requests().back().target, c.target);
  }
  // The constructor accepts an address it cannot use. The error appears at the first call, as
  // InvalidParam and not Failed, which sets a bad setting apart from a node that cannot be
  // reached.
  auto bad = std::make_shared<ZelRpc>("not a url");
  auto r = tolm_test::run_coro([bad]() { return bad->get_info(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  // A lone slash is trimmed to an empty address.
  EXPECT_TRUE(std::make_shared<ZelRpc>("/")->server().empty());
}

TEST_F(ZelRpcTest, BinaryAbiDecodesBase64) {
  struct Case {
    std::string abi;
    bool ok;
    std::string bytes;
  };
  // Five and nine characters leave one over after division by four. With a final "=" that
  // character is dropped, so QUJD= decodes as QUJD; QUJDRA==x ends in x, keeps its nine characters
  // and fails on length.
  const Case cases[] = {
      {"QUJD", true, "ABC"},
      {"QUJD=", true, "ABC"},        // a stray "=" leaving one character over
      {"QUJDRA==", true, "ABCD"},
      {"QUJDREVG=", true, "ABCDEF"},
      {"QUI=", true, "AB"},
      {"", true, ""},
      {"QUJDRA==x", false, ""},
      {"QU=D", false, ""},
      {"QUJ", false, ""},
      {"QU*D", false, ""},
  };
  for (const auto& c : cases) {
    chain_->set_reply("/v1/chain/get_raw_abi",
                      MockReply::json(R"({"account_name":"x","code_hash":"","abi_hash":"","abi":")" + c.abi + "\"}"));
    tolm_base::log::ScopedCapture cap;
    auto rpc = rpc_;
    auto r = tolm_test::run_coro([rpc]() { return rpc->get_binary_abi("zel.token"); });
    ASSERT_EQ(r.ok(), c.ok) << c.abi;
    if (c.ok) {
      // The scripted answer says "x", so this proves that the returned name comes from the
      // argument.
      EXPECT_EQ(r->account_name, "zel.token");
      EXPECT_EQ(std::string(r->abi.begin(), r->abi.end()), c.bytes);
    } else {
      // base64_decode() reports InvalidData, but get_binary_abi() wraps it as Failed and quotes
      // the ABI text. Callers must not expect the inner code.
      EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
      EXPECT_EQ(error_text(r.error()).rfind("decode " + c.abi + " failed. ", 0), 0u) << r.error().msg();
      EXPECT_TRUE(cap->contains(LogLevel::Error, "zel_rivo_base::zel::zel_rpc", "decode " + c.abi));
    }
  }
}

// "eosio::abi/1.1" with empty sections, in base64.
std::string abi_base64(char minor) {
  // The first byte, 14, is the length of the version text. It is a separate literal because the e
  // of "eosio" is a hex digit and would otherwise be read as part of the escape. Seven zero bytes
  // follow, which makes 1 + 14 + 7 = 22 bytes.
  std::string raw = std::string("\x0e") + "eosio::abi/1." + minor + std::string(7, '\0');
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Packs up to three bytes into 24 bits and writes them as four symbols of six bits. Missing
  // bytes leave zero bits and turn into "=": of 22 bytes the last group has one, so the text ends
  // in "==".
  for (size_t i = 0; i < raw.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<uint8_t>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) v |= static_cast<uint8_t>(raw[i + 2]);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += i + 1 < raw.size() ? kAlpha[(v >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? kAlpha[v & 63] : '=';
  }
  return out;
}

MockReply raw_abi_reply(const std::string& b64) {
  return MockReply::json(R"({"account_name":"zel.token","code_hash":"","abi_hash":"","abi":")" + b64 + "\"}");
}

// The flag passed to get_cached_abi() asks for a reload. The running request count shows which
// calls reached the node and which were answered from the cache.
TEST_F(ZelRpcTest, AbiCacheFetchesOnce) {
  auto api = std::make_shared<ZelApi>(rpc_);
  chain_->set_reply("/v1/chain/get_raw_abi", raw_abi_reply(abi_base64('1')));
  auto first = tolm_test::run_coro([api]() { return api->get_cached_abi("zel.token", false); });
  ASSERT_TRUE(first.second.ok()) << first.second.error().to_string();
  EXPECT_EQ(first.first, "zel.token");
  EXPECT_EQ((*first.second)->abi.version, "eosio::abi/1.1");
  auto second = tolm_test::run_coro([api]() { return api->get_cached_abi("zel.token", false); });
  ASSERT_TRUE(second.second.ok());
  // The handles compare equal and the count stays at one, so the second call got the cached entry.
  EXPECT_EQ(*second.second, *first.second);
  EXPECT_EQ(chain_->requests().size(), 1u);

  // The node now offers version 1.2, so the version seen below tells a real reload from a cached
  // answer.
  chain_->set_reply("/v1/chain/get_raw_abi", raw_abi_reply(abi_base64('2')));
  auto reloaded = tolm_test::run_coro([api]() { return api->get_cached_abi("zel.token", true); });
  ASSERT_TRUE(reloaded.second.ok());
  EXPECT_EQ((*reloaded.second)->abi.version, "eosio::abi/1.2");
  EXPECT_EQ(chain_->requests().size(), 2u);
  // The caller's old entry stays valid after the replacement.
  EXPECT_EQ((*first.second)->abi.version, "eosio::abi/1.1");

  // A failed reload leaves the cached entry in place.
  chain_->set_reply("/v1/chain/get_raw_abi", MockReply::json(kChainError, 500));
  auto failed = tolm_test::run_coro([api]() { return api->get_cached_abi("zel.token", true); });
  ASSERT_FALSE(failed.second.ok());
  // The account name comes back beside the result even when the fetch fails.
  EXPECT_EQ(failed.first, "zel.token");
  auto after = tolm_test::run_coro([api]() { return api->get_cached_abi("zel.token", false); });
  ASSERT_TRUE(after.second.ok());
  EXPECT_EQ(*after.second, *reloaded.second);
  // The first fetch, the reload and the failed reload make three; the lookup after the failure
  // added none.
  EXPECT_EQ(chain_->requests().size(), 3u);

  // An ABI the reader refuses is not cached.
  chain_->set_reply("/v1/chain/get_raw_abi", raw_abi_reply(""));
  // Empty text is valid base64 for zero bytes, so the refusal comes from reading the ABI and not
  // from decoding it.
  auto refused = tolm_test::run_coro([api]() { return api->get_cached_abi("other", false); });
  ASSERT_FALSE(refused.second.ok());
  EXPECT_FALSE(tolm_test::run_coro([api]() { return api->get_cached_abi("other", false); }).second.ok());
  // Both lookups of "other" went to the node, 3 + 2 = 5, so the refusal was not remembered.
  EXPECT_EQ(chain_->requests().size(), 5u);
}

// Steps through the three outcomes: get_block_info answers, get_block steps in after it fails, and
// both fail.
TEST_F(ZelRpcTest, BlockLookupFallsBack) {
  auto api = std::make_shared<ZelApi>(rpc_);
  chain_->set_reply("/v1/chain/get_block_info", MockReply::json(kBlockInfo));
  auto direct = tolm_test::run_coro([api]() { return api->try_get_block_info(1234); });
  ASSERT_TRUE(direct.ok()) << direct.error().to_string();
  EXPECT_EQ(direct->id, "bid");
  EXPECT_EQ(direct->timestamp, "2023-01-02T03:04:05.500");

  chain_->set_reply("/v1/chain/get_block_info", MockReply::json(kChainError, 500));
  chain_->set_reply("/v1/chain/get_block", MockReply::json(kBlock));
  auto fallback = tolm_test::run_coro([api]() { return api->try_get_block_info(1234); });
  ASSERT_TRUE(fallback.ok()) << fallback.error().to_string();
  // The id "gid" occurs in kBlock alone, so the result came from the fallback.
  EXPECT_EQ(fallback->id, "gid");
  EXPECT_EQ(fallback->block_num, 1234);
  // The fallback has to turn the integer into a string, since get_block() takes a number or an id
  // as text.
  EXPECT_EQ(chain_->requests("/v1/chain/get_block").back().body, R"({"block_num_or_id":"1234"})");

  chain_->set_reply("/v1/chain/get_block", MockReply::drop());
  auto both = tolm_test::run_coro([api]() { return api->try_get_block_info(1234); });
  ASSERT_FALSE(both.ok());
  // When both lookups fail, the caller sees the error of the second one.
  EXPECT_EQ(error_text(both.error()), "get_block failed");
}

// Both lookups run their own full attempt loop, so a node that refuses connections costs 3 + 3 = 6
// attempts before the caller hears of it.
TEST(ZelApiTest, RefusedChainMakesSixAttempts) {
  auto rpc = std::make_shared<ZelRpc>("http://127.0.0.1:" + std::to_string(zel_rivo_testing::closed_port()));
  auto api = std::make_shared<ZelApi>(rpc);
  tolm_base::log::ScopedCapture cap;
  auto r = tolm_test::run_coro([api]() { return api->try_get_block_info(1); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), "get_block failed");
  size_t attempts = 0;
  // The comparison adds 1 for each matching entry and 0 for the rest.
  for (const auto& e : cap->entries()) attempts += e.message.find("http connect error!") != std::string::npos;
  EXPECT_EQ(attempts, 6u);
}

// A complete challenge row, reused below both unchanged and with one member altered.
const std::string kRpcRow =
    R"({"order_id":42,"pre_merkle_root":"aa","pre_data_block_count":3,"merkle_root":"bb","data_block_count":3,)"
    R"("merkle_submitter":"m","data_id":1,"hash_data":"h","challenge_times":0,"nonce":"n","state":3,"challenge_date":"d"})";

// The order id is sent as both lower and upper bound, so the query covers the single key 42.
// Member order in the body is pinned here too.
TEST_F(ZelRpcTest, ChallengeQuery) {
  auto client = std::make_shared<ZelClient>(std::make_shared<ZelApi>(rpc_), "http://tracker");
  chain_->set_reply("/v1/chain/get_table_rows", MockReply::json(R"({"rows":[)" + kRpcRow + R"(],"more":false,"next_key":""})"));
  auto r = tolm_test::run_coro([client]() { return client->get_challenge_info("42", std::nullopt); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].state, 3u);
  EXPECT_EQ(chain_->requests().back().body,
            R"({"json":true,"code":"zel.token","table":"zelhallenge","scope":"zel.token","lower_bound":"42",)"
            R"("upper_bound":"42","reverse":true})");

  // No matching row is a success with an empty list, not an error. A given limit is sent between
  // upper_bound and reverse, while the absent one in the first query leaves no member behind.
  chain_->set_reply("/v1/chain/get_table_rows", MockReply::json(R"({"rows":[],"more":false,"next_key":""})"));
  auto empty = tolm_test::run_coro([client]() { return client->get_challenge_info("42", 5); });
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(chain_->requests().back().body,
            R"({"json":true,"code":"zel.token","table":"zelhallenge","scope":"zel.token","lower_bound":"42",)"
            R"("upper_bound":"42","limit":5,"reverse":true})");

  std::string bad_row = kRpcRow;
  // Nine is the length of "state":3 with its quotes. The replacement makes the number a string.
  bad_row.replace(bad_row.find(R"("state":3)"), 9, R"("state":"3")");
  chain_->set_reply("/v1/chain/get_table_rows",
                    MockReply::json(R"({"rows":[)" + kRpcRow + "," + bad_row + R"(],"more":false,"next_key":""})"));
  // The first row is still good, yet the whole answer is refused: one row with a wrong type fails
  // the list instead of being skipped.
  auto bad = tolm_test::run_coro([client]() { return client->get_challenge_info("42", std::nullopt); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidData);
}

// The address column holds JSON as text inside the JSON answer, so it is parsed a second time, and
// failures can come from either level.
TEST_F(ZelRpcTest, TolmInfoQuery) {
  auto client = std::make_shared<ZelClient>(std::make_shared<ZelApi>(rpc_), "http://tracker");
  struct Case {
    std::string rows;
    HalvoErrorCode code;  // Ok for success
    std::string text;     // addr, or the start of the error text
  };
  // The second case shows that the first row is the one used, that an extra member in its address
  // is ignored and that the unreadable address in the next row does no harm. No rows gives
  // NotFound, while an address that cannot be parsed or lacks addr gives Failed.
  const Case cases[] = {
      {R"([{"account":"alice","address":"{\"addr\":\"5aX\"}"}])", HalvoErrorCode::Ok, "5aX"},
      {R"([{"account":"bob","address":"{\"addr\":\"5bY\",\"v\":1}"},{"account":"alice","address":"x"}])",
       HalvoErrorCode::Ok, "5bY"},
      {"[]", HalvoErrorCode::NotFound, "can't find alice tolm info"},
      {R"([{"account":"alice","address":"not json"}])", HalvoErrorCode::Failed, "parse not json failed "},
      {R"([{"account":"alice","address":"{}"}])", HalvoErrorCode::Failed, "parse {} failed missing field `addr`"},
  };
  for (const auto& c : cases) {
    chain_->set_reply("/v1/chain/get_table_rows",
                      MockReply::json(R"({"rows":)" + c.rows + R"(,"more":false,"next_key":""})"));
    auto r = tolm_test::run_coro([client]() { return client->get_tolm_info("alice"); });
    if (c.code == HalvoErrorCode::Ok) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->addr, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.rows;
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(error_text(r.error()).rfind(c.text, 0), 0u) << r.error().msg();
    }
    EXPECT_EQ(chain_->requests().back().body,
              R"({"json":true,"code":"tolmaddrinfo","table":"accountmap","scope":"tolmaddrinfo",)"
              R"("lower_bound":"alice","upper_bound":"alice"})");
  }
  // A transport failure keeps its own text naming get_table_rows, so it differs from a missing
  // account.
  chain_->set_reply("/v1/chain/get_table_rows", MockReply::drop());
  auto gave_up = tolm_test::run_coro([client]() { return client->get_tolm_info("alice"); });
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(error_text(gave_up.error()), "get_table_rows failed");
}

class ZelRpcTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = zel_rivo_testing::make_test_pki({}, {"127.0.0.1"});
    ASSERT_TRUE(pki.ok()) << pki.error().to_string();
    auto m = MockChain::start(zel_rivo_testing::MockTls{pki->server_cert_pem, pki->server_key_pem});
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    chain_ = std::move(*m);
    chain_->set_reply("/v1/chain/get_info", MockReply::json(kRpcInfo));
    dir_ = temp_.path();
    ca_file_ = dir_ / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // client reads it.
    std::ofstream(ca_file_) << pki->ca_cert_pem;
  }
  // Must live as long as the fixture, since dir_ and ca_file_ point into this directory.
  tolm_test::TestTempDir temp_;
  std::unique_ptr<MockChain> chain_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

// The positive counterpart to the refusals below: the same node and certificate are accepted once
// ca_file names the authority and the URL uses the certified address.
TEST_F(ZelRpcTlsTest, TrustsTheConfiguredCa) {
  tolm_asio::HttpClientOptions opts;
  opts.ca_file = ca_file_.string();
  auto rpc = std::make_shared<ZelRpc>(chain_->url(), opts);
  auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->chain_id, "cid");
  EXPECT_EQ(chain_->requests().back().body, "{}");
}

// Checks the two halves of verification apart. The first case has the right host but no known
// authority, the second has the authority but a host name the certificate does not carry.
TEST_F(ZelRpcTlsTest, RefusesUnknownCaAndWrongHost) {
  tolm_asio::HttpClientOptions with_ca;
  with_ca.ca_file = ca_file_.string();
  struct Case {
    std::string url;
    tolm_asio::HttpClientOptions opts;
  };
  const Case cases[] = {
      {chain_->url(), {}},  // the system store does not know the test CA
      {"https://localhost:" + std::to_string(chain_->port()), with_ca},  // the certificate names 127.0.0.1 only
  };
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture cap;
    auto rpc = std::make_shared<ZelRpc>(c.url, c.opts);
    auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
    ASSERT_FALSE(r.ok()) << c.url;
    // A failed verification is reported like any other connection failure, so the reason is found
    // in the log and not in the returned error.
    EXPECT_EQ(error_text(r.error()), "get_info failed");
    EXPECT_TRUE(cap->contains(LogLevel::Error, "zel_rivo_base::zel::http_helper", "http connect error!"));
    EXPECT_TRUE(cap->contains("certificate verify failed")) << c.url;
  }
  // Verification fails during the handshake, before any HTTP data is sent, so the node has no
  // request on record.
  EXPECT_TRUE(chain_->requests().empty());
}

// A missing file gives InvalidParam, not the Failed of a refused certificate, so a wrong setting
// can be told from a node that is not trusted.
TEST_F(ZelRpcTlsTest, MissingCaFileIsAConfigurationError) {
  tolm_asio::HttpClientOptions opts;
  opts.ca_file = (dir_ / "missing.pem").string();
  auto rpc = std::make_shared<ZelRpc>(chain_->url(), opts);
  auto r = tolm_test::run_coro([rpc]() { return rpc->get_info(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
}

}  // namespace
}  // namespace zel_rivo_base::zel
