/*
 * Serves one chunk to one remote as a stream of pieces, moving from Init through Uploading to
 * Canceled or Finished. start builds the encoder; next_piece then draws pieces from it, while
 * on_interest and on_piece_control let the remote rewind, name losses or end the upload.
 * on_time_escape cancels a session left pending by a quiet remote and says when an ended one can
 * be dropped. lock_ guards state_, and the delivery and activity marks are atomics used outside it
 * as well.
 */
#include "tolm_yro/ndn/channel/upload_session.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/ndn/chunk/chunk_encoder.h"

namespace tolm_yro::ndn::channel {

using tolm_base::halvo_ok;

namespace {

uint64_t upload_micros(stack::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The negated test also turns NaN into 0. Casting a double past the range of uint32_t is
// undefined, so such values are pinned to the maximum first.
uint32_t upload_clamp_speed(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

}  // namespace

std::string UploadSessionState::debug_string() const {
  switch (tag) {
    case Tag::Uploading: return "Uploading";
    case Tag::Canceled: return fmt::format("Canceled({})", code.debug_string());
    case Tag::Finished: return "Finished";
    case Tag::Removed: return "Removed";
  }
  return "Unknown";
}

std::shared_ptr<UploadSession> UploadSession::create(std::shared_ptr<SessionChannel> channel, TempSeq session_id,
                                                     const PieceSessionType& piece_type, const ChunkId& chunk) {
  return std::shared_ptr<UploadSession>(new UploadSession(std::move(channel), session_id, piece_type, chunk));
}

UploadSession::UploadSession(std::shared_ptr<SessionChannel> channel, TempSeq session_id,
                             const PieceSessionType& piece_type, const ChunkId& chunk)
    : channel_(std::move(channel)),
      session_id_(session_id),
      piece_type_(piece_type),
      chunk_(chunk),
      text_(fmt::format("UploadSession{{session_id:{}, chunk:{}, remote:{}}}", session_id.debug_string(),
                        chunk.to_string(), channel_->remote().to_string())) {}

// The caller holds lock_ exclusively. The first cancel keeps its code and a later one returns
// false; any other state, Finished included, is replaced.
bool UploadSession::cancel_locked(const HalvoError& error) {
  if (std::holds_alternative<Canceled>(state_)) return false;
  TOLM_LIMITED_INFO(channel_->log_limits().session, channel_->now(), kUploadTarget, "{} canceled by err:{}", text_,
                    error.to_string());
  state_ = Canceled{error.code()};
  return true;
}

void UploadSession::start(const chunk::ChunkContent& content) {
  TOLM_LIMITED_INFO(channel_->log_limits().session, channel_->now(), kUploadTarget, "{} started", text_);
  const uint64_t now = channel_->now();
  const stack::NdnConfig& config = channel_->ndn_config();
  std::unique_lock guard(lock_);
  // Only Init may start: a second call neither swaps the encoder under a running upload nor
  // revives a canceled session.
  if (!std::holds_alternative<Init>(state_)) return;
  if (piece_type_.kind() != PieceSessionType::Kind::Stream) {
    cancel_locked(HalvoError(HalvoErrorCode::NotImplement, "not implemented"));
    return;
  }
  auto history = SpeedHistory::create(0, config.speed_history, now);
  if (!history.ok()) {
    cancel_locked(history.error());
    return;
  }
  auto encoder = chunk::StreamEncoder::create(chunk_, piece_type_, config.max_chunk_len);
  if (!encoder.ok()) {
    cancel_locked(encoder.error());
    return;
  }
  // Content of another length than the chunk's leaves the encoder failed,
  // and the first piece asked for cancels the session with its code.
  (*encoder)->on_loaded(content.shared(), &channel_->log_limits().session, now);
  state_ = Uploading{0, now, 0, std::move(*history), 0, std::move(*encoder)};
}

// Hands out a clone so that callers can encode without holding lock_; null in any state but
// Uploading.
std::shared_ptr<chunk::ChunkEncoder> UploadSession::encoder() const {
  std::shared_lock guard(lock_);
  const auto* up = std::get_if<Uploading>(&state_);
  return up ? up->encoder->clone_as_encoder() : nullptr;
}

// Returns the bytes written to buf. Zero is no error: the session is held back, not uploading or
// has no piece to send just now.
HalvoResult<size_t> UploadSession::next_piece(std::span<uint8_t> buf) {
  if (!delivered() && undelivered_pieces_.load(std::memory_order_relaxed) >= kPiecesBeforeDelivery) {
    // Held back: pending from the first time, however often it is asked,
    // so a remote that never acknowledges does not keep it for good.
    const uint64_t now = channel_->now();
    std::unique_lock guard(lock_);
    // A pending_since of 0 means not pending, so only the first refusal sets the stamp.
    if (auto* up = std::get_if<Uploading>(&state_); up && up->pending_since == 0) up->pending_since = now;
    return size_t{0};
  }
  auto encoder = this->encoder();
  if (!encoder) return size_t{0};
  auto n = encoder->next_piece(session_id_, buf);
  if (!n.ok()) {
    cancel_by_error(HalvoError(n.error().code(), "encoder failed"));
    return n;
  }
  const uint64_t now = channel_->now();
  std::unique_lock guard(lock_);
  // The encoder ran without lock_, so a cancel or finish may have come meanwhile. The state is
  // looked up again, and if the upload has ended the piece is not counted.
  auto* up = std::get_if<Uploading>(&state_);
  if (!up) return HalvoError(HalvoErrorCode::ErrorState, "not uploading");
  if (*n > 0) {
    up->uploaded += *n;
    up->pending_since = 0;
    if (!delivered()) {
      // Set once, since 0 stands for no piece sent yet. on_delivered measures rounds against this
      // stamp.
      if (first_piece_at_.load(std::memory_order_relaxed) == 0) first_piece_at_.store(now, std::memory_order_relaxed);
      undelivered_pieces_.fetch_add(1, std::memory_order_relaxed);
    }
  } else if (up->pending_since == 0) {
    // From the first time it had nothing: a channel asks again every tick,
    // and a remote that went quiet must not keep the session so.
    up->pending_since = now;
  }
  return n;
}

// An acknowledged round counts only if sent no earlier than the first piece: with that piece at
// 1000, a round from 900 is ignored and one from 1000 lifts the window for good. Without answered,
// the window is lifted but the remote is not marked active.
void UploadSession::on_delivered(uint64_t sent_at, bool answered) {
  const uint64_t first = first_piece_at_.load(std::memory_order_relaxed);
  if (first == 0 || sent_at < first) return;
  // A remote still taking in the last pieces sent is not quiet.
  if (answered) last_active_.store(channel_->now(), std::memory_order_release);
  if (!delivered()) delivered_.store(true, std::memory_order_release);
}

void UploadSession::cancel_by_error(const HalvoError& error) {
  std::unique_lock guard(lock_);
  cancel_locked(error);
}

void UploadSession::send_error(HalvoErrorCode code) {
  channel_->send_resp_interest(RespInterest{session_id_, chunk_, code, std::nullopt, std::nullopt, std::nullopt});
}

// While uploading, a repeated Interest sends the piece order back to the start; once canceled, it
// is answered with the stored code. In any state it counts as contact, which also prolongs the
// linger of a canceled session.
HalvoResult<void> UploadSession::on_interest(const Interest&) {
  last_active_.store(channel_->now(), std::memory_order_release);
  std::optional<HalvoErrorCode> canceled;
  std::shared_ptr<chunk::ChunkEncoder> encoder;
  {
    std::shared_lock guard(lock_);
    if (const auto* up = std::get_if<Uploading>(&state_)) encoder = up->encoder->clone_as_encoder();
    if (const auto* c = std::get_if<Canceled>(&state_)) canceled = c->code;
  }
  if (encoder) {
    TOLM_DEBUG(kUploadTarget, "{} will reset index", text_);
    auto r = encoder->reset();
    (void)r;  // a failed encoder fails the next piece, which cancels the session
  } else if (canceled) {
    send_error(*canceled);
  }
  return halvo_ok();
}

HalvoResult<void> UploadSession::on_piece_control(const PieceControl& control) {
  last_active_.store(channel_->now(), std::memory_order_release);
  switch (control.command) {
    case PieceControlCommand::Continue: {
      std::optional<HalvoErrorCode> canceled;
      std::shared_ptr<chunk::ChunkEncoder> encoder;
      {
        std::shared_lock guard(lock_);
        if (const auto* up = std::get_if<Uploading>(&state_)) encoder = up->encoder->clone_as_encoder();
        if (const auto* c = std::get_if<Canceled>(&state_)) canceled = c->code;
      }
      if (canceled) {
        send_error(*canceled);
        return halvo_ok();
      }
      // Without max_index a Continue is no more than a sign of life.
      if (!encoder || !control.max_index) return halvo_ok();
      // It names the pieces it has: they arrived.
      on_delivered(UINT64_MAX, true);
      static const LostIndex kNone;
      const LostIndex& lost = control.lost_index ? *control.lost_index : kNone;
      // Lost ranges exclude their end: max_index 3 with lost {1, 2} sends piece 1 again and not
      // piece 2.
      return encoder->merge_lost(*control.max_index, lost);
    }
    case PieceControlCommand::Finish: {
      std::unique_lock guard(lock_);
      // A Finish arriving after a cancel changes nothing, so the cancel code stays available to
      // the remote.
      if (std::holds_alternative<Uploading>(state_)) {
        TOLM_LIMITED_INFO(channel_->log_limits().session, channel_->now(), kUploadTarget, "{} finished", text_);
        state_ = Finished{};
      }
      return halvo_ok();
    }
    case PieceControlCommand::Cancel: {
      {
        std::unique_lock guard(lock_);
        // This applies after Finish too: the session then lingers as Interrupted instead of being
        // removed on the next tick.
        state_ = Canceled{HalvoErrorCode::Interrupted};
      }
      TOLM_LIMITED_INFO(channel_->log_limits().session, channel_->now(), kUploadTarget, "{} canceled by remote",
                        text_);
      return halvo_ok();
    }
    case PieceControlCommand::Pause: break;
  }
  return HalvoError(HalvoErrorCode::NotImplement, "not implemented");
}

// The result tells the caller what to do with the session; removed is only returned, never stored
// in state_.
UploadSessionState UploadSession::on_time_escape(uint64_t now) {
  const stack::NdnChannelConfig& config = channel_->ndn_config().channel;
  std::unique_lock guard(lock_);
  if (auto* up = std::get_if<Uploading>(&state_)) {
    // Pending, and the remote quiet since: neither a piece to send nor a
    // word from it for the pending time-out.
    const uint64_t since = std::max(up->pending_since, last_active());
    // With a 5 s time-out, pending since 10 s and last word at 12 s, the cancel comes just after
    // 17 s. Testing since < now first keeps the unsigned difference from wrapping.
    if (up->pending_since != 0 && since < now && now - since > upload_micros(config.pending_timeout)) {
      TOLM_LIMITED_ERROR(channel_->log_limits().session, now, kUploadTarget, "{} canceled for pending timeout", text_);
      state_ = Canceled{HalvoErrorCode::Timeout};
      return UploadSessionState::canceled(HalvoErrorCode::Timeout);
    }
    return UploadSessionState::uploading();
  }
  if (const auto* c = std::get_if<Canceled>(&state_)) {
    const uint64_t last = last_active();
    // A canceled session stays for twice this duration after the last contact, so a remote still
    // asking gets the code. With no contact at all, last is 0 and the session normally goes at
    // once.
    if (last >= now || now - last <= 2 * upload_micros(config.more_durations[1])) {
      return UploadSessionState::canceled(c->code);
    }
    return UploadSessionState::removed();
  }
  if (std::holds_alternative<Finished>(state_)) return UploadSessionState::removed();
  return UploadSessionState::uploading();
}

UploadSessionState UploadSession::state() const {
  std::shared_lock guard(lock_);
  if (const auto* c = std::get_if<Canceled>(&state_)) return UploadSessionState::canceled(c->code);
  if (std::holds_alternative<Finished>(state_)) return UploadSessionState::finished();
  return UploadSessionState::uploading();
}

// Bytes since the last calculation, scaled to a second: 1000 bytes in 500000 us give 2000. The
// byte count then restarts, so calling more often shortens the interval measured. A repeated time
// stamp keeps the stored speed, which avoids dividing by zero, yet still goes to the history.
uint32_t UploadSession::calc_speed(uint64_t now) {
  std::unique_lock guard(lock_);
  auto* up = std::get_if<Uploading>(&state_);
  if (!up) return 0;
  if (up->last_calc < now) {
    up->speed = upload_clamp_speed(double(up->uploaded) * 1e6 / double(now - up->last_calc));
    up->uploaded = 0;
    up->last_calc = now;
  }
  up->history.update(up->speed, now);
  return up->speed;
}

// The history lives inside Uploading, so this and history_speed fall to 0 as soon as the session
// ends.
uint32_t UploadSession::cur_speed() const {
  std::shared_lock guard(lock_);
  const auto* up = std::get_if<Uploading>(&state_);
  return up ? up->history.latest() : 0;
}

uint32_t UploadSession::history_speed() const {
  std::shared_lock guard(lock_);
  const auto* up = std::get_if<Uploading>(&state_);
  return up ? up->history.average() : 0;
}

}  // namespace tolm_yro::ndn::channel
