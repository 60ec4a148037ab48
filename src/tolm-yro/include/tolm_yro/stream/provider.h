#pragma once
// The I/O surface of a stream: poll results, I/O errors and wakers, and
// StreamProvider, the interface of the carrier that moves an established
// stream's bytes (a TCP stream over a connection of its own, or a package
// stream of SessionData over the remote's tunnels).
//
// The poll operations never wait: they answer at once, or register the
// caller's waker and answer Pending; the waker runs (on some thread of the
// provider) when polling again may give another answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::stream {

using tolm_base::Endpoint;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;

class StreamContainerImpl;
using StreamContainerRef = std::shared_ptr<StreamContainerImpl>;

using Waker = std::function<void()>;

// What a stream's reader or writer is told instead of a HalvoError.
enum class IoErrorKind : uint8_t { NotConnected, ConnectionAborted, BrokenPipe, TimedOut, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // "<kind>: <message>"
  std::string to_string() const;
  // The same words as a HalvoError (a break reported to the container).
  HalvoError to_halvo() const;
};

// Pending, a value, or an I/O error.
template <class T>
class Poll {
 public:
  static Poll pending() { return Poll(State::Pending, T{}, {}); }
  static Poll ready(T v) { return Poll(State::Ready, std::move(v), {}); }
  static Poll error(IoError e) { return Poll(State::Error, T{}, std::move(e)); }

  bool is_pending() const { return state_ == State::Pending; }
  bool is_ready() const { return state_ == State::Ready; }
  bool is_error() const { return state_ == State::Error; }
  const T& value() const { return value_; }
  const IoError& error() const { return error_; }

 private:
  enum class State : uint8_t { Pending, Ready, Error };
  Poll(State s, T v, IoError e) : state_(s), value_(std::move(v)), error_(std::move(e)) {}
  State state_;
  T value_;
  IoError error_;
};

struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};

enum class Shutdown : uint8_t { Read, Write, Both };

// The handler of SessionData packages of an established package stream.
class SessionDataHandler {
 public:
  virtual ~SessionDataHandler() = default;
  [[nodiscard]] virtual HalvoResult<void> on_session_data(const protocol::SessionData& data) = 0;
};

// The carrier of an established stream, in the interface's slot order. The
// container holds it in its Establish state and calls it outside its lock
// through a handle from clone_as_provider. The provider reports the end of
// the stream to its container (StreamContainerImpl::on_break, on_closed).
class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  virtual std::string to_string() const = 0;
  virtual Endpoint local_endpoint() const = 0;
  virtual Endpoint remote_endpoint() const = 0;
  // Once, by the establish, under the container's lock: must not wait for
  // the container's lock synchronously.
  virtual void start(const StreamContainerRef& container) = 0;
  // Null for a carrier that takes no SessionData (TCP).
  virtual std::shared_ptr<SessionDataHandler> clone_as_package_handler() = 0;
  virtual std::shared_ptr<StreamProvider> clone_as_provider() = 0;
  virtual Poll<Done> shutdown(Shutdown how, const StreamContainerRef& container) = 0;
  // Bytes buffered for reading, or Pending with the waker kept.
  virtual Poll<size_t> readable(Waker waker) = 0;
  // Bytes a read of at most that many takes at once, without a waker left
  // behind; 0 where the carrier does not say.
  virtual size_t buffered() const { return 0; }
  // Bytes read (0: end of stream).
  virtual Poll<size_t> poll_read(Waker waker, std::span<uint8_t> buf) = 0;
  // Bytes accepted.
  virtual Poll<size_t> poll_write(Waker waker, std::span<const uint8_t> bytes) = 0;
  virtual Poll<Done> poll_flush(Waker waker) = 0;
  virtual Poll<Done> poll_close(Waker waker) = 0;
};
using StreamProviderRef = std::shared_ptr<StreamProvider>;

}  // namespace tolm_yro::stream
