/*
 * Carries a stream over TCP in two directions: one action dials the remote, the other takes a
 * connection the remote has opened back. Both keep their progress in a state cell that goes from
 * Connecting1 to PreEstablish, where it holds a ready connection, then to Connecting2 while the
 * final packages are exchanged, and last to Establish. The builder queues actions that reach
 * PreEstablish and calls continue_connect on the head, which answers through its callback with a
 * selector or an error. A watcher set in create runs when the stream is decided and can move the
 * cell at any time, so each coroutine tests the state again after it has waited.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tolm_base/log/log.h"
#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stack/executor.h"
#include "tolm_yro/tunnel/builder/accept_stream.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/tcp.h"

namespace tolm_yro::tunnel::builder {

namespace asio = boost::asio;
using interface::AcceptInterface;
using interface::TcpInterface;
using protocol::DynamicPackage;
using tolm_base::HalvoErrorCode;

namespace {

constexpr std::string_view kTarget = kTcpStreamTarget;
// The low five bits set: the from-mask for moves to Closed that must work whatever state the
// action is in, where the other changes name a single state.
constexpr uint32_t kAnyState = 0x1F;

HalvoError not_pre_establish() {
  return HalvoError(HalvoErrorCode::ErrorState, "continue connect on tcp stream not pre establish");
}
// For a handshake that went through on the wire while the cell left Connecting2 during the wait.
HalvoError lost_connecting2() {
  return HalvoError(HalvoErrorCode::ErrorState, "tcp stram got ack but action not in connecting2 state");
}

std::string action_text(const char* kind, const StreamContainer& stream, const Endpoint& local,
                        const Endpoint& remote) {
  return std::string(kind) + "{stream:" + stream.to_string() + ",local:" + local.to_string() +
         ",remote:" + remote.to_string() + "}";
}

// The single package of an answer box apart from a leading Exchange.
const DynamicPackage* only_package(const protocol::PackageBox& box) {
  // With [Exchange, ack] first is 1 and the size 2 equals first + 1, so index 1 is returned; with
  // [ack] it is index 0. An empty box (0 against 1) and a lone Exchange (1 against 2) both give
  // nullptr. The pointer refers into the box, which has to outlive it.
  size_t first = 0;
  if (!box.packages.empty() && box.packages[0].cmd_code() == protocol::PackageCmdCode::Exchange) first = 1;
  if (box.packages.size() != first + 1) return nullptr;
  return &box.packages[first];
}

// The stream makes the socket its carrier runs over; with the stream gone
// nothing would take the connection, which is shut.
HalvoResult<StreamProviderSelector> selector_over(const std::weak_ptr<StreamContainer>& weak,
                                                  const interface::TcpConnection& connection,
                                                  const history::MixAesKey& key, uint64_t remote_timestamp,
                                                  std::vector<uint8_t> answer) {
  // The action keeps only a weak reference, so the stream can be gone by the time the handshake
  // ends. The caller then gets an error even though its cell already reads Establish.
  auto stream = weak.lock();
  if (!stream) {
    connection.shutdown();
    return HalvoError(HalvoErrorCode::ErrorState, "stream released");
  }
  TcpSelector sel;
  sel.socket = stream->connection_socket(connection);
  sel.key = key.enc_key;
  sel.remote_timestamp = remote_timestamp;
  sel.answer = std::move(answer);
  return StreamProviderSelector(std::move(sel));
}

}  // namespace

// ---- ConnectTcpStream ------------------------------------------------------------------

HalvoResult<protocol::TcpAckConnection> tcp_ack_answer(const protocol::PackageBox& answer, types::TempSeq sequence,
                                                       const DeviceId& remote) {
  const DynamicPackage* only = only_package(answer);
  const auto* ack = only ? only->get_if<protocol::TcpAckConnection>() : nullptr;
  // For this stream, from the remote itself, with a description that can
  // date the tunnel.
  bool good = ack != nullptr && ack->to_device_desc.body.has_value() && ack->sequence == sequence;
  if (good) {
    // The id is derived from the description inside the ack and compared with the device that was
    // dialled. This runs only after the checks above, since ack may be null until then.
    auto from = tolm_base::device_id(ack->to_device_desc.desc);
    good = from.ok() && *from == remote;
  }
  if (!good)
    return HalvoError(HalvoErrorCode::InvalidInput, "tcp stream got error confirm when expecting TcpAckConnection");
  // Returned as a copy, because ack points into the caller's answer box.
  return *ack;
}

// Static coroutines that take the action as a shared_ptr by value: the coroutine frame then owns
// it, and it stays alive across each co_await even if the builder has dropped its actions.
struct ConnectTcpStream::Tasks {
  static asio::awaitable<void> connect(std::shared_ptr<ConnectTcpStream> self, stack::YroStackRef s,
                                       StreamContainerRef stream);
  static asio::awaitable<void> confirm(std::shared_ptr<ConnectTcpStream> self, stack::YroStackRef s,
                                       std::shared_ptr<TcpInterface> iface, SelectorDone done);
  static void fail_connect(const std::shared_ptr<ConnectTcpStream>& self);
};

// text_ reads the member tunnel_, as the parameter has been moved from by then. That needs tunnel_
// to be declared before text_ in the class, since members are initialized in declaration order.
ConnectTcpStream::ConnectTcpStream(stack::WeakYroStack stack, const StreamContainerRef& stream,
                                   DynamicTunnel tcp_tunnel)
    : stack_(std::move(stack)),
      stream_(stream),
      tunnel_(std::move(tcp_tunnel)),
      text_(action_text("ConnectTcpStream", *stream, tunnel_->local(), tunnel_->remote())) {}

std::shared_ptr<ConnectTcpStream> ConnectTcpStream::create(stack::WeakYroStack stack, StreamContainerRef stream,
                                                           DynamicTunnel tcp_tunnel) {
  auto self = std::make_shared<ConnectTcpStream>(std::move(stack), stream, std::move(tcp_tunnel));
  // The watcher: a connection that did not win still serves the tunnel.
  stream->wait_establish([self](HalvoResult<void> r) {
    // A value comes back only if the cell still had an opened connection to give up. It goes to
    // the tunnel, and is shut down if the tunnel is no TcpTunnel or does not take it.
    auto left = self->cell_.on_stream_done(r.ok());
    if (!left || !*left) return;
    auto tcp = tunnel_as<TcpTunnel>(self->tunnel_);
    if (!tcp || !tcp->connect_with_interface(**left).ok()) (*left)->connection.shutdown();
  });
  return self;
}

void ConnectTcpStream::wait_pre_establish(std::function<void(bool)> done) {
  cell_.wait_pre_establish([self = shared_from_this(), done = std::move(done)](ConnectStreamState s) {
    // Any other state reports false, on which the builder's watcher just returns, so a failed dial
    // never enters its queue.
    done(s == ConnectStreamState::PreEstablish);
  });
}

void ConnectTcpStream::Tasks::fail_connect(const std::shared_ptr<ConnectTcpStream>& self) {
  // The tunnel is marked before the cell changes, so whoever learns of Closed comes after the
  // marking.
  if (auto tcp = tunnel_as<TcpTunnel>(self->tunnel_)) tcp->mark_dead(tcp->state());
  if (self->cell_.state() == ConnectStreamState::Connecting1) TOLM_DEBUG(kTarget, "{} Connecting1=>Closed", self->text_);
  (void)self->cell_.change(kAnyState, ConnectStreamState::Closed);
}

void ConnectTcpStream::start() {
  // exchange returns the earlier value, so only the first call dials; a repeated start does
  // nothing.
  if (started_.exchange(true)) return;
  auto s = stack_.lock();
  auto stream = stream_.lock();
  if (!s || !stream || !s->executor()) {
    Tasks::fail_connect(shared_from_this());
    return;
  }
  asio::co_spawn(s->executor()->get(), Tasks::connect(shared_from_this(), s, stream), asio::detached);
}

asio::awaitable<void> ConnectTcpStream::Tasks::connect(std::shared_ptr<ConnectTcpStream> self, stack::YroStackRef s,
                                                       StreamContainerRef stream) {
  const auto container = stream->tunnel();
  // container is a copy of the shared_ptr and stays valid. The stream here and the stack further
  // down are released before the wait, so a slow dial does not keep either alive.
  stream.reset();
  auto key = s->keystore().create_key(container->remote_desc().desc, true);
  if (!key.ok()) {
    fail_connect(self);
    co_return;
  }
  const auto ex = s->executor()->get();
  const auto timeout = container->config().tcp_connect_timeout;
  s.reset();
  auto opened = co_await TcpInterface::connect(ex, self->tunnel_->remote(), container->remote(), key->key, timeout);
  if (!opened.ok()) {
    fail_connect(self);
    co_return;
  }
  auto iface = std::make_shared<TcpInterface>(std::move(*opened));
  // The dial may take up to the timeout, and the stream can be decided meanwhile. Only a cell
  // still in Connecting1 takes the connection; it then rests there until continue_connect fetches
  // it.
  if (self->cell_.change(StreamActionCell<std::shared_ptr<TcpInterface>>::bit(ConnectStreamState::Connecting1),
                         ConnectStreamState::PreEstablish, iface)) {
    TOLM_DEBUG(kTarget, "{} Connecting1=>PreEstablish", self->text_);
    co_return;
  }
  // Closed meanwhile: the stream went another way.
  iface->connection.shutdown();
}

// Works once, from PreEstablish: a second call finds another state, gets that state instead of the
// interface and fails. Every path has to end in done, because the builder moves to the next queued
// action only from that callback.
void ConnectTcpStream::continue_connect(SelectorDone done) {
  auto taken = cell_.take_pre_establish(ConnectStreamState::Connecting2);
  auto* iface = std::get_if<std::shared_ptr<TcpInterface>>(&taken);
  if (iface == nullptr) {
    TOLM_DEBUG(kTarget, "{} continue_connect failed for err", text_);
    done(not_pre_establish());
    return;
  }
  TOLM_DEBUG(kTarget, "{} PreEstablish=>Connecting2", text_);
  auto s = stack_.lock();
  if (!s || !s->executor()) {
    (*iface)->connection.shutdown();
    (void)cell_.change(kAnyState, ConnectStreamState::Closed);
    done(HalvoError(HalvoErrorCode::ErrorState, "stack is gone"));
    return;
  }
  // Fetched ahead of the spawn because s is moved in the same argument list, and C++ does not fix
  // the order in which arguments are evaluated.
  auto ex = s->executor()->get();
  asio::co_spawn(ex, Tasks::confirm(shared_from_this(), std::move(s), std::move(*iface), std::move(done)),
                 asio::detached);
}

asio::awaitable<void> ConnectTcpStream::Tasks::confirm(std::shared_ptr<ConnectTcpStream> self, stack::YroStackRef s,
                                                       std::shared_ptr<TcpInterface> iface, SelectorDone done) {
  auto stream = self->stream_.lock();
  auto syn = stream ? stream->syn_tcp_stream() : std::nullopt;
  if (!syn) {
    // The watcher closes the action.
    iface->connection.shutdown();
    done(HalvoError(HalvoErrorCode::ErrorState, "continue connect on stream not connecting"));
    co_return;
  }
  const auto container = stream->tunnel();
  const types::TempSeq sequence = stream->sequence();
  stream.reset();
  // Copied by value so that it can be used during the exchange after the stack reference is
  // released.
  const history::Keystore keystore = s->keystore();
  s.reset();
  // Captures by reference, which holds because the lambda and what it refers to live in the same
  // coroutine frame. The cell is closed before done runs, as done may start the next queued action
  // right away. It moves the error into done, so each use is followed by co_return.
  auto close = [&](HalvoError e) {
    iface->connection.shutdown();
    (void)self->cell_.change(kAnyState, ConnectStreamState::Closed);
    done(std::move(e));
  };
  std::vector<DynamicPackage> first;
  first.emplace_back(std::move(*syn));
  auto answer = co_await iface->confirm_connect(keystore, std::move(first), container->config().tcp_confirm_timeout);
  if (!answer.ok()) {
    close(std::move(answer).error());
    co_return;
  }
  auto checked = tcp_ack_answer(*answer, sequence, container->remote());
  if (!checked.ok()) {
    close(std::move(checked).error());
    co_return;
  }
  // Points into checked, which lives until the coroutine ends. The body can be dereferenced below
  // because tcp_ack_answer refuses an ack without one.
  const protocol::TcpAckConnection* ack = &*checked;
  const uint64_t ts = ack->to_device_desc.body->update_time;
  // Comes before the state test, so the tunnel gets the remote's timestamp even when the stream
  // was decided during the exchange.
  if (auto tcp = tunnel_as<TcpTunnel>(self->tunnel_)) (void)tcp->pre_active(ts);
  if (!self->cell_.change(StreamActionCell<std::shared_ptr<TcpInterface>>::bit(ConnectStreamState::Connecting2),
                          ConnectStreamState::Establish)) {
    iface->connection.shutdown();
    done(lost_connecting2());
    co_return;
  }
  done(selector_over(self->stream_, iface->connection, iface->key, ts, ack->payload.data));
}

HalvoResult<void> ConnectTcpStream::on_session_data(const protocol::SessionData&) {
  return HalvoError(HalvoErrorCode::ErrorState, "tcp stream takes no session data");
}

// A connection back is not for the dialling action: the builder makes an AcceptReverseTcpStream
// for it.
HalvoResult<void> ConnectTcpStream::on_tcp_ack_connection(const protocol::TcpAckConnection&, const AcceptInterface&) {
  return HalvoError(HalvoErrorCode::ErrorState, "tcp stream takes no connection back");
}

// ---- AcceptReverseTcpStream ------------------------------------------------------------

struct AcceptReverseTcpStream::Offer {
  AcceptInterface iface;
  uint64_t remote_timestamp = 0;
  std::vector<uint8_t> answer;
};

AcceptReverseTcpStream::AcceptReverseTcpStream(const StreamContainerRef& stream, Endpoint local, Endpoint remote)
    : stream_(stream),
      local_(std::move(local)),
      remote_(std::move(remote)),
      text_(action_text("AcceptReverseTcpStream", *stream, local_, remote_)) {}

std::shared_ptr<AcceptReverseTcpStream> AcceptReverseTcpStream::create(StreamContainerRef stream, Endpoint local,
                                                                       Endpoint remote) {
  auto self = std::make_shared<AcceptReverseTcpStream>(stream, std::move(local), std::move(remote));
  // The watcher: a pending connection back is refused (result 1); the
  // action still reads PreEstablish then.
  stream->wait_establish([self](HalvoResult<void> r) {
    auto left = self->cell_.on_stream_done(r.ok(), true);
    if (!left || !*left) return;
    // The refusal is made on behalf of the stream and needs it alive; without it the connection is
    // only shut down.
    if (auto held = self->stream_.lock()) {
      refuse_tcp_ack_connection(held, (*left)->iface);
    } else {
      (*left)->iface.connection.shutdown();
    }
  });
  return self;
}

void AcceptReverseTcpStream::wait_pre_establish(std::function<void(bool)> done) {
  cell_.wait_pre_establish([self = shared_from_this(), done = std::move(done)](ConnectStreamState s) {
    done(s == ConnectStreamState::PreEstablish);
  });
}

HalvoResult<void> AcceptReverseTcpStream::on_session_data(const protocol::SessionData&) {
  return HalvoError(HalvoErrorCode::ErrorState, "tcp stream takes no session data");
}

// Takes the place of a dial: the connection is already open, so the action goes straight to
// PreEstablish. The builder registers its watcher before this call and so hears of the change. A
// second offer finds the cell out of Connecting1 and gets an error.
HalvoResult<void> AcceptReverseTcpStream::on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                                const AcceptInterface& iface) {
  auto offer = std::make_shared<Offer>();
  offer->iface = iface;
  // Stays 0 when the remote's description has no body to read a time from.
  offer->remote_timestamp = ack.to_device_desc.body ? ack.to_device_desc.body->update_time : 0;
  offer->answer = ack.payload.data;
  if (cell_.change(StreamActionCell<std::shared_ptr<Offer>>::bit(ConnectStreamState::Connecting1),
                   ConnectStreamState::PreEstablish, offer)) {
    TOLM_DEBUG(kTarget, "{} Connecting1=>PreEstablish", text_);
    return {};
  }
  TOLM_DEBUG(kTarget, "{} ingnore tcp ack connection for not in connecting1", text_);
  return HalvoError(HalvoErrorCode::ErrorState, "not in connecting1");
}

// The remote's ack came with the connection, so one package goes out and no answer is awaited: a
// successful send completes the handshake.
void AcceptReverseTcpStream::continue_connect(SelectorDone done) {
  auto taken = cell_.take_pre_establish(ConnectStreamState::Connecting2);
  auto* offer = std::get_if<std::shared_ptr<Offer>>(&taken);
  auto stream = stream_.lock();
  if (offer == nullptr || !stream) {
    done(not_pre_establish());
    return;
  }
  const types::TempSeq sequence = stream->sequence();
  stream.reset();
  auto self = shared_from_this();
  auto held = std::move(*offer);
  // The connection brings its own executor, so this action needs no reference to the stack.
  const auto ex = held->iface.connection.executor();
  // The captures of a coroutine lambda live in the closure, not in the coroutine frame. co_spawn
  // keeps the closure until the coroutine ends, which is what makes self, held and done usable
  // after the co_await.
  asio::co_spawn(
      ex,
      [self, held, sequence, done = std::move(done)]() -> asio::awaitable<void> {
        protocol::TcpAckAckConnection confirm;
        confirm.sequence = sequence;
        // 0 accepts the connection, where the watcher's refusal carries 1.
        confirm.result = 0;
        std::vector<DynamicPackage> packages;
        packages.emplace_back(std::move(confirm));
        auto sent = co_await held->iface.send_packages(std::move(packages));
        if (!sent.ok()) {
          held->iface.connection.shutdown();
          (void)self->cell_.change(kAnyState, ConnectStreamState::Closed);
          done(std::move(sent).error());
          co_return;
        }
        // The stream may have been decided while the package was being sent. The connection is
        // then shut although the remote was sent an acceptance.
        if (!self->cell_.change(StreamActionCell<std::shared_ptr<Offer>>::bit(ConnectStreamState::Connecting2),
                                ConnectStreamState::Establish)) {
          held->iface.connection.shutdown();
          done(lost_connecting2());
          co_return;
        }
        // The payload of the remote's ack becomes the selector's answer, as on the dialled path,
        // so the stream is handed the same kind of result from either direction.
        done(selector_over(self->stream_, held->iface.connection, held->iface.key, held->remote_timestamp,
                           held->answer));
      },
      asio::detached);
}

}  // namespace tolm_yro::tunnel::builder
