// Goodput of a TCP stream: two TCP streams on the two ends of one loopback
// connection (the transport's TCP connection, records encrypted and
// decrypted as on the wire, the socket's I/O on two io threads, timers on a
// scheduler thread), the user's writes and reads on threads of their own;
// beside plain TCP on loopback moving the same bytes in writes of the same
// size (the argument, KiB: 64, and 288, the most one stream write takes).
// A stream encrypts a batch's records on the writer's thread before the
// batch goes out (side by side, each from the key's IV), so its figure is
// also put beside that ceiling: encoding whole batches of 32 KiB records on
// one thread. Wall clock, alternating rounds, medians:
// own_MBps, ref_MBps, ratio = own / ref, cbc_MBps, cbc_ratio = own / cbc.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "bench_ref.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stream/tcp/record.h"
#include "tolm_yro/stream/tcp/tcp_socket.h"
#include "tolm_yro/stream/tcp/tcp_stream.h"

namespace {

using namespace tolm_yro;
using namespace std::chrono_literals;
using stream::Waker;
using stream::tcp::TcpStream;

size_t tcp_transfer_bytes() {
  const char* v = std::getenv("TOLM_BENCH_TCP_STREAM_MIB");
  return (v != nullptr ? static_cast<size_t>(std::atoi(v)) : 256) << 20;
}

// Two ends of one loopback connection.
std::pair<int, int> connected_pair() {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(lst, 1);
  socklen_t len = sizeof(a);
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int s = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lst);
  return {c, s};
}

tolm_base::crypto::AesKey bench_key() {
  std::array<uint8_t, tolm_base::crypto::AesKey::kLen> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
  return tolm_base::crypto::AesKey(b);
}

class IoThreads {
 public:
  explicit IoThreads(int n) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A waker that a thread waits on. It notifies after letting go of the
// lock, so the woken thread does not run into it and sleep again until the
// waker's unlock wakes it a second time; the state is shared with the
// wakers, as a waker may run after the waiting thread has gone on.
class TcpStreamSignal {
 public:
  Waker waker() {
    return [s = state_] {
      {
        std::lock_guard lock(s->mu);
        s->raised = true;
      }
      s->cv.notify_one();
    };
  }
  void wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, 50ms, [this] { return state_->raised; });
    state_->raised = false;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<TcpStream> stream_on(IoThreads& io, const std::shared_ptr<types::Scheduler>& sched, int fd) {
  auto conn = interface::TcpConnection::adopt(io.executor(), fd);
  if (!conn.ok()) std::abort();
  auto s = TcpStream::create(nullptr, stream::tcp::make_connection_socket(*conn), bench_key(),
                             stream::tcp::TcpStreamSettings{}, sched);
  if (!s.ok()) std::abort();
  return *s;
}

// Seconds to move `bytes` from one stream to the other.
double tcp_stream_seconds(size_t bytes, size_t write) {
  IoThreads io(2);
  auto sched = std::make_shared<types::ThreadScheduler>();
  auto [c, s] = connected_pair();
  auto a = stream_on(io, sched, c);
  auto b = stream_on(io, sched, s);
  std::vector<uint8_t> data(write, 0x5a);
  double secs = bench_ref::seconds_of([&] {
    std::thread writer([&] {
      TcpStreamSignal sig;
      size_t sent = 0;
      while (sent < bytes) {
        auto r = a->poll_write(sig.waker(), std::span<const uint8_t>(data).first(std::min(data.size(), bytes - sent)));
        if (r.is_ready())
          sent += r.value();
        else if (r.is_error())
          break;
        else
          sig.wait();
      }
    });
    TcpStreamSignal sig;
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    while (got < bytes) {
      auto r = b->poll_read(sig.waker(), buf);
      if (r.is_pending()) {
        sig.wait();
        continue;
      }
      if (r.is_error() || r.value() == 0) break;
      got += r.value();
    }
    writer.join();
  });
  (void)a->shutdown(stream::Shutdown::Both, nullptr);
  (void)b->shutdown(stream::Shutdown::Both, nullptr);
  return secs;
}

double kernel_tcp_seconds(size_t bytes, size_t write) {
  // Named, not bound: the lambdas below take them.
  const auto ends = connected_pair();
  const int c = ends.first;
  const int s = ends.second;
  std::vector<uint8_t> data(write, 0x5a);
  double secs = bench_ref::seconds_of([&] {
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < bytes) {
        ssize_t n = ::send(c, data.data(), std::min(data.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
  });
  ::close(c);
  ::close(s);
  return secs;
}

// Seconds to encode `bytes` as the stream's batches of maximal records.
double cbc_seconds(size_t bytes) {
  const stream::tcp::TcpStreamSettings settings;
  const size_t batch = settings.max_record * settings.records();
  std::vector<uint8_t> data(batch, 0x5a);
  std::vector<uint8_t> out(settings.records() * stream::tcp::record_room(settings.max_record));
  const auto key = bench_key();
  return bench_ref::seconds_of([&] {
    for (size_t done = 0; done < bytes; done += batch)
      if (!stream::tcp::encode_records(key, out, 0, data, settings.max_record).ok()) std::abort();
  });
}

void BM_TcpStreamGoodput(benchmark::State& state) {
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Off);
  const size_t bytes = tcp_transfer_bytes();
  const size_t write = static_cast<size_t>(state.range(0)) << 10;
  std::vector<double> own, ref, cbc;
  for (auto _ : state) {
    own.push_back(static_cast<double>(bytes) / tcp_stream_seconds(bytes, write) / 1e6);
    ref.push_back(static_cast<double>(bytes) / kernel_tcp_seconds(bytes, write) / 1e6);
    cbc.push_back(static_cast<double>(bytes) / cbc_seconds(bytes) / 1e6);
  }
  state.counters["own_MBps"] = bench_ref::median(own);
  state.counters["ref_MBps"] = bench_ref::median(ref);
  state.counters["ratio"] = bench_ref::median(own) / bench_ref::median(ref);
  state.counters["cbc_MBps"] = bench_ref::median(cbc);
  state.counters["cbc_ratio"] = bench_ref::median(own) / bench_ref::median(cbc);
  state.SetLabel("ref: kernel TCP on loopback");
}

}  // namespace

BENCHMARK(BM_TcpStreamGoodput)->Arg(64)->Arg(288)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
