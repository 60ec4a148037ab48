#pragma once
// The object stack's door for requests that peers send as HTTP/1.1 on yro
// streams: a listener on a vport of the transport (84 for the object
// stack) that accepts every incoming stream, confirms it and serves the
// object stack's HTTP application on it. Before a request reaches the
// application, tolm-remote-device is set to the stream's remote device,
// whatever the peer wrote there: the request front takes that header as
// the proven origin of a request.
//
// The connections a remote holds at once, and all of them together, are
// capped (settings): a stream past a cap is let go unconfirmed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/base/endpoint.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib/base/http_response.h"
#include "tolm_lib/base/protocol.h"
#include "tolm_mini/http_yro_server/http_listener.h"
#include "tolm_yro/types/log_limiter.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::stream {
class StreamListenerGuard;
}

namespace tolm_mini::http_yro_server {

inline constexpr std::string_view kHttpYroListenerTarget = "tolm_mini::http_yro_server::http_yro_listener";

// Every listener of the object stack, as the stack holds them.
class ObjectListener {
 public:
  virtual ~ObjectListener() = default;
  virtual tolm_lib::NONInputProtocol protocol() const = 0;
  // The listener's socket address, where it has one.
  [[nodiscard]] virtual HalvoResult<tolm_base::SocketAddr> address() const = 0;
  virtual boost::asio::awaitable<HalvoResult<void>> start() = 0;
  virtual boost::asio::awaitable<HalvoResult<void>> restart() = 0;
  virtual boost::asio::awaitable<HalvoResult<void>> stop() = 0;
  // The name logs give it.
  virtual std::string listen_text() const = 0;
};

// The lines of the requests the application does not serve (see
// HttpApp::serves), which a peer makes as often as it sends: each text
// passes a limiter of its own, shared by all connections of a listener.
struct UnservedRequestLogs {
  tolm_yro::types::LogLimiter received;
  tolm_yro::types::LogLimiter answered;
};

struct HttpYroListenerConfig {
  // Connections open at once, from one remote device and in total.
  size_t max_connections_per_remote = 64;
  size_t max_connections = 1024;
  // For each request on a connection, from the wait for its head to the
  // end of its body.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  // The waits of the connections (tests move time by hand).
  std::shared_ptr<tolm_lib::RequestorTimer> timer;
  // What the log limiters count on.
  FrontClock clock = steady_front_clock();
  // Made by the listener when none is given.
  std::shared_ptr<UnservedRequestLogs> unserved_logs;
};

class HttpYroListener final : public ObjectListener {
 public:
  // `listen` is "<local device id>:<vport>".
  HttpYroListener(tolm_yro::stack::YroStackRef stack, uint16_t vport, std::shared_ptr<const HttpApp> server,
                  HttpYroListenerConfig config = {});
  ~HttpYroListener() override;

  tolm_lib::NONInputProtocol protocol() const override { return tolm_lib::NONInputProtocol::HttpYro; }
  // NotSupport: a yro listener has no socket address.
  HalvoResult<tolm_base::SocketAddr> address() const override;
  // Listens on the vport (its error, logged "interface yro listen error!
  // listen=<listen> <error>", when that fails: AlreadyExists for a vport in
  // use) and starts the accept task, which ends when the stream listener
  // does: when this listener goes, or the stack.
  boost::asio::awaitable<HalvoResult<void>> start() override;
  // NotSupport: nothing restarts a yro listener.
  boost::asio::awaitable<HalvoResult<void>> restart() override;
  // Does nothing.
  boost::asio::awaitable<HalvoResult<void>> stop() override;
  std::string listen_text() const override;

  // Connections now open, in total and from one remote.
  size_t open_connections() const;
  size_t open_connections_of(const tolm_base::DeviceId& remote) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What a connection task does once its stream is confirmed: HTTP/1.1 on
// the stream, each request with tolm-remote-device set to `remote`'s device
// (every value the peer sent removed) answered by `server`, until the
// connection ends; the outcome of serve_http_stream.
boost::asio::awaitable<HalvoResult<void>> serve_yro_connection(std::shared_ptr<tolm_lib::PollStream> stream,
                                                              RequestRemote remote, std::string seq,
                                                              std::shared_ptr<const HttpApp> server,
                                                              HttpYroListenerConfig config);

// Builds one HttpYroListener per vport, in order, on `listeners`, which
// must be empty.
void start_yro_sync_listener(std::vector<std::unique_ptr<ObjectListener>>& listeners,
                             const tolm_yro::stack::YroStackRef& stack, const std::vector<uint16_t>& vports,
                             const std::shared_ptr<const HttpApp>& server, const HttpYroListenerConfig& config = {});

}  // namespace tolm_mini::http_yro_server
