#pragma once
// TCP for the transport: the listener that accepts connections and reads
// each one's first box, the interface a device opens to a remote and
// confirms with its first box, and the package interface both sides talk
// through afterwards (box frames in the stream form, raw-data frames).
//
// The listener's accept loop runs on a thread of its own that polls the
// listening socket and an eventfd, so `stop` (or the last handle going)
// wakes and joins it; everything else runs as coroutines on the host's
// executor. A connection is driven by one reader and one writer at a time;
// every frame leaves in one whole-buffer write, so frames never interleave.
// No Asio type appears here beyond the awaitable and its executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/history/keystore.h"
#include "tolm_yro/interface/tcp_frame.h"
#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::interface {

using tolm_base::Endpoint;
using tolm_base::HalvoResult;
using protocol::ConstBytes;
using protocol::DeviceId;
using protocol::DynamicPackage;
using protocol::MixAesKey;
using protocol::PackageBox;
using Duration = std::chrono::nanoseconds;
using Executor = boost::asio::any_io_executor;

inline constexpr std::string_view kTcpTarget = "tolm_yro::interface::tcp";
// Accepted connections still reading their first box, per listener; one
// over it is closed at once, so a flood of silent connections cannot take
// every descriptor for the length of the first-box wait.
inline constexpr size_t kMaxPendingFirstBoxes = 64;
// Of those, the most one source address may hold.
inline constexpr size_t kMaxPendingFirstBoxesPerSource = 8;

// One TCP connection (shared handle). Reads come in frames; a frame's body
// lives in the connection's buffer until the next read.
class TcpConnection {
 public:
  struct Impl;

  // Connects to `remote` within `timeout` (TimedOut "future timed out"
  // when it runs out). The connection's handlers run on `ex`.
  static boost::asio::awaitable<HalvoResult<TcpConnection>> connect(Executor ex, Endpoint remote, Duration timeout);
  // Takes a connected socket the caller owns from now on.
  [[nodiscard]] static HalvoResult<TcpConnection> adopt(Executor ex, int fd);

  // Both ends as Lan TCP endpoints, fixed at creation.
  const Endpoint& local() const;
  const Endpoint& remote() const;
  // The strand the connection's operations run on; tasks that read or write
  // it are spawned here.
  Executor executor() const;

  // The next frame; with a time limit, Timeout when it runs out. End of
  // stream, a reset and a header announcing more than the buffer holds are
  // errors.
  boost::asio::awaitable<HalvoResult<TcpFrame>> read_frame();
  boost::asio::awaitable<HalvoResult<TcpFrame>> read_frame(Duration timeout);
  // Writes all of `bytes` in one go.
  boost::asio::awaitable<HalvoResult<void>> write_all(ConstBytes bytes);
  // Some bytes of the byte stream into `buf`: first those the frame reader
  // holds beyond its last frame, then the socket's; 0 at the end of the
  // connection. For a connection that carries another format once its
  // frames are done.
  boost::asio::awaitable<HalvoResult<size_t>> read_some(protocol::MutBytes buf);
  // From the calling thread, without waiting: as much of `bytes` as the
  // socket takes at once; 0 when it would wait or fails (the next write_all
  // then meets the failure). Never while a write_all is under way.
  size_t write_now(ConstBytes bytes) const;
  // From the calling thread, without waiting: as read_some, the bytes that
  // are there at once; nothing when the read would wait, at the end of the
  // connection or on an error (read_some then tells which). Reads, this one
  // included, run one at a time.
  std::optional<size_t> read_now(protocol::MutBytes buf) const;
  // Shuts both directions down; errors are ignored. From any thread.
  void shutdown() const;
  // One direction; errors are ignored. From any thread.
  void shutdown_read() const;
  void shutdown_write() const;
  // Ends the pending read and write with operation_aborted. From any thread.
  void cancel() const;

  // The same socket.
  bool same(const TcpConnection& other) const { return impl_ == other.impl_; }
  // Not an empty handle.
  bool valid() const { return impl_ != nullptr; }

  // An empty handle, which no operation may use.
  TcpConnection() = default;
  explicit TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A connection after the first-box exchange, on either side.
struct PackageInterface {
  TcpConnection connection;
  Endpoint local;
  Endpoint remote;
  DeviceId remote_device_id;
  MixAesKey key;

  // "PackageInterface{local:<ep>,remote:<ep>}"
  std::string to_string() const;

  // The box in the stream form behind its header, encoded into `scratch`
  // (at least 2 bytes; 30720 holds every box) and written whole.
  boost::asio::awaitable<HalvoResult<void>> send_box(const PackageBox& box, protocol::MutBytes scratch) const;
  // The packages as one box under the connection's remote and key.
  boost::asio::awaitable<HalvoResult<void>> send_packages(std::vector<DynamicPackage> packages) const;
  // `frame` holds 2 reserved bytes, then 1 to 32767 bytes of data; the
  // reserved bytes get the raw-data header and the whole buffer is written.
  boost::asio::awaitable<HalvoResult<void>> send_raw_data(protocol::MutBytes frame) const;
  // A box frame's body under the connection's remote and key.
  [[nodiscard]] HalvoResult<PackageBox> decode_box(const TcpFrame& frame) const;
};

// An accepted connection whose first box decoded.
struct AcceptInterface {
  TcpConnection connection;
  Endpoint local;
  Endpoint remote;
  DeviceId remote_device_id;
  MixAesKey key;

  // "AcceptInterface{local:<ep>,remote:<ep>,remote_device_id:<id>}"
  std::string to_string() const;
  // One box of the packages in the stream form.
  boost::asio::awaitable<HalvoResult<void>> send_packages(std::vector<DynamicPackage> packages) const;
  PackageInterface confirm_accept() const;
};

// A connection this device opened, before and during its first-box exchange.
struct TcpInterface {
  TcpConnection connection;
  Endpoint local;
  Endpoint remote;
  DeviceId remote_device_id;
  MixAesKey key;

  // "TcpInterface{local:<ep>,remote:<ep>}"
  std::string to_string() const;

  // Opens a connection to `remote` within `timeout`; a failure is logged
  // ("tcp socket to <ep> connect failed for <err>") and returned.
  static boost::asio::awaitable<HalvoResult<TcpInterface>> connect(Executor ex, Endpoint remote,
                                                                    DeviceId remote_device_id, MixAesKey key,
                                                                    Duration timeout);

  // Sends `packages` as the first box (led by a signed Exchange while the
  // key store holds the key unconfirmed) and returns the remote's answer
  // box, which must come within `timeout`. CryptoError "key not exists"
  // when the store does not know the key; InvalidInput "exchange cannt merge
  // with first package" when an Exchange is needed and the first package
  // cannot carry one (nothing is written then).
  boost::asio::awaitable<HalvoResult<PackageBox>> confirm_connect(const history::Keystore& keystore,
                                                                  std::vector<DynamicPackage> packages,
                                                                  Duration timeout) const;
  // One box of the packages in the stream form.
  boost::asio::awaitable<HalvoResult<void>> send_packages(std::vector<DynamicPackage> packages) const;
  PackageInterface into_package_interface() const;
};

// What a listener needs of the stack. The listener holds it weakly: once
// the last strong reference is gone the accept loop ends.
class TcpListenerHost {
 public:
  virtual ~TcpListenerHost() = default;
  virtual Executor executor() const = 0;
  virtual DeviceId local_device_id() const = 0;
  virtual history::Keystore keystore() const = 0;
  // The time an accepted connection has to deliver its first box.
  virtual Duration first_box_timeout() const = 0;
  // An accepted connection with its first box; the listener does not look
  // at what becomes of it. False when the box's first package was refused:
  // a leading Exchange's key is then not stored.
  [[nodiscard]] virtual bool on_tcp_first_box(AcceptInterface interface, PackageBox box) = 0;
};

// One bound TCP endpoint (shared handle).
class TcpListener {
 public:
  struct Impl;

  // IPv6: [::] with the endpoint's port, IPv6 only (AlreadyExists "bind port
  // failed" when refused); IPv4 default (area D): 0.0.0.0; any other IPv4
  // endpoint: its exact address. Port 0 becomes the port the kernel chose.
  [[nodiscard]] static HalvoResult<TcpListener> bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                     std::optional<uint16_t> mapping_port);

  Endpoint local() const;
  std::optional<Endpoint> outer() const;
  std::optional<uint16_t> mapping_port() const;
  // True when the outer endpoint changed.
  bool update_outer(const Endpoint& outer) const;
  // Takes a new local endpoint and forgets the outer one; the socket stays.
  const TcpListener& reset(const Endpoint& local) const;

  // Starts the accept loop; a second start does nothing.
  void start(std::weak_ptr<TcpListenerHost> host) const;
  // Ends the accept loop and joins its thread; the socket stays bound.
  void stop() const;

  // Connections accepted and not yet through their first box.
  size_t pending_first_boxes() const;

  // "TcpListener {local:<ep>}"
  std::string to_string() const;

  explicit TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The first box of an accepted connection: read within `timeout`, decoded in
// place with the host's key store, a leading Exchange verified and admitted
// (its key is stored only once the host took the box). A failure is
// returned; the connection is left as it is.
boost::asio::awaitable<HalvoResult<std::pair<AcceptInterface, PackageBox>>> read_first_box(
    TcpConnection connection, history::Keystore keystore, DeviceId local_id, Duration timeout);

}  // namespace tolm_yro::interface
