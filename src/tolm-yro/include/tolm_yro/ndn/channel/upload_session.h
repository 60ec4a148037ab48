#pragma once
// UploadSession: serves one chunk to one remote under the session id the
// remote chose. The channel asks it for pieces in turn with its other
// sessions, the remote steers it with PieceControl and repeated Interests,
// and the channel's timer asks it every tick whether it still lives; a
// canceled session lingers, repeating its error to a remote that keeps
// asking, until the remote has been quiet for twice the msl.
//
// Until the remote acknowledges a piece of the session (the answer to a
// round that carried one, or a Continue that names the pieces it has) the
// session hands out no more than one window, kPiecesBeforeDelivery pieces:
// an Interest from an address that does not read, or is not the sender's,
// gets one window, not the rounds a link sends before it gives up. Held
// back so, the session is pending and times out as an idle one does.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>

#include "tolm_yro/ndn/channel/session_channel.h"
#include "tolm_yro/ndn/speed_history.h"

namespace tolm_yro::ndn::chunk {
class ChunkContent;
class ChunkEncoder;
}  // namespace tolm_yro::ndn::chunk

namespace tolm_yro::ndn::channel {

inline constexpr std::string_view kUploadTarget = "tolm_yro::ndn::channel::upload";

// The state as others see it; the timer's answer adds Removed.
struct UploadSessionState {
  enum class Tag : uint8_t { Uploading = 1, Canceled = 3, Finished = 4, Removed = 5 };
  Tag tag = Tag::Uploading;
  HalvoErrorCode code;  // Canceled only

  static UploadSessionState uploading() { return {Tag::Uploading, {}}; }
  static UploadSessionState canceled(HalvoErrorCode code) { return {Tag::Canceled, code}; }
  static UploadSessionState finished() { return {Tag::Finished, {}}; }
  static UploadSessionState removed() { return {Tag::Removed, {}}; }
  // Uploading, Canceled(Timeout), Finished, Removed
  std::string debug_string() const;
  friend bool operator==(const UploadSessionState&, const UploadSessionState&) = default;
};

class UploadSession : public std::enable_shared_from_this<UploadSession> {
 public:
  // The first window of a UDP channel tunnel, what it keeps on air before
  // its first answer.
  static constexpr uint32_t kPiecesBeforeDelivery = 200;

  // In Init.
  static std::shared_ptr<UploadSession> create(std::shared_ptr<SessionChannel> channel, TempSeq session_id,
                                               const PieceSessionType& piece_type, const ChunkId& chunk);

  // From Init: Uploading over a piece encoder of `content`, or canceled when
  // the piece type is no Stream (NotImplement) or no encoder can be made.
  void start(const chunk::ChunkContent& content);
  // The next piece into `buf`; 0 when there is nothing to send now (which
  // starts the pending clock, unless it runs already) or the session is not
  // uploading. A session pending with its remote quiet (no Interest or
  // control) for the pending time-out is canceled with Timeout.
  [[nodiscard]] HalvoResult<size_t> next_piece(std::span<uint8_t> buf);
  void cancel_by_error(const HalvoError& error);
  // Always Ok.
  HalvoResult<void> on_interest(const Interest& interest);
  [[nodiscard]] HalvoResult<void> on_piece_control(const PieceControl& control);
  // What went out up to `sent_at` arrived: once that covers the session's
  // first piece, it sends without the first window's bound. `answered`:
  // the remote said so itself, and counts as heard from.
  void on_delivered(uint64_t sent_at, bool answered);
  bool delivered() const { return delivered_.load(std::memory_order_acquire); }
  // Never Finished: a finished session answers Removed.
  UploadSessionState on_time_escape(uint64_t now);
  UploadSessionState state() const;

  uint32_t calc_speed(uint64_t now);
  uint32_t cur_speed() const;
  uint32_t history_speed() const;

  TempSeq session_id() const { return session_id_; }
  const ChunkId& chunk() const { return chunk_; }
  const PieceSessionType& piece_type() const { return piece_type_; }
  uint64_t last_active() const { return last_active_.load(std::memory_order_acquire); }
  // UploadSession{session_id:TempSeq(7), chunk:<id>, remote:<id>}
  const std::string& to_string() const { return text_; }
  // The channel's limiters of the lines a remote makes, and its clock.
  ChannelLogLimits& log_limits() const { return channel_->log_limits(); }
  uint64_t now() const { return channel_->now(); }

 private:
  struct Init {};
  struct Uploading {
    uint64_t uploaded = 0;
    uint64_t last_calc = 0;
    uint32_t speed = 0;
    SpeedHistory history;
    uint64_t pending_since = 0;  // 0: not pending
    std::shared_ptr<chunk::ChunkEncoder> encoder;
  };
  struct Finished {};
  struct Canceled {
    HalvoErrorCode code;
  };
  using State = std::variant<Init, Uploading, Finished, Canceled>;

  UploadSession(std::shared_ptr<SessionChannel> channel, TempSeq session_id, const PieceSessionType& piece_type,
                const ChunkId& chunk);
  // Under the write lock; false when it was canceled already.
  bool cancel_locked(const HalvoError& error);
  void send_error(HalvoErrorCode code);
  std::shared_ptr<chunk::ChunkEncoder> encoder() const;

  const std::shared_ptr<SessionChannel> channel_;
  const TempSeq session_id_;
  const PieceSessionType piece_type_;
  const ChunkId chunk_;
  const std::string text_;
  std::atomic<uint64_t> last_active_{0};
  // When the first piece went out (0: none yet), the pieces handed out
  // before an acknowledgement, and whether one came.
  std::atomic<uint64_t> first_piece_at_{0};
  std::atomic<uint32_t> undelivered_pieces_{0};
  std::atomic<bool> delivered_{false};
  mutable std::shared_mutex lock_;
  State state_;
};

}  // namespace tolm_yro::ndn::channel
