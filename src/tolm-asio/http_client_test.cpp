// The exchange's one deadline covers the name lookup too.
#include "tolm_asio/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace tolm_asio {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

template <class F>
auto run(F f) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(f), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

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
    auto r = run([url]() -> boost::asio::awaitable<HalvoResult<HttpResponse>> {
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
  auto r = run([]() -> boost::asio::awaitable<HalvoResult<HttpResponse>> {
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
