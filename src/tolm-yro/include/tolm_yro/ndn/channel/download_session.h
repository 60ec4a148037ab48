#pragma once
// DownloadSession: fetches one chunk from the channel's remote. It sends an
// Interest and repeats it until the first piece arrives, feeds the pieces to
// a piece decoder, asks for missing pieces with PieceControl Continue, gives
// up after a fixed resend budget, and answers pieces that keep coming after
// its end with Finish or Cancel. A finished chunk is checked against its id
// before the session reports it; the digest is taken along on the channel's
// scheduler while the pieces come, and the session is Finished once it is
// there.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_chunk_lib/shared_bytes.h"
#include "tolm_yro/ndn/channel/session_channel.h"
#include "tolm_yro/ndn/speed_history.h"
#include "tolm_yro/types/state_waiter.h"

namespace tolm_yro::ndn::chunk {
class ChunkContent;
class ChunkDecoder;
struct RequiredIndex;
}

namespace tolm_yro::ndn::channel {

inline constexpr std::string_view kDownloadTarget = "tolm_yro::ndn::channel::download";

struct DownloadSessionState {
  enum class Tag : uint8_t { Downloading = 0, Finished = 1, Canceled = 2 };
  Tag tag = Tag::Downloading;
  HalvoErrorCode code;  // Canceled only

  static DownloadSessionState downloading() { return {Tag::Downloading, {}}; }
  static DownloadSessionState finished() { return {Tag::Finished, {}}; }
  static DownloadSessionState canceled(HalvoErrorCode code) { return {Tag::Canceled, code}; }
  // Downloading, Finished, Canceled(Timeout)
  std::string debug_string() const;
  friend bool operator==(const DownloadSessionState&, const DownloadSessionState&) = default;
};

class DownloadSession : public std::enable_shared_from_this<DownloadSession> {
 public:
  // In Init; fails only on speed-history settings that keep no sample.
  [[nodiscard]] static HalvoResult<std::shared_ptr<DownloadSession>> create(std::shared_ptr<SessionChannel> channel,
                                                                            const ChunkId& chunk, TempSeq session_id,
                                                                            const PieceSessionType& prefer_type,
                                                                            std::optional<std::string> referer);
  // Born canceled with `error`: it answers the remote's pieces with Cancel.
  static std::shared_ptr<DownloadSession> canceled(std::shared_ptr<SessionChannel> channel, TempSeq session_id,
                                                   const ChunkId& chunk, HalvoError error);

  // From Init: sends the Interest. In any other state sends nothing (logged).
  DownloadSessionState start();
  void on_piece_data(const PieceData& piece);
  // A remote error cancels the session; always Ok.
  HalvoResult<void> on_resp_interest(const RespInterest& resp);
  // An error means the session gave up (it is canceled with that error).
  [[nodiscard]] HalvoResult<void> on_time_escape(uint64_t now);
  // A Finished session stays as it is: its content is the downloader's to
  // take, whatever happens to the channel. A canceled one keeps its first
  // error.
  void cancel_by_error(const HalvoError& error);
  DownloadSessionState state() const;
  // The error of a canceled session.
  std::optional<HalvoError> error() const;
  // `done` runs once the session has ended, with its end state: at once when
  // it has, else on the thread that ends it.
  void wait_finish(std::function<void(DownloadSessionState)> done);
  // The content of a Finished session, once.
  std::optional<chunk::ChunkContent> take_chunk_content();

  uint32_t calc_speed(uint64_t now);
  uint32_t cur_speed() const;
  uint32_t history_speed() const;

  TempSeq session_id() const { return session_id_; }
  const ChunkId& chunk() const { return chunk_; }
  const std::shared_ptr<SessionChannel>& channel() const { return channel_; }
  // DownloadSession{session_id:TempSeq(7), chunk:<id>, remote:<id>}
  const std::string& to_string() const { return text_; }

 private:
  struct Init {
    types::StateWaiter waiters;
    SpeedHistory history;
  };
  struct Interesting {
    types::StateWaiter waiters;
    uint64_t first_interest = 0;
    uint64_t last_interest = 0;
    SpeedHistory history;
  };
  struct Downloading {
    types::StateWaiter waiters;
    uint64_t last_loss_check = 0;
    std::shared_ptr<chunk::ChunkDecoder> decoder;
    uint64_t bytes = 0;  // since the last speed calculation
    uint64_t speed_ref = 0;
    uint64_t last_calc = 0;
    uint32_t speed = 0;
    SpeedHistory history;
    uint32_t rounds = 0;
    // Every piece is in; the digest is being taken off the receive thread.
    bool checking = false;
    // Gaps are told to the uploader as they are seen, not after a silence:
    // the highest index in at each time it rose (a few ticks of them), and
    // the index below which every gap has been told.
    std::deque<std::pair<uint64_t, uint32_t>> highest_at;
    uint32_t told_below = 0;
    // A piece below the highest came after it rose: the uploader has sent
    // what it had queued before the lost ones, so what is missing past the
    // highest is lost too.
    bool repaired_since_highest = false;
    uint64_t last_progress = 0;
    // The quick report on a silence shorter than the resend interval: when
    // it was last sent and how long a silence it waits for (doubling while
    // nothing comes, back to the first wait at the next new piece).
    uint64_t quick_at = 0;
    uint64_t quick_wait = 0;
  };
  struct Finished {
    uint64_t last_finish = 0;
    std::optional<tolm_chunk_lib::SharedBytes> content;  // the chunk's, until taken
  };
  struct Canceled {
    uint64_t last_cancel = 0;
    HalvoError error;
  };
  using State = std::variant<Init, Interesting, Downloading, Finished, Canceled>;

  DownloadSession(std::shared_ptr<SessionChannel> channel, const ChunkId& chunk, TempSeq session_id,
                  const PieceSessionType& prefer_type, std::optional<std::string> referer, State state);
  Interest interest() const;
  void send_control(PieceControlCommand command, std::optional<uint32_t> max_index = std::nullopt,
                    std::optional<LostIndex> lost_index = std::nullopt);
  // `now`: when the piece came, read once for the piece.
  void push_piece_data(const std::shared_ptr<chunk::ChunkDecoder>& decoder, const PieceData& piece, uint64_t now);
  // The digest of a complete decoder's content: Finished when it is the
  // chunk's, canceled with InvalidData when not.
  void on_hashed(const std::shared_ptr<chunk::ChunkDecoder>& decoder, std::optional<tolm_base::HashValue> hash);
  enum class Action { None, Resend, Control, Timeout };
  // Under the write lock, on a tick with no loss check due: a report of
  // what is missing into `required` (Control), or None.
  Action early_report(Downloading& d, uint64_t now, uint32_t last_index, chunk::RequiredIndex& required);
  // Under the write lock: the waiters of a state that has not ended.
  types::StateWaiter take_waiters();
  static DownloadSessionState summary(const State& state);

  const std::shared_ptr<SessionChannel> channel_;
  const ChunkId chunk_;
  const TempSeq session_id_;
  const PieceSessionType prefer_type_;
  const std::optional<std::string> referer_;
  const std::string text_;
  mutable std::shared_mutex lock_;
  State state_;
};

}  // namespace tolm_yro::ndn::channel
