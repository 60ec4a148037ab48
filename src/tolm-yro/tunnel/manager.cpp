/*
 * Keeps at most one tunnel container per remote device id and passes arriving UDP boxes, raw data,
 * TCP interfaces and relayed calls to it. A known remote is looked up under a shared lock, and its
 * container is called after that lock is released. For an unknown one, the description in the
 * first package is matched against the box's sender, then on_first_box makes the container, runs
 * the handler on it and takes it out again if the handler refuses. create_container needs no box
 * and skips the cap on never active containers. mu_ guards the map and the time of the last sweep.
 */
#include "tolm_yro/tunnel/manager.h"

#include <algorithm>
#include <mutex>

#include "tolm_base/log/log.h"

namespace tolm_yro::tunnel {

using protocol::DynamicPackage;
using protocol::PackageCmdCode;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {
// Least distance between two sweeps, in units of the scheduler's now(), so that a burst of
// creations does not walk the map each time.
constexpr uint64_t kSweepInterval = 60ull * 1000000;

const char* kNotSyn = "tunnel's first package shoud be SynTunnel";

// A description that makes a container must be the box's own sender: the
// box's key (or its verified Exchange) names the remote, and a package may
// not open a container for somebody else.
HalvoResult<void> check_sender(const Device& desc, const DeviceId& box_remote, const char* package) {
  HALVO_TRY(auto id, tolm_base::device_id(desc.desc));
  // Equality also keeps the map consistent: on_first_box files the container under the
  // description's id, while later boxes are looked up by box.remote.
  if (!(id == box_remote))
    return HalvoError(HalvoErrorCode::InvalidInput, std::string(package) + "::from_device_desc is not the box's sender");
  return {};
}
}  // namespace

TunnelManager::TunnelManager(WeakYroStack stack) : stack_(std::move(stack)) {}

TunnelManager::~TunnelManager() {
  std::map<DeviceId, TunnelContainerRef> containers;
  {
    std::unique_lock lock(mu_);
    // The map is emptied under the lock but closed outside it, so a close() that came back into
    // this manager would not deadlock on mu_.
    containers.swap(containers_);
  }
  for (auto& [id, c] : containers) c->close();
}

std::string TunnelManager::to_string() const {
  auto s = stack_.lock();
  return "TunnelManager{local:" + (s ? s->local_device_id().to_string() : std::string()) + "}";
}

TunnelContainerRef TunnelManager::container_of(const DeviceId& remote) const {
  std::shared_lock lock(mu_);
  auto it = containers_.find(remote);
  return it == containers_.end() ? nullptr : it->second;
}

HalvoResult<TunnelContainerRef> TunnelManager::create_container(const Device& remote) {
  HALVO_TRY(auto id, tolm_base::device_id(remote.desc));
  TOLM_DEBUG(kManagerTarget, "{} create new tunnel container of remote {}", to_string(), id.to_string());
  auto s = stack_.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  const uint64_t now = s->scheduler()->now();
  std::unique_lock lock(mu_);
  auto it = containers_.find(id);
  // Looked up under the exclusive lock, so concurrent callers get the same container; the
  // description passed in is then not used.
  if (it != containers_.end()) return it->second;
  // Sweeping can erase entries, so it comes after the last use of the iterator and before the new
  // container is in the map.
  sweep_locked(now);
  auto c = TunnelContainer::create(stack_, remote, s->config().tunnel);
  containers_.emplace(id, c);
  return c;
}

HalvoResult<void> TunnelManager::on_first_box(
    const Device& desc, const std::function<HalvoResult<void>(const TunnelContainerRef&)>& handle) {
  HALVO_TRY(auto id, tolm_base::device_id(desc.desc));
  auto s = stack_.lock();
  if (!s) return HalvoError(HalvoErrorCode::ErrorState, "stack is gone");
  TunnelContainerRef c;
  bool made = false;
  {
    const uint64_t now = s->scheduler()->now();
    std::unique_lock lock(mu_);
    // The caller's container_of released its lock, so another thread may have made the container
    // since; then that one is used and made stays false.
    auto it = containers_.find(id);
    if (it != containers_.end()) {
      c = it->second;
    } else {
      sweep_locked(now);
      auto never_active = [&] {
        return static_cast<size_t>(std::count_if(containers_.begin(), containers_.end(),
                                                 [](const auto& e) { return !e.second->ever_active(); }));
      };
      // With a cap of 2 and two never active containers, a third stranger is refused with
      // OutOfLimit unless the loop below frees a place. The sweep above may not have helped, as it
      // can be skipped by its interval and spares the recently dead.
      if (never_active() >= max_never_active_) {
        // Dead ones that never turned Active and that nobody holds are worth
        // nothing: they make room first, whatever their age.
        for (auto e = containers_.begin(); e != containers_.end();) {
          if (!e->second->ever_active() && e->second->is_unheld_dead_since(now, 0)) e = containers_.erase(e);
          else ++e;
        }
        if (never_active() >= max_never_active_)
          return HalvoError(HalvoErrorCode::OutOfLimit, "too many tunnel containers never active");
      }
      TOLM_DEBUG(kManagerTarget, "{} create new tunnel container of remote {}", to_string(), id.to_string());
      c = TunnelContainer::create(stack_, desc, s->config().tunnel);
      containers_.emplace(id, c);
      made = true;
    }
  }
  // Runs without mu_, and at most once per call, which handlers that move their box rely on. desc
  // may point into that box, so it must not be read from here on.
  auto r = handle(c);
  // A container that was already there is left alone even when it refuses this box.
  if (!made) return r;
  if (r.ok()) {
    c->spawn_idle_timeout();
    return r;
  }
  // Refused: nothing else was made of it unless another box for the remote
  // got in meanwhile and started something.
  {
    std::unique_lock lock(mu_);
    auto it = containers_.find(id);
    // Erase only what this call made: the entry may be gone, belong to a newer container, or have
    // been put to use by another box while mu_ was free.
    if (it == containers_.end() || it->second != c || !c->is_unbuilt_connecting()) return r;
    containers_.erase(it);
  }
  c->close();
  return r;
}

// The caller must hold mu_ exclusively. It runs only when a container is about to be created, so
// dead entries can stay longer than kDeadContainerIdle. With last_sweep_ at 100000000, calls
// before 160000000 return at once.
void TunnelManager::sweep_locked(uint64_t now) {
  if (now < last_sweep_ + kSweepInterval) return;
  last_sweep_ = now;
  for (auto it = containers_.begin(); it != containers_.end();) {
    if (it->second->is_unheld_dead_since(now, kDeadContainerIdle)) it = containers_.erase(it);
    else ++it;
  }
}

std::string TunnelManager::statistic() const {
  std::shared_lock lock(mu_);
  return "TunnelCount: " + std::to_string(containers_.size());
}

HalvoResult<void> TunnelManager::on_udp_package_box(const Endpoint& local, protocol::PackageBox&& box,
                                                    const Endpoint& from) {
  // The text locks the stack and is built per box: only when traced.
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace)) {
    TOLM_TRACE(kManagerTarget, "{} on_udp_package_box from remote {}", to_string(), box.remote.to_string());
  }
  // The box is moved only on the path that returns, so the code below still has it whole.
  if (auto c = container_of(box.remote)) return c->on_udp_package_box(local, std::move(box), from);
  const DynamicPackage* first = box.first_non_exchange();
  if (first == nullptr) return HalvoError(HalvoErrorCode::InvalidInput, "package box without package");
  if (const auto* syn = first->get_if<protocol::SynTunnel>()) {
    HALVO_CHECK(check_sender(syn->from_device_desc, box.remote, "SynTunnel"));
    // The description is passed by reference into the box that the lambda moves away; this works
    // because on_first_box reads it only before calling the handler.
    return on_first_box(syn->from_device_desc, [&](const TunnelContainerRef& c) {
      return c->on_udp_package_box(local, std::move(box), from);
    });
  }
  TOLM_DEBUG(kManagerTarget, "{} ignore udp package box from remote:{}, for first package is {}", to_string(),
             box.remote.to_string(), protocol::to_string(first->cmd_code()));
  return HalvoError(HalvoErrorCode::InvalidInput, kNotSyn);
}

HalvoResult<void> TunnelManager::on_udp_raw_data(const Endpoint& local, const Endpoint& from, const DeviceId& remote,
                                                 const history::MixAesKey& key, std::span<const uint8_t> data) {
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace)) {
    TOLM_TRACE(kManagerTarget, "{} on_udp_raw_data from remote {}", to_string(), remote.to_string());
  }
  // Raw data carries no description to make a container from, so an unknown remote is refused.
  if (auto c = container_of(remote)) return c->on_udp_raw_data(local, from, key, data);
  return HalvoError(HalvoErrorCode::InvalidInput, kNotSyn);
}

HalvoResult<void> TunnelManager::on_tcp_interface(const interface::AcceptInterface& iface,
                                                  const protocol::PackageBox& box) {
  if (auto c = container_of(box.remote)) return c->on_tcp_interface(iface, box);
  const DynamicPackage* first = box.first_non_exchange();
  // Points into box, which outlives this call. Besides SynTunnel, a TcpSynConnection may also
  // introduce a stranger here.
  const Device* desc = nullptr;
  if (first != nullptr) {
    if (const auto* syn = first->get_if<protocol::SynTunnel>()) desc = &syn->from_device_desc;
    else if (const auto* tsyn = first->get_if<protocol::TcpSynConnection>()) desc = &tsyn->from_device_desc;
  }
  if (desc == nullptr)
    return HalvoError(HalvoErrorCode::InvalidInput,
                      "tunnel's tcp interface's first package shoud be SynTunnel or TcpSynConnection");
  // A non-null desc implies that first is non-null.
  HALVO_CHECK(check_sender(*desc, box.remote, protocol::to_string(first->cmd_code()).data()));
  return on_first_box(*desc, [&](const TunnelContainerRef& c) { return c->on_tcp_interface(iface, box); });
}

HalvoResult<void> TunnelManager::on_called(const protocol::SnCalled& called, const protocol::PackageBox& box,
                                           const Endpoint& relayed_from) {
  // Used for the log text only: a failure leaves the text empty, and routing goes by box.remote.
  auto peer = tolm_base::device_id(called.peer_info.desc);
  const std::string peer_text = peer.ok() ? peer->to_string() : std::string();
  TOLM_DEBUG(kManagerTarget, "{} on_called from remote {} sequence {}", to_string(), peer_text,
             called.seq.to_string());
  const DynamicPackage* first = box.first_non_exchange();
  const auto* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  // Checked before the lookup, so unlike the UDP path a call needs a SynTunnel first even when the
  // remote already has a container.
  if (syn == nullptr) {
    TOLM_DEBUG(kManagerTarget, "{} ignore udp package box from remote:{}, for first package is {}", to_string(),
               peer_text, first ? protocol::to_string(first->cmd_code()) : std::string_view("none"));
    return HalvoError(HalvoErrorCode::InvalidInput, kNotSyn);
  }
  if (auto c = container_of(box.remote)) return c->on_called(called, box, relayed_from);
  HALVO_CHECK(check_sender(syn->from_device_desc, box.remote, "SynTunnel"));
  return on_first_box(syn->from_device_desc,
                      [&](const TunnelContainerRef& c) { return c->on_called(called, box, relayed_from); });
}

}  // namespace tolm_yro::tunnel
