/*
 * Carries package boxes and raw data over TCP, from the socket up to interfaces tied to a remote
 * device and key. Handles of one connection share an Impl with the socket, its strand and the
 * frame splitter. Outgoing: TcpInterface::connect, then confirm_connect sends the first box and
 * reads the answer. Incoming: TcpListener::bind, then start runs an accept thread that adopts
 * sockets and spawns first_box_task, which reads the first box and hands it to the host. Either
 * side then becomes a PackageInterface on the same connection.
 */
#include "tolm_yro/interface/tcp.h"

#include "interface/log_limiter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/interface/box_frames.h"
#include "tolm_yro/protocol/keystore_lookup.h"

namespace tolm_yro::interface {

namespace asio = boost::asio;
namespace raw = tolm_base::codec::raw;
using atcp = asio::ip::tcp;
using protocol::Exchange;
using protocol::PackageCmdCode;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::IpAddr;
using tolm_base::Protocol;
using tolm_base::SocketAddr;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so that the
// coroutines below can turn it into a HalvoResult.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

HalvoError io_error(const boost::system::error_code& ec) {
  // End of stream is an Asio code and not an errno, so it has to be picked out before the errno
  // conversion.
  if (ec == asio::error::eof) return HalvoError(HalvoErrorCode::UnexpectedEof, "early eof");
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return HalvoError::from_errno(ec.value());
  }
  return HalvoError::from_io(std::error_code(ec.value(), std::generic_category()), ec.message());
}

HalvoError timed_out() { return HalvoError(HalvoErrorCode::Timeout, "future timed out"); }

Endpoint to_endpoint(const atcp::endpoint& ep) {
  SocketAddr addr;
  if (ep.address().is_v4()) {
    addr = SocketAddr::v4(ep.address().to_v4().to_bytes(), ep.port());
  } else {
    auto v6 = ep.address().to_v6();
    // Asio's address has no flow label, so it reads as 0; the scope id is kept because a
    // link-local address means nothing without it.
    addr = SocketAddr::v6(v6.to_bytes(), ep.port(), 0, v6.scope_id());
  }
  return Endpoint::from_protocol_addr(Protocol::Tcp, addr);
}

atcp::endpoint to_asio(const Endpoint& ep) {
  const auto octets = ep.addr().ip.octets();
  if (ep.addr().ip.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    // An IPv4 address takes the first 4 octets, the size of Asio's array.
    std::memcpy(b.data(), octets.data(), b.size());
    return atcp::endpoint(asio::ip::address_v4(b), ep.addr().port);
  }
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), octets.data(), b.size());
  return atcp::endpoint(asio::ip::address_v6(b, ep.addr().scope_id), ep.addr().port);
}

std::chrono::steady_clock::duration steady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// ---- connection -----------------------------------------------------------------------

struct TcpConnection::Impl {
  explicit Impl(const Executor& ex) : strand(asio::make_strand(ex)), socket(strand) {}

  // Declared before the socket, which is constructed from it: members are initialised in
  // declaration order. With the strand as its executor, the socket's completion handlers do not
  // run at the same time as one another.
  asio::strand<Executor> strand;
  atcp::socket socket;
  Endpoint local;
  Endpoint remote;
  TcpFrameSplitter splitter;

  // Stores both addresses once, so that local() and remote() need no system call and go on
  // answering after the peer is gone. An address that cannot be read stays at its default value.
  void fill_endpoints() {
    boost::system::error_code ec;
    auto l = socket.local_endpoint(ec);
    if (!ec) local = to_endpoint(l);
    auto r = socket.remote_endpoint(ec);
    if (!ec) remote = to_endpoint(r);
  }
};

namespace {

// Cancels the connection's pending operations when the time runs out; the
// flag tells a cancellation by the timer from any other failure.
class Deadline {
 public:
  // The timer uses the connection's strand, so its handler does not overlap the coroutine that
  // runs there, and a plain bool is enough for the flag. The handler owns shares of both the flag
  // and the connection, so it may still run after this object is destroyed.
  Deadline(const std::shared_ptr<TcpConnection::Impl>& impl, Duration d)
      : fired_(std::make_shared<bool>(false)), timer_(impl->strand, steady(d)) {
    timer_.async_wait([impl, fired = fired_](const boost::system::error_code& ec) {
      // An error code here means the timer was cancelled by the destructor: the operation ended in
      // time and the socket is left alone.
      if (ec) return;
      *fired = true;
      boost::system::error_code ignored;
      impl->socket.cancel(ignored);
    });
  }
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<bool> fired_;
  asio::steady_timer timer_;
};

// Runs on the connection's strand.
asio::awaitable<HalvoResult<TcpFrame>> read_frame_here(TcpConnection::Impl& impl) {
  for (;;) {
    // Asks the splitter before the socket: one read may bring several frames, and those after the
    // first are returned without waiting for more bytes. The socket is read when no complete frame
    // is held.
    auto next = impl.splitter.next();
    if (!next.ok()) co_return std::move(next).error();
    if (next->has_value()) co_return **next;
    MutBytes room = impl.splitter.writable();
    auto [ec, n] = co_await impl.socket.async_read_some(asio::buffer(room.data(), room.size()), kNoThrow);
    if (ec) co_return io_error(ec);
    impl.splitter.commit(n);
  }
}

// The flag decides how a failure is reported: a read cut off by the timer comes back as a timeout,
// another failure as it is. A frame that did arrive is returned even if the timer has fired. Bytes
// committed before a timeout stay in the splitter, so a later read goes on from them.
asio::awaitable<HalvoResult<TcpFrame>> read_frame_within(std::shared_ptr<TcpConnection::Impl> impl, Duration d) {
  Deadline deadline(impl, d);
  auto r = co_await read_frame_here(*impl);
  if (!r.ok() && deadline.fired()) co_return timed_out();
  co_return r;
}

asio::awaitable<HalvoResult<TcpConnection>> connect_within(std::shared_ptr<TcpConnection::Impl> impl,
                                                           Endpoint remote, Duration d) {
  Deadline deadline(impl, d);
  auto [ec] = co_await impl->socket.async_connect(to_asio(remote), kNoThrow);
  if (ec) co_return deadline.fired() ? timed_out() : io_error(ec);
  boost::system::error_code ignored;
  // Turns off the kernel's gathering of small writes, so a short box goes out at once. A failure
  // here costs delay and not correctness, so it is ignored.
  impl->socket.set_option(atcp::no_delay(true), ignored);
  impl->fill_endpoints();
  co_return TcpConnection(std::move(impl));
}

}  // namespace

asio::awaitable<HalvoResult<TcpConnection>> TcpConnection::connect(Executor ex, Endpoint remote, Duration timeout) {
  auto impl = std::make_shared<Impl>(ex);
  // Copied out first because the next statement moves impl, and the order in which call arguments
  // are evaluated is not fixed. Running connect_within on the strand keeps the connect, its timer
  // and the cancel from overlapping.
  auto strand = impl->strand;
  co_return co_await asio::co_spawn(strand, connect_within(std::move(impl), std::move(remote), timeout),
                                    asio::use_awaitable);
}

// Takes ownership of fd whatever the outcome: on failure it is closed here, on success the socket
// closes it. Callers must not close it themselves.
HalvoResult<TcpConnection> TcpConnection::adopt(Executor ex, int fd) {
  auto impl = std::make_shared<Impl>(ex);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return HalvoError::from_errno(err, "getsockname");
  }
  boost::system::error_code ec;
  // Asio has to be told the protocol of a foreign descriptor, and the family from getsockname
  // provides it. Until assign succeeds the socket does not own fd, hence the explicit close on
  // failure.
  impl->socket.assign(ss.ss_family == AF_INET6 ? atcp::v6() : atcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_error(ec);
  }
  impl->socket.set_option(atcp::no_delay(true), ec);
  impl->fill_endpoints();
  return TcpConnection(std::move(impl));
}

const Endpoint& TcpConnection::local() const { return impl_->local; }
const Endpoint& TcpConnection::remote() const { return impl_->remote; }
Executor TcpConnection::executor() const { return impl_->strand; }

// Runs in the caller's coroutine without moving to the strand, so the caller must be on the strand
// already. There is no time limit; cancel or a shutdown of the read side ends the wait.
asio::awaitable<HalvoResult<TcpFrame>> TcpConnection::read_frame() { return read_frame_here(*impl_); }

asio::awaitable<HalvoResult<TcpFrame>> TcpConnection::read_frame(Duration timeout) {
  // Hops onto the strand for the read and its timer, then resumes the caller on its own executor.
  // It can be awaited from any executor.
  co_return co_await asio::co_spawn(impl_->strand, read_frame_within(impl_, timeout), asio::use_awaitable);
}

// Completes when all the bytes are written or an error occurs; after an error, part of them may
// have gone out. The memory behind `bytes` must stay valid until then.
asio::awaitable<HalvoResult<void>> TcpConnection::write_all(ConstBytes bytes) {
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  (void)n;
  if (ec) co_return io_error(ec);
  co_return tolm_base::halvo_ok();
}

// Reads plain bytes, leaving the framing aside. A result of 0 means the peer closed its side, or
// that `buf` was empty.
asio::awaitable<HalvoResult<size_t>> TcpConnection::read_some(MutBytes buf) {
  if (buf.empty()) co_return size_t{0};
  // The splitter may have read past the last frame. Those bytes come first in the stream, so they
  // must be handed out before the socket is read again.
  const size_t held = impl_->splitter.take(buf);
  if (held > 0) co_return held;
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return io_error(ec);
  co_return n;
}

// The descriptor stays open as long as the connection does (nothing here
// closes it before the last handle goes), so a plain non-blocking call on it
// from another thread is safe beside the strand's work.
size_t TcpConnection::write_now(ConstBytes bytes) const {
  if (bytes.empty()) return 0;
  // Gives the number of bytes the kernel took, which may be fewer than asked: 300 of 1000 leaves
  // 700 to the caller. A full send buffer and a broken connection both give 0. MSG_NOSIGNAL keeps
  // a closed peer from raising SIGPIPE in the process.
  const ssize_t n = ::send(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// No value means that nothing can be had now: an empty `buf`, no bytes waiting, a closed peer or
// an error. A caller that must tell these apart has to use read_some.
std::optional<size_t> TcpConnection::read_now(MutBytes buf) const {
  if (buf.empty()) return std::nullopt;
  const size_t held = impl_->splitter.take(buf);
  if (held > 0) return held;
  const ssize_t n = ::recv(impl_->socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  return static_cast<size_t>(n);
}

// Posted to the strand, as are the other shutdowns and cancel, because the socket object may not
// be used from two threads at once. The call returns before the shutdown has happened, and the
// captured impl keeps the socket alive until then.
void TcpConnection::shutdown_read() const {
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->socket.shutdown(atcp::socket::shutdown_receive, ignored);
  });
}

void TcpConnection::shutdown_write() const {
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->socket.shutdown(atcp::socket::shutdown_send, ignored);
  });
}

void TcpConnection::shutdown() const {
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->socket.shutdown(atcp::socket::shutdown_both, ignored);
  });
}

// Pending operations end with an error, but the connection stays open and can be used again,
// unlike after shutdown.
void TcpConnection::cancel() const {
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->socket.cancel(ignored);
  });
}

// ---- interfaces -----------------------------------------------------------------------

namespace {

// Holds references to the connection and the box and a view of the scratch buffer across the
// write, so all three must outlive the awaited operation.
asio::awaitable<HalvoResult<void>> send_box_on(const TcpConnection& conn, const PackageBox& box, MutBytes scratch) {
  HALVO_CO_TRY(MutBytes rest, tcp::encode_box(box, scratch));
  // encode_box returns the unused tail, so the frame is what precedes it: 1000 bytes of scratch
  // with a 700-byte tail make a 300-byte frame.
  const size_t len = scratch.size() - rest.size();
  // write_all is not const, so it is called on a copy of the handle. The copy shares the Impl and
  // keeps the socket alive while the write is pending.
  TcpConnection c = conn;
  co_return co_await c.write_all(ConstBytes(scratch.data(), len));
}

// Takes its arguments by value, so the coroutine owns all it needs and the interface that started
// it may go away first. It allocates a buffer of kMaxBoxLen on each call; send_box avoids that by
// using the caller's scratch space.
asio::awaitable<HalvoResult<void>> send_packages_on(TcpConnection conn, DeviceId remote, MixAesKey key,
                                                    std::vector<DynamicPackage> packages) {
  PackageBox box(std::move(remote), std::move(key));
  box.append(std::move(packages));
  std::vector<uint8_t> buf(protocol::kMaxBoxLen);
  co_return co_await send_box_on(conn, box, MutBytes(buf));
}

}  // namespace

std::string PackageInterface::to_string() const {
  return fmt::format("PackageInterface{{local:{},remote:{}}}", local, remote);
}

// An Asio awaitable does not start until it is awaited, so this interface, `box` and `scratch`
// must all live until the await has finished.
asio::awaitable<HalvoResult<void>> PackageInterface::send_box(const PackageBox& box, MutBytes scratch) const {
  return send_box_on(connection, box, scratch);
}

asio::awaitable<HalvoResult<void>> PackageInterface::send_packages(std::vector<DynamicPackage> packages) const {
  return send_packages_on(connection, remote_device_id, key, std::move(packages));
}

// The caller leaves the first kHeaderLen bytes of `frame` free and puts its data behind them. The
// header is written in place, so the data is not copied as in tcp::encode_raw_data.
asio::awaitable<HalvoResult<void>> PackageInterface::send_raw_data(MutBytes frame) const {
  // At least one data byte is required: a header with length 0 would equal kRawDataBit and be read
  // as a box.
  if (frame.size() <= tcp::kHeaderLen || frame.size() > tcp::kHeaderLen + tcp::kMaxRawData) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("PackageInterface::send_raw_data/len error: {} bytes, 3 to {}", frame.size(),
                                     tcp::kHeaderLen + tcp::kMaxRawData));
  }
  raw::store_be<uint16_t>(frame.data(), static_cast<uint16_t>((frame.size() - tcp::kHeaderLen) | tcp::kRawDataBit));
  TcpConnection c = connection;
  co_return co_await c.write_all(ConstBytes(frame.data(), frame.size()));
}

// Does not look at frame.raw_data, so the caller must have made sure that the frame is a box.
HalvoResult<PackageBox> PackageInterface::decode_box(const TcpFrame& frame) const {
  return tcp::decode_box(frame.body, remote_device_id, key);
}

std::string AcceptInterface::to_string() const {
  return fmt::format("AcceptInterface{{local:{},remote:{},remote_device_id:{}}}", local, remote,
                     remote_device_id.to_string());
}

asio::awaitable<HalvoResult<void>> AcceptInterface::send_packages(std::vector<DynamicPackage> packages) const {
  return send_packages_on(connection, remote_device_id, key, std::move(packages));
}

// Passes on a handle to the same connection, so bytes already held in its splitter remain
// available to the PackageInterface.
PackageInterface AcceptInterface::confirm_accept() const {
  return PackageInterface{connection, local, remote, remote_device_id, key};
}

std::string TcpInterface::to_string() const {
  return fmt::format("TcpInterface{{local:{},remote:{}}}", local, remote);
}

// Opens the socket and sends nothing: the remote learns of the device and key when confirm_connect
// or send_packages writes a box.
asio::awaitable<HalvoResult<TcpInterface>> TcpInterface::connect(Executor ex, Endpoint remote,
                                                                  DeviceId remote_device_id, MixAesKey key,
                                                                  Duration timeout) {
  auto conn = co_await TcpConnection::connect(std::move(ex), remote, timeout);
  if (!conn.ok()) {
    TOLM_DEBUG(kTcpTarget, "tcp socket to {} connect failed for {}", remote, conn.error().to_string());
    co_return std::move(conn).error();
  }
  // `remote` is the endpoint that was asked for, while `local` is read from the connected socket.
  TcpInterface iface{*conn, conn->local(), remote, std::move(remote_device_id), std::move(key)};
  TOLM_DEBUG(kTcpTarget, "{} connected", iface.to_string());
  co_return iface;
}

namespace {

// The Exchange that leads a first box under a key the remote has not
// confirmed, made from the box's first package.
HalvoResult<Exchange> exchange_for(const DynamicPackage& first, const history::FoundKey& found,
                                   const DeviceId& remote) {
  const auto& enc = found.key_encrypted;
  const auto& mix = found.key.mix_key;
  // The package types listed can be turned into an Exchange, and an Exchange given by the caller
  // is used as it is. A box led by any other package fails under an unconfirmed key.
  switch (first.cmd_code()) {
    case PackageCmdCode::SnCall: return Exchange::from_sn_call(first.as<protocol::SnCall>(), enc, mix);
    case PackageCmdCode::SynTunnel: return Exchange::from_syn_tunnel(first.as<protocol::SynTunnel>(), enc, mix);
    case PackageCmdCode::TcpSynConnection:
      return Exchange::from_tcp_syn_connection(first.as<protocol::TcpSynConnection>(), enc, mix);
    case PackageCmdCode::TcpAckConnection:
      return Exchange::from_tcp_ack_connection(first.as<protocol::TcpAckConnection>(), enc, remote, mix);
    case PackageCmdCode::Exchange: return first.as<Exchange>();
    default: return HalvoError(HalvoErrorCode::InvalidInput, "exchange cannt merge with first package");
  }
}

}  // namespace

// Sends the first box and returns the remote's answer, decoded under the same key. The timeout
// starts once the first box has been written and covers the wait for the answer.
asio::awaitable<HalvoResult<PackageBox>> TcpInterface::confirm_connect(const history::Keystore& keystore,
                                                                       std::vector<DynamicPackage> packages,
                                                                       Duration timeout) const {
  TOLM_DEBUG(kTcpTarget, "{} confirm_connect timeout {}", to_string(), fmt::format("{}ms", millis(timeout)));
  // front() is read below, and on an empty vector that is undefined behaviour.
  if (packages.empty()) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "TcpInterface::confirm_connect/packages error: empty");
  }
  // The key must be in the keystore already. It is found by its hash salted with the keystore's
  // current minute, and the entry tells whether the remote has confirmed it.
  auto found = keystore.get_key_by_mix_hash(key.salted_hash(keystore.unix_minute()), false, false);
  if (!found) co_return HalvoError(HalvoErrorCode::CryptoError, "key not exists");
  PackageBox box(remote_device_id, key);
  if (found->is_unconfirmed()) {
    HALVO_CO_TRY(Exchange exchange, exchange_for(packages.front(), *found, remote_device_id));
    // A connect whose box is its build's only first box (a remote only TCP
    // reaches) is where that build's signing fails: said as the builders say it.
    if (auto signed_ok = exchange.sign(*keystore.signer()); !signed_ok.ok()) {
      TOLM_ERROR(kTcpTarget, "{} sign exchange failed, err={}", to_string(), signed_ok.error().to_string());
      co_return std::move(signed_ok).error();
    }
    // The caller's Exchange now goes into the box in signed form; left in the list, it would be
    // sent twice. The removal has to follow exchange_for, which reads the front package.
    if (packages.front().cmd_code() == PackageCmdCode::Exchange) packages.erase(packages.begin());
    box.push(std::move(exchange));
  }
  // Appended after the Exchange, which has to come first: the accepting side looks for it at the
  // front of the box.
  box.append(std::move(packages));

  std::vector<uint8_t> buf(protocol::kMaxBoxLen);
  HALVO_CO_TRY(MutBytes rest, tcp::encode_first_box(box, MutBytes(buf), protocol::FirstBoxEncodeContext{}));
  const size_t len = buf.size() - rest.size();
  TcpConnection conn = connection;
  auto sent = co_await conn.write_all(ConstBytes(buf.data(), len));
  if (!sent.ok()) {
    TOLM_DEBUG(kTcpTarget, "{} send first box failed for {}", to_string(), sent.error().to_string());
    co_return std::move(sent).error();
  }
  TOLM_DEBUG(kTcpTarget, "{} first box sent {} bytes", to_string(), len);

  auto frame = co_await conn.read_frame(timeout);
  if (!frame.ok()) {
    TOLM_DEBUG(kTcpTarget, "{} recv first box failed for {}", to_string(), frame.error().to_string());
    co_return std::move(frame).error();
  }
  // The answer to a first box has to be a box as well, so raw data ends the attempt.
  if (frame->raw_data) {
    TOLM_ERROR(kTcpTarget, "{} recv first box raw data", to_string());
    co_return HalvoError(HalvoErrorCode::InvalidData, to_string() + " recv first box raw data");
  }
  auto answer = tcp::decode_box(frame->body, remote_device_id, key);
  if (!answer.ok()) {
    TOLM_DEBUG(kTcpTarget, "{} recv first box failed for {}", to_string(), answer.error().to_string());
  }
  co_return answer;
}

asio::awaitable<HalvoResult<void>> TcpInterface::send_packages(std::vector<DynamicPackage> packages) const {
  return send_packages_on(connection, remote_device_id, key, std::move(packages));
}

PackageInterface TcpInterface::into_package_interface() const {
  return PackageInterface{connection, local, remote, remote_device_id, key};
}

// Takes its parameters by value, so they live in the coroutine while it waits for the frame. A
// failure to read, to decode or to admit the box comes back as the error; closing the connection
// is left to the caller.
asio::awaitable<HalvoResult<std::pair<AcceptInterface, PackageBox>>> read_first_box(TcpConnection connection,
                                                                                   history::Keystore keystore,
                                                                                   DeviceId local_id,
                                                                                   Duration timeout) {
  HALVO_CO_TRY(TcpFrame frame, co_await connection.read_frame(timeout));
  protocol::KeystoreLookup lookup(keystore);
  HALVO_CO_TRY(PackageBox box, accept_first_frame(frame, lookup, local_id, connection.remote()));
  if (const auto* ex = box.packages.front().get_if<Exchange>()) {
    const Endpoint from = connection.remote();
    // The signature's hash identifies the Exchange, so one seen before is refused. This happens
    // before the box is returned, so first_box_task does not pass a replayed box to the host or
    // add its key.
    if (!keystore.admit_exchange(ex->sign_hash(), box.key, &from.addr().ip))
      co_return HalvoError(HalvoErrorCode::InvalidInput, "tcp first box: a replayed Exchange");
  }
  // Copies the remote and the key out of the box, so it must come before the box is moved into the
  // result.
  AcceptInterface iface{connection, connection.local(), connection.remote(), box.remote, box.key};
  co_return std::pair<AcceptInterface, PackageBox>(std::move(iface), std::move(box));
}

// ---- listener -------------------------------------------------------------------------

namespace {

// First boxes pending per source address: a connection from a source that
// holds its share already is closed at accept, so one sender's idle
// connections cannot take every slot.
class PendingBySource {
 public:
  bool try_add(const std::string& source) {
    std::lock_guard lock(mu_);
    // Creates a zero count for a new source. The check and the increment share one lock, because
    // the accept thread adds while tasks on other threads remove.
    size_t& n = counts_[source];
    if (n >= kMaxPendingFirstBoxesPerSource) return false;
    ++n;
    return true;
  }
  void remove(const std::string& source) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(source);
    // Dropping an entry at zero keeps the map no larger than the number of sources with a first
    // box pending.
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, size_t> counts_;
};

// The address bytes of an accepted peer (its port left out).
std::string source_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof(a));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
  return std::string(reinterpret_cast<const char*>(&a), sizeof(a));
}

struct AcceptLoop {
  int listen_fd = -1;  // a duplicate of the listener's socket, owned here
  int wake_fd = -1;    // owned by the listener
  std::weak_ptr<TcpListenerHost> host;
  std::shared_ptr<std::atomic<size_t>> pending;
  std::string text;
  // Strangers choose how often connections are dropped or fail their first
  // box: those lines pass at most once a second.
  std::shared_ptr<LogLimiter> limiter;
  std::shared_ptr<PendingBySource> by_source;

  // Waits up to `ms` for the listening socket; false when woken to stop.
  bool wait(int ms, bool& readable) const {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    readable = false;
    const int n = ::poll(fds, 2, ms);
    // A failed poll, such as one interrupted by a signal, counts as a wait without result:
    // `readable` stays false and the loop goes round again.
    if (n < 0) return true;
    // Tested before the listening socket, so a stop wins over waiting connections. The eventfd is
    // not read here and stays signalled until stop() drains it, so a later wait sees the stop as
    // well.
    if ((fds[1].revents & POLLIN) != 0) return false;
    // An error on the socket counts as readable, so that accept4 is called and reports it.
    readable = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return true;
  }

  void run();
};

asio::awaitable<void> first_box_task(TcpConnection conn, std::weak_ptr<TcpListenerHost> weak,
                                     history::Keystore keystore, DeviceId local_id, Duration timeout,
                                     std::shared_ptr<std::atomic<size_t>> pending,
                                     std::shared_ptr<LogLimiter> limiter, std::shared_ptr<PendingBySource> by_source,
                                     std::string source) {
  struct Release {
    std::shared_ptr<std::atomic<size_t>> p;
    std::shared_ptr<PendingBySource> by_source;
    std::string source;
    ~Release() {
      p->fetch_sub(1);
      by_source->remove(source);
    }
  };
  auto r = co_await read_first_box(conn, keystore, std::move(local_id), timeout);
  Release release{std::move(pending), std::move(by_source), std::move(source)};
  if (!r.ok()) {
    uint64_t held = 0;
    if (limiter->allow(held))
      TOLM_WARN(kTcpTarget, "tcp-listener accept a stream, but the first package read failed. err: {}, suppressed={}",
                r.error().to_string(), held);
    conn.shutdown();
    co_return;
  }
  // The host is held weakly during the read, so a slow peer does not keep the stack alive. If it
  // has gone in the meantime, nobody is left to take the connection.
  auto host = weak.lock();
  if (!host) {
    conn.shutdown();
    co_return;
  }
  // These three are copied out first, because the call below moves the box away.
  const bool exchange = r->second.packages.front().cmd_code() == PackageCmdCode::Exchange;
  const history::MixAesKey key = r->second.key;
  const DeviceId remote = r->second.remote;
  // The key is stored only if the host accepted the box and the box began with an Exchange; a
  // refused connection leaves no key behind.
  if (host->on_tcp_first_box(std::move(r->first), std::move(r->second)) && exchange) keystore.add_key(key, remote);
}

void AcceptLoop::run() {
  // Errors other than a vanished connection wait 100 ms (descriptors or
  // buffers may come back), logged at most once a second with a count.
  auto last_log = std::chrono::steady_clock::time_point{};
  uint64_t unlogged = 0;
  for (;;) {
    // Has to come before wait(): if releasing `strong` ended the stack on this thread, stop()
    // detached the thread and the listener may have closed wake_fd. The expired host ends the loop
    // before that descriptor is polled again.
    if (host.expired()) break;
    bool readable = false;
    // The 500 ms limit lets a loop without connections notice that its host is gone, even if
    // nobody calls stop().
    if (!wait(500, readable)) break;
    if (!readable) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    const int fd =
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // The connection vanished or the call was interrupted, so the loop goes back to waiting.
      // EAGAIN occurs when a connection disappears between poll and accept4.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      ++unlogged;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_log >= std::chrono::seconds(1)) {
        TOLM_WARN(kTcpTarget, "{} accept error({}), {} times; retry in 100 ms", text, std::strerror(err), unlogged);
        last_log = now;
        unlogged = 0;
      }
      if (!wait(100, readable)) break;
      continue;
    }
    auto strong = host.lock();
    if (!strong) {
      ::close(fd);
      break;
    }
    // This loop is the one place that adds to the counter and the tasks only subtract, so the
    // number cannot pass the limit between this check and the increment below.
    if (pending->load() >= kMaxPendingFirstBoxes) {
      uint64_t held = 0;
      if (limiter->allow(held))
        TOLM_WARN(kTcpTarget, "{} drop accepted connection: {} first boxes pending, suppressed={}", text,
                  kMaxPendingFirstBoxes, held);
      ::close(fd);
      continue;
    }
    std::string source = source_of(peer);
    // From here on the source holds a slot: each path that does not reach first_box_task has to
    // give it back.
    if (!by_source->try_add(source)) {
      uint64_t held = 0;
      if (limiter->allow(held))
        TOLM_WARN(kTcpTarget, "{} drop accepted connection: {} first boxes pending from its address, suppressed={}",
                  text, kMaxPendingFirstBoxesPerSource, held);
      ::close(fd);
      continue;
    }
    // The host's executor is empty once the stack is gone: nothing to run
    // the connection on, and nobody to hand it to.
    auto executor = strong->executor();
    if (!executor) {
      by_source->remove(source);
      ::close(fd);
      break;
    }
    auto conn = TcpConnection::adopt(std::move(executor), fd);
    if (!conn.ok()) {
      uint64_t held = 0;
      if (limiter->allow(held))
        TOLM_WARN(kTcpTarget, "tcp-listener accept a stream, but the first package read failed. err: {}, suppressed={}",
                  conn.error().to_string(), held);
      // adopt has closed the descriptor already, so only the source's slot is returned. Closing fd
      // again could hit a descriptor that another thread has just opened.
      by_source->remove(source);
      continue;
    }
    // Counted before the task is spawned: the task may finish on another thread at once, and its
    // decrement must not come first and wrap the unsigned counter.
    pending->fetch_add(1);
    asio::co_spawn(conn->executor(),
                   first_box_task(*conn, host, strong->keystore(), strong->local_device_id(),
                                  strong->first_box_timeout(), pending, limiter, by_source, std::move(source)),
                   asio::detached);
  }
  ::close(listen_fd);
}

}  // namespace

struct TcpListener::Impl {
  // The loop polls wake_fd, so the thread is stopped before the descriptors are closed. bind also
  // relies on this destructor to close what it opened when it returns early with an error.
  ~Impl() {
    stop();
    if (wake_fd >= 0) ::close(wake_fd);
    if (fd >= 0) ::close(fd);
  }

  void stop() {
    std::lock_guard lock(run_mu);
    // Covers a listener that was not started and a second stop. The lock keeps start and stop from
    // handling the thread object at the same time.
    if (!thread.joinable()) return;
    const uint64_t one = 1;
    ssize_t w = ::write(wake_fd, &one, sizeof(one));
    (void)w;
    // A thread cannot join itself, and this case arises when the loop's own reference to the host
    // was the last one.
    if (thread.get_id() == std::this_thread::get_id()) {
      // The accept loop ran out its stack's last reference: it finds its
      // host gone at the top of the loop and ends there.
      thread.detach();
      return;
    }
    thread.join();
    // Resets the eventfd after the loop has ended, so that the next start does not find the old
    // signal and quit at once. Draining it before the join could take the signal away from the
    // loop.
    uint64_t drained = 0;
    ssize_t r = ::read(wake_fd, &drained, sizeof(drained));
    (void)r;
  }

  mutable std::shared_mutex local_mu;
  Endpoint local;
  mutable std::shared_mutex outer_mu;
  std::optional<Endpoint> outer;
  std::optional<uint16_t> mapping_port;
  int fd = -1;
  int wake_fd = -1;
  std::mutex run_mu;
  std::thread thread;
  // Shared with the first-box tasks, which may outlive the listener and still have to count
  // themselves out.
  std::shared_ptr<std::atomic<size_t>> pending = std::make_shared<std::atomic<size_t>>(0);
};

HalvoResult<TcpListener> TcpListener::bind(const Endpoint& local, std::optional<Endpoint> outer,
                                           std::optional<uint16_t> mapping_port) {
  auto impl = std::make_shared<Impl>();
  impl->local = local;
  impl->local.set_protocol(Protocol::Tcp);
  impl->outer = std::move(outer);
  impl->mapping_port = mapping_port;

  // IPv6 binds to the wildcard address whatever address `local` names, and local() goes on
  // reporting the configured one. IPv4 binds to the given address, or to the wildcard for a system
  // default endpoint, since `ss` starts as zeros.
  const bool v6 = local.addr().ip.is_v6();
  impl->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return HalvoError::from_errno(errno, "socket");
  const int on = 1;
  // A restarted daemon must get its port back while connections of the old
  // process linger in TIME_WAIT.
  (void)::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage ss{};
  socklen_t len = 0;
  // With IPV6_V6ONLY the socket leaves IPv4 alone, so an IPv4 listener can hold the same port
  // beside it.
  if (v6) {
    (void)::setsockopt(impl->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(local.addr().port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(local.addr().port);
    if (!local.is_sys_default()) std::memcpy(&a->sin_addr, local.addr().ip.octets().data(), 4);
    len = sizeof(sockaddr_in);
  }
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved at once, because building the message may change errno. For IPv6 the code is
    // AlreadyExists whatever the errno was.
    const int err = errno;
    if (v6) return HalvoError(HalvoErrorCode::AlreadyExists, "bind port failed");
    return HalvoError::from_errno(err, "bind " + local.to_string());
  }
  if (::listen(impl->fd, SOMAXCONN) != 0) return HalvoError::from_errno(errno, "listen " + local.to_string());
  // Reads back the port, which matters when port 0 was asked for: the kernel has picked one, and
  // local() must report that one instead of 0. len is set again because it is also the room
  // getsockname may fill.
  len = sizeof(ss);
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    const uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    impl->local.mut_addr().port = port;
  }
  // Made here and not in start, so that one eventfd serves all runs of the listener. Being
  // non-blocking, it cannot hang the draining read in stop().
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return HalvoError::from_errno(errno, "eventfd");
  return TcpListener(std::move(impl));
}

Endpoint TcpListener::local() const {
  // Returns a copy under the lock, since reset may replace the endpoint from another thread.
  std::shared_lock lock(impl_->local_mu);
  return impl_->local;
}

std::optional<Endpoint> TcpListener::outer() const {
  std::shared_lock lock(impl_->outer_mu);
  return impl_->outer;
}

// Needs no lock: the value is set in bind, before a handle exists, and not changed afterwards.
std::optional<uint16_t> TcpListener::mapping_port() const { return impl_->mapping_port; }

// Returns whether the stored address changed, so repeating the same address gives false. The lock
// is released before each log call, which keeps logging out of the critical section.
bool TcpListener::update_outer(const Endpoint& outer) const {
  std::unique_lock lock(impl_->outer_mu);
  if (!impl_->outer) {
    impl_->outer = outer;
    lock.unlock();
    TOLM_INFO(kTcpTarget, "{} update outer to {}", to_string(), outer);
    return true;
  }
  if (impl_->outer->eq(outer)) {
    lock.unlock();
    TOLM_TRACE(kTcpTarget, "{} ignore update outer to {}", to_string(), outer);
    return false;
  }
  impl_->outer = outer;
  lock.unlock();
  TOLM_INFO(kTcpTarget, "{} reset outer to {}", to_string(), outer);
  return true;
}

const TcpListener& TcpListener::reset(const Endpoint& local) const {
  // Logged before local_mu is taken: to_string() reads local() under the same mutex, so calling it
  // inside the block would deadlock.
  TOLM_INFO(kTcpTarget, "{} reset with {}", to_string(), local);
  {
    std::unique_lock lock(impl_->local_mu);
    impl_->local = local;
  }
  // The old outer address belonged to the old local one, so it is dropped until update_outer
  // brings a new one. The two fields have separate locks and change one after the other. The
  // socket itself stays bound as it was.
  std::unique_lock lock(impl_->outer_mu);
  impl_->outer.reset();
  return *this;
}

void TcpListener::start(std::weak_ptr<TcpListenerHost> host) const {
  std::lock_guard lock(impl_->run_mu);
  // A second start does nothing while the thread object is in place. That includes a loop that has
  // ended on its own, so stop() must come before a restart.
  if (impl_->thread.joinable()) return;
  // The loop closes its own duplicate when it ends, and the listener's descriptor stays open for
  // another start. The non-blocking flag set below matters because accept4 would otherwise hang,
  // out of reach of wake_fd, if a connection vanished after poll.
  const int dup = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    TOLM_WARN(kTcpTarget, "tcp-listener accept fatal error({}). will stop.", std::strerror(errno));
    return;
  }
  (void)::fcntl(dup, F_SETFL, ::fcntl(dup, F_GETFL) | O_NONBLOCK);
  // The log text is fixed at this moment, so a later reset does not show in the loop's messages.
  // The pending counter carries over from earlier runs, while the limiter and the per-source
  // counts start fresh.
  AcceptLoop loop{dup, impl_->wake_fd, std::move(host), impl_->pending, to_string(),
                 std::make_shared<LogLimiter>(), std::make_shared<PendingBySource>()};
  impl_->thread = std::thread([loop = std::move(loop)]() mutable { loop.run(); });
}

// Ends the accepting, not the listening: the socket stays bound, so the kernel goes on queueing
// connections until the last handle is gone. First boxes already being read continue.
void TcpListener::stop() const { impl_->stop(); }

// Connections accepted and not yet counted out by their task; the number may have changed by the
// time the caller looks at it.
size_t TcpListener::pending_first_boxes() const { return impl_->pending->load(); }

std::string TcpListener::to_string() const { return fmt::format("TcpListener {{local:{}}}", local()); }

}  // namespace tolm_yro::interface
