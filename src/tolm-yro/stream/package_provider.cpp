/*
 * Joins a package stream to the stream container that uses it. Calls on the provider are passed to
 * the PackageStream, and what that stream sends or reports goes through ContainerHost, to the
 * container's default UDP tunnel or to the container itself. make() builds both halves but does
 * not start the stream, which takes a separate call to start(). The provider shares ownership of
 * the stream, while the host refers to the container weakly, so the two do not keep each other
 * alive.
 */
#include "tolm_yro/stream/package_provider.h"

#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/package/package_stream.h"

namespace tolm_yro::stream {

using tolm_base::HalvoErrorCode;

namespace {

// The container and its tunnel as the package stream sees them. The
// container is held weakly: the container holds the stream.
class ContainerHost final : public package::PackageStreamHost {
 public:
  // The tunnel and the text are copied out while the caller's reference keeps the container alive,
  // so the endpoints, the sends and text() never need to lock stream_.
  explicit ContainerHost(const StreamContainerRef& stream) : stream_(stream), tunnel_(stream->tunnel()), text_(stream->to_string()) {}
  std::string text() const override { return text_; }
  tolm_base::Endpoint local_endpoint() const override {
    // Looked up on each call rather than kept, so the answer follows the container's default
    // tunnel of that moment; with none, the endpoint is a default one.
    auto t = tunnel_->default_udp_tunnel();
    return t.ok() ? (*t)->local() : Endpoint();
  }
  Endpoint remote_endpoint() const override {
    auto t = tunnel_->default_udp_tunnel();
    return t.ok() ? (*t)->remote() : Endpoint();
  }
  void send_package(const protocol::SessionData& package) override {
    auto t = tunnel_->default_udp_tunnel();
    // With no default tunnel the package is dropped, and the result of a send is discarded: the
    // stream hears of neither.
    if (t.ok()) (void)(*t)->send_package(protocol::DynamicPackage(package));
  }
  // One look-up of the tunnel, and one list send, for the packages of a
  // turn.
  void send_packages(std::span<protocol::SessionData> packages) override {
    auto t = tunnel_->default_udp_tunnel();
    if (!t.ok()) return;
    std::vector<protocol::DynamicPackage> list;
    list.reserve(packages.size());
    // The packages are moved out of the caller's span, which must not rely on their contents
    // afterwards.
    for (auto& p : packages) list.emplace_back(std::move(p));
    (void)(*t)->send_packages(list);
  }
  bool tunnel_active() const override {
    auto t = tunnel_->default_udp_tunnel();
    return t.ok() && (*t)->state().is_active();
  }
  void on_break(const HalvoError& error) override {
    // Does nothing once the container is gone; otherwise the locked reference keeps it alive until
    // the call returns.
    if (auto s = stream_.lock()) s->on_break(error);
  }
  void on_closed() override {
    if (auto s = stream_.lock()) s->on_closed();
  }

 private:
  std::weak_ptr<StreamContainerImpl> stream_;
  tunnel::TunnelContainerRef tunnel_;
  std::string text_;
};

// Turns a package stream's poll into a provider's poll. The value comes from `v`, not from `p`,
// and is used only when `p` is ready. Every error becomes BrokenPipe with the stream's message.
template <class T, class U>
Poll<U> to_poll(const package::QueuePoll<T>& p, U v) {
  if (p.is_ready()) return Poll<U>::ready(std::move(v));
  if (p.is_pending()) return Poll<U>::pending();
  return Poll<U>::error(IoError{IoErrorKind::BrokenPipe, p.message});
}

// One object is both provider and package handler, so both clones share this same stream. It must
// be owned by a shared_ptr, as shared_from_this() requires.
class PackageProvider final : public StreamProvider,
                              public SessionDataHandler,
                              public std::enable_shared_from_this<PackageProvider> {
 public:
  explicit PackageProvider(std::shared_ptr<package::PackageStream> s) : s_(std::move(s)) {}
  ~PackageProvider() override = default;
  std::string to_string() const override { return s_->to_string(); }
  tolm_base::Endpoint local_endpoint() const override { return s_->local_endpoint(); }
  Endpoint remote_endpoint() const override { return s_->remote_endpoint(); }
  void start(const StreamContainerRef&) override { s_->start(); }
  std::shared_ptr<SessionDataHandler> clone_as_package_handler() override { return shared_from_this(); }
  std::shared_ptr<StreamProvider> clone_as_provider() override { return shared_from_this(); }
  Poll<Done> shutdown(Shutdown how, const StreamContainerRef&) override {
    // Any value other than Read or Write shuts both halves. The result is ready at once and does
    // not say that the stream has finished closing.
    s_->shutdown(how == Shutdown::Read ? package::StreamShutdown::Read
                 : how == Shutdown::Write ? package::StreamShutdown::Write
                                          : package::StreamShutdown::Both);
    return Poll<Done>::ready(Done{});
  }
  Poll<size_t> readable(Waker waker) override {
    auto p = s_->readable(waker);
    // The value is converted before the state is looked at; to_poll() discards it when the poll is
    // pending or failed.
    return to_poll(p, static_cast<size_t>(p.value));
  }
  size_t buffered() const override { return static_cast<size_t>(s_->buffered()); }
  Poll<size_t> poll_read(Waker waker, std::span<uint8_t> buf) override {
    auto p = s_->poll_read(waker, buf);
    return to_poll(p, static_cast<size_t>(p.value));
  }
  Poll<size_t> poll_write(Waker waker, std::span<const uint8_t> bytes) override {
    auto p = s_->poll_write(waker, bytes);
    return to_poll(p, static_cast<size_t>(p.value));
  }
  Poll<Done> poll_flush(Waker waker) override { return to_poll(s_->poll_flush(waker), Done{}); }
  Poll<Done> poll_close(Waker waker) override { return to_poll(s_->poll_close(waker), Done{}); }
  HalvoResult<void> on_session_data(const protocol::SessionData& data) override { return s_->on_session_data(data); }

 private:
  std::shared_ptr<package::PackageStream> s_;
};

class PackageStreams final : public PackageStreamFactory {
 public:
  HalvoResult<StreamProviderRef> make(const StreamContainerRef& stream, IncreaseId local_id,
                                      IncreaseId remote_id) override {
    auto s = stream->stack();
    // The stack is needed for its scheduler and stream config, so no stream can be made without
    // it.
    if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
    auto host = std::make_shared<ContainerHost>(stream);
    auto ps = package::PackageStream::create(host, s->scheduler(), s->config().stream, local_id, remote_id);
    return StreamProviderRef(std::make_shared<PackageProvider>(std::move(ps)));
  }
};

}  // namespace

std::shared_ptr<PackageStreamFactory> make_package_streams() { return std::make_shared<PackageStreams>(); }

}  // namespace tolm_yro::stream
