// A stack whose last reference goes while its interfaces take traffic.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_test/eventually.h"

namespace tolm_yro::stack {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Junk on both sockets: 300-byte datagrams, half of them with the raw-data
// bit set (both sorts look their hash up in the key store), and now and then
// a TCP connection that writes junk and closes.
class JunkSender {
 public:
  JunkSender(uint16_t udp_port, uint16_t tcp_port) : thread_([this, udp_port, tcp_port] { run(udp_port, tcp_port); }) {}
  ~JunkSender() {
    stop_.store(true);
    thread_.join();
  }
  size_t sent() const { return sent_.load(); }

 private:
  void run(uint16_t udp_port, uint16_t tcp_port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in udp = loopback(udp_port);
    const sockaddr_in tcp = loopback(tcp_port);
    std::mt19937 rng(7);
    std::vector<uint8_t> junk(300);
    for (uint64_t i = 0; !stop_.load() && i < 1'000'000; ++i) {
      for (auto& b : junk) b = static_cast<uint8_t>(rng());
      junk[0] = static_cast<uint8_t>((junk[0] & 0x7f) | ((i & 1) << 7));
      if (::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&udp), sizeof udp) > 0)
        sent_.fetch_add(1);
      if (i % 16 == 0) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp) == 0)
          (void)::send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// The last reference goes a few milliseconds into a stream of junk, while
// the receive thread is mid-batch and the accept loop mid-connection: the
// stack's end joins both loops, and what they held on to of it stays valid
// until they are out (this crashed in the key store's look-up under ASan).
// Once the stack is gone its receive loop ends and nothing reads its
// sockets.
TEST(StackDropTest, LastReferenceGoesUnderTraffic) {
  const auto& li = protocol::test::secp_identity();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  for (int round = 0; round < 60; ++round) {
    auto listener = interface::NetListener::open(
        li.id, interface::UdpInterfaceConfig{}, {test::ep("udp", "127.0.0.1:0"), test::ep("tcp", "127.0.0.1:0")},
        std::nullopt);
    ASSERT_TRUE(listener.ok());
    auto net = std::make_shared<interface::NetManager>(*listener);
    YroStackParts parts{YroStackConfig{},
                        test::device_at(li, tolm_base::halvo_time_now()),
                        history::Keystore(li.key, li.device.desc, history::KeystoreConfig{}, nullptr),
                        std::make_shared<types::ManualScheduler>(tolm_base::halvo_time_now()),
                        std::make_shared<StackExecutor>(io.get_executor()),
                        nullptr,
                        nullptr,
                        nullptr,
                        net};
    auto created = YroStack::create(std::move(parts));
    ASSERT_TRUE(created.ok());
    YroStackRef stack = std::move(*created);
    stack->start_listener();
    const interface::UdpInterface udp = listener->udp().front();
    JunkSender junk(udp.local().addr().port, listener->tcp().front().local().addr().port);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
    const WeakYroStack weak = stack;
    stack.reset();
    // A loop in the middle of handing a datagram on may hold the last
    // reference for a moment and end the stack itself.
    ASSERT_TRUE(tolm_test::eventually([&] { return weak.expired(); }, 2s));
    const uint64_t read = udp.received_for_test();
    if (round == 59) {
      // The receive loop returns (stopped by the stack's end, or on seeing
      // the stack gone); the junk sent after that finds no reader.
      ASSERT_TRUE(tolm_test::eventually([&] { return !udp.receiving_for_test(); }, 2s));
      const size_t sent = junk.sent();
      (void)tolm_test::eventually([&] { return junk.sent() >= sent + 20; }, 200ms);
      EXPECT_EQ(udp.received_for_test(), read);
    }
  }
  work.reset();
  io.stop();
  io_thread.join();
}

}  // namespace
}  // namespace tolm_yro::stack
