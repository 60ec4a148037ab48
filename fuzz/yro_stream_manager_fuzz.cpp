// The stream manager's dispatch of the stream packages two remotes' tunnel
// containers hand in: first SYNs (for a listened vport and another, with
// colliding sequences), SYN+ACKs, data, TcpSynConnections on an accepted
// connection and through a tunnel, TcpAckConnections, with the clock moved
// and the listener stopped and started in between, as the input's bytes
// say. After every step each accepted stream is registered under its local
// id too, and the two registries hold exactly the same streams; a package
// never reaches a stream of the other remote; a remote never has more than
// the backlog accepting; and once the time-outs have run everything has
// left the manager.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/manager.h"
#include "yro_fuzz_stack.h"

using namespace yro_fuzz;
using tolm_base::Endpoint;
using tolm_base::HalvoErrorCode;
using tolm_yro::types::IncreaseId;
using tolm_yro::types::TempSeq;
namespace protocol = tolm_yro::protocol;
namespace stack = tolm_yro::stack;
namespace stream = tolm_yro::stream;

namespace {

constexpr uint64_t kBacklog = 3;
constexpr uint16_t kPort = 80;

const PrivateKey& local_key() {
  static const PrivateKey k = counting_secp_key(0x51);
  return k;
}

struct Rig {
  std::shared_ptr<tolm_yro::types::ManualScheduler> scheduler = manual_scheduler();
  stack::YroStackRef stack;
  stream::StreamManagerImpl* manager = nullptr;
  std::vector<tolm_yro::tunnel::TunnelContainerRef> remotes;
  std::optional<stream::StreamListenerGuard> listener;
  // Accepted loopback connections for the TCP packages; their posted work
  // runs after each input.
  boost::asio::io_context io;
  int listen_fd = -1;
  sockaddr_in listen_addr{};

  Rig() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listen_addr.sin_family = AF_INET;
    listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(listen_addr);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&listen_addr), sizeof(listen_addr)) != 0 ||
        ::listen(listen_fd, 16) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&listen_addr), &len) != 0)
      std::abort();
    stack::YroStackConfig config;
    config.stream.listener_backlog = kBacklog;
    Device local = device_of(local_key(), 9);
    stack = fuzz_stack(local_key(), local, scheduler, nullptr, std::move(config));
    manager = dynamic_cast<stream::StreamManagerImpl*>(&stack->stream_manager());
    if (manager == nullptr) std::abort();
    for (uint8_t seed : {1, 2}) {
      auto c = stack->tunnel_manager().create_container(device_of(seed == 1 ? secp_key() : rsa_key(), seed));
      if (!c) std::abort();
      remotes.push_back(*c);
    }
    listen();
  }
  // A connection from the remote, as the TCP listener hands it over. The
  // calls that block are made again when a signal cuts them short
  // (libFuzzer's alarm has no SA_RESTART), and the harness's end is reset
  // rather than closed, so no socket of an input waits in TIME_WAIT: they
  // filled the ephemeral ports in a long run.
  tolm_yro::interface::AcceptInterface accepted(size_t remote) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) std::abort();
    if (::connect(c, reinterpret_cast<sockaddr*>(&listen_addr), sizeof(listen_addr)) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) std::abort();
      pollfd p{c, POLLOUT, 0};
      int ready = 0;
      while ((ready = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t len = sizeof(err);
      if (ready != 1 || ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) std::abort();
    }
    int fd = -1;
    while ((fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) std::abort();
    auto conn = tolm_yro::interface::TcpConnection::adopt(io.get_executor(), fd);
    const linger reset{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(c);
    if (!conn) std::abort();
    return tolm_yro::interface::AcceptInterface{*conn, conn->local(), conn->remote(), remotes[remote]->remote(),
                                                fixed_pair()};
  }
  void listen() {
    auto l = manager->listen(kPort);
    if (!l) std::abort();
    listener.emplace(std::move(*l));
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The input, a byte at a time; zeros once it is used up.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
  std::vector<uint8_t> bytes(size_t max) {
    std::vector<uint8_t> out(std::min<size_t>(u8(), max));
    for (auto& b : out) b = u8();
    return out;
  }
};

uint64_t count_of(const std::string& text) {
  const std::string prefix = "StreamCount: ";
  if (text.rfind(prefix, 0) != 0) std::abort();
  return std::stoull(text.substr(prefix.size()));
}

struct Key {
  size_t remote;
  uint32_t seq;
  friend bool operator<(const Key& a, const Key& b) { return a.remote != b.remote ? a.remote < b.remote : a.seq < b.seq; }
};

// The registries agree with each other and with the bounds.
void check(Rig& g, const std::set<Key>& keys, std::map<uint32_t, size_t>& ids) {
  size_t accepted = 0;
  std::vector<size_t> accepting(g.remotes.size(), 0);
  for (const auto& k : keys) {
    auto s = g.manager->stream_of_remote_sequence(
        tolm_yro::stream::RemoteSequence{g.remotes[k.remote]->remote(), TempSeq(k.seq)});
    if (!s) continue;
    ++accepted;
    if (s->sequence().value() != k.seq || !(s->remote() == g.remotes[k.remote]->remote())) std::abort();
    if (g.manager->stream_of_id(s->local_id()) != s) std::abort();
    if (s->is_connecting()) ++accepting[k.remote];
    ids[s->local_id().value()] = k.remote;
  }
  if (accepted != g.manager->remote_entry_count()) std::abort();
  // Nothing connects here: every registered stream is an accepted one.
  if (count_of(g.manager->stream_count_text()) != accepted) std::abort();
  for (size_t n : accepting)
    if (n > kBacklog) std::abort();
}

// A local id the input picks: one of a stream seen, or any.
uint32_t pick_id(Reader& in, const std::map<uint32_t, size_t>& ids) {
  const uint8_t b = in.u8();
  if ((b & 0x80) != 0 || ids.empty()) return b & 0x7f;
  auto it = ids.begin();
  std::advance(it, static_cast<long>(b % ids.size()));
  return it->first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  Rig& g = rig();
  Reader in{data, size};
  std::set<Key> keys;
  std::map<uint32_t, size_t> ids;  // local id -> remote of the streams seen
  for (int step = 0; step < 64 && in.more(); ++step) {
    const uint8_t op = in.u8();
    const size_t r = (op >> 3) & 1;
    const auto& from = g.remotes[r];
    tolm_base::HalvoResult<void> result = tolm_base::halvo_ok();
    std::optional<uint32_t> aimed;  // the local id a package was aimed at
    switch (op & 7) {
      case 0: {  // a first SYN
        const uint32_t seq = in.u8() & 0x0f;
        protocol::SessionData d;
        d.session_id = IncreaseId(in.u8());
        d.syn_info = protocol::SessionSynInfo{TempSeq(seq), d.session_id, (op & 0x10) != 0 ? uint16_t(81) : kPort};
        d.payload = protocol::TailedOwnedData(in.bytes(64));
        d.flags = protocol::SessionData::kSyn;
        keys.insert(Key{r, seq});
        result = g.manager->on_session_data(from, d);
        break;
      }
      case 1: {  // a SYN+ACK, with or without the id it answers
        protocol::SessionData d;
        d.syn_info = protocol::SessionSynInfo{TempSeq(in.u8() & 0x0f), IncreaseId(in.u8()), 0};
        if ((op & 0x10) == 0) {
          aimed = pick_id(in, ids);
          d.to_session_id = IncreaseId(*aimed);
        }
        d.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck | (in.u16() & ~protocol::SessionData::kSyn);
        d.payload = protocol::TailedOwnedData(in.bytes(64));
        result = g.manager->on_session_data(from, d);
        break;
      }
      case 2: {  // data, acks, fins, estimates
        protocol::SessionData d;
        aimed = pick_id(in, ids);
        d.session_id = IncreaseId(*aimed);
        d.flags = in.u16() & ~protocol::SessionData::kSyn;
        d.stream_pos = in.u16();
        d.ack_stream_pos = in.u16();
        d.payload = protocol::TailedOwnedData(in.bytes(200));
        result = g.manager->on_session_data(from, d);
        break;
      }
      case 3:
      case 4: {  // a TcpSynConnection, on an accepted connection or through a tunnel
        const uint32_t seq = in.u8() & 0x0f;
        protocol::TcpSynConnection syn;
        syn.sequence = TempSeq(seq);
        syn.to_vport = (op & 0x10) != 0 ? 81 : kPort;
        syn.from_session_id = IncreaseId(in.u8());
        syn.to_device_id = g.stack->local_device_id();
        syn.payload = protocol::TailedOwnedData(in.bytes(64));
        keys.insert(Key{r, seq});
        if ((op & 7) == 3) {
          result = g.manager->on_tcp_syn_connection(from, syn, g.accepted(r));
        } else {
          if ((op & 0x20) != 0)
            syn.reverse_endpoint = std::vector<Endpoint>{Endpoint::from_protocol_addr(
                tolm_base::Protocol::Tcp, *tolm_base::SocketAddr::from_str("127.0.0.1:9"))};
          result = g.manager->on_udp_tcp_syn_connection(from, syn);
          if (!syn.reverse_endpoint && (result.ok() || result.error().code() != HalvoErrorCode::InvalidInput)) std::abort();
        }
        break;
      }
      case 5: {  // a TcpAckConnection
        protocol::TcpAckConnection ack;
        aimed = pick_id(in, ids);
        ack.to_session_id = IncreaseId(*aimed);
        ack.sequence = TempSeq(in.u8() & 0x0f);
        ack.payload = protocol::TailedOwnedData(in.bytes(64));
        result = g.manager->on_tcp_ack_connection(from, ack, g.accepted(r));
        break;
      }
      case 6: g.scheduler->advance(std::chrono::milliseconds(50 * in.u8())); break;
      case 7:
        if (g.listener) {
          g.listener.reset();
        } else {
          g.listen();
        }
        break;
    }
    g.scheduler->run_due();
    // A stream of the other remote is never reached.
    if (aimed) {
      auto it = ids.find(*aimed);
      if (it != ids.end() && it->second != r && g.manager->stream_of_id(IncreaseId(*aimed)) &&
          (result.ok() || result.error().code() != HalvoErrorCode::NotFound))
        std::abort();
    }
    check(g, keys, ids);
  }
  // Every accept times out and leaves, however the input ended.
  g.scheduler->advance(std::chrono::seconds(60));
  check(g, keys, ids);
  if (g.manager->remote_entry_count() != 0 || count_of(g.manager->stream_count_text()) != 0) std::abort();
  // The next input starts with an empty listener.
  g.listener.reset();
  g.listen();
  g.scheduler->run_due();
  g.io.restart();
  g.io.poll();
  return 0;
}
