/*
 * Carries the downloads and uploads shared with one remote device and decides when that remote
 * counts as dead. Incoming datagrams and raw packages first obtain a tunnel, are decoded, and are
 * then routed by session id; outgoing pieces are pulled from the upload sessions in turn. The
 * connection state, the downloads and the uploads each have a lock of their own, and `state_lock_`
 * may be taken while `download_lock_` is held, not the other way round. Periodic calls to
 * on_time_escape expire sessions and lead to mark_dead when downloads or the tunnel fail, while
 * close ends everything at once.
 */
#include "tolm_yro/ndn/channel/channel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/datagram/datagram.h"

namespace tolm_yro::ndn::channel {

using tolm_base::halvo_ok;

namespace {

// Written as `!(v > 0)` so that NaN gives 0 along with zero and negative values. The upper bound
// is tested before the cast because converting a double outside the range of uint32_t is undefined
// behaviour.
uint32_t clamp_speed(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

// Turns the bytes counted since the last call into bytes per second and starts a new interval.
// Times are in microseconds, hence the 1e6: 500000 bytes over 250000 us give 2000000. When `now`
// has not moved past `last_calc` the former speed is returned and the bytes keep adding up, which
// also avoids a division by zero. The caller must hold the lock that guards `c`.
template <class Counters>
uint32_t calc(Counters& c, uint64_t now) {
  if (c.last_calc < now) {
    c.speed = clamp_speed(double(c.bytes) * 1e6 / double(now - c.last_calc));
    c.bytes = 0;
    c.last_calc = now;
  }
  return c.speed;
}

HalvoError channel_dead() { return HalvoError(HalvoErrorCode::ErrorState, "channel's dead"); }

}  // namespace

// The channel has to be owned by a shared_ptr from the start, because its methods hand themselves
// out through shared_from_this and weak_from_this.
std::shared_ptr<Channel> Channel::create(std::shared_ptr<ChannelStack> stack, const DeviceId& remote,
                                         SpeedHistory download_history, SpeedHistory upload_history) {
  return std::shared_ptr<Channel>(
      new Channel(std::move(stack), remote, std::move(download_history), std::move(upload_history)));
}

// `stack` is moved into `stack_` first, so the later initializers must read `stack_` and not the
// emptied parameter. Members are initialized in the order of their declaration, so `stack_`,
// `scheduler_` and `remote_` have to stay declared ahead of the members that use them.
Channel::Channel(std::shared_ptr<ChannelStack> stack, const DeviceId& remote, SpeedHistory download_history,
                 SpeedHistory upload_history)
    : stack_(std::move(stack)),
      scheduler_(stack_->scheduler()),
      config_(stack_->ndn_config()),
      remote_(remote),
      text_(fmt::format("Channel{{local:{}, remote:{}}}", stack_->local().to_string(), remote.to_string())),
      sequence_(types::system_wall_clock()->now()),
      gate_(stack_->upload_limits(), scheduler_->now()),
      download_{{}, 0, scheduler_->now(), 0, std::move(download_history), UnknownPieceAnswers(scheduler_->now())},
      upload_{{}, {}, 0, 0, scheduler_->now(), 0, std::move(upload_history)},
      last_heard_(scheduler_->now()) {}

// Gives back this channel's share of the stack-wide count of canceled uploads; otherwise the total
// would stay too high for the channels that remain. After close the share is already 0.
Channel::~Channel() { stack_->canceled_uploads().fetch_sub(upload_.canceled_counted); }

// Says whether a piece of an unknown session may be answered now, and records the answer if so. An
// id still in the ring of the last kIds answered ones is refused without costing a token. An id
// refused for want of a token is not recorded, so a later piece of it can still be answered. Once
// newer ids have pushed an id out of the ring, it counts as new again.
bool UnknownPieceAnswers::answer(uint32_t session_id, uint64_t now) {
  for (size_t i = 0; i < count_; ++i) {
    if (ids_[i] == session_id) return false;
  }
  // Tokens refill in proportion to elapsed time, so 100000 us add a tenth of kPerSecond, and they
  // are capped at kPerSecond however long the silence was. The test keeps the unsigned subtraction
  // from wrapping when `now` is not later than the last fill.
  if (now > last_fill_) {
    tokens_ = std::min(kPerSecond, tokens_ + double(now - last_fill_) * kPerSecond / 1e6);
    last_fill_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  ids_[next_] = session_id;
  next_ = (next_ + 1) % kIds;
  count_ = std::min(count_ + 1, kIds);
  return true;
}

std::string Channel::state_text(const State& state) {
  if (std::holds_alternative<Active>(state)) return "Active";
  if (std::holds_alternative<Dead>(state)) return "Dead";
  return "Unknown";
}

std::string Channel::state_name() const {
  std::shared_lock guard(state_lock_);
  return state_text(state_);
}

void Channel::send_datagram_package(
    const std::function<HalvoResult<MutBytes>(MutBytes, datagram::DatagramOptions&)>& encode) {
  std::array<uint8_t, kPackageBufferLen> buf{};
  datagram::DatagramOptions options;
  auto rest = encode(buf, options);
  if (!rest.ok()) return;  // does not fit one package: not sent
  // `encode` returns the unused tail of the buffer, so the length written is the difference: a
  // 1000 byte buffer with 300 left sends 700 bytes.
  stack_->send_datagram(std::span<const uint8_t>(buf.data(), buf.size() - rest->size()), options, remote_);
}

void Channel::send_interest(const Interest& interest) {
  send_datagram_package([&](MutBytes buf, datagram::DatagramOptions& o) { return interest.raw_encode(buf, o); });
}

void Channel::send_resp_interest(const RespInterest& resp) {
  TOLM_DEBUG(kChannelTarget, "{} will send resp interest {}", text_, resp.to_string());
  send_datagram_package([&](MutBytes buf, datagram::DatagramOptions& o) { return resp.raw_encode(buf, o); });
}

// Gives a clone of the current tunnel, or null when the state is Unknown or Dead. The clone is
// made under the lock, so callers can use it after another thread has replaced the state. Unlike
// tunnel(), this does not try to build one.
std::shared_ptr<ChannelTunnel> Channel::active_tunnel() const {
  std::shared_lock guard(state_lock_);
  const auto* a = std::get_if<Active>(&state_);
  return a ? a->tunnel->clone_as_tunnel() : nullptr;
}

void Channel::send_piece_control(const PieceControl& control) {
  auto tunnel = active_tunnel();
  if (!tunnel) {
    TOLM_DEBUG(kChannelTarget, "{} ignore send piece control {} for channel dead", text_, control.to_string());
    return;
  }
  TOLM_LIMITED_INFO(log_limits().control, now(), kChannelTarget, "{} will send piece control {}", text_,
                    control.to_string());
  tunnel->send_piece_control(control);
}

// Lifts Dead alone, so an Active channel keeps its tunnel when a new download starts.
void Channel::reset_dead() {
  std::unique_lock guard(state_lock_);
  if (std::holds_alternative<Dead>(state_)) {
    TOLM_INFO(kChannelTarget, "{} Dead=>Unknown", text_);
    state_ = Unknown{};
  }
}

// Shares the average past speed among the running downloads and the one about to start: an average
// of 900000 with two running gives 300000. The sessions are counted before the lock is taken,
// since download_session_count locks `download_lock_` itself and a shared_mutex must not be locked
// twice by one thread.
uint32_t Channel::initial_download_speed() const {
  const uint32_t active = download_session_count();
  std::shared_lock guard(download_lock_);
  return download_.history.average() / (active + 1);
}

HalvoResult<void> Channel::insert_download(const std::shared_ptr<DownloadSession>& session) {
  heard();
  {
    std::unique_lock guard(download_lock_);
    // An id already in the map leaves the existing session in place, and the new one is neither
    // started nor watched.
    if (!download_.sessions.emplace(session->session_id().value(), session).second) {
      return HalvoError(HalvoErrorCode::AlreadyExists, "duplicated");
    }
    // Started under the lock: the start takes `state` (reset_dead), the
    // one nesting the lock order allows.
    (void)session->start();
  }
  watch_download(session);
  return halvo_ok();
}

void Channel::watch_download(const std::shared_ptr<DownloadSession>& session) {
  // The removal runs as a task of its own, never inside the call that ended
  // the session (which may hold a lock of this channel).
  std::weak_ptr<Channel> weak = weak_from_this();
  const auto linger = 2 * config_.channel.more_durations[1];
  const TempSeq id = session->session_id();
  // The callbacks hold the channel weakly, so neither a waiting session nor a pending timer keeps
  // it alive; if it is gone by then, there is nothing to remove.
  session->wait_finish([weak, linger, id, scheduler = scheduler_](DownloadSessionState end) {
    // A session that finished, or was canceled with Interrupted, stays in the map for `linger`, so
    // late pieces still find it instead of being treated as unknown. Other endings are removed
    // with no delay, though still through the scheduler.
    const bool lingers = end.tag == DownloadSessionState::Tag::Finished ||
                         (end.tag == DownloadSessionState::Tag::Canceled && end.code == HalvoErrorCode::Interrupted);
    scheduler->call_after(lingers ? linger : types::Scheduler::Duration::zero(), [weak, id]() {
      auto self = weak.lock();
      if (!self) return;
      if (auto removed = self->remove_download(id)) {
        TOLM_DEBUG(kChannelTarget, "{} remove session {}", self->text_, removed->to_string());
      }
    });
  });
}

HalvoResult<void> Channel::download(const std::shared_ptr<DownloadSession>& session) {
  auto r = insert_download(session);
  if (r.ok()) {
    TOLM_DEBUG(kChannelTarget, "{} add session {}", text_, session->to_string());
  } else {
    TOLM_DEBUG(kChannelTarget, "{} add session {} failed for {}", text_, session->to_string(), r.error().to_string());
  }
  return r;
}

std::shared_ptr<DownloadSession> Channel::remove_download(TempSeq session_id) {
  std::unique_lock guard(download_lock_);
  auto it = download_.sessions.find(session_id.value());
  if (it == download_.sessions.end()) return nullptr;
  auto s = std::move(it->second);
  download_.sessions.erase(it);
  return s;
}

std::shared_ptr<DownloadSession> Channel::find_download(TempSeq session_id) const {
  std::shared_lock guard(download_lock_);
  auto it = download_.sessions.find(session_id.value());
  return it == download_.sessions.end() ? nullptr : it->second;
}

namespace {
// Linear search by session id that gives an iterator into `list`, or its end. The caller must hold
// `upload_lock_` for as long as it uses the iterator.
template <class List>
auto find_in(List& list, TempSeq id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->session_id() == id; });
}
}  // namespace

// Adds the session unless its id is already in the list it belongs to; a duplicate is ignored and
// still reported as success. A session that arrives already canceled goes to the canceled list,
// where find_upload can reach it but next_piece does not draw from it.
HalvoResult<void> Channel::upload(const std::shared_ptr<UploadSession>& session) {
  heard();
  bool added = false;
  {
    std::unique_lock guard(upload_lock_);
    const bool canceled = session->state().tag == UploadSessionState::Tag::Canceled;
    auto& list = canceled ? upload_.canceled : upload_.sessions;
    if (find_in(list, session->session_id()) == list.end()) {
      if (canceled) {
        keep_canceled_locked(session);
      } else {
        list.push_back(session);
      }
      added = !canceled;
      TOLM_LIMITED_INFO(log_limits().session, now(), kChannelTarget, "{} add {}upload session {}", text_,
                        canceled ? "canceled " : "", session->to_string());
    }
  }
  // Runs after `upload_lock_` is released, because next_piece takes that lock and would deadlock
  // if the tunnel called it straight away on this thread.
  if (added) {
    if (auto t = active_tunnel()) t->on_pieces_ready();
  }
  return halvo_ok();
}

// Puts a session on the canceled list, oldest first, and updates the stack's total. The caller
// must hold `upload_lock_` exclusively.
void Channel::keep_canceled_locked(std::shared_ptr<UploadSession> session) {
  const UploadLimits& limits = stack_->upload_limits();
  auto& canceled = upload_.canceled;
  // A remote that opens sessions and never continues them must not fill
  // the lists: the channel's oldest make room, within its own cap and the
  // stack's.
  if (canceled.size() >= limits.max_canceled_per_channel ||
      stack_->canceled_uploads().load() >= limits.max_canceled_total) {
    // This channel has nothing of its own to evict, for example when other channels have used up
    // the stack's total. The session is then dropped rather than kept.
    if (canceled.empty()) {
      count_canceled_locked();
      return;
    }
    canceled.erase(canceled.begin());
  }
  canceled.push_back(std::move(session));
  count_canceled_locked();
}

// Reports the change since the last report to the stack's shared total: with 3 reported and 5 held
// it adds 2, with 5 reported and 3 held it subtracts 2. Call it under `upload_lock_` after
// changing the canceled list, or the total drifts from what is held. The two branches keep the
// unsigned difference from wrapping.
void Channel::count_canceled_locked() {
  const auto now_held = static_cast<uint32_t>(upload_.canceled.size());
  auto& total = stack_->canceled_uploads();
  if (now_held > upload_.canceled_counted) {
    total.fetch_add(now_held - upload_.canceled_counted);
  } else {
    total.fetch_sub(upload_.canceled_counted - now_held);
  }
  upload_.canceled_counted = now_held;
}

uint32_t Channel::canceled_upload_count() const {
  std::shared_lock guard(upload_lock_);
  return static_cast<uint32_t>(upload_.canceled.size());
}

std::shared_ptr<UploadSession> Channel::find_upload(TempSeq session_id) const {
  std::shared_lock guard(upload_lock_);
  for (const auto* list : {&upload_.sessions, &upload_.canceled}) {
    auto it = find_in(*list, session_id);
    if (it != list->end()) return *it;
  }
  return nullptr;
}

std::shared_ptr<UploadSession> Channel::remove_upload(TempSeq session_id) {
  std::unique_lock guard(upload_lock_);
  auto it = find_in(upload_.sessions, session_id);
  if (it == upload_.sessions.end()) return nullptr;
  auto s = std::move(*it);
  upload_.sessions.erase(it);
  TOLM_LIMITED_INFO(log_limits().session, now(), kChannelTarget, "{} remove {}", text_, s->to_string());
  return s;
}

// Fills `buf` with a piece from the next upload session that has one and returns its length, or 0
// when no session tried had anything to send. Each session is asked outside `upload_lock_`, so the
// list may change between tries.
size_t Channel::next_piece(std::span<uint8_t> buf) {
  size_t tries = 1;
  for (size_t i = 0; i < tries; ++i) {
    std::shared_ptr<UploadSession> session;
    {
      std::shared_lock guard(upload_lock_);
      if (upload_.sessions.empty()) return 0;
      // The first pass raises `tries` from 1 to the number of sessions, and later passes read it
      // again in case the list has changed.
      tries = upload_.sessions.size();
      // The cursor goes on across calls, so sessions take turns instead of the first one being
      // served each time. With three sessions, cursor 7 picks index 1. It is advanced atomically,
      // as several threads may hold the shared lock here.
      const uint32_t cursor = upload_cursor_.fetch_add(1);
      session = upload_.sessions[cursor % upload_.sessions.size()];
    }
    auto n = session->next_piece(buf);
    if (n.ok() && *n > 0) {
      std::unique_lock guard(upload_lock_);
      upload_.bytes += *n;
      return *n;
    }
    if (n.ok()) continue;
    TOLM_DEBUG(kChannelTarget, "{} cancel {} for next piece failed for {}", text_, session->to_string(),
               n.error().to_string());
    std::unique_lock guard(upload_lock_);
    // The lock was released while the session was asked, so it is looked up again. If another
    // thread has removed it meanwhile, it must not come back through the canceled list.
    auto it = find_in(upload_.sessions, session->session_id());
    if (it != upload_.sessions.end()) {
      upload_.sessions.erase(it);
      TOLM_LIMITED_INFO(log_limits().session, now(), kChannelTarget, "{} remove {}", text_, session->to_string());
      keep_canceled_locked(session);
    }
  }
  return 0;
}

// The sessions are told under the shared lock, so on_delivered must not call back into a method
// here that takes `upload_lock_` exclusively; that would deadlock.
void Channel::on_pieces_delivered(uint64_t sent_at, bool answered) {
  std::shared_lock guard(upload_lock_);
  for (const auto& s : upload_.sessions) s->on_delivered(sent_at, answered);
}

// Returns a usable tunnel to the remote, building one if needed, or null if the stack has none to
// offer. Success makes the channel Active whatever its state was, Dead included, so traffic from
// the remote can revive it.
std::shared_ptr<ChannelTunnel> Channel::tunnel() {
  auto raw = stack_->default_tunnel(remote_);
  if (!raw.ok() || !*raw) {
    TOLM_LIMITED_ERROR(log_limits().remote, now(), kChannelTarget, "{} ignore active on dead tunnel", text_);
    return nullptr;
  }
  std::string former;
  {
    std::shared_lock guard(state_lock_);
    if (const auto* a = std::get_if<Active>(&state_)) {
      // The held tunnel is reused only if it is still active and wraps the same raw tunnel that
      // the stack now prefers. A change of the stack's default therefore leads to a new channel
      // tunnel.
      if (a->tunnel->state().is_active() && a->tunnel->raw_ptr_eq(*raw)) return a->tunnel->clone_as_tunnel();
      TOLM_LIMITED_INFO(log_limits().remote, now(), kChannelTarget, "{} will drop tunnel {}", text_,
                        a->tunnel->to_string());
    }
  }
  auto built = stack_->new_tunnel(shared_from_this(), *raw);
  if (!built.ok()) {
    TOLM_LIMITED_INFO(log_limits().remote, now(), kChannelTarget, "{} ignore active for {}", text_,
                      built.error().to_string());
    return nullptr;
  }
  {
    std::unique_lock guard(state_lock_);
    // Read under the same lock as the change, so the log names the state that was really replaced.
    former = state_text(state_);
    state_ = Active{*built};
  }
  TOLM_LIMITED_INFO(log_limits().remote, now(), kChannelTarget, "{} {}=>Active{{tunnel:{}}}", text_, former,
                    (*built)->to_string());
  return (*built)->clone_as_tunnel();
}

// Moves the channel to Dead and cancels its running sessions with Timeout. It takes all three
// locks in turn, so the caller must hold none of them. Downloads leave the map later through the
// task set up in watch_download, while uploads are moved to the canceled list here.
void Channel::mark_dead() {
  TOLM_LIMITED_ERROR(log_limits().remote, now(), kChannelTarget, "channel dead, channel:{}", text_);
  std::shared_ptr<ChannelTunnel> was;
  {
    std::unique_lock guard(state_lock_);
    // The tunnel is moved out because its timestamps are needed at the end, after the state that
    // held it has been overwritten. If there was no active tunnel, Dead carries no timestamp and
    // the stack is not told.
    if (auto* a = std::get_if<Active>(&state_)) was = std::move(a->tunnel);
    state_ = Dead{was ? std::optional<uint64_t>(was->active_timestamp()) : std::nullopt};
  }
  std::vector<std::shared_ptr<DownloadSession>> downloads;
  {
    std::shared_lock guard(download_lock_);
    for (const auto& [id, s] : download_.sessions) downloads.push_back(s);
  }
  for (const auto& s : downloads) s->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "channel's dead"));
  std::vector<std::shared_ptr<UploadSession>> uploads;
  {
    std::shared_lock guard(upload_lock_);
    uploads = upload_.sessions;
  }
  for (const auto& s : uploads) s->cancel_by_error(HalvoError(HalvoErrorCode::Timeout, "channel's dead"));
  {
    std::unique_lock guard(upload_lock_);
    // The sessions were canceled without the lock, so each is looked up again; one that has left
    // the list in the meantime is not kept as canceled.
    for (const auto& s : uploads) {
      auto it = find_in(upload_.sessions, s->session_id());
      if (it == upload_.sessions.end()) continue;
      upload_.sessions.erase(it);
      keep_canceled_locked(s);
    }
  }
  if (was) stack_->mark_tunnel_dead(remote_, was->active_timestamp(), was->start_at());
}

// Ends all sessions with Interrupted, canceled uploads included. Both lists are emptied under
// their locks before any session is told, so a session that calls back finds neither its entry nor
// a held lock.
void Channel::close() {
  {
    std::unique_lock guard(state_lock_);
    state_ = Dead{};
  }
  const HalvoError end(HalvoErrorCode::Interrupted, "channel closed");
  std::map<uint32_t, std::shared_ptr<DownloadSession>> downloads;
  {
    std::unique_lock guard(download_lock_);
    downloads.swap(download_.sessions);
  }
  for (const auto& [id, s] : downloads) s->cancel_by_error(end);
  std::vector<std::shared_ptr<UploadSession>> uploads;
  {
    std::unique_lock guard(upload_lock_);
    uploads = std::move(upload_.sessions);
    uploads.insert(uploads.end(), upload_.canceled.begin(), upload_.canceled.end());
    upload_.sessions.clear();
    upload_.canceled.clear();
    // With the list now empty, this hands the channel's whole share back to the stack's total.
    count_canceled_locked();
  }
  for (const auto& s : uploads) s->cancel_by_error(end);
}

// Periodic upkeep: uploads first, in any state, then downloads and the tunnel unless the channel
// is Dead. Upload sessions are called with `upload_lock_` held exclusively, so their
// on_time_escape must not call a channel method that takes this lock.
void Channel::on_time_escape(uint64_t now) {
  {
    std::unique_lock guard(upload_lock_);
    // The list is taken out and rebuilt: sessions still uploading return in the same order,
    // removed ones are dropped, and those in other states go to the canceled list under its caps.
    auto sessions = std::move(upload_.sessions);
    upload_.sessions.clear();
    for (auto& s : sessions) {
      const auto st = s->on_time_escape(now);
      if (st.tag == UploadSessionState::Tag::Removed) {
        TOLM_LIMITED_INFO(log_limits().session, now, kChannelTarget, "{} remove session {}", text_, s->to_string());
      } else if (st.tag == UploadSessionState::Tag::Uploading) {
        upload_.sessions.push_back(std::move(s));
      } else {
        keep_canceled_locked(std::move(s));
      }
    }
    auto canceled = std::move(upload_.canceled);
    upload_.canceled.clear();
    for (auto& s : canceled) {
      if (s->on_time_escape(now).tag == UploadSessionState::Tag::Removed) {
        TOLM_LIMITED_INFO(log_limits().session, now, kChannelTarget, "{} remove session {}", text_, s->to_string());
      } else {
        upload_.canceled.push_back(std::move(s));
      }
    }
    count_canceled_locked();
  }
  std::shared_ptr<ChannelTunnel> tunnel;
  {
    std::shared_lock guard(state_lock_);
    if (std::holds_alternative<Dead>(state_)) return;
    if (const auto* a = std::get_if<Active>(&state_)) tunnel = a->tunnel->clone_as_tunnel();
  }
  std::vector<std::shared_ptr<DownloadSession>> downloads;
  {
    std::shared_lock guard(download_lock_);
    for (const auto& [id, s] : download_.sessions) downloads.push_back(s);
  }
  // A session that ended stays a while only to answer late pieces: it
  // says nothing of whether the remote still answers, and counted here it
  // would keep a remote that answers no session alive for its whole stay.
  size_t running = 0;
  size_t failed = 0;
  for (const auto& s : downloads) {
    // The state is read before on_time_escape, because that call may itself end the session.
    if (s->state().tag == DownloadSessionState::Tag::Downloading) ++running;
    failed += s->on_time_escape(now).ok() ? 0 : 1;
  }
  // With three downloads running, two failures leave the channel alone, and a failure of all three
  // marks it dead. With none running the downloads prove nothing, and the tunnel's own check below
  // decides.
  if (running > 0 && failed == running) {
    TOLM_LIMITED_ERROR(log_limits().remote, now, kChannelTarget, "income break, channel:{}", text_);
    mark_dead();
    return;
  }
  if (!tunnel) return;
  auto r = tunnel->on_time_escape(now);
  if (!r.ok()) {
    TOLM_LIMITED_ERROR(log_limits().remote, now, kChannelTarget, "tunnel break, channel:{}, err:{}", text_,
                       r.error().to_string());
    mark_dead();
  }
}

// Closes the current speed interval in both directions and feeds the histories. The running
// downloads are counted first, as download_session_count takes `download_lock_` itself.
std::pair<uint32_t, uint32_t> Channel::calc_speed(uint64_t now) {
  const uint32_t downloading = download_session_count();
  uint32_t down = 0;
  uint32_t up = 0;
  {
    std::unique_lock guard(download_lock_);
    down = calc(download_, now);
    // A speed of 0 with a download running is a real sample, a stall; with nothing running it is
    // passed as nullopt, so that idle time is not reported as a speed of zero.
    download_.history.update(down != 0 || downloading > 0 ? std::optional<uint32_t>(down) : std::nullopt, now);
  }
  {
    std::unique_lock guard(upload_lock_);
    up = calc(upload_, now);
    upload_.history.update(up != 0 || !upload_.sessions.empty() ? std::optional<uint32_t>(up) : std::nullopt, now);
  }
  return {down, up};
}

// Counts the sessions still downloading, not those that linger in the map after their end. The
// pointers are copied so that state() is called without `download_lock_`.
uint32_t Channel::download_session_count() const {
  std::vector<std::shared_ptr<DownloadSession>> downloads;
  {
    std::shared_lock guard(download_lock_);
    for (const auto& [id, s] : download_.sessions) downloads.push_back(s);
  }
  return static_cast<uint32_t>(std::count_if(downloads.begin(), downloads.end(), [](const auto& s) {
    return s->state().tag == DownloadSessionState::Tag::Downloading;
  }));
}

uint32_t Channel::upload_session_count() const {
  std::shared_lock guard(upload_lock_);
  return static_cast<uint32_t>(upload_.sessions.size());
}

// True once the remote has been silent for longer than the idle timeout and no session is left.
// Lingering downloads and canceled uploads also keep the channel from being idle.
bool Channel::idle(uint64_t now) const {
  const uint64_t heard = last_heard();
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(config_.channel.idle_timeout).count();
  // `heard` may be later than the caller's `now`; without the first test the unsigned difference
  // would wrap to a huge silence.
  if (heard >= now || now - heard <= static_cast<uint64_t>(limit)) return false;
  {
    std::shared_lock guard(download_lock_);
    if (!download_.sessions.empty()) return false;
  }
  std::shared_lock guard(upload_lock_);
  return upload_.sessions.empty() && upload_.canceled.empty();
}

HalvoResult<void> Channel::on_datagram(const datagram::ReceivedDatagram& datagram) {
  heard();
  HALVO_TRY(ChannelDatagram package, decode_channel_datagram(datagram.data, datagram.sequence));
  return on_channel_datagram(std::move(package));
}

HalvoResult<void> Channel::on_channel_datagram(ChannelDatagram package) {
  heard();
  if (!tunnel()) return channel_dead();
  if (auto* interest = std::get_if<Interest>(&package)) {
    // The Interest is handled in a task of its own, so the event handler does not run inside the
    // receiving call. The task owns the moved Interest and a strong reference to the channel,
    // since both must outlive this call.
    scheduler_->post([self = shared_from_this(), i = std::move(*interest)]() { self->on_interest(i); });
    return halvo_ok();
  }
  const auto& resp = std::get<RespInterest>(package);
  if (resp.err.kind() == HalvoErrorCode::NotConnected) {
    // No Interest is forwarded in this system, so no answer is relayed: a
    // peer must not make this device send a Redirect to a device it names.
    if (resp.to) {
      TOLM_LIMITED_ERROR(log_limits().interest, now(), kChannelTarget, "{} ignore relay of {} to {}", text_,
                         resp.to_string(), resp.to->to_string());
    }
    return halvo_ok();
  }
  // An answer for a session that is no longer in the map is ignored and reported as success.
  if (auto session = find_download(resp.session_id)) return session->on_resp_interest(resp);
  return halvo_ok();
}

void Channel::on_interest(const Interest& interest) {
  TOLM_LIMITED_INFO(log_limits().interest, now(), kChannelTarget, "{} got interest {}", text_, interest.to_string());
  auto session = find_upload(interest.session_id);
  if (!session) {
    // The gate applies to Interests that would open a session; a repeated one for an existing
    // session has been found above and is not counted against the limits.
    if (!gate_.admit(upload_session_count(), stack_->total_upload_sessions(), scheduler_->now())) {
      // Unanswered: the requester resends within its Interest time-out.
      TOLM_DEBUG(kChannelTarget, "{} drop {} past the upload limits", text_, interest.to_string());
      return;
    }
    if (auto handler = stack_->event_handler()) handler->on_newly_interest(interest, shared_from_this());
    return;
  }
  TOLM_LIMITED_INFO(log_limits().interest, now(), kChannelTarget, "{} ignore {} for upload session exists", text_,
                    interest.to_string());
  if (auto tunnel = active_tunnel()) {
    // The tunnel sees the Interest first, and if it returns an error the session is not told.
    // Without an active tunnel the session still gets it.
    if (!tunnel->on_interest(interest).ok()) return;
  }
  (void)session->on_interest(interest);
}

// Obtains the tunnel before decoding, then dispatches by package type. For pieces and controls the
// tunnel goes first, and its error keeps the package from the session.
HalvoResult<void> Channel::on_raw_data(std::span<const uint8_t> data) {
  heard();
  auto tunnel = this->tunnel();
  if (!tunnel) return channel_dead();
  HALVO_TRY(ChannelPackage package, decode_channel_package(data));
  if (auto* piece = std::get_if<PieceData>(&package)) {
    HALVO_CHECK(tunnel->on_piece_data(*piece));
    return on_piece_data(*piece);
  }
  if (auto* control = std::get_if<PieceControl>(&package)) {
    HALVO_CHECK(tunnel->on_piece_control(*control));
    return on_piece_control(*control);
  }
  return tunnel->on_resp_estimate(std::get<RespEstimate>(package));
}

HalvoResult<void> Channel::on_piece_data(const PieceData& piece) {
  TOLM_TRACE(kChannelTarget, "{} got piece data est_seq:{} chunk:{} desc:{} data:{}", text_,
             piece.est_seq ? piece.est_seq->debug_string() : std::string("None"), piece.chunk.to_string(),
             piece.desc.debug_string(), piece.data.size());
  std::shared_ptr<DownloadSession> session;
  {
    std::unique_lock guard(download_lock_);
    // Counted before the session is known, so pieces that belong to no session also add to the
    // download speed.
    download_.bytes += piece.data.size();
    auto it = download_.sessions.find(piece.session_id.value());
    if (it != download_.sessions.end()) session = it->second;
  }
  if (!session) {
    auto handler = stack_->event_handler();
    // Called without `download_lock_`, so the handler can register a session through download(),
    // which takes that lock. The session it returns receives this piece below.
    auto found = handler ? handler->on_unknown_piece_data(piece, shared_from_this())
                         : HalvoResult<std::shared_ptr<DownloadSession>>(
                               HalvoError(HalvoErrorCode::NotFound, "session not found"));
    if (found.ok()) {
      session = *found;
    } else {
      // Nothing kept for a piece nobody here asked for: its uploader is told
      // to stop once, and a remote sending such pieces by the thousand is
      // answered a few times a second at most.
      bool answer = false;
      {
        std::unique_lock guard(download_lock_);
        answer = download_.unknown.answer(piece.session_id.value(), scheduler_->now());
      }
      if (answer) {
        send_piece_control(
            PieceControl{gen_seq(), piece.session_id, piece.chunk, PieceControlCommand::Cancel, {}, {}});
      }
      return halvo_ok();
    }
  }
  session->on_piece_data(piece);
  return halvo_ok();
}

// Continue looks among the canceled uploads too, since find_upload searches both lists. Finish and
// Cancel take the session out of the running list before telling it, so next_piece stops picking
// it; for one already on the canceled list they return NotFound.
HalvoResult<void> Channel::on_piece_control(const PieceControl& control) {
  TOLM_DEBUG(kChannelTarget, "{} got piece control {}", text_, control.to_string());
  std::shared_ptr<UploadSession> session;
  switch (control.command) {
    case PieceControlCommand::Continue: session = find_upload(control.session_id); break;
    case PieceControlCommand::Finish:
    case PieceControlCommand::Cancel: session = remove_upload(control.session_id); break;
    case PieceControlCommand::Pause: return HalvoError(HalvoErrorCode::NotImplement, "not implemented");
  }
  if (!session) return HalvoError(HalvoErrorCode::NotFound, "session not found");
  return session->on_piece_control(control);
}

}  // namespace tolm_yro::ndn::channel
