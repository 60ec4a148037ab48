#pragma once
// For the tests of the request front and of what posts to it: two transport
// stacks on loopback (the client library's rig), the object stack's HTTP
// application served on vport 84 of side B by an HttpYroListener, and the
// ways A reaches it: a requestor, or a raw stream for bytes no requestor sends.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolm_lib_testing/two_stacks.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/http_yro_server/http_yro_listener.h"
#include "tolm_test/eventually.h"

namespace tolm_mini::http_yro_server::test {

using namespace std::chrono_literals;

using tolm_lib::test::run_bounded;

struct YroFront {
  tolm_lib::test::Io io;
  tolm_lib::test::Side a;
  tolm_lib::test::Side b;
  std::unique_ptr<HttpYroListener> listener;

  // `a_options`: what the posting side's stack is made with.
  explicit YroFront(std::shared_ptr<const HttpApp> app, HttpYroListenerConfig config = {},
                    tolm_lib::test::SideOptions a_options = {})
      : a(io, 1, {}, std::move(a_options)), b(io, 2) {
    // The rig's own listener on 84 makes way for the front.
    b.listener.reset();
    listener = std::make_unique<HttpYroListener>(b.stack, 84, std::move(app), std::move(config));
    auto started = run_bounded(listener->start());
    EXPECT_TRUE(started && started->ok());
  }
  // The connections still open end first (their peers are gone by now):
  // a connection task still waiting on its stream when the threads stop
  // would be left behind.
  ~YroFront() {
    EXPECT_TRUE(tolm_test::eventually([&] { return listener->open_connections() == 0; }, 5s));
    listener.reset();
  }

  std::string addr() const { return b.me.id.to_string() + ":84"; }
  std::unique_ptr<tolm_lib::YroHttpRequestor> requestor() const {
    return std::make_unique<tolm_lib::YroHttpRequestor>(a.stack, b.reachable(), 84);
  }

  // The request as A's requestor sends it (it never writes
  // tolm-remote-device: that header is left out), the answer read whole.
  tolm_base::HalvoResult<tolm_asio::HttpServerResponse> respond(const tolm_asio::HttpServerRequest& req) const {
    tolm_lib::HttpRequest out;
    out.method = req.method;
    out.url = "http://" + addr() + req.target;
    for (const auto& h : req.headers) {
      if (!tolm_lib::RequestorHelper::last_header({h}, tolm_lib::kHeaderRemoteDevice)) out.headers.push_back(h);
    }
    out.body = req.body;
    std::shared_ptr<tolm_lib::HttpRequestor> r = requestor();
    auto got = run_bounded([](std::shared_ptr<tolm_lib::HttpRequestor> via, tolm_lib::HttpRequest request)
                               -> boost::asio::awaitable<tolm_base::HalvoResult<tolm_asio::HttpServerResponse>> {
      HALVO_CO_TRY(auto resp, co_await via->send(std::move(request)));
      HALVO_CO_TRY(auto body, co_await resp.read_body(1 << 20));
      tolm_asio::HttpServerResponse s;
      s.status = resp.status;
      s.headers = resp.headers;
      const std::string* type = tolm_lib::RequestorHelper::last_header(resp.headers, "content-type");
      s.content_type = type ? *type : "";
      s.body = std::move(body);
      co_return s;
    }(r, std::move(out)));
    if (!got) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Timeout, "no answer within 10 s");
    return std::move(*got);
  }

  // A stream from A to vport 84 of B, for bytes of one's own.
  std::optional<tolm_yro::stream::StreamGuard> raw_stream() { return raw_stream_from(a); }
  // The same from another side of the front's threads.
  std::optional<tolm_yro::stream::StreamGuard> raw_stream_from(tolm_lib::test::Side& from) {
    auto done = std::make_shared<std::promise<tolm_base::HalvoResult<tolm_yro::stream::StreamGuard>>>();
    auto fut = done->get_future();
    const auto there = b.reachable();
    from.streams->connect(84, {}, tolm_yro::tunnel::BuildTunnelParams{there.desc, std::nullopt, there.clone()},
                          [done](tolm_base::HalvoResult<tolm_yro::stream::StreamGuard> r) { done->set_value(std::move(r)); });
    if (fut.wait_for(5s) != std::future_status::ready) return std::nullopt;
    auto r = fut.get();
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  }
};

// A whole answer on a raw stream: its head and as many body bytes as it
// declares; empty when none came within 5 s.
inline std::string read_answer(const tolm_yro::stream::StreamGuard& g) {
  return tolm_lib::test::read_until(g, tolm_lib::test::request_complete).bytes;
}

}  // namespace tolm_mini::http_yro_server::test
