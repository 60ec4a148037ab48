// Opening a transport stack on loopback (one UDP and one TCP endpoint, kernel
// ports) beside binding the same sockets bare, in the same run:
// - open: YroStackOpen::open with an empty SN list, until it returns;
// - open_online: the same open with one super node (a minimal one on
//   loopback), until the ping clients are online;
// - bare: a UDP socket bound and a TCP socket bound and listening, closed.
// Wall-clock medians over TOLM_BENCH_OPEN_ROUNDS rounds (20), alternating;
// the stacks are let go after each round, outside the timing. No goal:
// printed for the record (ratio = bare / open).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_ref.h"
#include "yro_bench_identity.h"
#include "yro_bench_io.h"
#include "yro_bench_sn.h"

#include "tolm_base/log/log.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/ping_wait.h"
#include "tolm_yro/assembly/open.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolm_yro::stack::StackGuard;
using tolm_yro::stack::StackOpenParams;
using tolm_yro::stack::YroStackOpen;

size_t open_rounds() {
  const char* v = std::getenv("TOLM_BENCH_OPEN_ROUNDS");
  return v ? std::max<size_t>(1, std::strtoul(v, nullptr, 10)) : 20;
}

tolm_base::Endpoint open_loopback_tcp() {
  return tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp,
                                                 *tolm_base::SocketAddr::from_str("127.0.0.1:0"));
}

double bare_bind_ms() {
  return bench_ref::seconds_of([] {
           sockaddr_in a{};
           a.sin_family = AF_INET;
           a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
           const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
           const int t = ::socket(AF_INET, SOCK_STREAM, 0);
           if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
               ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t, 64) != 0)
             std::abort();
           ::close(u);
           ::close(t);
         }) *
         1e3;
}

// Lets an opened stack go on this thread: its loops are joined first, so
// none of their threads holds the last reference and ends it detached, and
// the stack is gone when this returns (at most a second).
void let_go(std::optional<StackGuard>& guard) {
  std::weak_ptr<tolm_yro::stack::YroStack> weak = guard->stack();
  guard->stack()->net_manager()->listener().stop();
  guard->release_for_test();
  guard.reset();
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One open, until it returns (and, with an SN, until online): milliseconds.
double open_ms(yro_bench::Io& io, const yro_bench::Identity& id, const yro_bench::BenchSn* sn) {
  auto device = id.device.clone();
  device.body->content.endpoints = {yro_bench::loopback(), open_loopback_tcp()};
  auto params = StackOpenParams::new_params();
  if (sn) params.sn_list = std::vector<tolm_base::Device>{sn->device()};
  const auto t0 = Clock::now();
  auto opened =
      boost::asio::co_spawn(io.ctx, YroStackOpen::open(std::move(device), id.key, std::move(params)), boost::asio::use_future);
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
  auto result = opened.get();
  if (!result.ok()) std::abort();
  std::optional<StackGuard> guard(std::move(*result));
  if (sn) {
    auto online = boost::asio::co_spawn(io.ctx, tolm_yro::sn::wait_online(guard->stack()->sn_client().ping()),
                                        boost::asio::use_future);
    if (online.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    auto status = online.get();
    if (!status.ok() || *status != tolm_yro::sn::SnStatus::Online) std::abort();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  let_go(guard);
  return ms;
}

void BM_StackOpen(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Warn);
  const auto id = yro_bench::make_unsigned_identity(3);
  const auto sn_id = yro_bench::make_unsigned_identity(4);
  yro_bench::BenchSn sn(sn_id);
  auto forward = std::make_shared<yro_bench::SnForward>(&sn);
  sn.iface().start(forward);
  yro_bench::Io io;
  for (auto _ : state) {
    std::vector<double> open, online, bare;
    for (size_t i = 0; i < open_rounds(); ++i) {
      open.push_back(open_ms(io, id, nullptr));
      online.push_back(open_ms(io, id, &sn));
      bare.push_back(bare_bind_ms());
    }
    const double o = bench_ref::median(open);
    const double n = bench_ref::median(online);
    const double b = bench_ref::median(bare);
    state.counters["open_ms"] = o;
    state.counters["open_online_ms"] = n;
    state.counters["bare_bind_ms"] = b;
    state.counters["ratio_open"] = o > 0 ? b / o : 0;
    state.counters["ratio_online"] = n > 0 ? b / n : 0;
  }
  sn.stop();
  // A stack whose last reference a scheduler thread held ends on that
  // thread, let go; the process waits for it before it checks for leaks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_StackOpen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
