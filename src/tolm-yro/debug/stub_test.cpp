#include "tolm_yro/debug/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "debug/transfer.h"
#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_sn.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/base/time.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"
#include "tolm_test/eventually.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/assembly/open.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"

namespace tolm_yro::debug {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using stack::StackGuard;
using stack::StackOpenParams;
using stack::YroStackOpen;
using testing_sn::sn_udp_ep;
using tolm_base::Endpoint;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;


constexpr uint64_t kStart = 13'300'000'000'000'000ull;

// A plain TCP client of the stub; every read is bounded by a 3 s socket
// timeout.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view text) const {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void half_close() const { ::shutdown(fd_, SHUT_WR); }
  // Everything until the stub closes; closed() tells whether it did
  // within the bound.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return out;
    }
  }
  bool closed() const { return closed_; }
  // What has arrived so far, without waiting.
  std::string read_now() const {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Whether the connection is still up with nothing to read, without waiting.
  bool open_now() const {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Runs `step` until it is no longer pending, at most 5 s (the waker is a
// condition the thread waits on).
template <class T, class Step>
stream::Poll<T> poll_bounded(Step step) {
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto flag = std::make_shared<Flag>();
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto p = step([flag] {
      {
        std::lock_guard l(flag->mu);
        flag->woken = true;
      }
      flag->cv.notify_all();
    });
    if (!p.is_pending() || std::chrono::steady_clock::now() >= until) return p;
    std::unique_lock l(flag->mu);
    flag->cv.wait_until(l, until, [&] { return flag->woken; });
    flag->woken = false;
  }
}

// A stream listener on one vport of a stack that answers the one stream it
// accepts with "welcome", reads the 12 bytes nc sends and echoes them, then
// holds the stream until it is dropped.
class EchoListener {
 public:
  EchoListener(const StackGuard& stack, uint16_t vport) {
    auto l = stack->stream_manager().listen(vport);
    EXPECT_TRUE(l.ok());
    listener_.emplace(std::move(*l));
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoListener() { thread_.join(); }
  std::string question() const { return question_; }
  std::string received() const { return received_; }

 private:
  void serve() {
    auto next = poll_bounded<std::optional<stream::PreAcceptedStream>>(
        [&](stream::Waker w) { return listener_->poll_next(std::move(w)); });
    if (!next.is_ready() || !next.value()) return;
    stream::PreAcceptedStream in = *next.value();
    question_.assign(in.question.begin(), in.question.end());
    // The answer is what the connecting side reads first; an accepted
    // stream sends nothing before the connector's first data.
    in.stream->confirm({'w', 'e', 'l', 'c', 'o', 'm', 'e'}, [](tolm_base::HalvoResult<void>) {});
    guard_ = in.stream;
    uint8_t byte[1];
    while (received_.size() < 12) {
      auto r = poll_bounded<size_t>([&](stream::Waker w) { return guard_.poll_read(std::move(w), byte); });
      if (!r.is_ready() || r.value() == 0) return;
      received_.push_back(static_cast<char>(byte[0]));
    }
    write(received_);
  }
  void write(std::string_view text) {
    std::span<const uint8_t> left(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    while (!left.empty()) {
      auto w = poll_bounded<size_t>([&](stream::Waker k) { return guard_.poll_write(std::move(k), left); });
      if (!w.is_ready()) return;
      left = left.subspan(w.value());
    }
    (void)poll_bounded<stream::Done>([&](stream::Waker k) { return guard_.poll_flush(std::move(k)); });
  }

  std::optional<stream::StreamListenerGuard> listener_;
  stream::StreamGuard guard_;
  std::string question_;
  std::string received_;
  std::thread thread_;
};

class DebugStubTest : public ::testing::Test {
 protected:
  ~DebugStubTest() override {
    for (const auto& g : guards_) {
      g.stack()->net_manager()->listener().stop();
      g.release_for_test();
    }
    guards_.clear();
  }

  // The ports the stubs opened logged, in their order.
  static std::vector<uint16_t> stub_ports(ScopedCapture& cap) {
    std::vector<uint16_t> ports;
    const std::string_view prefix = "DebugStub: listen on 127.0.0.1:";
    for (const auto& e : cap->entries())
      if (e.target == kStubTarget && e.message.rfind(prefix, 0) == 0)
        ports.push_back(static_cast<uint16_t>(std::stoi(e.message.substr(prefix.size()))));
    return ports;
  }
  // The port the stub opened last logged.
  static uint16_t stub_port(ScopedCapture& cap) {
    const auto ports = stub_ports(cap);
    return ports.empty() ? 0 : ports.back();
  }

  static std::vector<uint8_t> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The file_id of put_file's `reply` once it is the reply for the file at
  // `p`: the hex of a File of the file's length, hash and chunks (its
  // create time is the put's own).
  static std::string put_file_id(const std::string& reply, const std::filesystem::path& p) {
    const std::string head = "calculate chunkid by file..\r\nput file sucess. file_id: ";
    EXPECT_EQ(reply.rfind(head, 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n")) << reply;
    if (reply.size() < head.size() + 2) return {};
    std::string hex = reply.substr(head.size(), reply.size() - head.size() - 2);
    auto encoded = tolm_base::base::text::hex_decode(hex, nullptr);
    EXPECT_TRUE(encoded);
    if (!encoded) return {};
    auto got = tolm_base::codec::raw::decode_all<tolm_base::File>(*encoded);
    EXPECT_TRUE(got.ok());
    auto made = transfer::file_of(p.parent_path(), p);
    auto* want = std::get_if<transfer::FileOfPath>(&made);
    EXPECT_NE(want, nullptr);
    if (!got.ok() || !want) return {};
    EXPECT_EQ(got->desc.desc_content.len, want->file.desc.desc_content.len);
    EXPECT_EQ(got->desc.desc_content.hash, want->file.desc.desc_content.hash);
    const auto* got_list = got->body->content.chunk_list.inner_chunk_list();
    const auto* want_list = want->file.body->content.chunk_list.inner_chunk_list();
    EXPECT_TRUE(got_list && want_list && *got_list == *want_list);
    return hex;
  }

  size_t errors(ScopedCapture& cap, std::string_view text) {
    size_t n = 0;
    for (const auto& e : cap->entries())
      if (e.level == LogLevel::Error && e.target == kStubTarget && e.message.find(text) != std::string::npos) ++n;
    return n;
  }

  StackGuard open(const Identity& id, bool with_debug, std::vector<Device> known = {},
                  uint16_t bench_max = 65534) {
    auto params = StackOpenParams::new_params();
    if (with_debug) params.config.debug = stack::DebugAddress{"127.0.0.1", 0};
    params.config.debug_folder = files_.path().string();
    params.debug_bench_datagram_max_size = bench_max;
    params.scheduler = scheduler_;
    params.known_devices = std::move(known);
    Device d = id.device.clone();
    Endpoint ep = sn_udp_ep("127.0.0.1:0");
    ep.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
    d.body->content.endpoints = {ep};
    auto r = io_.run(YroStackOpen::open(std::move(d), id.key, std::move(params)));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    guards_.push_back(*r);
    return *r;
  }

  // Sends `text`, half-closes and reads the reply, running the scheduler
  // meanwhile (ping and bench waits are on it).
  std::string ask(uint16_t port, std::string_view text, std::chrono::milliseconds step = 0ms) {
    Client c(port);
    EXPECT_TRUE(c.connected());
    c.send(text);
    c.half_close();
    auto f = std::async(std::launch::async, [&c] { return c.read_all(); });
    while (f.wait_for(2ms) != std::future_status::ready) {
      scheduler_->run_due();
      if (step.count()) scheduler_->advance(step);
    }
    auto out = f.get();
    EXPECT_TRUE(c.closed());
    return out;
  }

  // Until `pred` holds, at most 3 s.
  template <class P>
  ::testing::AssertionResult until(P pred) {
    return tolm_test::eventually(
        [&] {
          scheduler_->run_due();
          return pred();
        },
        3s);
  }

  tolm_test::TestTempDir files_;
  const Identity& me_ = protocol::test::secp_identity();
  const Identity& peer_ = protocol::test::secp_identity2();
  tolm_yro::test::IoThreads io_;
  std::shared_ptr<types::ManualScheduler> scheduler_ = std::make_shared<types::ManualScheduler>(kStart);
  std::vector<StackGuard> guards_;
};


TEST_F(DebugStubTest, AnswersOneCommandPerConnection) {
  ScopedCapture cap;
  open(me_, true);
  const uint16_t port = stub_port(cap);
  ASSERT_NE(port, 0);
  const std::vector<uint8_t> abc{'a', 'b', 'c'};
  std::ofstream(files_.path() / "empty").flush();
  std::ofstream(files_.path() / "three") << "abc";
  struct Case {
    std::string text;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"x test", "hello\r\nyro\r\n"},
      {"yro-debug test", "hello\r\nyro\r\n"},
      {"", "no subcommand\r\n"},
      {"test", "no subcommand\r\n"},
      {"x", "no subcommand\r\n"},
      // Not UTF-8: taken as the empty command.
      {"x test \xff\xfe", "no subcommand\r\n"},
      {"x sn_conn_status 5", ""},
      {"x put_chunk " + (files_.path() / "nowhere").string(), "file not exists: " + (files_.path() / "nowhere").string() + "\r\n"},
      {"x put_chunk " + (files_.path() / "empty").string(), "file size is zero\r\n"},
      {"x put_chunk " + (files_.path() / "three").string(),
       "put chunk success. chunk_id: " + tolm_base::ChunkId::calculate(abc)->to_string() + "\r\n"},
      {"x put_file " + (files_.path() / "nowhere").string(), (files_.path() / "nowhere").string() + " not exists\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(port, c.text), c.reply) << c.text;
  // The stack's chunk-transfer part tracks what is put.
  (void)put_file_id(ask(port, "x put_file " + (files_.path() / "three").string()), files_.path() / "three");
  // The parser's own messages for what it refuses.
  EXPECT_NE(ask(port, "x ping").find("remote"), std::string::npos);
  EXPECT_NE(ask(port, "x nosuch").find("nosuch"), std::string::npos);
  EXPECT_NE(ask(port, "x test extra").find("extra"), std::string::npos);
}

TEST_F(DebugStubTest, AClientThatNeverHalfClosesIsClosedAfterThirtySeconds) {
  ScopedCapture cap;
  open(me_, true);
  const uint16_t port = stub_port(cap);
  const size_t before = scheduler_->pending();
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("x test");
  // The connection's read bound is on the stack's clock.
  ASSERT_TRUE(until([&] { return scheduler_->pending() > before; }));
  scheduler_->advance(29s);
  // A second connection answered in full: the stub has had its turns since
  // the clock moved, and the first connection is still being read.
  EXPECT_EQ(ask(port, "x test"), "hello\r\nyro\r\n");
  EXPECT_TRUE(c.open_now());
  EXPECT_EQ(errors(cap, "read cmd timeout!"), 0u);
  scheduler_->advance(1s);
  EXPECT_EQ(c.read_all(), "");
  EXPECT_TRUE(c.closed());
  ASSERT_TRUE(until([&] { return errors(cap, "read cmd timeout!") == 1; }));
  // The stub goes on serving.
  EXPECT_EQ(ask(port, "x test"), "hello\r\nyro\r\n");
}

TEST_F(DebugStubTest, AnOversizedCommandAndANinthConnectionAreClosedWithoutAReply) {
  ScopedCapture cap;
  open(me_, true);
  const uint16_t port = stub_port(cap);
  {
    Client big(port);
    big.send(std::string(65 * 1024, 'a'));
    big.half_close();
    EXPECT_EQ(big.read_all(), "");
    EXPECT_TRUE(big.closed());
    EXPECT_TRUE(until([&] { return errors(cap, "command text over 65536 bytes") == 1; }));
  }
  // Exactly 64 KiB is still a command (an unknown one).
  EXPECT_NE(ask(port, "x " + std::string(DebugStub::kMaxCommandText - 2, 'b')), "");

  const size_t before = scheduler_->pending();
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < DebugStub::kMaxConnections; ++i) held.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(until([&] { return scheduler_->pending() >= before + DebugStub::kMaxConnections; }));
  {
    Client ninth(port);
    ninth.send("x test");
    ninth.half_close();
    EXPECT_EQ(ninth.read_all(), "");
    EXPECT_TRUE(ninth.closed());
  }
  EXPECT_TRUE(until([&] { return errors(cap, "8 connections already") == 1; }));
  for (auto& c : held) {
    c->send("x test");
    c->half_close();
    EXPECT_EQ(c->read_all(), "hello\r\nyro\r\n");
  }
  held.clear();
  // Their slots are free again.
  EXPECT_EQ(ask(port, "x test"), "hello\r\nyro\r\n");
}

TEST_F(DebugStubTest, PingWithoutAnEchoTimesOutInEveryAttempt) {
  ScopedCapture cap;
  auto a = open(me_, false);
  open(peer_, true, {a->local_desc().clone()});
  const uint16_t port = stub_port(cap);
  const std::string a_id = a->local_device_id().to_string();
  EXPECT_EQ(ask(port, "x ping " + a_id + " 0 1"), "");
  EXPECT_EQ(ask(port, "x ping " + a_id + " 2 1", 100ms), "send ping.\r\ntimeout\r\nsend ping.\r\ntimeout\r\n");
}

// A stack let go while a command waits (a ping for an echo that does not
// come) ends then, not when the command is through: the stub and its
// command hold it only for each step.
TEST_F(DebugStubTest, AStackLetGoWhileACommandWaitsEndsAtOnce) {
  ScopedCapture cap;
  auto a = open(me_, false);
  stack::WeakYroStack weak;
  {
    auto b = open(peer_, true, {a->local_desc().clone()});
    weak = b.stack();
  }
  const uint16_t port = stub_port(cap);
  const size_t before = scheduler_->pending();
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("x ping " + a->local_device_id().to_string() + " 1 60");
  c.half_close();
  // The read's bound and the ping's are on the clock: the ping waits.
  ASSERT_TRUE(until([&] { return scheduler_->pending() >= before + 2; }));
  {
    const StackGuard b = guards_.back();
    guards_.pop_back();
    b.stack()->net_manager()->listener().stop();
    b.release_for_test();
  }
  EXPECT_TRUE(until([&] { return weak.expired(); }));
  // The ping's bound ends the command. The count above cannot tell that
  // bound from the other timers, and on a busy machine the ping may set it
  // only after one move of the clock: the clock moves until the answer comes.
  std::string got;
  EXPECT_TRUE(until([&] {
    scheduler_->advance(60s);
    scheduler_->run_due();
    got += c.read_now();
    return got.find("timeout\r\n") != std::string::npos;
  }));
  got += c.read_all();
  EXPECT_EQ(got, "send ping.\r\ntimeout\r\n");
  EXPECT_TRUE(c.closed());
}

TEST_F(DebugStubTest, PingBetweenTwoStubsAnswersEveryAttempt) {
  ScopedCapture cap;
  auto a = open(me_, true);
  open(peer_, true, {a->local_desc().clone()});
  const uint16_t port = stub_port(cap);
  const std::string a_id = a->local_device_id().to_string();
  // The first datagram to a remote goes out while its tunnel is built and
  // is not delivered: one attempt first, whatever it answers.
  const std::string first = ask(port, "x ping " + a_id + " 1 1", 20ms);
  EXPECT_EQ(first.rfind("send ping.\r\n", 0), 0u) << first;
  // The echoes come in real time; the clock stays (a lost echo would show
  // as the client's bounded read running out).
  const std::string reply = ask(port, "x ping " + a_id + " 2 5");
  const std::regex two_answers("(send ping\\.\r\nrespose\\. time: [0-9]+\\.[0-9] ms\r\n){2}");
  EXPECT_TRUE(std::regex_match(reply, two_answers)) << reply;
}

TEST_F(DebugStubTest, BenchDatagramCountsTheEchoesOfEverySize) {
  ScopedCapture cap;
  auto a = open(me_, true);
  open(peer_, true, {a->local_desc().clone()}, 8);
  const uint16_t port = stub_port(cap);
  const std::string a_id = a->local_device_id().to_string();
  (void)ask(port, "x ping " + a_id + " 1 1", 20ms);
  const std::string reply = ask(port, "x bench_datagram " + a_id + " 7 5");
  std::string expected_shape = "bench_datagram: plaintext:true timeout:5s from:1 to:9\r\n";
  for (int size = 1; size <= 8; ++size) {
    expected_shape += "send data\\.\r\nrespose: plaintext: true time: [0-9]+\\.[0-9] ms, success " +
                      std::to_string(size) + "/" + std::to_string(size) + ", fail 0\r\n";
  }
  EXPECT_TRUE(std::regex_match(reply, std::regex(expected_shape))) << reply;
}

// What a bench sends, as a bare vport 3 of the remote receives it.
TEST_F(DebugStubTest, BenchDatagramSetsTheOptionsBySize) {
  ScopedCapture cap;
  auto a = open(me_, false);
  open(peer_, true, {a->local_desc().clone()}, 8);
  const uint16_t port = stub_port(cap);
  auto vport3 = a->datagram_manager().bind(DebugStub::kEchoVport);
  ASSERT_TRUE(vport3.ok());
  const std::string a_id = a->local_device_id().to_string();
  (void)ask(port, "x ping " + a_id + " 1 1", 20ms);
  (void)vport3->tunnel()->take_received();
  const std::string reply = ask(port, "x bench_datagram " + a_id + " 0 1", 100ms);
  EXPECT_EQ(reply.rfind("bench_datagram: plaintext:false timeout:1s from:1 to:9\r\nsend data.\r\ntimeout\r\n", 0), 0u)
      << reply;
  std::vector<datagram::ReceivedDatagram> got;
  ASSERT_TRUE(until([&] {
    for (auto& d : vport3->tunnel()->take_received()) got.push_back(std::move(d));
    return got.size() >= 8;
  }));
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& d = got[i];
    const size_t size = i + 1;
    EXPECT_EQ(d.data.size(), size);
    EXPECT_FALSE(d.plaintext);
    EXPECT_TRUE(d.sequence.has_value());
    EXPECT_EQ(d.create_time.has_value(), size % 2 == 0) << size;
    EXPECT_EQ(d.send_time.has_value(), size % 4 == 0) << size;
    EXPECT_EQ(d.author_id.has_value(), size % 8 == 0) << size;
    if (d.author_id) {
      EXPECT_EQ(*d.author_id, a->local_device_id());
    }
    if (d.create_time && d.sequence) {
      EXPECT_EQ(static_cast<uint32_t>(*d.create_time - 10), d.sequence->value());
    }
  }
}

TEST_F(DebugStubTest, ADatagramToVportThreeComesBackWithItsPayloadAndSequence) {
  ScopedCapture cap;
  auto a = open(me_, true);
  auto b = open(peer_, false, {a->local_desc().clone()});
  auto bound = b->datagram_manager().bind(0);
  ASSERT_TRUE(bound.ok());
  const std::vector<uint8_t> payload{'e', 'c', 'h', 'o'};
  // The first datagrams to a remote go out while its tunnel is built and
  // may be lost: one is sent every 50 ms until an echo is back.
  uint32_t seq = 100;
  int tick = 0;
  std::vector<datagram::ReceivedDatagram> got;
  ASSERT_TRUE(until([&] {
    for (auto& d : bound->tunnel()->take_received()) got.push_back(std::move(d));
    if (!got.empty()) return true;
    if (tick++ % 25 == 0) {
      datagram::DatagramOptions options;
      options.sequence = types::TempSeq(++seq);
      (void)bound->tunnel()->send_to(payload, options, a->local_device_id(), DebugStub::kEchoVport);
    }
    return false;
  }));
  const auto& echo = got.front();
  EXPECT_EQ(echo.data, payload);
  EXPECT_EQ(echo.source, a->local_device_id());
  EXPECT_EQ(echo.from_vport, DebugStub::kEchoVport);
  ASSERT_TRUE(echo.sequence.has_value());
  EXPECT_GT(echo.sequence->value(), 100u);
  EXPECT_LE(echo.sequence->value(), seq);
}

TEST_F(DebugStubTest, NcTalksToAListenerOverAStream) {
  ScopedCapture cap;
  auto a = open(me_, false);
  open(peer_, true, {a->local_desc().clone()});
  const uint16_t port = stub_port(cap);
  const std::string a_id = a->local_device_id().to_string();
  {
    EchoListener listener(a, 80);
    const std::string reply = ask(port, "x nc " + a_id + " 80", 10ms);
    EXPECT_EQ(reply,
              "connecting stream\r\nConnect success, read answer\r\n"
              "Read answer success, len=7 content=welcome\r\n"
              "Read data success, len=12 content=hello world.\r\nOk: stream connected\r\n");
    EXPECT_EQ(listener.question(), "question?");
    EXPECT_EQ(listener.received(), "hello world.");
  }
  // No listener on the vport: the connect fails with its message.
  const std::string refused = ask(port, "x nc " + a_id + " 81", 10ms);
  EXPECT_EQ(refused.rfind("connecting stream\r\nErr: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("Connect success"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n")) << refused;
}

TEST_F(DebugStubTest, AFilePutThroughOneStubIsFetchedThroughTheOtherByteForByte) {
  ScopedCapture cap;
  auto a = open(me_, true);
  open(peer_, true, {a->local_desc().clone()});
  const auto ports = stub_ports(cap);
  ASSERT_EQ(ports.size(), 2u);
  std::vector<uint8_t> bytes(300'000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 131 + 7) & 0xFF);
  const auto src = files_.path() / "src";
  std::ofstream(src, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  const std::string hex = put_file_id(ask(ports[0], "x put_file " + src.string()), src);
  ASSERT_FALSE(hex.empty());

  // The channels' ticks and the download's waits are on the stack's clock.
  const std::string a_id = a->local_device_id().to_string();
  const auto copy = files_.path() / "copy";
  const std::string get = ask(ports[1], "x get_file " + a_id + " 5 " + hex + " " + copy.string(), 5ms);
  EXPECT_EQ(get, "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  EXPECT_EQ(read(copy), bytes);

  // A chunk likewise.
  bytes.resize(1000);
  const auto chunk_src = files_.path() / "chunk";
  std::ofstream(chunk_src, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string chunk_id = tolm_base::ChunkId::calculate(bytes)->to_string();
  ASSERT_EQ(ask(ports[0], "x put_chunk " + chunk_src.string()), "put chunk success. chunk_id: " + chunk_id + "\r\n");
  const auto chunk_copy = files_.path() / "chunk-copy";
  const std::string got_chunk =
      ask(ports[1], "x get_chunk " + a_id + " 5 " + chunk_id + " " + chunk_copy.string(), 5ms);
  EXPECT_EQ(got_chunk.rfind("start downloading chunk..\r\nwaiting..\r\ndownload chunk finish.\r\nsize: 0 MB\r\n", 0),
            0u)
      << got_chunk;
  EXPECT_EQ(read(chunk_copy), bytes);
}

TEST(DebugStubPayloadTest, RunsOfTenEqualBytes) {
  EXPECT_TRUE(DebugStub::random_payload(0).empty());
  for (int round = 0; round < 8; ++round) {
    const auto p = DebugStub::random_payload(25);
    ASSERT_EQ(p.size(), 25u);
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i], p[i - i % 10]) << i;
  }
  // Runs differ now and then (three equal runs in all 32 payloads would
  // mean the generator is not drawn per run).
  bool differ = false;
  for (int round = 0; round < 32 && !differ; ++round) {
    const auto p = DebugStub::random_payload(25);
    differ = p[0] != p[10] || p[10] != p[20];
  }
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace tolm_yro::debug
