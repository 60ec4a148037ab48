// A small POST round trip (a 64-byte body out, a 64-byte body back)
// through YroHttpRequestor between two loopback stacks whose tunnel is
// already up: every request opens a stream of its own to vport 84, writes
// the request, reads the head and the body, and lets the stream go. Beside
// it in the same run the same request over plain loopback TCP to a Beast
// server (tolm-asio's client and server), a new connection per request as
// the requestor opens a stream per request. Wall-clock medians and p99 of
// the round trips, the two sides alternating in blocks; ratio = reference
// median / own median (goal: within 3 times the TCP figure, ratio >= 0.33).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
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
#include "tolm_lib/base/http_requestor.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolm_lib::test::Io;
using tolm_lib::test::Side;

const std::string kBody(64, 'b');

int rounds_per_block() {
  const char* v = std::getenv("TOLM_BENCH_RTT_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 40;
}

// B's side: answers every stream the listener gives with 200 and kBody,
// keeping the last streams until their callers let go.
class StreamPeer {
 public:
  explicit StreamPeer(Side& b) : b_(b), thread_([this] { serve(); }) {}
  ~StreamPeer() {
    stop_ = true;
    b_.listener->listener()->stop();
    thread_.join();
  }

 private:
  void serve() {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    std::deque<tolm_lib::test::StreamGuard> held;
    while (!stop_) {
      auto g = tolm_lib::test::accept_one(b_);
      if (!g) continue;
      (void)tolm_lib::test::read_until(*g, tolm_lib::test::request_complete);
      (void)tolm_lib::test::write_all(*g, answer);
      held.push_back(std::move(*g));
      if (held.size() > 8) held.pop_front();
    }
  }
  Side& b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Round trips of one side, wall time in ns each.
using RoundTrip = std::function<asio::awaitable<bool>()>;

std::vector<double> run_block(asio::io_context& ctx, const RoundTrip& once, int n) {
  std::vector<double> out;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!co_await once()) co_return;
      out.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
  };
  auto fut = asio::co_spawn(ctx, task, asio::use_future);
  ctx.restart();
  ctx.run_for(30s);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_PostRoundTrip(benchmark::State& state) {
  Io io;
  Side a(io, 1);
  Side b(io, 2);
  StreamPeer peer(b);
  tolm_lib::YroHttpRequestor requestor(a.stack, b.reachable(), 84);
  const std::string url = "http://" + requestor.remote_addr() + "/non/";

  // The reference: a Beast server on loopback TCP, on threads of its own.
  asio::io_context server_ctx;
  auto handler = [](tolm_asio::HttpServerRequest) -> asio::awaitable<tolm_asio::HttpServerResponse> {
    tolm_asio::HttpServerResponse r;
    r.body = kBody;
    co_return r;
  };
  std::shared_ptr<tolm_asio::HttpServer> server;
  {
    auto bind = [&]() -> asio::awaitable<void> {
      std::string host = "127.0.0.1";
      tolm_asio::HttpServerHandler h = handler;
      tolm_asio::HttpServerOptions options;
      auto s = co_await tolm_asio::HttpServer::bind(std::move(host), 0, std::move(h), std::move(options));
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
  const std::string tcp_url = "http://127.0.0.1:" + std::to_string(server->port()) + "/non/";

  RoundTrip own = [&]() -> asio::awaitable<bool> {
    tolm_lib::HttpRequest req{"POST", url, {{"tolm-non-action", "post-object"}}, kBody};
    auto resp = co_await requestor.send(std::move(req));
    if (!resp.ok() || resp->status != 200) co_return false;
    auto body = co_await resp->read_body(1024);
    co_return body.ok() && *body == kBody;
  };
  RoundTrip ref = [&]() -> asio::awaitable<bool> {
    tolm_asio::HttpRequest req{"POST", tcp_url, {{"tolm-non-action", "post-object"}}, kBody};
    tolm_asio::HttpClientOptions options;
    auto resp = co_await tolm_asio::http_send(std::move(req), std::move(options));
    co_return resp.ok() && resp->status == 200 && resp->body == kBody;
  };

  asio::io_context client_ctx;
  // The tunnel is up before the timing starts.
  if (run_block(client_ctx, own, 3).size() != 3 || run_block(client_ctx, ref, 3).size() != 3) {
    state.SkipWithError("a warm-up round trip failed");
  }
  std::vector<double> own_all, ref_all;
  const int n = rounds_per_block();
  for (auto _ : state) {
    auto o = run_block(client_ctx, own, n);
    auto r = run_block(client_ctx, ref, n);
    if (o.size() != static_cast<size_t>(n) || r.size() != static_cast<size_t>(n)) {
      state.SkipWithError("a round trip failed");
      break;
    }
    own_all.insert(own_all.end(), o.begin(), o.end());
    ref_all.insert(ref_all.end(), r.begin(), r.end());
  }
  const double own_median = bench_ref::median(own_all), ref_median = bench_ref::median(ref_all);
  bench_ref::report(state, own_median, ref_median);
  const double own_p99 = percentile(own_all, 0.99), ref_p99 = percentile(ref_all, 0.99);
  state.counters["own_p99_ns"] = own_p99;
  state.counters["ref_p99_ns"] = ref_p99;
  state.counters["p99_ratio"] = own_p99 > 0 ? ref_p99 / own_p99 : 0;
  state.counters["round_trips"] = static_cast<double>(own_all.size());
  server->stop();
  server_ctx.stop();
  server_thread.join();
}
BENCHMARK(BM_PostRoundTrip)->Iterations(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
