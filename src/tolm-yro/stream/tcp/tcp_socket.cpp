#include "tolm_yro/stream/tcp/tcp_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tolm_yro/interface/tcp.h"

namespace tolm_yro::stream::tcp {

namespace asio = boost::asio;

namespace {

class ConnectionSocket final : public RecordSocket {
 public:
  explicit ConnectionSocket(interface::TcpConnection c) : conn_(std::move(c)) {}
  ~ConnectionSocket() override { conn_.shutdown(); }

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
    asio::co_spawn(
        conn_.executor(),
        [conn = conn_, bytes, done = std::move(done)]() mutable -> asio::awaitable<void> {
          auto r = co_await conn.write_all(bytes);
          done(std::move(r));
        },
        asio::detached);
  }

  size_t write_now(ConstBytes bytes) override { return conn_.write_now(bytes); }
  std::optional<size_t> read_now(MutBytes buf) override { return conn_.read_now(buf); }

  void shutdown_read() override { conn_.shutdown_read(); }
  void shutdown_write() override { conn_.shutdown_write(); }

 private:
  interface::TcpConnection conn_;
};

}  // namespace

std::shared_ptr<RecordSocket> make_connection_socket(const interface::TcpConnection& connection) {
  return std::make_shared<ConnectionSocket>(connection);
}

}  // namespace tolm_yro::stream::tcp
