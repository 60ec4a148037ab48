// Every way a stream can end, in every state it can be in, on both
// carriers: a peer reset, the tunnel's death, a break of the carrier, the
// user's close and the drop of the last guard, while the stream connects,
// accepts or is established with a reader, a writer and a flusher waiting.
// None of them stops the process, and every waiter is woken and then gets
// an answer (never Pending again); only a TCP stream outlives the death of
// the tunnel it was made beside, since its connection is its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream_test_rig.h"
#include "stream/tcp/fake_record_socket.h"
#include "tolm_yro/stream/package_provider.h"

namespace tolm_yro::stream::test {
namespace {

enum class Carrier { Package, Tcp };
enum class SweepAt { Connecting, Accepting, Establish };
enum class Event { PeerReset, TunnelDeath, Break, Close, GuardDrop };

std::string sweep_name(Carrier c) { return c == Carrier::Package ? "package" : "tcp"; }
std::string sweep_name(SweepAt a) {
  switch (a) {
    case SweepAt::Connecting: return "connecting";
    case SweepAt::Accepting: return "accepting";
    case SweepAt::Establish: return "establish";
  }
  return "";
}
std::string sweep_name(Event e) {
  switch (e) {
    case Event::PeerReset: return "peer reset";
    case Event::TunnelDeath: return "tunnel death";
    case Event::Break: return "break";
    case Event::Close: return "close";
    case Event::GuardDrop: return "guard drop";
  }
  return "";
}

// One waiting caller: how often it was woken, and its poll again.
struct Waiter {
  explicit Waiter(std::string w) : what(std::move(w)) {}
  std::string what;
  std::shared_ptr<int> wakes = std::make_shared<int>(0);
  std::function<bool()> answers;  // true once the poll is no longer Pending
  Waker waker() const {
    auto w = wakes;
    return [w] { ++*w; };
  }
};

template <class T>
bool answered(const Poll<T>& p) {
  return !p.is_pending();
}

tolm_base::crypto::AesKey key() {
  std::array<uint8_t, tolm_base::crypto::AesKey::kLen> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return tolm_base::crypto::AesKey(b);
}

stack::YroStackConfig quick_config() {
  stack::YroStackConfig c;
  c.stream.timer_7 = 2s;      // break timeout
  c.stream.read_timer = 2s;   // linger
  c.stream.send_buffer = 65536;
  return c;
}

struct Scene {
  Carrier carrier;
  SweepAt at;
  StreamRig rig;
  std::shared_ptr<FakeTunnel> tunnel;
  std::shared_ptr<tcp::test::FakeSocket> socket;
  std::optional<StreamListenerGuard> listener;
  std::shared_ptr<FakeAction> action;
  StreamContainerRef stream;
  std::optional<StreamGuard> guard;
  std::shared_ptr<std::optional<std::string>> connected = std::make_shared<std::optional<std::string>>();
  std::vector<Waiter> waiters;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(16384, 0x33);

  Scene(Carrier c, SweepAt a)
      : carrier(c), at(a), rig(local_identity(), remote_identity(), quick_config(), make_package_streams()) {
    tunnel = rig.active_tunnel(c == Carrier::Tcp ? "tcp" : "udp", "127.0.0.1:7000", "127.0.0.1:9000", 1000);
    if (a == SweepAt::Accepting)
      accept();
    else
      connect();
  }

  void connect() {
    auto out = connected;
    auto held = std::make_shared<std::optional<StreamGuard>>();
    Waiter c("connect");
    auto woken = c.wakes;
    rig.manager->connect(80, {}, rig.params(), [out, held, woken](HalvoResult<StreamGuard> g) {
      ++*woken;
      *out = g.ok() ? std::string("ok") : g.error().msg();
      if (g.ok()) *held = *g;
    });
    ASSERT_EQ(rig.builders->actions.size(), 1u);
    action = rig.builders->actions[0];
    stream = rig.builders->streams.at(0);
    if (at == SweepAt::Connecting) {
      c.answers = [out] { return out->has_value(); };
      waiters.push_back(c);
      add_read();
      add_write();
      return;
    }
    if (carrier == Carrier::Tcp) {
      socket = std::make_shared<tcp::test::FakeSocket>(*rig.scheduler);
      socket->hold_writes = true;
      action->selector = StreamProviderSelector(TcpSelector{socket, key(), 1000, {}});
    }
    action->pre_establish(true);
    rig.run();
    ASSERT_EQ(**connected, "ok");
    guard = **held;
    held->reset();
    ASSERT_EQ(stream->state().kind, StreamState::Kind::Establish);
    add_read();
    add_write();
    Waiter f("flush");
    ASSERT_TRUE(guard->poll_flush(f.waker()).is_pending());
    auto st = stream;
    f.answers = [st] { return answered(st->poll_flush([] {})); };
    waiters.push_back(f);
  }

  void accept() {
    auto l = rig.manager->listen(80);
    ASSERT_TRUE(l.ok());
    listener.emplace(std::move(*l));
    if (carrier == Carrier::Package) {
      ASSERT_TRUE(rig.manager->on_session_data(rig.container(), rig.first_syn(1, 80, 5)).ok());
    } else {
      protocol::TcpSynConnection syn;
      syn.sequence = TempSeq(1);
      syn.to_vport = 80;
      syn.from_session_id = IncreaseId(5);
      ASSERT_TRUE(rig.manager->on_tcp_syn_connection(rig.container(), syn, interface::AcceptInterface{}).ok());
    }
    rig.run();
    auto pre = listener->poll_next([] {});
    ASSERT_TRUE(pre.is_ready() && pre.value().has_value());
    guard = pre.value()->stream;
    stream = guard->stream();
    Waiter w("wait establish");
    auto out = std::make_shared<std::optional<bool>>();
    auto woken = w.wakes;
    stream->wait_establish([out, woken](HalvoResult<void> r) {
      ++*woken;
      *out = r.ok();
    });
    w.answers = [out] { return out->has_value(); };
    waiters.push_back(w);
    add_read();
    add_write();
  }

  // Through the guard when there is one, else on the container; polled
  // again on the container (a copy of the guard would outlive its drop).
  void add_read() {
    Waiter r("read");
    auto buf = std::make_shared<std::vector<uint8_t>>(64);
    auto first = guard ? guard->poll_read(r.waker(), *buf) : stream->poll_read(r.waker(), *buf);
    ASSERT_TRUE(first.is_pending());
    auto st = stream;
    r.answers = [st, buf] { return answered(st->poll_read([] {}, *buf)); };
    waiters.push_back(r);
  }

  // Established: writes until the carrier takes no more.
  void add_write() {
    Waiter w("write");
    auto data = std::make_shared<std::vector<uint8_t>>(chunk);
    bool pending = false;
    for (int i = 0; i < 64 && !pending; ++i) {
      auto p = guard ? guard->poll_write(w.waker(), *data) : stream->poll_write(w.waker(), *data);
      ASSERT_FALSE(p.is_error()) << p.error().to_string();
      pending = p.is_pending();
      rig.run();
    }
    ASSERT_TRUE(pending) << "the carrier took every write";
    auto st = stream;
    w.answers = [st, data] { return answered(st->poll_write([] {}, *data)); };
    waiters.push_back(w);
  }

  HalvoError reset_error() const { return HalvoError(tolm_base::HalvoErrorCode::ConnectionReset, "connection reset by peer"); }

  // false: the event has no meaning in this state.
  bool apply(Event e) {
    switch (e) {
      case Event::PeerReset:
        if (at == SweepAt::Connecting) {
          // The handshake's connection was refused or reset.
          action->pre_establish(false);
        } else if (at == SweepAt::Accepting) {
          // What an acceptor does when its handshake fails.
          EXPECT_TRUE(stream->cancel_connecting_with(reset_error()).ok());
        } else if (carrier == Carrier::Tcp) {
          socket->fail_reads(reset_error());
        } else {
          // The remote's reset reached the tunnel layer, which resets the
          // tunnel without telling its owner first.
          tunnel->reset();
        }
        return true;
      case Event::TunnelDeath: tunnel->become(tunnel::TunnelState::dead()); return true;
      case Event::Break:
        if (at != SweepAt::Establish) {
          // A break reported before the stream is established.
          stream->on_break(reset_error());
        } else if (carrier == Carrier::Tcp) {
          socket->fail_write(reset_error());
        }
        // An established package stream breaks when nothing it sent is
        // acknowledged for the break timeout; the rig's peer never answers.
        return true;
      case Event::Close: {
        if (guard) {
          auto p = guard->poll_close([] {});
          if (at == SweepAt::Accepting) {
            EXPECT_TRUE(p.is_error());
          }
        } else {
          EXPECT_TRUE(stream->poll_close([] {}).is_error());
        }
        if (at == SweepAt::Establish && carrier == Carrier::Tcp) {
          // The last batch goes out, then the peer closes its side too.
          socket->release_write();
          rig.run();
          socket->end();
        }
        return true;
      }
      case Event::GuardDrop:
        // Before the connect returns there is no guard to drop.
        if (at == SweepAt::Connecting) return false;
        guard.reset();
        return true;
    }
    return false;
  }
};

TEST(StreamFailureSweepTest, EveryEndInEveryStateFreesEveryWaiter) {
  for (Carrier c : {Carrier::Package, Carrier::Tcp}) {
    for (SweepAt a : {SweepAt::Connecting, SweepAt::Accepting, SweepAt::Establish}) {
      for (Event e : {Event::PeerReset, Event::TunnelDeath, Event::Break, Event::Close, Event::GuardDrop}) {
        const std::string cell = sweep_name(c) + " / " + sweep_name(a) + " / " + sweep_name(e);
        SCOPED_TRACE(cell);
        Scene s(c, a);
        if (HasFatalFailure()) return;
        for (const auto& w : s.waiters) ASSERT_EQ(*w.wakes, 0) << w.what;
        const IncreaseId id = s.stream->local_id();
        if (!s.apply(e)) continue;
        s.rig.run();
        const bool survives = c == Carrier::Tcp && a == SweepAt::Establish && e == Event::TunnelDeath;
        if (survives) {
          EXPECT_EQ(s.stream->state().kind, StreamState::Kind::Establish);
          // Still carrying: the held batch goes out, the writer and the
          // flusher are woken, and nothing breaks the stream later.
          s.socket->release_write();
          s.rig.run();
          EXPECT_GE(*s.waiters[1].wakes, 1);
          EXPECT_GE(*s.waiters[2].wakes, 1);
          EXPECT_EQ(*s.waiters[0].wakes, 0);
          s.rig.scheduler->advance(20s);
          EXPECT_EQ(s.stream->state().kind, StreamState::Kind::Establish);
          s.guard.reset();
          EXPECT_EQ(*s.waiters[0].wakes, 1);
          continue;
        }
        // Past the break timeout, the connect and accept time-outs and the
        // closed accepts' stay in the manager.
        s.rig.scheduler->advance(20s);
        for (const auto& w : s.waiters) {
          EXPECT_GE(*w.wakes, 1) << w.what << " never woken";
          EXPECT_TRUE(w.answers()) << w.what << " still pending";
        }
        // A TCP stream whose two sides closed cleanly ends with its last guard.
        const bool open_until_drop = c == Carrier::Tcp && a == SweepAt::Establish && e == Event::Close;
        if (open_until_drop) s.guard.reset();
        EXPECT_EQ(s.stream->state().kind, StreamState::Kind::Closed);
        EXPECT_EQ(s.rig.manager->stream_of_id(id), nullptr);
        if (s.connected->has_value() && a == SweepAt::Connecting) {
          EXPECT_NE(**s.connected, "ok");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolm_yro::stream::test
