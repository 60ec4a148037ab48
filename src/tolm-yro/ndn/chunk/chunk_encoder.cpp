#include "tolm_yro/ndn/chunk/chunk_encoder.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"
#include "tolm_yro/stack/executor.h"

namespace tolm_yro::ndn::chunk {

namespace raw = tolm_base::codec::raw;

// ---- IndexQueue ----------------------------------------------------------------------

IndexQueue IndexQueue::full(uint32_t pieces) {
  IndexQueue q(pieces, {});
  if (pieces > 0) q.queue_.push_back({0, pieces});
  return q;
}

void IndexQueue::pop_front() {
  IndexRange& first = queue_.front();
  if (first.end - first.start <= 1) {
    queue_.pop_front();
  } else {
    ++first.start;
  }
}

size_t IndexQueue::insert(uint32_t start, uint32_t end, size_t hint) {
  if (queue_.empty()) {
    queue_.push_back({start, end});
    return 1;
  }
  if (hint >= queue_.size()) {
    queue_.push_back({start, end});
    return hint + 1;
  }
  for (size_t p = hint;;) {
    IndexRange& node = queue_[p];
    if (node.start <= start && node.end >= end) return p;
    if (node.start > end) {
      // Behind the queue, not before this node: what is queued goes first.
      queue_.push_back({start, end});
      return p + 1;
    }
    if (node.start == end) {
      node.start = start;
      return p;
    }
    if (node.end < start) {
      if (++p == queue_.size()) {
        queue_.push_back({start, end});
        return queue_.size();
      }
      continue;
    }
    // Overlapping or touching: the node takes the union, then swallows the
    // nodes right behind it that start before its end. The queue is not
    // sorted, so such a node may also start before it: the node spans from
    // the lowest start to the furthest end of them all, and no index they
    // held drops out of the queue.
    uint32_t new_start = std::min(start, node.start);
    uint32_t new_end = std::max(end, node.end);
    size_t last = p + 1;
    while (last < queue_.size() && queue_[last].start <= new_end) {
      new_start = std::min(new_start, queue_[last].start);
      new_end = std::max(new_end, queue_[last].end);
      ++last;
    }
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(p + 1),
                 queue_.begin() + static_cast<std::ptrdiff_t>(last));
    queue_[p] = {new_start, new_end};
    return p;
  }
}

void IndexQueue::merge(uint32_t max_index, std::span<const IndexRange> lost_index) {
  // A report is outside input: only indices of this chunk are queued, and the
  // queue stays bounded however many ranges come. Past the bound the ranges
  // queued first stay and the report's later ones are left out: the
  // downloader names what is still missing again in a later report, and a
  // chunk sent again from the lowest gap on would cost as much as the chunk.
  // A range is only ever added at the back of the queue, so one that took
  // the queue past the bound is the last node.
  size_t hint = 0;
  auto add = [&](uint32_t start, uint32_t end) {
    end = std::min(end, pieces_);
    if (start >= end) return true;
    const size_t at = insert(start, end, hint);
    if (queue_.size() > kMaxRanges) {
      queue_.pop_back();
      return false;
    }
    hint = at;
    return true;
  };
  bool room = true;
  for (size_t i = 0; room && i < lost_index.size(); ++i) room = add(lost_index[i].start, lost_index[i].end);
  if (room && uint64_t{max_index} + 1 < pieces_) add(max_index + 1, pieces_);
}

std::string IndexQueue::debug_string() const {
  std::string out = fmt::format("IndexQueue {{ end: {}, queue: [", end());
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}..{}", queue_[i].start, queue_[i].end);
  }
  out += "] }";
  return out;
}

// ---- StreamEncoder ----------------------------------------------------------------------

StreamEncoder::StreamEncoder(const ChunkId& chunk, const PieceSessionType& desc, PieceGeometry geometry)
    : geometry_(geometry),
      desc_(desc),
      chunk_(chunk),
      text_(fmt::format("StreamEncoder{{chunk:{},range_size:{}}}", chunk.to_string(), kRangeSize)) {
  auto rest = PieceData::encode_header(header_, TempSeq(), chunk, PieceDesc::range(0, kRangeSize));
  if (!rest.ok() || !rest->empty()) raw::measure_encode_mismatch(header_.size(), rest.ok() ? rest->size() : 0);
}

HalvoResult<std::shared_ptr<StreamEncoder>> StreamEncoder::create(const ChunkId& chunk, const PieceSessionType& desc,
                                                                  uint64_t max_chunk_len) {
  HALVO_TRY(PieceGeometry geometry, coder_geometry("StreamEncoder::new", chunk, desc, max_chunk_len));
  auto encoder = std::shared_ptr<StreamEncoder>(new StreamEncoder(chunk, desc, geometry));
  TOLM_TRACE(kEncodeTarget, "{} begin load from store", encoder->text_);
  return encoder;
}

HalvoResult<std::shared_ptr<StreamEncoder>> StreamEncoder::start(const stack::StackExecutor& executor,
                                                                 std::unique_ptr<ChunkStore> store,
                                                                 const ChunkId& chunk, const PieceSessionType& desc,
                                                                 uint64_t max_chunk_len) {
  HALVO_TRY(std::shared_ptr<StreamEncoder> encoder, create(chunk, desc, max_chunk_len));
  // The load holds the encoder weakly: a session that ends while the store
  // is still reading lets it go.
  boost::asio::co_spawn(
      executor.get(),
      [store = std::move(store), weak = std::weak_ptr<StreamEncoder>(encoder),
       chunk]() -> boost::asio::awaitable<void> {
        auto content = co_await store->get(chunk);
        auto self = weak.lock();
        if (!self) co_return;
        if (!content.ok()) {
          self->on_loaded(std::move(content).error());
        } else {
          self->on_loaded(content->shared());
        }
      },
      boost::asio::detached);
  return encoder;
}

void StreamEncoder::on_loaded(HalvoResult<SharedBytes> content, types::LogLimiter* limiter, uint64_t now) {
  if (content.ok() && content->size() != geometry_.len) {
    // Pieces are cut by the chunk id's length: other bytes would be read
    // past their end.
    content = HalvoError(HalvoErrorCode::InvalidData,
                         fmt::format("StreamEncoder::load/content error: {} bytes for a chunk of {}",
                                     content->size(), geometry_.len));
  }
  std::unique_lock guard(lock_);
  if (phase_ != Phase::Loading) return;
  if (!content.ok()) {
    if (limiter != nullptr) {
      TOLM_LIMITED_ERROR(*limiter, now, kEncodeTarget, "{} load chunk failed for {}", text_,
                         content.error().to_string());
    } else {
      TOLM_ERROR(kEncodeTarget, "{} load chunk failed for {}", text_, content.error().to_string());
    }
    phase_ = Phase::Error;
    error_ = content.error().code();
    return;
  }
  if (limiter != nullptr) {
    TOLM_LIMITED_INFO(*limiter, now, kEncodeTarget, "{} finish read", text_);
  } else {
    TOLM_INFO(kEncodeTarget, "{} finish read", text_);
  }
  phase_ = Phase::Ready;
  content_ = std::move(*content);
  queue_ = IndexQueue::full(geometry_.pieces);
}

HalvoError StreamEncoder::failed() const { return HalvoError(error_, "encoder failed"); }

HalvoResult<size_t> StreamEncoder::next_piece(TempSeq session_id, std::span<uint8_t> buf) {
  std::unique_lock guard(lock_);
  if (phase_ == Phase::Loading) return size_t{0};
  if (phase_ == Phase::Error) return failed();
  if (queue_.empty()) return size_t{0};
  const uint32_t index = queue_.front();
  if (index >= geometry_.pieces) {
    queue_.pop_front();
    return HalvoError(HalvoErrorCode::OutOfLimit, "invalid index");
  }
  const uint32_t len = geometry_.piece_len(index);
  // A buffer too small keeps the piece queued.
  if (buf.size() < kPieceHeaderLen + len) return raw::not_enough_buffer("PieceData");
  queue_.pop_front();
  uint8_t* out = buf.data();
  std::memcpy(out, header_.data(), kPieceHeaderLen);
  raw::store_be<uint32_t>(out + 5, session_id.value());
  raw::store_be<uint32_t>(out + 1 + 4 + 4 + ChunkId::kLen + 1, index);
  std::memcpy(out + kPieceHeaderLen, content_.data() + geometry_.offset(index), len);
  return kPieceHeaderLen + len;
}

HalvoResult<void> StreamEncoder::reset() {
  std::unique_lock guard(lock_);
  if (phase_ == Phase::Error) return failed();
  if (phase_ == Phase::Ready) queue_ = IndexQueue::full(geometry_.pieces);
  return {};
}

HalvoResult<void> StreamEncoder::merge_lost(uint32_t max_index, std::span<const IndexRange> lost_index) {
  std::unique_lock guard(lock_);
  if (phase_ == Phase::Error) return failed();
  // A report while loading is covered by the full queue the load installs.
  if (phase_ == Phase::Loading) return {};
  TOLM_DEBUG(kEncodeTarget, "{} will merge max_index:{}, lost_index:{}", text_, max_index,
             channel::debug_string(LostIndex(lost_index.begin(), lost_index.end())));
  queue_.merge(max_index, lost_index);
  TOLM_DEBUG(kEncodeTarget, "{} send index queue changed to {}", text_, queue_.debug_string());
  return {};
}

IndexQueue StreamEncoder::queue() const {
  std::shared_lock guard(lock_);
  return phase_ == Phase::Ready ? queue_ : IndexQueue(geometry_.pieces, {});
}

}  // namespace tolm_yro::ndn::chunk
