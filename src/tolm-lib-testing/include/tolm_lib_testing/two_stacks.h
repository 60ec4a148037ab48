#pragma once
// For the requestor tests: two transport stacks on loopback (kernel ports,
// fresh identities), built from their parts as the stream benches build
// them until the stack opens as a whole, with a listener on vport 84 of
// the answering side; and a small blocking HTTP peer over an accepted
// stream whose every wait is bounded. The stream benches use the stacks
// too, with a TCP endpoint, a clock of their own or an announced endpoint.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tolm_lib_testing/test_device.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_test/wake.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/types/wall_clock.h"

namespace tolm_lib::test {

using namespace std::chrono_literals;
using tolm_base::Device;
using tolm_base::Endpoint;
using tolm_yro::stream::StreamGuard;

inline Endpoint loopback(tolm_base::Protocol p) {
  return Endpoint::from_protocol_addr(p, *tolm_base::SocketAddr::from_str("127.0.0.1:0"));
}

struct Identity {
  tolm_base::crypto::PrivateKey key;
  Device device;
  tolm_base::DeviceId id;
};

inline Device signed_device(const Identity& id, std::vector<Endpoint> endpoints) {
  Device d = id.device.clone();
  d.body->content.endpoints = std::move(endpoints);
  d.body->update_time = tolm_base::halvo_time_now();
  auto hash = d.body->raw_hash_value();
  d.signs.set_body_sign(*id.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource()));
  return d;
}

// A device of its own key; of `owner` when one is given.
inline Identity make_identity(uint8_t seed, std::optional<tolm_base::ObjectId> owner = std::nullopt) {
  auto key = *tolm_base::crypto::PrivateKey::generate_secp256k1();
  auto d = make_device(seed, key);
  d.desc.owner = owner;
  tolm_base::DeviceId id = *tolm_base::device_id(d.desc);
  Identity out{std::move(key), std::move(d), std::move(id)};
  out.device = signed_device(out, {});
  return out;
}

// A task on an io_context of its own, run in this thread for at most 10 s;
// nothing when it did not end by then.
template <class T>
std::optional<T> run_bounded(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx, [&out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(t)); },
      boost::asio::detached);
  ctx.run_for(10s);
  return out;
}

// Threads for a side's sockets.
struct Io {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  Io() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Io() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

// What the benches change of a side; the defaults are the requestor tests'.
struct SideOptions {
  // A TCP endpoint beside the UDP one.
  bool tcp = false;
  // The key store's clock, which also salts the UDP interface's boxes.
  std::shared_ptr<const tolm_yro::types::WallClock> clock;
  // The stack's own description lists this side's endpoint of that way
  // (TCP when true) as a static WAN one, as a reachable device's does.
  std::optional<bool> announce;
  // The owner the side's device names.
  std::optional<tolm_base::ObjectId> owner;
};

struct Side {
  Identity me;
  std::shared_ptr<tolm_yro::interface::NetManager> net;
  std::shared_ptr<tolm_yro::stream::StreamManagerImpl> streams =
      tolm_yro::stream::StreamManagerImpl::create(tolm_yro::tunnel::builder::make_stack_stream_builders());
  tolm_yro::stack::YroStackRef stack;
  std::optional<tolm_yro::stream::StreamListenerGuard> listener;

  Side(Io& io, uint8_t seed, tolm_yro::stack::YroStackConfig config = {}, SideOptions options = {})
      : me(make_identity(seed, options.owner)) {
    std::vector<Endpoint> endpoints{loopback(tolm_base::Protocol::Udp)};
    if (options.tcp) endpoints.push_back(loopback(tolm_base::Protocol::Tcp));
    auto l = tolm_yro::interface::NetListener::open(me.id, tolm_yro::interface::UdpInterfaceConfig{},
                                                     endpoints, std::nullopt);
    net = std::make_shared<tolm_yro::interface::NetManager>(*l);
    if (options.clock)
      for (const auto& u : net->listener().udp()) u.set_clock_for_test(options.clock);
    if (options.announce) me.device = signed_device(me, {wan(*options.announce)});
    tolm_yro::stack::YroStackParts parts{
        std::move(config),
        me.device.clone(),
        tolm_yro::history::Keystore(me.key, me.device.desc, tolm_yro::history::KeystoreConfig{},
                                    std::move(options.clock)),
    };
    parts.executor = std::make_shared<tolm_yro::stack::StackExecutor>(io.ctx.get_executor());
    parts.net_manager = net;
    parts.stream_manager = streams;
    stack = *tolm_yro::stack::YroStack::create(std::move(parts));
    stack->start_listener();
    listener.emplace(std::move(*streams->listen(84)));
  }
  ~Side() {
    for (const auto& u : net->listener().udp()) u.stop();
    for (const auto& t : net->listener().tcp()) t.stop();
  }
  Endpoint udp() const { return net->listener().udp().front().local(); }
  Endpoint tcp() const { return net->listener().tcp().front().local(); }
  // This side's endpoint of a way (TCP when true) as a static WAN one.
  Endpoint wan(bool by_tcp = false) const {
    Endpoint there = by_tcp ? tcp() : udp();
    there.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
    return there;
  }
  // This side's description as a caller is given it: its UDP endpoint as a
  // static WAN one.
  Device reachable() const { return signed_device(me, {wan()}); }
};

using tolm_test::Wake;

// The next stream the listener gives, confirmed; none within 5 s.
inline std::optional<StreamGuard> accept_one(Side& side) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  Wake wake;
  while (std::chrono::steady_clock::now() < until) {
    auto p = side.listener->poll_next(wake.waker());
    if (p.is_ready()) {
      if (!p.value()) return std::nullopt;
      auto in = *p.value();
      in.stream->confirm({}, [](tolm_base::HalvoResult<void>) {});
      return in.stream;
    }
    wake.wait(until);
  }
  return std::nullopt;
}

// Bytes until the predicate holds on what was read, the end, an error or
// 5 s; what was read, and whether the stream ended (0 or an error). Read a
// byte at a time: a package stream answers a read only once it can fill
// the whole buffer (or after its short-read timeout).
struct ReadOutcome {
  std::string bytes;
  bool ended = false;
};
template <class Pred>
ReadOutcome read_until(const StreamGuard& g, Pred&& done) {
  ReadOutcome out;
  const auto until = std::chrono::steady_clock::now() + 5s;
  Wake wake;
  uint8_t buf[1];
  while (!done(out.bytes) && std::chrono::steady_clock::now() < until) {
    auto p = g.poll_read(wake.waker(), buf);
    if (p.is_error() || (p.is_ready() && p.value() == 0)) {
      out.ended = true;
      break;
    }
    if (p.is_ready()) {
      out.bytes.append(reinterpret_cast<const char*>(buf), p.value());
      continue;
    }
    wake.wait(until);
  }
  return out;
}

// A whole request: the head and as many body bytes as it declares.
inline bool request_complete(const std::string& bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  const std::string head = bytes.substr(0, end);
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    if (size_t at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(name)));
  }
  return bytes.size() >= end + 4 + length;
}

inline bool write_all(const StreamGuard& g, std::string_view bytes) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  Wake wake;
  while (!bytes.empty() && std::chrono::steady_clock::now() < until) {
    auto p = g.poll_write(wake.waker(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                  bytes.size()));
    if (p.is_error()) return false;
    if (p.is_ready()) {
      bytes.remove_prefix(p.value());
      continue;
    }
    wake.wait(until);
  }
  if (!bytes.empty()) return false;
  for (;;) {
    auto f = g.poll_flush(wake.waker());
    if (f.is_ready()) return true;
    if (f.is_error() || std::chrono::steady_clock::now() >= until) return false;
    wake.wait(until);
  }
}

}  // namespace tolm_lib::test
