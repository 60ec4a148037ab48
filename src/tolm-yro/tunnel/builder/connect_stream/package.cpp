#include "tolm_base/log/log.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_yro::tunnel::builder {

using tolm_base::HalvoErrorCode;

namespace {
constexpr std::string_view kTarget = kPackageStreamTarget;
using Cell = StreamActionCell<protocol::SessionData>;
}  // namespace

ConnectPackageStream::ConnectPackageStream(StreamContainerRef stream)
    : stream_(stream), text_("ConnectPackageStream {stream:" + stream->to_string() + "}") {}

std::shared_ptr<ConnectPackageStream> ConnectPackageStream::create(StreamContainerRef stream) {
  auto self = std::make_shared<ConnectPackageStream>(stream);
  // The watcher: once the stream left connecting only a winner stays; a
  // SYN-ACK that did not win is dropped with the state.
  stream->wait_establish([self](HalvoResult<void> r) { (void)self->cell_.on_stream_done(r.ok()); });
  return self;
}

void ConnectPackageStream::wait_pre_establish(std::function<void(bool)> done) {
  cell_.wait_pre_establish([self = shared_from_this(), done = std::move(done)](ConnectStreamState s) {
    done(s == ConnectStreamState::PreEstablish);
  });
}

void ConnectPackageStream::start() {
  auto stream = stream_.lock();
  auto syn = stream ? stream->syn_session_data() : std::nullopt;
  auto s = stream ? stream->stack() : nullptr;
  if (!syn || !s) {
    TOLM_DEBUG(kTarget, "{} ingore sync sync session data proc for stream not in connecting state", text_);
    return;
  }
  const auto interval = s->config().stream.package_syn_resend_interval;
  std::weak_ptr<types::Scheduler> scheduler = s->scheduler();
  // Over the remote's active tunnel (a connect of the stream manager's,
  // whose continuation waits for the SYN-ACK already) the first SYN leaves
  // at once, on the connecting thread: a task of the scheduler's sent it
  // only once that thread woke, 50 to 90 us later on the bench host. While
  // the tunnel is still being built (a builder's action) it leaves on the
  // task's first run, after the builder's first boxes.
  if (stream->tunnel()->state().is_active()) {
    resend_step(weak_from_this(), std::move(*syn), interval, std::move(scheduler));
    return;
  }
  s->scheduler()->post([weak = weak_from_this(), syn = std::move(*syn), interval, scheduler]() mutable {
    resend_step(std::move(weak), std::move(syn), interval, std::move(scheduler));
  });
}

void ConnectPackageStream::resend_step(std::weak_ptr<ConnectPackageStream> weak, protocol::SessionData syn,
                                       std::chrono::nanoseconds interval, std::weak_ptr<types::Scheduler> scheduler) {
  auto self = weak.lock();
  if (!self || self->cell_.state() != ConnectStreamState::Connecting1) return;
  TOLM_TRACE(kTarget, "{} send sync session data", self->text_);
  std::vector<protocol::DynamicPackage> one;
  one.emplace_back(protocol::SessionData(syn));
  // No default tunnel yet is no failure: the next pass sends again.
  if (auto stream = self->stream_.lock()) (void)stream->tunnel()->send_packages(std::move(one));
  {
    std::lock_guard l(self->mu_);
    ++self->sends_;
  }
  self.reset();
  auto s = scheduler.lock();
  if (!s) return;
  s->call_after(interval, [weak = std::move(weak), syn = std::move(syn), interval, scheduler]() mutable {
    resend_step(std::move(weak), std::move(syn), interval, std::move(scheduler));
  });
}

uint32_t ConnectPackageStream::sends() const {
  std::lock_guard l(mu_);
  return sends_;
}

HalvoResult<void> ConnectPackageStream::on_session_data(const protocol::SessionData& syn_ack) {
  if (cell_.change(Cell::bit(ConnectStreamState::Connecting1), ConnectStreamState::PreEstablish, syn_ack))
    TOLM_INFO(kTarget, "{} Connecting1=>PreEstablish", text_);
  return {};
}

HalvoResult<void> ConnectPackageStream::on_tcp_ack_connection(const protocol::TcpAckConnection&,
                                                              const interface::AcceptInterface&) {
  return HalvoError(HalvoErrorCode::ErrorState, "package stream takes no tcp connection");
}

void ConnectPackageStream::continue_connect(SelectorDone done) {
  auto taken = cell_.take_pre_establish(ConnectStreamState::Establish);
  if (auto* data = std::get_if<protocol::SessionData>(&taken)) {
    TOLM_INFO(kTarget, "{} PreEstablish=>Establish", text_);
    // The SYN-ACK's syn_info names the remote's session.
    const types::IncreaseId remote_id = data->syn_info ? data->syn_info->from_session_id : types::IncreaseId(0);
    done(StreamProviderSelector(PackageSelector{remote_id, std::move(*data)}));
    return;
  }
  TOLM_ERROR(kTarget, "{} continue connect failed for in state {}", text_,
             builder::to_string(std::get<ConnectStreamState>(taken)));
  done(HalvoError(HalvoErrorCode::ErrorState, "continue connect on package stream not pre establish"));
}

}  // namespace tolm_yro::tunnel::builder
