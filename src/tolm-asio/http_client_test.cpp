// The exchange's one deadline covers the name lookup too.
#include "tolm_asio/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_test/run_coro.h"

namespace tolm_asio {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// A lookup that would answer only after a day: only the deadline ends it.
boost::asio::awaitable<HalvoResult<std::vector<std::string>>> hung_lookup(std::string, std::string) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return std::vector<std::string>{"127.0.0.1"};
}

boost::asio::awaitable<HalvoResult<std::vector<std::string>>> loopback_lookup(std::string, std::string) {
  co_return std::vector<std::string>{"127.0.0.1"};
}

TEST(HttpSendTest, AHungNameLookupEndsAtTheDeadline) {
  for (const char* url : {"http://chain.example:8888/v1/chain/get_info", "https://chain.example/v1"}) {
    SCOPED_TRACE(url);
    auto r = tolm_test::run_coro([url]() -> boost::asio::awaitable<HalvoResult<HttpResponse>> {
      HttpRequest req{"POST", url, {}, "{}"};
      HttpClientOptions options;
      options.timeout = std::chrono::milliseconds(150);
      options.resolve = hung_lookup;
      co_return co_await http_send(std::move(req), std::move(options));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::ConnectFailed);
    EXPECT_NE(r.error().msg().find("resolving chain.example did not finish within the time limit"), std::string::npos)
        << r.error().msg();
  }
}

TEST(HttpSendTest, TheLookupsAddressesAreTheOnesConnected) {
  // Port 1 on loopback: nothing listens, so the connection is refused at the
  // address the lookup gave, not at one the system resolver would give.
  auto r = tolm_test::run_coro([]() -> boost::asio::awaitable<HalvoResult<HttpResponse>> {
    HttpRequest req{"POST", "http://no-such-host.invalid:1/", {}, ""};
    HttpClientOptions options;
    options.resolve = loopback_lookup;
    co_return co_await http_send(std::move(req), std::move(options));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::ConnectFailed);
  EXPECT_NE(r.error().msg().find("refused"), std::string::npos) << r.error().msg();
}

}  // namespace
}  // namespace tolm_asio
