#pragma once
// The piece encoder of an upload session: holds the whole chunk in memory,
// keeps the queue of piece indices still to send, writes the next piece into
// a package buffer whenever the channel tunnel has room for one, and puts
// pieces back into the queue when the receiver reports them lost. Plain code
// under one lock, held for each short call; only the load that reads the
// chunk through a ChunkStore runs on the stack's executor, out of the lock.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tolm_chunk_lib/shared_bytes.h"
#include "tolm_yro/types/log_limiter.h"
#include "tolm_yro/ndn/chunk/piece_geometry.h"

namespace tolm_yro::stack {
class StackExecutor;
}

namespace tolm_yro::ndn::chunk {

class ChunkStore;

inline constexpr std::string_view kEncodeTarget = "tolm_yro::ndn::chunk::cache::stream::encode";

using SharedBytes = tolm_chunk_lib::SharedBytes;

// Half-open ranges of piece indices in the order they go out. Ranges need not
// be ascending and may overlap: an index sent twice is harmless.
class IndexQueue {
 public:
  // A report's merge adds no range past this many: what it names beyond
  // them waits for a later report.
  static constexpr size_t kMaxRanges = 1024;

  IndexQueue() = default;
  // `pieces` is the chunk's piece count; `queue` its ranges as they stand.
  IndexQueue(uint32_t pieces, std::deque<IndexRange> queue) : queue_(std::move(queue)), pieces_(pieces) {}
  // Every piece once, in order: [0, pieces).
  static IndexQueue full(uint32_t pieces);

  // The chunk's max_index.
  uint32_t end() const { return pieces_ == 0 ? 0 : pieces_ - 1; }
  const std::deque<IndexRange>& ranges() const { return queue_; }
  bool empty() const { return queue_.empty(); }
  uint32_t front() const { return queue_.front().start; }
  void pop_front();

  // Queues [start, end) where it is not yet: scans from position `hint` on
  // and returns the position the next insert of a report starts at.
  size_t insert(uint32_t start, uint32_t end, size_t hint);
  // A receiver's report: its lost ranges, then every index above the highest
  // it has seen. Reported ranges are clipped to the chunk, empty ones
  // dropped.
  void merge(uint32_t max_index, std::span<const IndexRange> lost_index);

  // IndexQueue { end: 99, queue: [5..100, 3..4] }
  std::string debug_string() const;

 private:
  std::deque<IndexRange> queue_;
  uint32_t pieces_ = 0;
};

class ChunkEncoder {
 public:
  virtual ~ChunkEncoder() = default;
  virtual std::shared_ptr<ChunkEncoder> clone_as_encoder() = 0;
  virtual const ChunkId& chunk() const = 0;
  virtual const PieceSessionType& desc() const = 0;
  // Writes the next PieceData into `buf` (the package buffer after the
  // tunnel's raw-data header) and returns its length; 0 when there is
  // nothing to send now.
  [[nodiscard]] virtual HalvoResult<size_t> next_piece(TempSeq session_id, std::span<uint8_t> buf) = 0;
  // Queues the whole chunk again.
  [[nodiscard]] virtual HalvoResult<void> reset() = 0;
  // Queues again what a PieceControl Continue reports lost.
  [[nodiscard]] virtual HalvoResult<void> merge_lost(uint32_t max_index, std::span<const IndexRange> lost_index) = 0;
};

class StreamEncoder final : public ChunkEncoder, public std::enable_shared_from_this<StreamEncoder> {
 public:
  // Loading, with the read of the chunk through `store` spawned on the
  // executor. Refuses a chunk longer than `max_chunk_len` (OutOfLimit) and
  // the Raptor coding (NotSupport) before anything is read.
  [[nodiscard]] static HalvoResult<std::shared_ptr<StreamEncoder>> start(const stack::StackExecutor& executor,
                                                                         std::unique_ptr<ChunkStore> store,
                                                                         const ChunkId& chunk,
                                                                         const PieceSessionType& desc,
                                                                         uint64_t max_chunk_len);
  // Loading, with no read started: the caller hands the content to
  // on_loaded.
  [[nodiscard]] static HalvoResult<std::shared_ptr<StreamEncoder>> create(const ChunkId& chunk,
                                                                          const PieceSessionType& desc,
                                                                          uint64_t max_chunk_len);
  // The end of the load, taken once: Ready with the content and the whole
  // chunk queued, or Error with the read's code. Content of another length
  // than the chunk's is an error too (InvalidData). With a limiter (a
  // remote's Interest made the load) its line passes it at `now`.
  void on_loaded(HalvoResult<SharedBytes> content, types::LogLimiter* limiter = nullptr, uint64_t now = 0);

  std::shared_ptr<ChunkEncoder> clone_as_encoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return chunk_; }
  const PieceSessionType& desc() const override { return desc_; }
  HalvoResult<size_t> next_piece(TempSeq session_id, std::span<uint8_t> buf) override;
  HalvoResult<void> reset() override;
  HalvoResult<void> merge_lost(uint32_t max_index, std::span<const IndexRange> lost_index) override;

  uint32_t max_index() const { return geometry_.max_index(); }
  uint16_t range_size() const { return kRangeSize; }
  // The queue as it stands (tests and logs); empty unless Ready.
  IndexQueue queue() const;
  // StreamEncoder{chunk:<id>,range_size:1416}
  std::string to_string() const { return text_; }

 private:
  enum class Phase : uint8_t { Loading, Ready, Error };

  StreamEncoder(const ChunkId& chunk, const PieceSessionType& desc, PieceGeometry geometry);
  [[nodiscard]] HalvoError failed() const;

  const PieceGeometry geometry_;
  const PieceSessionType desc_;
  const ChunkId chunk_;
  const std::string text_;
  // The header every piece starts with; a piece patches its session and index.
  std::array<uint8_t, kPieceHeaderLen> header_{};

  mutable std::shared_mutex lock_;
  Phase phase_ = Phase::Loading;
  HalvoErrorCode error_;
  SharedBytes content_;
  IndexQueue queue_;
};

}  // namespace tolm_yro::ndn::chunk
