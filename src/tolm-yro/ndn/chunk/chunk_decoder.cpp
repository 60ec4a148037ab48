#include "tolm_yro/ndn/chunk/chunk_decoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::ndn::chunk {

namespace {

// Faults in the whole pages of [from, from + len) without writing them, so
// the receiver that fills them later takes no page fault there (64 MiB in
// 4 KiB pages cost about 40 ms of faults on the receive thread). A kernel
// without it leaves the faults to the receiver, as before.
void populate_pages(const uint8_t* from, uint64_t len) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + len) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)end;
#endif
}

// The rooms of chunks whose content everyone let go, kept for the next
// downloads: a room whose pages are already there fills without a page fault
// (and without populating it), which for 64 MiB was about 40 ms. Only large
// rooms are kept, the latest two within 128 MiB, each for a chunk at least
// half its size, so little memory lies idle.
class RoomPool {
 public:
  // Never destroyed: content may be let go while the process exits.
  static RoomPool& instance() {
    static RoomPool* const pool = new RoomPool();
    return *pool;
  }
  // Empty, with room for `len` bytes.
  std::vector<uint8_t> take(uint64_t len) {
    if (len >= kMinRoom) {
      std::lock_guard g(mu_);
      for (auto it = rooms_.rbegin(); it != rooms_.rend(); ++it) {
        if (it->capacity() >= len && it->capacity() / 2 <= len) {
          std::vector<uint8_t> room = std::move(*it);
          rooms_.erase(std::next(it).base());
          return room;
        }
      }
    }
    std::vector<uint8_t> room;
    room.reserve(static_cast<size_t>(len));
    return room;
  }
  void give(std::vector<uint8_t>&& room) {
    if (room.capacity() < kMinRoom || room.capacity() > kMaxBytes) return;
    room.clear();
    std::vector<std::vector<uint8_t>> dropped;  // freed out of the lock
    std::lock_guard g(mu_);
    rooms_.push_back(std::move(room));
    uint64_t kept = 0;
    for (const auto& r : rooms_) kept += r.capacity();
    while (rooms_.size() > kMaxRooms || kept > kMaxBytes) {
      kept -= rooms_.front().capacity();
      dropped.push_back(std::move(rooms_.front()));
      rooms_.erase(rooms_.begin());
    }
  }

 private:
  static constexpr uint64_t kMinRoom = uint64_t{1} << 20;
  static constexpr size_t kMaxRooms = 2;
  static constexpr uint64_t kMaxBytes = uint64_t{128} << 20;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> rooms_;
};

// The content of a complete room; its room goes back to the pool with the
// last reference.
SharedBytes content_of(std::vector<uint8_t>&& room) {
  return SharedBytes(std::shared_ptr<const std::vector<uint8_t>>(
      new std::vector<uint8_t>(std::move(room)), [](const std::vector<uint8_t>* bytes) {
        // Made here, not const: only handed out as const.
        auto* owned = const_cast<std::vector<uint8_t>*>(bytes);
        RoomPool::instance().give(std::move(*owned));
        delete owned;
      }));
}

}  // namespace

std::string ChunkDecoderState::debug_string() const {
  return ready ? std::string("Ready") : fmt::format("Decoding({})", received);
}

HalvoResult<std::shared_ptr<StreamDecoder>> StreamDecoder::create(const ChunkId& chunk, const PieceSessionType& desc,
                                                                  uint64_t max_chunk_len,
                                                                  DecoderExecutor executor) {
  HALVO_TRY(PieceGeometry geometry, coder_geometry("StreamDecoder::new", chunk, desc, max_chunk_len));
  return std::shared_ptr<StreamDecoder>(new StreamDecoder(chunk, desc, geometry, std::move(executor)));
}

StreamDecoder::StreamDecoder(const ChunkId& chunk, const PieceSessionType& desc, PieceGeometry geometry,
                             DecoderExecutor executor)
    : geometry_(geometry),
      desc_(desc),
      chunk_(chunk),
      text_(fmt::format("StreamDecoder{{chunk:{}}}", chunk.to_string())),
      received_bits_((size_t{geometry.pieces} + 63) / 64, 0),
      executor_(std::move(executor)) {
  if (geometry_.pieces == 0) {
    content_ = SharedBytes();
    hash_ = hasher_.finish();
    return;
  }
  // Room for the whole chunk, but no byte written yet: zero-filling 64 MiB
  // here faulted in every page at once while the connection waited, and
  // every byte is written by its own piece anyway.
  buffer_ = RoomPool::instance().take(geometry_.len);
}

std::string StreamDecoder::to_string() const { return text_; }

HalvoError StreamDecoder::refuse(HalvoErrorCode code, std::string_view field, const std::string& why) const {
  return HalvoError(code, fmt::format("StreamDecoder::push_piece_data/{} error: {} for {}", field, why, text_));
}

HalvoResult<ChunkDecoderStates> StreamDecoder::push_piece_data(const PieceData& piece) {
  const PieceDesc& desc = piece.desc;
  TOLM_TRACE(kDecodeTarget, "{} push piece desc {}", text_, desc.debug_string());
  if (desc.kind != PieceDesc::Kind::Range || desc.size != kRangeSize) {
    return refuse(HalvoErrorCode::InvalidData, "desc", fmt::format("{} is no Range of {}", desc.debug_string(),
                                                                   kRangeSize));
  }
  std::unique_lock guard(lock_);
  if (content_) {
    TOLM_TRACE(kDecodeTarget, "{} ingnore piece seq {} for decoder is ready", text_, desc.index);
    return ChunkDecoderStates{ChunkDecoderState::ready_state(), ChunkDecoderState::ready_state()};
  }
  const uint32_t index = desc.index;
  // Nothing a peer sends may write past the buffer: the index and the length
  // are checked before anything changes.
  if (index >= geometry_.pieces) {
    return refuse(HalvoErrorCode::OutOfLimit, "index", fmt::format("{} past max_index {}", index, max_index()));
  }
  const uint32_t len = geometry_.piece_len(index);
  if (piece.data.size() != len) {
    return refuse(HalvoErrorCode::InvalidData, "data",
                  fmt::format("{} bytes for piece {} of {} bytes", piece.data.size(), index, len));
  }
  const ChunkDecoderState before = ChunkDecoderState::decoding(received_);
  if (has(index)) return ChunkDecoderStates{before, before};

  received_bits_[index / 64] |= uint64_t{1} << (index % 64);
  if (!max_received_ || index > *max_received_) max_received_ = index;
  // Pieces in order (all of them, on a stream) append to the reserved room;
  // one past a gap first fills the gap with zeros, which the gap's own pieces
  // overwrite. The hash below reads only pieces that have come.
  const size_t offset = geometry_.offset(index);
  if (offset > buffer_.size()) buffer_.resize(offset);
  if (offset == buffer_.size()) {
    buffer_.insert(buffer_.end(), piece.data.begin(), piece.data.end());
  } else {
    std::memcpy(buffer_.data() + offset, piece.data.data(), len);
  }
  ++received_;
  while (prefix_ < geometry_.pieces && has(prefix_)) ++prefix_;
  ChunkDecoderState after = ChunkDecoderState::decoding(received_);
  if (received_ == geometry_.pieces) {
    // The room was reserved whole, so the bytes stay where a hashing task
    // may be reading them.
    content_ = content_of(std::move(buffer_));
    buffer_ = {};
    after = ChunkDecoderState::ready_state();
  }
  const bool hash_now = claim_hashing();
  guard.unlock();
  if (hash_now) {
    if (executor_) {
      executor_([self = shared_from_this()] { self->hash_prefix(); });
    } else {
      hash_prefix();
    }
  }
  return ChunkDecoderStates{before, after};
}

bool StreamDecoder::claim_hashing() {
  if (hashing_ || hashed_ == prefix_) return false;
  if (prefix_ < geometry_.pieces && bytes_of(prefix_) - bytes_of(hashed_) < kHashBatch) return false;
  hashing_ = true;
  return true;
}

void StreamDecoder::hash_prefix() {
  std::function<void(std::optional<tolm_base::HashValue>)> done;
  std::optional<tolm_base::HashValue> digest;
  for (;;) {
    const uint8_t* bytes = nullptr;
    uint32_t upto = 0;
    {
      std::shared_lock guard(lock_);
      bytes = content_ ? content_->data() : buffer_.data();
      upto = prefix_;
    }
    // Out of the lock: the receiver only writes past the prefix, and this
    // task alone moves hashed_ and populated_ and touches the hasher. The
    // room ahead of the pieces is faulted in first, here rather than on the
    // receive thread.
    const uint64_t ahead = std::min<uint64_t>(geometry_.len, bytes_of(upto) + kPopulateAhead);
    if (ahead > populated_) {
      populate_pages(bytes + populated_, ahead - populated_);
      populated_ = ahead;
    }
    const uint64_t from = bytes_of(hashed_);
    hasher_.update(tolm_base::codec::raw::ConstBytes(bytes + from, static_cast<size_t>(bytes_of(upto) - from)));
    std::unique_lock guard(lock_);
    hashed_ = upto;
    if (hashed_ == geometry_.pieces) {
      hash_ = hasher_.finish();
      hashing_ = false;
      digest = hash_;
      done = std::move(hashed_done_);
      hashed_done_ = nullptr;
      break;
    }
    hashing_ = false;
    if (!claim_hashing()) return;
  }
  if (done) done(digest);
}

std::optional<RequiredIndex> StreamDecoder::require_index() const {
  std::shared_lock guard(lock_);
  if (content_) return std::nullopt;
  if (!max_received_) return RequiredIndex{};
  // The runs of clear bits in [0, max_received_), ascending and disjoint.
  LostIndex lost;
  const uint32_t end = *max_received_;
  uint32_t i = 0;
  while (i < end) {
    const uint64_t word = received_bits_[i / 64] >> (i % 64);
    if (word & 1) {
      // Skip the run of set bits from here (within this word).
      const uint32_t ones = static_cast<uint32_t>(std::countr_one(word));
      i += std::min<uint32_t>(ones, 64 - i % 64);
      continue;
    }
    const uint32_t start = i;
    while (i < end && !has(i)) {
      const uint64_t rest = received_bits_[i / 64] >> (i % 64);
      const uint32_t zeros = rest == 0 ? 64 - i % 64 : static_cast<uint32_t>(std::countr_zero(rest));
      i += zeros;
    }
    lost.push_back({start, std::min(i, end)});
  }
  RequiredIndex out;
  out.max_index = end;
  if (!lost.empty()) out.lost_index = std::move(lost);
  return out;
}

std::optional<SharedBytes> StreamDecoder::chunk_content() const {
  std::shared_lock guard(lock_);
  if (!content_) return std::nullopt;
  return content_;
}

std::optional<tolm_base::HashValue> StreamDecoder::content_hash() const {
  std::shared_lock guard(lock_);
  return hash_;
}

void StreamDecoder::when_hashed(std::function<void(std::optional<tolm_base::HashValue>)> done) {
  std::optional<tolm_base::HashValue> digest;
  {
    std::unique_lock guard(lock_);
    if (!hash_) {
      hashed_done_ = std::move(done);
      return;
    }
    digest = hash_;
  }
  done(digest);
}

}  // namespace tolm_yro::ndn::chunk
