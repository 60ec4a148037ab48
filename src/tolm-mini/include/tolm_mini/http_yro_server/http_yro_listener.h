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
// capped (settings): a stream past a cap is let go unconfirmed. A remote
// the stack does not vouch for (a stranger: neither a known peer nor a
// device of its zone) has a lower cap, and strangers together leave part
// of the total to the others. Every request, of any method and path, is
// paced per remote device: past its burst a request waits its turn at the
// remote's rate (a stranger's is lower) before it is served.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "tolm_mini/stack/post_rate_limit.h"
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

// The lines a peer makes as often as it sends: those of the requests the
// application does not serve (see HttpApp::serves), of the requests that
// wait for their rate and of the streams past a cap. Each text passes a
// limiter of its own, shared by all connections of a listener.
struct RequestLogLimiters {
  tolm_yro::types::LogLimiter received;
  tolm_yro::types::LogLimiter answered;
  tolm_yro::types::LogLimiter paced;
  tolm_yro::types::LogLimiter refused;
};

struct HttpYroListenerConfig {
  // Connections open at once, from one remote device and in total.
  size_t max_connections_per_remote = 64;
  size_t max_connections = 1024;
  // From one stranger at once; and how many of the total strangers leave
  // to the known peers and the zone's devices.
  size_t max_connections_per_stranger = 4;
  size_t reserved_for_vouched = 256;
  // Requests a second and at once, per remote device, of a known peer or a
  // zone's device and of a stranger (per_second 0: unpaced).
  stack::PostRateLimit vouched_rate{100, 200, 4096};
  stack::PostRateLimit stranger_rate{10, 20, 4096};
  // Whether the stack vouches for a remote; none: for nobody.
  std::function<bool(const tolm_base::DeviceId&)> vouched;
  // For each request on a connection, from the wait for its head to the
  // end of its body.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  // From the wait for a request to its first byte, before the first request
  // and between two: past it the connection ends, its slot free again. A
  // connection kept open and silent holds its slot no longer than this.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(15);
  // The waits of the connections (tests move time by hand).
  std::shared_ptr<tolm_lib::RequestorTimer> timer;
  // What the rates and the log limiters count on.
  FrontClock clock = steady_front_clock();
  // Made by the listener when none is given.
  std::shared_ptr<RequestLogLimiters> logs;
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

  // Connections now open, in total, from one remote and from strangers.
  size_t open_connections() const;
  size_t open_connections_of(const tolm_base::DeviceId& remote) const;
  size_t open_stranger_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What a connection task does once its stream is confirmed: HTTP/1.1 on
// the stream, each request with tolm-remote-device set to `remote`'s device
// (every value the peer sent removed) answered by `server`, until the
// connection ends; the outcome of serve_http_stream. Each request first
// takes its turn of `rate` (none: unpaced), waiting on the config's timer.
boost::asio::awaitable<HalvoResult<void>> serve_yro_connection(std::shared_ptr<tolm_lib::PollStream> stream,
                                                              RequestRemote remote, std::string seq,
                                                              std::shared_ptr<const HttpApp> server,
                                                              HttpYroListenerConfig config,
                                                              std::shared_ptr<stack::PostRateLimiter> rate = nullptr);

// Builds one HttpYroListener per vport, in order, on `listeners`, which
// must be empty.
void start_yro_sync_listener(std::vector<std::unique_ptr<ObjectListener>>& listeners,
                             const tolm_yro::stack::YroStackRef& stack, const std::vector<uint16_t>& vports,
                             const std::shared_ptr<const HttpApp>& server, const HttpYroListenerConfig& config = {});

}  // namespace tolm_mini::http_yro_server
