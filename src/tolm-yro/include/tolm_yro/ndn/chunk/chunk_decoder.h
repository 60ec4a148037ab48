#pragma once
// The piece decoder of a download session: puts each received piece's bytes
// at their place in a buffer of the chunk's length, in any order and any
// number of times, tells the session which indices to ask for again, and
// hands out the whole content once every piece is in. Plain code under one
// reader-writer lock, held for each short call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_chunk_lib/shared_bytes.h"
#include "tolm_yro/ndn/chunk/piece_geometry.h"

namespace tolm_yro::ndn::chunk {

inline constexpr std::string_view kDecodeTarget = "tolm_yro::ndn::chunk::cache::stream::decode";

using SharedBytes = tolm_chunk_lib::SharedBytes;

// What a push reports for before and after it: Decoding with the count of
// distinct pieces stored, or Ready.
struct ChunkDecoderState {
  bool ready = false;
  uint32_t received = 0;

  static constexpr ChunkDecoderState decoding(uint32_t received) { return {false, received}; }
  static constexpr ChunkDecoderState ready_state() { return {true, 0}; }
  // Decoding(3), Ready
  std::string debug_string() const;
  friend bool operator==(const ChunkDecoderState&, const ChunkDecoderState&) = default;
};

struct ChunkDecoderStates {
  ChunkDecoderState before;
  ChunkDecoderState after;
  friend bool operator==(const ChunkDecoderStates&, const ChunkDecoderStates&) = default;
};

// What a PieceControl Continue asks for: the highest index received (none
// before the first piece) and the missing ranges below it (none when nothing
// is missing).
struct RequiredIndex {
  std::optional<uint32_t> max_index;
  std::optional<LostIndex> lost_index;
  friend bool operator==(const RequiredIndex&, const RequiredIndex&) = default;
};

class ChunkDecoder {
 public:
  virtual ~ChunkDecoder() = default;
  virtual std::shared_ptr<ChunkDecoder> clone_as_decoder() = 0;
  virtual const ChunkId& chunk() const = 0;
  virtual const PieceSessionType& desc() const = 0;
  // None once the chunk is complete.
  virtual std::optional<RequiredIndex> require_index() const = 0;
  // A piece this decoder cannot take (not a Range of 1416, an index past the
  // chunk, data of another length than the piece's) is refused with an
  // error and changes nothing.
  [[nodiscard]] virtual HalvoResult<ChunkDecoderStates> push_piece_data(const PieceData& piece) = 0;
  // The whole content once complete.
  virtual std::optional<SharedBytes> chunk_content() const = 0;
  // The SHA-256 of the whole content once complete, when the decoder took
  // it along as the pieces came (none: hash the content itself).
  virtual std::optional<tolm_base::HashValue> content_hash() const { return std::nullopt; }
  // Once a push reported Ready: `done` gets content_hash() when the decoder
  // has it, at once or on the thread that hashes the last bytes.
  virtual void when_hashed(std::function<void(std::optional<tolm_base::HashValue>)> done) { done(content_hash()); }
};

// Runs a task of the decoder's later, off the thread that pushed the piece;
// none: in the push itself.
using DecoderExecutor = std::function<void(std::function<void()>)>;

class StreamDecoder final : public ChunkDecoder, public std::enable_shared_from_this<StreamDecoder> {
 public:
  // Room reserved for the chunk's length, filled as the pieces come; a chunk
  // of length 0 is complete at once. Refuses before allocating a chunk longer than
  // `max_chunk_len` (OutOfLimit) and the Raptor coding (NotSupport). The
  // running hash goes on `executor`, so a receive thread only copies bytes.
  [[nodiscard]] static HalvoResult<std::shared_ptr<StreamDecoder>> create(const ChunkId& chunk,
                                                                          const PieceSessionType& desc,
                                                                          uint64_t max_chunk_len,
                                                                          DecoderExecutor executor = {});

  std::shared_ptr<ChunkDecoder> clone_as_decoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return chunk_; }
  const PieceSessionType& desc() const override { return desc_; }
  std::optional<RequiredIndex> require_index() const override;
  HalvoResult<ChunkDecoderStates> push_piece_data(const PieceData& piece) override;
  std::optional<SharedBytes> chunk_content() const override;
  // Taken along the prefix of pieces that have all come, a batch at a time
  // on the executor, so on a stream the pieces are hashed while the later
  // ones arrive and the chunk's check at its end needs no second pass over
  // 64 MiB. With an executor it may come after the content.
  std::optional<tolm_base::HashValue> content_hash() const override;
  void when_hashed(std::function<void(std::optional<tolm_base::HashValue>)> done) override;

  uint32_t max_index() const { return geometry_.max_index(); }
  uint16_t range_size() const { return kRangeSize; }
  // StreamDecoder{chunk:<id>}
  std::string to_string() const;

 private:
  // The bytes the prefix that is due is hashed in: a task costs a hand-over
  // to another thread, a batch stays within the cache the receiver filled.
  static constexpr uint64_t kHashBatch = uint64_t{256} << 10;
  // The room the hashing task faults in ahead of the pieces that have come
  // in order, so memory still grows with what has come.
  static constexpr uint64_t kPopulateAhead = uint64_t{4} << 20;

  StreamDecoder(const ChunkId& chunk, const PieceSessionType& desc, PieceGeometry geometry, DecoderExecutor executor);
  // The bytes of the first `pieces` pieces.
  uint64_t bytes_of(uint32_t pieces) const {
    return pieces == 0 ? 0 : geometry_.offset(pieces - 1) + geometry_.piece_len(pieces - 1);
  }
  // Under the lock: whether a hashing task is to start now.
  bool claim_hashing();
  // The hashing task: takes the prefix that has come into the hash until
  // less than a batch is left, or the whole chunk is in.
  void hash_prefix();
  [[nodiscard]] HalvoError refuse(HalvoErrorCode code, std::string_view field, const std::string& why) const;
  bool has(uint32_t index) const { return (received_bits_[index / 64] >> (index % 64)) & 1; }

  const PieceGeometry geometry_;
  const PieceSessionType desc_;
  const ChunkId chunk_;
  const std::string text_;

  mutable std::shared_mutex lock_;
  // A bit per piece: the missing ranges are the runs of clear bits below
  // max_received_, which require_index reads off when asked.
  std::vector<uint64_t> received_bits_;
  std::optional<uint32_t> max_received_;  // none: no piece yet
  uint32_t received_ = 0;
  // Until complete: the bytes up to the end of the furthest piece so far
  // (gaps zero until their pieces come), within room for the whole chunk.
  std::vector<uint8_t> buffer_;
  std::optional<SharedBytes> content_;  // once complete
  // Pieces [0, prefix_) have all come; [0, hashed_) are in `hasher_` or
  // being taken in by the one hashing task (`hashing_`), which alone
  // touches `hasher_`; the digest once all are.
  const DecoderExecutor executor_;
  uint32_t prefix_ = 0;
  tolm_base::crypto::hash::Sha256 hasher_;
  uint32_t hashed_ = 0;
  uint64_t populated_ = 0;  // the room faulted in from its start
  bool hashing_ = false;
  std::optional<tolm_base::HashValue> hash_;
  std::function<void(std::optional<tolm_base::HashValue>)> hashed_done_;
};

}  // namespace tolm_yro::ndn::chunk
