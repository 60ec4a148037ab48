#pragma once
// A relaying proxy for tests. Its control socket on loopback, with its own
// device and key store, answers each SynProxy with an AckProxy naming a
// relay endpoint: one socket per mix key, so the two
// sides of one tunnel build, which ask with the same key, get the same
// relay. The relay never decrypts anything: it reads the first 8 bytes of
// each datagram as the key digest (boxes and raw data alike; bit 7 only
// tells raw data from a box) and sends a datagram whose digest is the
// session's, from a side that asked, on to the other side. A datagram that
// begins otherwise (a key prefix, say) is counted and dropped.
// A request's Exchange is addressed to the peer the proxy is asked to reach
// and signed by the asker: the proxy checks it so and drops it otherwise.
// One thread serves every socket and polls with a short timeout; every wait
// is bounded.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/test_util.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/protocol/keystore_lookup.h"
#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::testing_proxy {

using namespace std::chrono_literals;
using protocol::PackageBox;
using protocol::test::Identity;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using tolm_base::crypto::aes::AesKey;
using ProxyDevice = tolm_base::objects::object_impl::Device;

// 127.0.0.3 when this host can bind it (Linux routes all of 127/8 to the
// loopback device), else 127.0.0.1.
inline std::string_view proxy_host() {
  static const std::string_view host = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000003);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? std::string_view("127.0.0.3") : std::string_view("127.0.0.1");
  }();
  return host;
}

class TestProxy final {
 public:
  // One datagram the relay passed on.
  struct Relayed {
    Endpoint from;
    Endpoint to;
    bool raw = false;  // bit 7 of byte 0: raw data rather than a box
    size_t len = 0;
  };
  // Requests from this device go unanswered while it is set.
  void hold(std::optional<DeviceId> device) {
    std::lock_guard l(mu_);
    held_ = std::move(device);
  }

  explicit TestProxy(const Identity& id) : id_(id), keystore_(id.key, id.device.desc, history::KeystoreConfig{}, nullptr) {
    control_fd_ = bound_socket(std::string(proxy_host()), &control_);
    EXPECT_GE(control_fd_, 0);
    EXPECT_EQ(::pipe(wake_), 0);
  }
  ~TestProxy() {
    stop_ = true;
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (auto& s : sessions_) ::close(s->fd);
    if (control_fd_ >= 0) ::close(control_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  void start() {
    thread_ = std::thread([this] { serve(); });
  }

  // The proxy's device: its identity with the control endpoint.
  ProxyDevice device() const {
    auto d = id_.device.clone();
    if (d.body) d.body->content.endpoints = {control_};
    return d;
  }
  const DeviceId& id() const { return id_.id; }
  Endpoint control() const { return control_; }
  // Requests dropped because their Exchange did not check.
  size_t bad_exchanges() {
    std::lock_guard l(mu_);
    return bad_exchanges_;
  }

  std::vector<protocol::SynProxy> syn_proxies() {
    std::lock_guard l(mu_);
    return syns_;
  }
  // Who asked for relays (box senders), in order.
  std::vector<DeviceId> askers() {
    std::lock_guard l(mu_);
    return askers_;
  }
  std::vector<Relayed> relayed() {
    std::lock_guard l(mu_);
    return relayed_;
  }
  // Datagrams at a relay whose head is no digest of its session.
  size_t unmatched() {
    std::lock_guard l(mu_);
    return unmatched_;
  }
  // Datagrams with the right digest but no other side to go to, or from
  // an endpoint that never asked.
  size_t unpaired() {
    std::lock_guard l(mu_);
    return unpaired_;
  }
  std::vector<Endpoint> relay_endpoints() {
    std::lock_guard l(mu_);
    std::vector<Endpoint> out;
    for (const auto& s : sessions_) out.push_back(s->at);
    return out;
  }
  // A box on the control socket: a SynProxy, led by an Exchange when the
  // asker's key is new here.
  void on_control(std::span<uint8_t> datagram, const Endpoint& from) {
    protocol::KeystoreLookup keys(keystore_);
    auto sorted = interface::udp_datagram::sort(protocol::MutBytes(datagram), keys);
    auto* box = std::get_if<PackageBox>(&sorted);
    if (box == nullptr) return;
    const auto* first = box->first_non_exchange();
    const auto* syn = first ? first->get_if<protocol::SynProxy>() : nullptr;
    if (syn == nullptr) return;
    if (box->packages.front().cmd_code() == protocol::PackageCmdCode::Exchange) {
      if (!box->packages.front().as<protocol::Exchange>().verify(syn->to_peer_id)) {
        std::lock_guard l(mu_);
        ++bad_exchanges_;
        cv_.notify_all();
        return;
      }
      keystore_.add_key(box->key, box->remote);
    }
    std::optional<Endpoint> relay;
    {
      std::lock_guard l(mu_);
      if (held_ && *held_ == box->remote) return;
      syns_.push_back(*syn);
      askers_.push_back(box->remote);
      relay = side_of(syn->mix_key, box->remote, from);
      cv_.notify_all();
    }
    if (!relay) return;
    protocol::AckProxy ack;
    ack.seq = syn->seq;
    ack.to_peer_id = syn->to_peer_id;
    ack.proxy_endpoint = relay;
    PackageBox out(box->remote, box->key);
    out.push(std::move(ack));
    std::vector<uint8_t> buf(protocol::kMaxBoxLen);
    auto rest = protocol::raw_encode_with_context(out, protocol::MutBytes(buf), protocol::PackageBoxEncodeContext{});
    EXPECT_TRUE(rest.ok());
    if (!rest.ok()) return;
    const sockaddr_in to = to_sockaddr(from);
    (void)::sendto(control_fd_, buf.data(), buf.size() - rest->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
  }

 private:
  struct Side {
    DeviceId device;
    Endpoint at;
  };
  struct Session {
    AesKey mix_key;
    int fd = -1;
    Endpoint at;
    std::vector<Side> sides;
  };
  // A socket bound on `host` with a port of the kernel's; its endpoint in `at`.
  static int bound_socket(const std::string& host, Endpoint* at) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    auto addr = tolm_base::SocketAddr::from_str(host + ":0");
    if (fd < 0 || !addr.ok()) return -1;
    sockaddr_in a = to_sockaddr(Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, *addr));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return -1;
    }
    *at = from_sockaddr(a);
    return fd;
  }
  static Endpoint from_sockaddr(const sockaddr_in& a) {
    std::array<uint8_t, 4> octets{};
    std::memcpy(octets.data(), &a.sin_addr.s_addr, 4);
    return Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, tolm_base::SocketAddr::v4(octets, ntohs(a.sin_port)));
  }
  static sockaddr_in to_sockaddr(const Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.addr().port);
    const auto o = e.addr().ip.octets();
    std::memcpy(&a.sin_addr.s_addr, o.data(), 4);
    return a;
  }

  // The relay endpoint of the key's session (made on its first request),
  // with the asker recorded as one of its sides. Under the lock.
  std::optional<Endpoint> side_of(const AesKey& mix_key, const DeviceId& device, const Endpoint& from) {
    Session* session = nullptr;
    for (auto& s : sessions_)
      if (s->mix_key == mix_key) session = s.get();
    if (session == nullptr) {
      auto s = std::make_unique<Session>();
      s->mix_key = mix_key;
      s->fd = bound_socket(std::string(proxy_host()), &s->at);
      if (s->fd < 0) {
        ADD_FAILURE() << "relay socket";
        return std::nullopt;
      }
      session = s.get();
      sessions_.push_back(std::move(s));
      (void)::write(wake_[1], "n", 1);
    }
    bool known = false;
    for (auto& side : session->sides) {
      if (side.device == device) {
        side.at = from;
        known = true;
      }
    }
    if (!known) session->sides.push_back({device, from});
    return session->at;
  }

  // Whether the head of a datagram is the key's digest in a minute near
  // this host's (the senders share its wall clock).
  static bool digest_matches(const AesKey& mix_key, const uint8_t* head) {
    std::array<uint8_t, 8> got{};
    std::memcpy(got.data(), head, 8);
    got[0] &= 0x7f;
    const uint64_t minute = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count()) /
                            60;
    for (uint64_t m = minute - 1; m <= minute + 1; ++m)
      if (mix_key.mix_hash(m).bytes == got) return true;
    return false;
  }

  void serve() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {control_fd_, POLLIN, 0}};
      {
        std::lock_guard l(mu_);
        for (const auto& s : sessions_) fds.push_back({s->fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char drain[16];
        (void)::read(wake_[0], drain, sizeof drain);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (int n = 0; n < 64; ++n) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (got <= 0) break;
          if (i == 1)
            on_control(std::span<uint8_t>(buf.data(), static_cast<size_t>(got)), from_sockaddr(from));
          else
            relay_one(fds[i].fd, buf.data(), static_cast<size_t>(got), from_sockaddr(from));
        }
      }
    }
  }

  void relay_one(int fd, const uint8_t* data, size_t n, const Endpoint& from) {
    std::optional<Endpoint> to;
    {
      std::lock_guard l(mu_);
      Session* session = nullptr;
      for (auto& s : sessions_)
        if (s->fd == fd) session = s.get();
      if (session == nullptr) return;
      if (n < 8 || !digest_matches(session->mix_key, data)) {
        ++unmatched_;
        cv_.notify_all();
        return;
      }
      bool asked = false;
      for (const auto& side : session->sides) {
        if (side.at.eq(from))
          asked = true;
        else
          to = side.at;
      }
      if (!asked || !to) {
        ++unpaired_;
        cv_.notify_all();
        return;
      }
      relayed_.push_back({from, *to, (data[0] & 0x80) != 0, n});
      cv_.notify_all();
    }
    const sockaddr_in a = to_sockaddr(*to);
    (void)::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }

  const Identity& id_;
  history::Keystore keystore_;
  int control_fd_ = -1;
  Endpoint control_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<DeviceId> held_;
  std::vector<protocol::SynProxy> syns_;
  std::vector<DeviceId> askers_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<Relayed> relayed_;
  size_t unmatched_ = 0;
  size_t unpaired_ = 0;
  size_t bad_exchanges_ = 0;
};

}  // namespace tolm_yro::testing_proxy
