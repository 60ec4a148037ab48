/*
 * Serves one text command per TCP connection on a loopback port and echoes datagrams that arrive
 * on a fixed vport. open checks the config and binds, start spawns the accept loop and arms the
 * echo, and each accepted client gets its own coroutine and strand. That coroutine reads until the
 * client half-closes, has the text parsed, runs the matching command and closes the socket after
 * the reply. The stack is held weakly and locked for short steps, so a waiting command does not
 * keep it alive. The connection count and the echo tunnel are shared between threads, hence the
 * atomic and the mutex.
 */
#include "tolm_yro/debug/stub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "debug/commands.h"
#include "debug/transfer.h"
#include "tolm_asio/callback_wait.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/download/download_task.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/stack/executor.h"

namespace tolm_yro::debug {

namespace asio = boost::asio;
using asio::ip::tcp;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

struct DebugStub::Impl {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex), acceptor(ex) {}
  asio::any_io_executor executor;
  // Bound and listening by the time open returns; start only begins to accept on it.
  tcp::acceptor acceptor;
  uint16_t port = 0;
  uint16_t bench_max_size = kBenchDatagramMaxSize;
  // Locked when a transfer command runs; if it has gone by then, the command gets a null pointer
  // in its TransferHost.
  std::weak_ptr<ndn::NdnHost> ndn;
  std::atomic<size_t> connections{0};
  // Guards echo, which start fills in while receive callbacks may read it from other threads. Held
  // just long enough to copy the tunnel pointer out.
  std::mutex echo_mu;
  std::optional<datagram::DatagramTunnelGuard> echo;
};

// One accepted client; its socket is touched only on its strand.
struct DebugStub::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // True until the command text is complete or refused. The read timer checks it, so a timer that
  // fires while a command runs leaves the socket open.
  bool reading = true;
  // Set by the read timer before it closes the socket, so the read loop can tell that close from
  // the client's own end of stream.
  bool timed_out = false;
};

namespace {

class SocketWriter final : public ReplyWriter {
 public:
  explicit SocketWriter(tcp::socket& socket) : socket_(socket) {}
  // The text is taken by value so that it lives in the coroutine frame until the whole write is
  // done. Write errors are dropped: a command whose client has left still runs to its end.
  asio::awaitable<void> write(std::string text) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }

 private:
  tcp::socket& socket_;
};

// Counts a connection for as long as it is served.
struct Slot {
  std::atomic<size_t>& count;
  bool held = true;
  // May be called more than once: the exchange lets the first call alone lower the count, so an
  // early release followed by the destructor gives back one slot, not two.
  void release() {
    if (std::exchange(held, false)) count.fetch_sub(1);
  }
  ~Slot() { release(); }
};

}  // namespace

DebugStub::DebugStub(stack::WeakYroStack stack, std::unique_ptr<Impl> impl)
    : stack_(std::move(stack)), impl_(std::move(impl)) {}

DebugStub::~DebugStub() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

uint16_t DebugStub::port() const { return impl_->port; }

// Returns a stub that is bound but not yet accepting. Every failed check or socket step comes back
// as an error, and the unfinished Impl closes its acceptor as it is destroyed.
asio::awaitable<HalvoResult<std::shared_ptr<DebugStub>>> DebugStub::open(stack::WeakYroStack weak,
                                                                         std::weak_ptr<ndn::NdnHost> ndn,
                                                                         uint16_t bench_max_size) {
  auto stack = weak.lock();
  if (!stack) co_return HalvoError(HalvoErrorCode::ErrorState, "DebugStub::open error: the stack is gone");
  if (!stack->config().debug)
    co_return HalvoError(HalvoErrorCode::InvalidParam, "DebugStub::open/debug error: no debug address");
  if (!stack->executor())
    co_return HalvoError(HalvoErrorCode::ErrorState, "DebugStub::open error: the stack has no executor");
  const auto& address = *stack->config().debug;
  // An IPv4 literal, no name look-up.
  boost::system::error_code ec;
  const auto ip = address.host.size() <= 15 ? asio::ip::make_address_v4(address.host, ec) : asio::ip::address_v4();
  if (address.host.size() > 15 || ec)
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         "DebugStub::open/host error: not an IPv4 address: " + address.host);
  // The commands reach the stack and the local files: no other host than
  // this one may give them.
  if (!ip.is_loopback())
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         "DebugStub::open/host error: the debug stub binds a loopback address only, not " +
                             address.host);
  auto impl = std::make_unique<Impl>(stack->executor()->get());
  impl->bench_max_size = bench_max_size;
  impl->ndn = std::move(ndn);
  const tcp::endpoint ep(ip, address.port);
  // Each step runs only if the one before succeeded, so ec keeps the first failure and one check
  // after listen covers all four. The reuse option has to be set before bind to have an effect.
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return HalvoError::from_io(ec, "DebugStub::open/bind " + ep.address().to_string() + ":" +
                                                std::to_string(ep.port()));
  // Read back from the socket because a configured port of 0 lets the system choose one; the log
  // line and port() then give the real number.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  TOLM_INFO(kStubTarget, "DebugStub: listen on {}:{}", ep.address().to_string(), impl->port);
  co_return std::shared_ptr<DebugStub>(new DebugStub(weak, std::move(impl)));
}

// Needs a stub owned by a shared_ptr, since it calls shared_from_this. The accept loop is spawned
// first, so commands are served even when the echo vport cannot be bound.
void DebugStub::start() {
  asio::co_spawn(impl_->executor, listen(shared_from_this()), asio::detached);
  auto stack = stack_.lock();
  if (!stack) return;
  auto bound = stack->datagram_manager().bind(kEchoVport);
  if (!bound.ok()) {
    TOLM_ERROR(kStubTarget, "DebugStub: bind datagram vport {} failed for {}, no echo", kEchoVport,
               bound.error().to_string());
    return;
  }
  {
    std::lock_guard lock(impl_->echo_mu);
    impl_->echo.emplace(std::move(*bound));
  }
  echo_turn(weak_from_this());
}

// Arms a single receive; its callback echoes the batch and posts the next turn. The chain ends
// when the stub or its echo guard is gone.
void DebugStub::echo_turn(const std::weak_ptr<DebugStub>& weak) {
  auto self = weak.lock();
  if (!self) return;
  std::shared_ptr<datagram::DatagramTunnel> tunnel;
  {
    // The lock must be dropped before recv_v: the callback may run inline and takes the same
    // non-recursive mutex, which would deadlock.
    std::lock_guard lock(self->impl_->echo_mu);
    if (!self->impl_->echo) return;
    tunnel = self->impl_->echo->tunnel();
  }
  // The receive holds the stub weakly, so the stub's end releases the vport.
  (void)tunnel->recv_v([weak](std::vector<datagram::ReceivedDatagram> batch) {
    auto stub = weak.lock();
    if (!stub) return;
    std::shared_ptr<datagram::DatagramTunnel> echo;
    {
      std::lock_guard lock(stub->impl_->echo_mu);
      if (!stub->impl_->echo) return;
      echo = stub->impl_->echo->tunnel();
    }
    // Sequence, times, author and the plaintext flag go back as they came, so the sender can match
    // an echo to what it sent. A failed send is ignored and the rest of the batch still goes out.
    for (const auto& d : batch) {
      datagram::DatagramOptions options;
      options.sequence = d.sequence;
      options.create_time = d.create_time;
      options.send_time = d.send_time;
      options.author_id = d.author_id;
      options.plaintext = d.plaintext;
      (void)echo->send_to(d.data, options, d.source, d.from_vport);
    }
    // The next receive off this call: a receive may answer inline, and a
    // busy vport must not deepen the stack.
    asio::post(stub->impl_->executor, [weak] { echo_turn(weak); });
  });
}

asio::awaitable<void> DebugStub::listen(std::shared_ptr<DebugStub> self) {
  for (;;) {
    // A fresh strand per accept becomes the executor of the new socket, so the connection's
    // coroutine and its read timer never touch the socket at the same time.
    auto strand = asio::make_strand(self->impl_->executor);
    auto [ec, socket] = co_await self->impl_->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !self->impl_->acceptor.is_open()) co_return;
    if (ec) continue;
    if (self->stack_.expired()) co_return;
    // fetch_add returns the count before this client. With a limit of 8, the eighth client sees 7
    // and is served; the ninth sees 8, gives its count back and is closed without a reply.
    if (self->impl_->connections.fetch_add(1) >= kMaxConnections) {
      self->impl_->connections.fetch_sub(1);
      TOLM_ERROR(kStubTarget, "DebugStub: {} connections already, connection closed", kMaxConnections);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(strand, serve_connection(self, std::move(conn)), asio::detached);
  }
}

asio::awaitable<void> DebugStub::serve_connection(std::shared_ptr<DebugStub> self, std::shared_ptr<Connection> conn) {
  // Takes over the count that listen has already added; it adds none itself. From here every way
  // out of the coroutine gives the slot back.
  Slot slot{self->impl_->connections};
  auto stack = self->stack_.lock();
  if (!stack) co_return;
  // The read's bound, on the stack's clock; it closes the socket on the
  // connection's strand, and only while the command is still being read.
  auto strand = conn->socket.get_executor();
  stack->scheduler()->call_after(kReadTimeout, [weak = std::weak_ptr<Connection>(conn), strand] {
    asio::post(strand, [weak] {
      auto c = weak.lock();
      if (!c || !c->reading) return;
      c->timed_out = true;
      boost::system::error_code ignored;
      c->socket.close(ignored);
    });
  });
  // Let go before the first wait, so a slow client does not keep the stack alive.
  stack.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    text.append(buf, n);
    // Exactly kMaxCommandText bytes still pass; one more closes the connection with no reply.
    if (text.size() > kMaxCommandText) {
      conn->reading = false;
      TOLM_ERROR(kStubTarget, "DebugStub: command text over {} bytes, connection closed", kMaxCommandText);
      co_return;
    }
    // Tested before ec: the timer's close also shows up as a read error, and breaking out on that
    // would run a half-sent command.
    if (conn->timed_out) {
      TOLM_ERROR(kStubTarget, "read cmd timeout!");
      co_return;
    }
    // The end of stream from the client's half-close arrives here as an error and marks the
    // command as complete.
    if (ec) break;
  }
  conn->reading = false;
  if (!tolm_base::base::text::is_valid_utf8(text)) text.clear();
  SocketWriter writer(conn->socket);
  co_await self->execute(std::move(text), writer);
  // The slot is free before the client sees the end of its reply: a client
  // that connects again at once must not find it still taken.
  slot.release();
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

asio::awaitable<void> DebugStub::execute(std::string text, ReplyWriter& out) {
  {
    // One mutex for all stubs of the process keeps the echoed command lines whole. The block
    // closes before the first co_await, since the coroutine may resume on another thread and a
    // std::mutex must be unlocked by the thread that locked it.
    static std::mutex stdout_mu;
    std::lock_guard lock(stdout_mu);
    std::fwrite("command:", 1, 8, stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // The stack is held weakly across the command's waits: one let go while
  // a command waits ends, and the command finds it gone.
  if (stack_.expired()) co_return;
  // Yields either a ready reply text, for input the parser refuses, or a command to run.
  auto parsed = co_await DebugCommand::parse(stack_, std::move(text));
  if (auto* reply = std::get_if<std::string>(&parsed)) {
    co_await out.write(std::move(*reply));
    co_return;
  }
  // A reference into parsed, which stays in this coroutine's frame until the command is done, so
  // the commands can take their arguments by reference.
  auto& cmd = std::get<DebugCommand>(parsed).value;
  CommandOutcome outcome;
  if (std::holds_alternative<DebugCommand::Test>(cmd)) {
    outcome = co_await commands::test(out);
  } else if (auto* p = std::get_if<DebugCommand::Ping>(&cmd)) {
    outcome = co_await commands::ping(stack_, out, *p);
  } else if (auto* n = std::get_if<DebugCommand::Nc>(&cmd)) {
    outcome = co_await commands::nc(stack_, out, *n);
  } else if (auto* b = std::get_if<DebugCommand::BenchDatagram>(&cmd)) {
    outcome = co_await commands::bench_datagram(stack_, out, *b, impl_->bench_max_size);
  } else if (std::holds_alternative<DebugCommand::SnConnStatus>(cmd)) {
    // Nothing to report: the connection closes without a reply.
  } else {
    auto stack = stack_.lock();
    if (!stack) co_return;
    // The chunk-transfer part holds the stack weakly.
    commands::TransferHost host{impl_->ndn.lock(), stack->scheduler(), transfer::files_folder(stack->config()),
                                stack->config().ndn.max_chunk_len};
    // The host already has what the transfer needs, so the stack is not held while the transfer
    // waits.
    stack.reset();
    if (auto* pc = std::get_if<DebugCommand::PutChunk>(&cmd)) {
      outcome = co_await commands::put_chunk(host, out, *pc);
    } else if (auto* pf = std::get_if<DebugCommand::PutFile>(&cmd)) {
      outcome = co_await commands::put_file(host, out, *pf);
    } else if (auto* gc = std::get_if<DebugCommand::GetChunk>(&cmd)) {
      outcome = co_await commands::get_chunk(host, out, *gc);
    } else if (auto* gf = std::get_if<DebugCommand::GetFile>(&cmd)) {
      outcome = co_await commands::get_file(host, out, *gf);
    }
  }
  // An outcome is the closing error text; without one, the command has already written all it had
  // to say.
  if (outcome) co_await out.write(std::move(*outcome));
}

namespace {

// `d` on `clock`, then back on the awaiting task's executor.
asio::awaitable<void> sleep_on(const std::shared_ptr<types::Scheduler>& clock, types::Scheduler::Duration d) {
  (void)co_await tolm_asio::await_callback<void>([&clock, d](auto done) { clock->call_after(d, std::move(done)); });
}

}  // namespace

// Polls the task once a second on the given clock. Returns nothing when the download finishes,
// otherwise the error text for the client. The pointers are taken by value so that both outlive
// the waits.
asio::awaitable<CommandOutcome> DebugStub::wait_download(std::shared_ptr<types::Scheduler> clock,
                                                         std::shared_ptr<ndn::download::DownloadTask> task,
                                                         uint32_t timeout) {
  using Tag = ndn::download::DownloadTaskState::Tag;
  constexpr uint32_t kFirstSpeedWait = 1800;
  // Two limits apply: up to 1800 idle polls while no speed has been seen yet, then the caller's
  // timeout. With a timeout of 5, a download that has once moved is given up at the fifth poll in
  // a row that shows zero speed.
  uint32_t idle_limit = kFirstSpeedWait;
  uint32_t idle = 0;
  for (;;) {
    const auto state = task->state();
    switch (state.tag) {
      case Tag::Finished:
        co_return std::nullopt;
      case Tag::Error:
        co_return "download err, code: " + state.code.debug_string() + "\r\n";
      case Tag::Downloading:
        if (state.speed > 0) {
          idle = 0;
          if (idle_limit == kFirstSpeedWait) idle_limit = timeout;
        } else {
          ++idle;
        }
        break;
      // A paused poll neither adds to the idle count nor clears it.
      case Tag::Paused:
        break;
    }
    if (idle >= idle_limit) co_return std::string("download timeout\r\n");
    co_await sleep_on(clock, std::chrono::seconds(1));
  }
}

// Gives 0 for a file that is missing, cannot be opened or is empty, so a caller cannot tell these
// apart.
uint64_t DebugStub::local_file_len(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  return ok ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<uint8_t> DebugStub::random_payload(size_t len) {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::vector<uint8_t> out(len);
  uint8_t run = 0;
  for (size_t i = 0; i < len; ++i) {
    // A new byte is drawn at every tenth index. A length of 25 takes three draws, for bytes 0 to
    // 9, 10 to 19 and 20 to 24; a length of 0 takes none.
    if (i % 10 == 0) run = static_cast<uint8_t>(rng());
    out[i] = run;
  }
  return out;
}

}  // namespace tolm_yro::debug
