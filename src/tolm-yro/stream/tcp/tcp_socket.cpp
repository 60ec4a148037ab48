#include "tolm_yro/stream/tcp/tcp_socket.h"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tolm_yro/interface/tcp.h"

namespace tolm_yro::stream::tcp {

namespace asio = boost::asio;

namespace {

// Batches from this size on that the kernel does not take at once are
// handed to the connection's thread, which writes them as the socket makes
// room while the caller encodes its next. Smaller ones are written there
// while the caller waits: handing them over would save it less than the
// hop costs.
constexpr size_t kHandOverFrom = 16 * 1024;
// Batches handed over and not written yet at most: the caller encodes the
// next while one goes out and one more waits, so a moment's delay on
// either thread does not stop the other. Each holds a record buffer, so
// this also bounds the memory a fast stream takes.
constexpr size_t kHandedAtOnce = 2;

struct Handed {
  types::UninitBytes buffer;
  size_t len = 0;
};

// What the connection's thread shares with the socket: the batches handed
// over, and what waits for them.
struct Outbox {
  explicit Outbox(interface::TcpConnection c) : conn(std::move(c)), timer(conn.executor()) {}
  interface::TcpConnection conn;
  std::mutex mu;
  // Oldest first; the strand writes the first while any are there.
  std::deque<Handed> queue;
  std::vector<types::UninitBytes> spares;
  // A write failed: every later write meets the failure.
  std::optional<HalvoError> failed;
  // Run on the strand once the queue is empty.
  std::vector<std::function<void()>> then;
  // Run on the strand once a batch is out: a batch refused for the bound.
  std::function<void()> room;
  // Bounds a write still going out when the socket is let go.
  asio::steady_timer timer;
};

// On the strand: runs `task` now, or once the handed batches are out.
void after_outbox(const std::shared_ptr<Outbox>& out, std::function<void()> task) {
  {
    std::lock_guard lock(out->mu);
    if (!out->queue.empty()) {
      out->then.push_back(std::move(task));
      return;
    }
  }
  task();
}

asio::awaitable<void> drain(std::shared_ptr<Outbox> out) {
  for (;;) {
    ConstBytes bytes;
    {
      std::lock_guard lock(out->mu);
      bytes = ConstBytes(out->queue.front().buffer.data(), out->queue.front().len);
    }
    auto r = co_await out->conn.write_all(bytes);
    std::function<void()> room;
    std::vector<std::function<void()>> then;
    {
      std::lock_guard lock(out->mu);
      if (out->spares.size() < kHandedAtOnce) out->spares.push_back(std::move(out->queue.front().buffer));
      out->queue.pop_front();
      if (!r.ok()) {
        out->failed = r.error();
        out->queue.clear();
      }
      room = std::move(out->room);
      out->room = nullptr;
      // This loop runs while the queue holds batches, and only then: a
      // batch handed over into an empty queue starts another, so the end
      // is found under the same lock as the last batch taken off.
      if (!room) {
        if (!out->queue.empty()) continue;
        then.swap(out->then);
      }
    }
    if (room) {
      // Waited only while the queue was full, so this loop still owns it
      // (or the writes failed and nothing more is taken); a batch handed
      // over now is written next.
      room();
      std::lock_guard lock(out->mu);
      if (!out->queue.empty()) continue;
      then.swap(out->then);
    }
    out->timer.cancel();
    for (auto& t : then) t();
    co_return;
  }
}

class ConnectionSocket final : public RecordSocket {
 public:
  ConnectionSocket(const interface::TcpConnection& c, interface::Duration linger)
      : conn_(c), out_(std::make_shared<Outbox>(c)), linger_(linger) {}
  ~ConnectionSocket() override {
    // A batch still going out goes out first, within the linger time; the
    // peer then sees the end after the bytes, as with the kernel's buffer.
    asio::post(conn_.executor(), [out = out_, linger = linger_] {
      after_outbox(out, [out] { out->conn.shutdown(); });
      std::lock_guard lock(out->mu);
      if (out->queue.empty()) return;
      out->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(linger));
      out->timer.async_wait([out](const boost::system::error_code& ec) {
        if (!ec) out->conn.shutdown();
      });
    });
  }

  Endpoint local() const override { return conn_.local(); }
  Endpoint remote() const override { return conn_.remote(); }

  void read_some(MutBytes buf, std::function<void(HalvoResult<size_t>)> done) override {
    asio::co_spawn(
        conn_.executor(),
        [conn = conn_, buf, done = std::move(done)]() mutable -> asio::awaitable<void> {
          auto r = co_await conn.read_some(buf);
          done(std::move(r));
        },
        asio::detached);
  }

  void write_all(ConstBytes bytes, std::function<void(HalvoResult<void>)> done) override {
    asio::post(conn_.executor(), [out = out_, bytes, done = std::move(done)]() mutable {
      after_outbox(out, [out, bytes, done = std::move(done)]() mutable {
        std::optional<HalvoError> failed;
        {
          std::lock_guard lock(out->mu);
          failed = out->failed;
        }
        if (failed) return done(*failed);
        asio::co_spawn(
            out->conn.executor(),
            [conn = out->conn, bytes, done = std::move(done)]() mutable -> asio::awaitable<void> {
              auto r = co_await conn.write_all(bytes);
              done(std::move(r));
            },
            asio::detached);
      });
    });
  }

  // Into the kernel from here, while nothing handed over is still out.
  size_t write_now(ConstBytes bytes) override {
    {
      std::lock_guard lock(out_->mu);
      if (out_->failed || !out_->queue.empty()) return 0;
    }
    return conn_.write_now(bytes);
  }
  bool hand_over(types::UninitBytes& buffer, size_t n) override {
    if (n < kHandOverFrom || n > buffer.size()) return false;
    const size_t size = buffer.size();
    types::UninitBytes back;
    bool start = false;
    {
      std::lock_guard lock(out_->mu);
      if (out_->failed || out_->queue.size() >= kHandedAtOnce) return false;
      if (!out_->spares.empty()) {
        back = std::move(out_->spares.back());
        out_->spares.pop_back();
      }
      start = out_->queue.empty();
      out_->queue.push_back(Handed{std::move(buffer), n});
    }
    // Written anew before it is read again: its bytes need not be kept.
    back.resize(size);
    buffer = std::move(back);
    if (start) asio::co_spawn(conn_.executor(), drain(out_), asio::detached);
    return true;
  }
  bool when_room(size_t n, std::function<void()> room) override {
    if (n < kHandOverFrom) return false;
    std::lock_guard lock(out_->mu);
    if (out_->failed || out_->queue.size() < kHandedAtOnce || out_->room) return false;
    out_->room = std::move(room);
    return true;
  }
  std::optional<size_t> read_now(MutBytes buf) override { return conn_.read_now(buf); }
  // A plain non-blocking recv on the descriptor.
  bool reads_anywhere() const override { return true; }

  void post(std::function<void()> task) override { asio::post(conn_.executor(), std::move(task)); }

  void shutdown_read() override { conn_.shutdown_read(); }
  // After a handed batch, as a shut after bytes the kernel holds would be.
  void shutdown_write() override {
    asio::post(conn_.executor(), [out = out_] { after_outbox(out, [out] { out->conn.shutdown_write(); }); });
  }
  // At once: a batch stuck on its way fails.
  void abort() override { conn_.shutdown(); }

 private:
  interface::TcpConnection conn_;
  std::shared_ptr<Outbox> out_;
  interface::Duration linger_;
};

}  // namespace

std::shared_ptr<RecordSocket> make_connection_socket(const interface::TcpConnection& connection,
                                                     interface::Duration linger) {
  return std::make_shared<ConnectionSocket>(connection, linger);
}

}  // namespace tolm_yro::stream::tcp
