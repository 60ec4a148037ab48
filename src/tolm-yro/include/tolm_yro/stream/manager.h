#pragma once
// StreamManagerImpl: the stack's registry of streams (every stream under its
// local id, accepted ones also under their remote and sequence), the
// listeners of its vports, the dispatch of the stream packages the tunnel
// containers hand in, and the connect of a new stream.
//
// Bounds: a remote has at most `listener_backlog` streams accepting at once
// and all remotes together kMaxAcceptingStreams (more first SYNs are
// refused: every stranger may have a container, 1024 of them, and each its
// backlog), and an accept that ended without being
// established leaves the registries twice the connect time-out later (so
// late copies of its SYN are still recognised meanwhile).
//
// Lock order: `listeners` before `entries`; a listener's queue lock before
// `listeners`. No lock is held while a stream handles a package.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_debug/check/reentry_checked_mutex.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stream/builders.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/stream_manager.h"

namespace tolm_yro::stream {

inline constexpr std::string_view kManagerTarget = "tolm_yro::stream::manager";
inline constexpr std::string_view kListenerTarget = "tolm_yro::stream::listener";

struct RemoteSequenceOrder {
  bool operator()(const RemoteSequence& a, const RemoteSequence& b) const {
    if (a.remote != b.remote) return a.remote < b.remote;
    return a.sequence.value() < b.sequence.value();
  }
};

// A stream that saw the remote's SYN, for the user to read the question
// of and confirm.
struct PreAcceptedStream {
  StreamGuard stream;
  std::vector<uint8_t> question;
};

class StreamListener : public std::enable_shared_from_this<StreamListener> {
 public:
  StreamListener(std::weak_ptr<StreamManagerImpl> manager, uint16_t port, size_t backlog);
  uint16_t port() const { return port_; }
  // "StreamListener {port:<vport>}"
  std::string to_string() const;
  // Never waits: a stopped listener or a full queue drops the stream.
  void push_stream(PreAcceptedStream stream);
  void stop();
  // The next stream; nothing once stopped and drained. Pending keeps the
  // waker (one consumer at a time).
  Poll<std::optional<PreAcceptedStream>> poll_next(Waker waker);
  size_t queued() const;

 private:
  std::weak_ptr<StreamManagerImpl> manager_;
  uint16_t port_;
  size_t backlog_;
  // The state and the incoming queue with its waiting reader, behind a
  // checked lock (a re-entry stops the process, a hold over 30 s is logged,
  // a poisoned one stops it too).
  struct State {
    bool open = true;
    std::deque<PreAcceptedStream> queue;
    Waker waiter;
  };
  tolm_debug::check::ReentryCheckedMutex<State>::Guard lock_state() const;
  mutable tolm_debug::check::ReentryCheckedMutex<State> state_;
};

// The user's handle of a listener; dropping it stops the listener.
class StreamListenerGuard {
 public:
  explicit StreamListenerGuard(std::shared_ptr<StreamListener> listener);
  ~StreamListenerGuard();
  StreamListenerGuard(StreamListenerGuard&&) = default;
  StreamListenerGuard& operator=(StreamListenerGuard&&) = default;

  const std::shared_ptr<StreamListener>& listener() const { return listener_; }
  Poll<std::optional<PreAcceptedStream>> poll_next(Waker waker) const { return listener_->poll_next(std::move(waker)); }

 private:
  std::shared_ptr<StreamListener> listener_;
};

class StreamManagerImpl final : public StreamManager, public std::enable_shared_from_this<StreamManagerImpl> {
 public:
  static constexpr size_t kMaxAcceptingStreams = 1024;

  // Builders left null: the inert ones of builders.h; package streams left
  // null: the package streams of package_provider.h.
  static std::shared_ptr<StreamManagerImpl> create(std::shared_ptr<StreamBuilderFactory> builders = nullptr,
                                                   std::shared_ptr<PackageStreamFactory> packages = nullptr);
  // Before the stack is used.
  void open(const stack::WeakYroStack& stack) override;

  // "StreamManager {local:<id>}"
  std::string to_string() const;
  StreamBuilderFactory& builders() const { return *builders_; }
  PackageStreamFactory& package_streams() const { return *packages_; }

  [[nodiscard]] HalvoResult<StreamListenerGuard> listen(uint16_t vport) override;
  void connect(uint16_t vport, std::vector<uint8_t> question, tunnel::BuildTunnelParams params,
               std::function<void(HalvoResult<StreamGuard>)> done) override;

  StreamContainerRef stream_of_id(IncreaseId id) const;
  StreamContainerRef stream_of_remote_sequence(const RemoteSequence& key) const;
  void remove_stream(const StreamContainerImpl& stream);
  void remove_listener(const StreamListener& listener);
  std::string stream_count_text() const override;
  size_t remote_entry_count() const;

  // ---- tunnel::StreamPackageHandler (the tunnel containers' dispatch) ----
  HalvoResult<void> on_session_data(const Container& container, const protocol::SessionData& data) override;
  HalvoResult<void> on_tcp_syn_connection(const Container& container, const protocol::TcpSynConnection& syn,
                                          const interface::AcceptInterface& iface) override;
  HalvoResult<void> on_tcp_ack_connection(const Container& container, const protocol::TcpAckConnection& ack,
                                          const interface::AcceptInterface& iface) override;
  HalvoResult<void> on_udp_tcp_syn_connection(const Container& container,
                                              const protocol::TcpSynConnection& syn) override;
  std::shared_ptr<StreamContainer> stream_of(const RemoteSequence& key) const override {
    return stream_of_remote_sequence(key);
  }

  StreamManagerImpl(std::shared_ptr<StreamBuilderFactory> builders, std::shared_ptr<PackageStreamFactory> packages);
  // Ends every stream still registered (StreamContainerImpl::on_manager_gone):
  // an open stream and its carrier, acceptor or connector hold each other,
  // so without this they would outlive the stack that held the manager.
  ~StreamManagerImpl() override;

 private:
  struct Entries {
    std::map<uint32_t, StreamContainerRef> id_entries;
    std::map<RemoteSequence, StreamContainerRef, RemoteSequenceOrder> remote_entries;
    // The accepted streams still accepting when last looked at, a subset of
    // remote_entries (which holds them): the backlog counts these, not every
    // accepted stream, most of which linger long after they closed (a read
    // side stays two read timers after the remote's fin).
    std::map<RemoteSequence, const StreamContainerImpl*, RemoteSequenceOrder> accepting;
  };
  IncreaseId next_id() const;
  StreamContainerRef try_accept(const tunnel::TunnelContainerRef& tunnel, uint16_t vport, TempSeq sequence,
                                IncreaseId remote_id, std::vector<uint8_t> question);
  // The container the tunnel manager holds for the remote.
  tunnel::TunnelContainerRef container_of(const Container& container) const;
  // Picks the connector (step of the connect on the tunnel container);
  // `done` gets it or the error.
  void choose_connector(const StreamContainerRef& stream, const tunnel::BuildTunnelParams& params,
                        std::function<void(HalvoResult<ConnectorSlot>)> done);
  void start_connector(const StreamContainerRef& stream, const ConnectorSlot& connector);

  stack::WeakYroStack stack_;
  std::string text_;
  std::shared_ptr<StreamBuilderFactory> builders_;
  std::shared_ptr<PackageStreamFactory> packages_;
  mutable std::shared_mutex entries_mu_;
  Entries entries_;
  mutable std::shared_mutex listeners_mu_;
  std::map<uint16_t, std::shared_ptr<StreamListener>> listeners_;
};

}  // namespace tolm_yro::stream
