#include "tolm_yro/ndn/channel/download_session.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/ndn/chunk/chunk_decoder.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::ndn::channel {

using tolm_base::halvo_ok;

namespace {

uint64_t micros(stack::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Whether more than `limit` lies between `since` and `now`; a stored time at
// or after now never fires.
bool passed(uint64_t since, uint64_t now, uint64_t limit) { return since < now && now - since > limit; }

// A gap is told once it is this old: what the link reorders within it is
// not asked for again (two channel ticks).
uint64_t download_gap_age(const stack::NdnConfig& config) { return 2 * micros(config.channel_manager_tick); }

// The first silence after which what is missing is asked for again, well
// under the resend interval (three ticks).
uint64_t download_quick_wait(const stack::NdnConfig& config) { return 3 * micros(config.channel_manager_tick); }

// The index of a chunk's last piece (a chunk of length 0 has none).
uint32_t download_last_index(const ChunkId& chunk) {
  const uint64_t pieces = (uint64_t{chunk.len()} + chunk::kRangeSize - 1) / chunk::kRangeSize;
  return pieces > 0 ? static_cast<uint32_t>(pieces - 1) : 0;
}

// The ranges of `lost` within [from, below).
LostIndex download_ranges_within(const LostIndex& lost, uint32_t from, uint32_t below) {
  LostIndex out;
  for (const auto& r : lost) {
    const uint32_t start = std::max(r.start, from);
    const uint32_t end = std::min(r.end, below);
    if (start < end) out.push_back({start, end});
  }
  return out;
}

uint32_t download_clamp_speed(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

}  // namespace

std::string DownloadSessionState::debug_string() const {
  switch (tag) {
    case Tag::Downloading: return "Downloading";
    case Tag::Finished: return "Finished";
    case Tag::Canceled: return fmt::format("Canceled({})", code.debug_string());
  }
  return "Unknown";
}

HalvoResult<std::shared_ptr<DownloadSession>> DownloadSession::create(std::shared_ptr<SessionChannel> channel,
                                                                      const ChunkId& chunk, TempSeq session_id,
                                                                      const PieceSessionType& prefer_type,
                                                                      std::optional<std::string> referer) {
  HALVO_TRY(SpeedHistory history, SpeedHistory::create(channel->initial_download_speed(),
                                                        channel->ndn_config().speed_history, channel->now()));
  State state(Init{types::StateWaiter(), std::move(history)});
  return std::shared_ptr<DownloadSession>(
      new DownloadSession(std::move(channel), chunk, session_id, prefer_type, std::move(referer), std::move(state)));
}

std::shared_ptr<DownloadSession> DownloadSession::canceled(std::shared_ptr<SessionChannel> channel,
                                                           TempSeq session_id, const ChunkId& chunk,
                                                           HalvoError error) {
  State state(Canceled{0, std::move(error)});
  return std::shared_ptr<DownloadSession>(new DownloadSession(std::move(channel), chunk, session_id,
                                                              PieceSessionType::stream(), std::nullopt,
                                                              std::move(state)));
}

DownloadSession::DownloadSession(std::shared_ptr<SessionChannel> channel, const ChunkId& chunk, TempSeq session_id,
                                 const PieceSessionType& prefer_type, std::optional<std::string> referer,
                                 State state)
    : channel_(std::move(channel)),
      chunk_(chunk),
      session_id_(session_id),
      prefer_type_(prefer_type),
      referer_(std::move(referer)),
      text_(fmt::format("DownloadSession{{session_id:{}, chunk:{}, remote:{}}}", session_id.debug_string(),
                        chunk.to_string(), channel_->remote().to_string())),
      state_(std::move(state)) {}

DownloadSessionState DownloadSession::summary(const State& state) {
  if (std::holds_alternative<Finished>(state)) return DownloadSessionState::finished();
  if (const auto* c = std::get_if<Canceled>(&state)) return DownloadSessionState::canceled(c->error.code());
  return DownloadSessionState::downloading();
}

Interest DownloadSession::interest() const {
  // Built without `from`: no Interest is forwarded in this system.
  return Interest{session_id_, chunk_, prefer_type_, std::nullopt, referer_};
}

void DownloadSession::send_control(PieceControlCommand command, std::optional<uint32_t> max_index,
                                   std::optional<LostIndex> lost_index) {
  channel_->send_piece_control(
      PieceControl{channel_->gen_seq(), session_id_, chunk_, command, max_index, std::move(lost_index)});
}

DownloadSessionState DownloadSession::start() {
  channel_->reset_dead();
  TOLM_INFO(kDownloadTarget, "{} try start", text_);
  const uint64_t now = channel_->now();
  DownloadSessionState result;
  {
    std::unique_lock guard(lock_);
    auto* init = std::get_if<Init>(&state_);
    if (!init) {
      HalvoError err(HalvoErrorCode::ErrorState, "not in init state");
      TOLM_ERROR(kDownloadTarget, "{} try start failed for {}", text_, err.to_string());
      return summary(state_);
    }
    State next(Interesting{std::move(init->waiters), now, now, std::move(init->history)});
    state_ = std::move(next);
    result = summary(state_);
  }
  const Interest i = interest();
  channel_->send_interest(i);
  TOLM_INFO(kDownloadTarget, "{} sent {}", text_, i.to_string());
  return result;
}

void DownloadSession::on_piece_data(const PieceData& piece) {
  const uint64_t now = channel_->now();
  const uint64_t interval = micros(channel_->ndn_config().channel.resend_interval);
  std::optional<PieceControlCommand> answer;
  std::shared_ptr<chunk::ChunkDecoder> decoder;
  {
    std::unique_lock guard(lock_);
    if (auto* d = std::get_if<Downloading>(&state_)) {
      d->bytes += piece.data.size();
      decoder = d->decoder;
    } else if (auto* f = std::get_if<Finished>(&state_)) {
      if (passed(f->last_finish, now, interval)) {
        f->last_finish = now;
        answer = PieceControlCommand::Finish;
      }
    } else if (auto* c = std::get_if<Canceled>(&state_)) {
      if (passed(c->last_cancel, now, interval)) {
        c->last_cancel = now;
        answer = PieceControlCommand::Cancel;
      }
    } else if (!std::holds_alternative<Interesting>(state_)) {
      return;  // Init: nothing asked for yet
    }
  }
  if (answer) {
    send_control(*answer);
    return;
  }
  if (!decoder) {
    // The first piece: the decoder is made out of the lock, and a piece that
    // overtook this one may have made one already.
    // The hash runs on the channel's scheduler; the channel lives as long as
    // this session, which holds it.
    chunk::DecoderExecutor hash_on = [channel = std::weak_ptr<SessionChannel>(channel_)](std::function<void()> work) {
      if (auto c = channel.lock()) c->post_work(std::move(work));
    };
    auto made = chunk::StreamDecoder::create(chunk_, prefer_type_, channel_->ndn_config().max_chunk_len,
                                             std::move(hash_on));
    if (!made.ok()) {
      cancel_by_error(made.error());
      return;
    }
    std::unique_lock guard(lock_);
    if (auto* i = std::get_if<Interesting>(&state_)) {
      State next(Downloading{std::move(i->waiters), 0, *made, piece.data.size(), now, now, 0,
                             std::move(i->history), 0, false, {}, 0, false, 0, 0,
                             download_quick_wait(channel_->ndn_config())});
      state_ = std::move(next);
      decoder = *made;
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      d->bytes += piece.data.size();
      decoder = d->decoder;
    } else {
      return;
    }
  }
  push_piece_data(decoder, piece, now);
}

void DownloadSession::push_piece_data(const std::shared_ptr<chunk::ChunkDecoder>& decoder, const PieceData& piece,
                                      uint64_t now) {
  auto states = decoder->push_piece_data(piece);
  if (!states.ok()) {
    TOLM_DEBUG(kDownloadTarget, "{} drop piece {} for {}", text_, piece.desc.debug_string(),
               states.error().to_string());
    return;
  }
  {
    std::unique_lock guard(lock_);
    auto* d = std::get_if<Downloading>(&state_);
    if (!d || d->decoder != decoder) return;
    if (states->before != states->after) {
      d->last_loss_check = now;
      d->rounds = 0;
      d->last_progress = now;
      d->quick_wait = download_quick_wait(channel_->ndn_config());
      const uint32_t index = piece.desc.index;
      if (d->highest_at.empty() || index > d->highest_at.back().second) {
        if (!d->highest_at.empty() && d->highest_at.back().first == now) {
          d->highest_at.back().second = index;
        } else {
          d->highest_at.emplace_back(now, index);
        }
        d->repaired_since_highest = false;
      } else {
        d->repaired_since_highest = true;
      }
    }
    if (!states->after.ready || d->checking) return;
    d->checking = true;
  }
  // The whole chunk is checked against its id before anyone is told it is
  // there: a remote that sent other bytes must not have them stored.
  decoder->when_hashed([weak = weak_from_this(), decoder](std::optional<tolm_base::HashValue> hash) {
    if (auto self = weak.lock()) self->on_hashed(decoder, std::move(hash));
  });
}

void DownloadSession::on_hashed(const std::shared_ptr<chunk::ChunkDecoder>& decoder,
                                std::optional<tolm_base::HashValue> hash) {
  std::optional<tolm_chunk_lib::SharedBytes> content = decoder->chunk_content();
  auto id = !content ? HalvoResult<ChunkId>(HalvoError(HalvoErrorCode::InternalError))
            : hash   ? HalvoResult<ChunkId>(ChunkId::create(*hash, static_cast<uint32_t>(content->size())))
                     : ChunkId::calculate(content->span());
  if (!id.ok() || !(*id == chunk_)) {
    cancel_by_error(HalvoError(HalvoErrorCode::InvalidData,
                               fmt::format("DownloadSession::push_piece_data/content error: not the bytes of {}",
                                           chunk_.to_string())));
    return;
  }
  const uint64_t now = channel_->now();
  types::StateWaiter waiters;
  {
    std::unique_lock guard(lock_);
    auto* d = std::get_if<Downloading>(&state_);
    // Canceled while the digest was taken: it stays so.
    if (!d || d->decoder != decoder) return;
    TOLM_INFO(kDownloadTarget, "{} finished", text_);
    waiters = d->waiters.transfer();
    state_ = Finished{now, std::move(content)};
  }
  waiters.wake();
  send_control(PieceControlCommand::Finish);
}

HalvoResult<void> DownloadSession::on_resp_interest(const RespInterest& resp) {
  if (resp.err.kind() != HalvoErrorCode::Ok) {
    cancel_by_error(HalvoError(resp.err, "remote resp interest error"));
  }
  return halvo_ok();
}

HalvoResult<void> DownloadSession::on_time_escape(uint64_t now) {
  const stack::NdnChannelConfig& config = channel_->ndn_config().channel;
  const uint64_t interval = micros(config.resend_interval);
  const uint64_t timeout = micros(config.resend_timeout);
  Action action = Action::None;
  chunk::RequiredIndex required;
  const uint32_t last_index = download_last_index(chunk_);
  {
    std::unique_lock guard(lock_);
    if (auto* i = std::get_if<Interesting>(&state_)) {
      if (passed(i->first_interest, now, timeout)) {
        action = Action::Timeout;
      } else if (passed(i->last_interest, now, interval)) {
        action = Action::Resend;
      }
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      if (passed(d->last_loss_check, now, interval)) {
        if (auto req = d->decoder->require_index()) {
          d->last_loss_check = now;
          ++d->rounds;
          if (interval * d->rounds > timeout) {
            TOLM_ERROR(kDownloadTarget, "{} break", text_);
            action = Action::Timeout;
          } else {
            TOLM_DEBUG(kDownloadTarget, "{} dectect loss piece max_index:{} lost_index:{}", text_,
                       req->max_index ? std::to_string(*req->max_index) : std::string("None"),
                       req->lost_index ? debug_string(*req->lost_index) : std::string("None"));
            required = std::move(*req);
            action = Action::Control;
          }
        }
      }
      if (action == Action::None && !d->checking) action = early_report(*d, now, last_index, required);
    }
  }
  switch (action) {
    case Action::None: break;
    case Action::Resend: {
      {
        std::unique_lock guard(lock_);
        auto* i = std::get_if<Interesting>(&state_);
        if (!i) break;
        i->last_interest = now;
      }
      const Interest i = interest();
      channel_->send_interest(i);
      TOLM_INFO(kDownloadTarget, "{} sent {}", text_, i.to_string());
      break;
    }
    case Action::Control:
      send_control(PieceControlCommand::Continue, required.max_index, std::move(required.lost_index));
      break;
    case Action::Timeout: {
      HalvoError err(HalvoErrorCode::Timeout, "interest timeout");
      cancel_by_error(err);
      return err;
    }
  }
  return halvo_ok();
}

// Between the resend interval's loss checks, which hold for a stalled
// download: a gap older than a few ticks is told once, while pieces keep
// coming; and after a short silence everything still missing is asked for.
// Either asks with the chunk's last index as its highest, so that the
// uploader sends again only the ranges named, not what is still on its way
// past the highest piece in; only once a lost piece came again after the
// highest (the uploader sends what it has queued first) does a quick
// report name the highest in, and with it the rest of the chunk.
DownloadSession::Action DownloadSession::early_report(Downloading& d, uint64_t now, uint32_t last_index,
                                                      chunk::RequiredIndex& required) {
  const stack::NdnConfig& config = channel_->ndn_config();
  const uint64_t age = download_gap_age(config);
  while (d.highest_at.size() >= 2 && d.highest_at[1].first + age <= now) d.highest_at.pop_front();
  if (!d.highest_at.empty() && d.highest_at.front().first + age <= now &&
      d.highest_at.front().second > d.told_below) {
    const uint32_t below = d.highest_at.front().second;
    auto req = d.decoder->require_index();
    if (!req || !req->lost_index) {
      d.told_below = below;
      return Action::None;
    }
    LostIndex fresh = download_ranges_within(*req->lost_index, d.told_below, below);
    d.told_below = below;
    if (fresh.empty()) return Action::None;
    TOLM_DEBUG(kDownloadTarget, "{} gaps seen {}", text_, debug_string(fresh));
    required = chunk::RequiredIndex{last_index, std::move(fresh)};
    return Action::Control;
  }
  if (!passed(std::max(d.last_progress, d.quick_at), now, d.quick_wait)) return Action::None;
  auto req = d.decoder->require_index();
  if (!req || !req->max_index) return Action::None;
  // A silence alone says nothing of what is past the highest piece in: the
  // uploader may only be slow (a TCP link has no gaps at all), and asking
  // for the rest of the chunk then has it send again all it has on its way.
  const bool tail_lost = d.repaired_since_highest && *req->max_index < last_index;
  if (!req->lost_index && !tail_lost) return Action::None;
  d.quick_at = now;
  d.quick_wait = std::min(2 * d.quick_wait, micros(config.channel.resend_interval));
  d.told_below = std::max(d.told_below, *req->max_index);
  TOLM_DEBUG(kDownloadTarget, "{} quiet, ask again max_index:{} lost_index:{}", text_, *req->max_index,
             req->lost_index ? debug_string(*req->lost_index) : std::string("None"));
  required = chunk::RequiredIndex{tail_lost ? *req->max_index : last_index, std::move(req->lost_index)};
  return Action::Control;
}

types::StateWaiter DownloadSession::take_waiters() {
  if (auto* s = std::get_if<Init>(&state_)) return s->waiters.transfer();
  if (auto* s = std::get_if<Interesting>(&state_)) return s->waiters.transfer();
  if (auto* s = std::get_if<Downloading>(&state_)) return s->waiters.transfer();
  return {};
}

void DownloadSession::cancel_by_error(const HalvoError& error) {
  types::StateWaiter waiters;
  {
    std::unique_lock guard(lock_);
    // A session that ended is no error of its channel's: a finished one
    // keeps its bytes, and a closing channel tells every session.
    if (std::holds_alternative<Canceled>(state_) || std::holds_alternative<Finished>(state_)) {
      TOLM_DEBUG(kDownloadTarget, "{} ended, keeps its end on {}", text_, error.to_string());
      return;
    }
    waiters = take_waiters();
    state_ = Canceled{0, error};
  }
  // A session ends so each time its channel does, which a remote can make
  // as often as it likes.
  TOLM_SITE_LIMITED_ERROR(kDownloadTarget, "{} cancel by err {}", text_, error.to_string());
  waiters.wake();
}

DownloadSessionState DownloadSession::state() const {
  std::shared_lock guard(lock_);
  return summary(state_);
}

std::optional<HalvoError> DownloadSession::error() const {
  std::shared_lock guard(lock_);
  if (const auto* c = std::get_if<Canceled>(&state_)) return c->error;
  return std::nullopt;
}

void DownloadSession::wait_finish(std::function<void(DownloadSessionState)> done) {
  std::optional<types::StateWaiterReceiver> receiver;
  DownloadSessionState now_state;
  {
    std::unique_lock guard(lock_);
    now_state = summary(state_);
    if (auto* s = std::get_if<Init>(&state_)) receiver = s->waiters.new_waiter();
    if (auto* s = std::get_if<Interesting>(&state_)) receiver = s->waiters.new_waiter();
    if (auto* s = std::get_if<Downloading>(&state_)) receiver = s->waiters.new_waiter();
  }
  if (!receiver) {
    done(now_state);
    return;
  }
  // Weakly: the waiter sits inside this session's own state.
  receiver->on_ready([weak = weak_from_this(), done = std::move(done)]() {
    auto self = weak.lock();
    done(self ? self->state() : DownloadSessionState::canceled(HalvoErrorCode::Interrupted));
  });
}

std::optional<chunk::ChunkContent> DownloadSession::take_chunk_content() {
  std::optional<tolm_chunk_lib::SharedBytes> content;
  {
    std::unique_lock guard(lock_);
    auto* f = std::get_if<Finished>(&state_);
    if (!f || !f->content) return std::nullopt;
    content = std::move(f->content);
    f->content.reset();
  }
  TOLM_INFO(kDownloadTarget, "{} chunk content taken", text_);
  return chunk::ChunkContent(std::move(*content));
}

uint32_t DownloadSession::calc_speed(uint64_t now) {
  std::unique_lock guard(lock_);
  if (auto* d = std::get_if<Downloading>(&state_)) {
    if (now > d->last_calc) {
      d->speed = download_clamp_speed(double(d->bytes) * 1e6 / double(now - d->last_calc));
      d->bytes = 0;
      d->last_calc = now;
    }
    d->history.update(d->speed, now);
    return d->speed;
  }
  if (auto* i = std::get_if<Init>(&state_)) i->history.update(0, now);
  if (auto* i = std::get_if<Interesting>(&state_)) i->history.update(0, now);
  return 0;
}

uint32_t DownloadSession::cur_speed() const {
  std::shared_lock guard(lock_);
  const auto* d = std::get_if<Downloading>(&state_);
  return d ? d->history.latest() : 0;
}

uint32_t DownloadSession::history_speed() const {
  std::shared_lock guard(lock_);
  if (const auto* s = std::get_if<Init>(&state_)) return s->history.average();
  if (const auto* s = std::get_if<Interesting>(&state_)) return s->history.average();
  if (const auto* s = std::get_if<Downloading>(&state_)) return s->history.average();
  return 0;
}

}  // namespace tolm_yro::ndn::channel
