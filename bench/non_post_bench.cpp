// POST "/non/" of a 1 KiB object to the object stack's front, answered by a
// router handler without an object: from another stack over an
// established tunnel, one stream per request as the requestor opens them,
// to the HTTP-over-yro listener on vport 84; beside it in the same run the
// same application on the project's TCP HttpServer on loopback, one TCP
// connection per request. Requests a second with 1 and 16 callers at once,
// the two sides alternating in blocks of wall-clock time; ratio = the
// reference's time per request / ours = our rate / the reference's
// (goal >= 0.5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "tolm_lib_testing/two_stacks.h"
#include "bench_ref.h"
#include "tolm_asio/http_client.h"
#include "tolm_asio/http_server.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/http_yro_server/http_yro_listener.h"
#include "tolm_mini/stack/non_request_handler.h"
#include "tolm_mini/stack/non_requestor.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolm_lib::test::Io;
using tolm_lib::test::Side;

int requests_per_block() {
  const char* v = std::getenv("TOLM_BENCH_POST_REQUESTS");
  return v ? std::max(1, std::atoi(v)) : 400;
}

class Taker final : public tolm_lib::RouterHandler {
 public:
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(const tolm_lib::RouterHandlerPostObjectRequest&) override {
    co_return tolm_lib::RouterHandlerPostObjectResult{
        tolm_lib::RouterHandlerAction::Response,
        tolm_base::HalvoResult<tolm_lib::NONPostObjectInputResponse>(tolm_lib::NONPostObjectInputResponse{})};
  }
};

tolm_base::ObjectId dec_id() {
  tolm_base::ObjectId::Bytes b;
  b.fill(0x51);
  return tolm_base::ObjectId(b);
}

// A file object of about 1 KiB, its bytes and id.
tolm_lib::NONObjectInfo kib_object() {
  auto f = tolm_base::new_file(tolm_base::ObjectId(), 10, tolm_base::HashValue(), tolm_base::ChunkList{})
               .user_data(std::vector<uint8_t>(900, 0xAB))
               .build();
  tolm_base::AnyNamedObject any;
  any.value = tolm_base::StandardObject{f};
  return tolm_lib::NONObjectInfo(*any.calculate_id(), *any.to_vec());
}

// One side's sender: true when the answer was a 200.
using Send = std::function<asio::awaitable<bool>()>;

// Seconds of wall time for `total` requests by `callers` at once; each
// request's own time (ns) goes to `each`.
double post_run_block(const Send& send, int total, int callers, std::vector<double>* each = nullptr) {
  asio::io_context ctx;
  int left = total;
  int failed = 0;
  for (int c = 0; c < callers; ++c) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      while (left > 0) {
        --left;
        const auto t0 = std::chrono::steady_clock::now();
        if (!co_await send()) ++failed;
        if (each) each->push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      }
    }, asio::detached);
  }
  const double s = bench_ref::seconds_of([&] { ctx.run_for(60s); });
  return failed == 0 && left <= 0 ? s : -1;
}

void BM_PostObject(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  Io io;
  Side a(io, 1);
  Side b(io, 2);
  b.listener.reset();
  const auto object = kib_object();

  // B's application: the post endpoint and one handler for files of the DEC.
  tolm_mini::http_yro_server::HttpListener app;
  auto zones = std::make_shared<tolm_mini::zone::ZoneManager>(b.me.id, b.me.id.object_id());
  auto router = std::make_shared<tolm_lib::RouterHandlers>();
  router->add_handler("bench", dec_id(), 8, tolm_lib::RouterHandlerAction::Default, std::make_shared<Taker>());
  // Every post of the run comes from one device: no rate limit here.
  auto unlimited = std::make_shared<tolm_mini::stack::PostRateLimiter>(tolm_mini::stack::PostRateLimit{0, 0, 1});
  if (!tolm_mini::stack::NONRequestHandler::register_on(app.server(), zones, tolm_lib::NONInputProtocol::HttpYro,
                                                        router, unlimited)
           .ok()) {
    state.SkipWithError("no post route");
    return;
  }
  // A is a known peer of B's, with a rate above anything the run sends:
  // each request is still paced, and never waits.
  tolm_mini::http_yro_server::HttpYroListenerConfig front;
  front.vouched = [known = a.me.id](const tolm_base::DeviceId& id) { return id == known; };
  front.vouched_rate = tolm_mini::stack::PostRateLimit{1e9, 1e9, 16};
  tolm_mini::http_yro_server::HttpYroListener listener(b.stack, 84, app.handle(), front);
  {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, listener.start(), asio::use_future);
    ctx.run();
    if (!fut.get().ok()) {
      state.SkipWithError("no listener");
      return;
    }
  }

  // The reference: the same application on the TCP server, on threads of
  // its own; the header the yro listener writes is written here.
  asio::io_context server_ctx;
  std::shared_ptr<tolm_asio::HttpServer> server;
  {
    auto handle = app.handle();
    const std::string from = a.me.id.to_string();
    tolm_asio::HttpServerHandler h = [handle, from](tolm_asio::HttpServerRequest req)
        -> asio::awaitable<tolm_asio::HttpServerResponse> {
      req.headers.emplace_back("tolm-remote-device", from);
      auto r = co_await handle->respond(std::nullopt, std::move(req));
      if (!r.ok()) co_return tolm_lib::RequestorHelper::trans_error(std::move(r).error());
      co_return std::move(*r);
    };
    auto bind = [&]() -> asio::awaitable<void> {
      std::string host = "127.0.0.1";
      tolm_asio::HttpServerOptions options;
      auto s = co_await tolm_asio::HttpServer::bind(std::move(host), 0, h, std::move(options));
      if (s.ok()) server = *s;
    };
    auto fut = asio::co_spawn(server_ctx, bind, asio::use_future);
    server_ctx.run();
    server_ctx.restart();
  }
  if (!server) {
    state.SkipWithError("no reference server");
    return;
  }
  asio::co_spawn(server_ctx, [s = server]() -> asio::awaitable<void> { (void)co_await s->run(); }, asio::detached);
  std::thread server_thread([&] { server_ctx.run(); });

  tolm_lib::YroHttpRequestor requestor(a.stack, b.reachable(), 84);
  tolm_lib::NONPostObjectOutputRequest post;
  post.common.dec_id = dec_id();
  post.common.target = b.me.id.object_id();
  post.object = object;
  const auto yro_req = tolm_mini::stack::NONRequestor::encode_post_object_request(requestor.remote_addr(), post, dec_id());
  const auto tcp_req = tolm_mini::stack::NONRequestor::encode_post_object_request(
      "127.0.0.1:" + std::to_string(server->port()), post, dec_id());

  // A failed request says why on stderr (the first few of each side), so a
  // run that stops on one leaves its cause behind.
  std::atomic<int> told{0};
  auto tell = [&told](const char* side, const std::string& why) {
    if (told.fetch_add(1) < 8) std::fprintf(stderr, "%s request failed: %s\n", side, why.c_str());
  };
  Send own = [&]() -> asio::awaitable<bool> {
    auto resp = co_await requestor.send(yro_req);
    if (!resp.ok()) {
      tell("yro", resp.error().to_string());
      co_return false;
    }
    if (resp->status != 200) {
      tell("yro", "status " + std::to_string(resp->status));
      co_return false;
    }
    auto body = co_await resp->read_body(1024);
    if (!body.ok()) tell("yro", "body: " + body.error().to_string());
    co_return body.ok();
  };
  Send ref = [&]() -> asio::awaitable<bool> {
    tolm_asio::HttpClientOptions options;
    auto resp = co_await tolm_asio::http_send(tcp_req, std::move(options));
    if (!resp.ok()) tell("tcp", resp.error().to_string());
    else if (resp->status != 200) tell("tcp", "status " + std::to_string(resp->status));
    co_return resp.ok() && resp->status == 200;
  };

  // The tunnel is up before the timing starts.
  if (post_run_block(own, 4, 1) < 0 || post_run_block(ref, 4, 1) < 0) state.SkipWithError("a warm-up request failed");
  const int n = requests_per_block();
  std::vector<double> own_per, ref_per, own_each, ref_each;
  for (auto _ : state) {
    const double o = post_run_block(own, n, callers, &own_each);
    const double r = post_run_block(ref, n, callers, &ref_each);
    if (o < 0 || r < 0) {
      state.SkipWithError("a request failed");
      break;
    }
    own_per.push_back(o * 1e9 / n);
    ref_per.push_back(r * 1e9 / n);
  }
  const double own_ns = bench_ref::median(own_per), ref_ns = bench_ref::median(ref_per);
  bench_ref::report(state, own_ns, ref_ns);
  state.counters["own_req_per_s"] = own_ns > 0 ? 1e9 / own_ns : 0;
  state.counters["ref_req_per_s"] = ref_ns > 0 ? 1e9 / ref_ns : 0;
  // A request's own time, the median and the 90th percentile: the rate
  // above is the mean, which a few slow requests set.
  auto pct = [](std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["own_p50_us"] = pct(own_each, 0.5) / 1e3;
  state.counters["own_p90_us"] = pct(own_each, 0.9) / 1e3;
  state.counters["ref_p50_us"] = pct(ref_each, 0.5) / 1e3;
  state.counters["ref_p90_us"] = pct(ref_each, 0.9) / 1e3;
  server->stop();
  server_ctx.stop();
  server_thread.join();
}
BENCHMARK(BM_PostObject)->Arg(1)->Arg(16)->Iterations(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
