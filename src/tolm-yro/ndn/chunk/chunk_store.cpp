/*
 * Builds streaming reads on top of a store's get: the whole content is fetched once and then
 * served from memory by small reader classes. One reader is seekable and covers the whole content;
 * the others serve a list of byte ranges joined in the order given. Each range reader holds its
 * own ChunkContent and position. In these readers 0 bytes means the end, which both the joining
 * reader and read_all rely on to move on or stop.
 */
#include "tolm_yro/ndn/chunk/chunk_store.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

namespace tolm_yro::ndn::chunk {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

namespace {

// The reader of `read`: the content and a position that may lie past its end.
class ChunkContentReader final : public ChunkSeekReader {
 public:
  explicit ChunkContentReader(ChunkContent content) : content_(std::move(content)) {}

  Task<size_t> read(std::span<uint8_t> buf) override {
    const uint64_t size = content_.size();
    // The position may lie past the end, so this test must come before size - pos_ below, which
    // would wrap in unsigned arithmetic.
    if (pos_ >= size) co_return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - pos_));
    std::memcpy(buf.data(), content_.bytes().data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // Start jumps straight to its position; the other kinds apply a signed delta to the end or the
  // current position. A refused seek returns before pos_ is assigned, so the old position stays.
  // With 10 bytes, End -11 is refused and End +5 gives 15, where read answers 0.
  HalvoResult<uint64_t> seek(SeekFrom from) override {
    uint64_t base = 0;
    switch (from.kind) {
      case SeekFrom::Start:
        pos_ = from.from_start;
        return pos_;
      case SeekFrom::End: base = content_.size(); break;
      case SeekFrom::Current: base = pos_; break;
    }
    uint64_t next = 0;
    if (from.delta >= 0) {
      const auto add = static_cast<uint64_t>(from.delta);
      // Compares with the room left above base, since the sum itself could wrap.
      if (add > std::numeric_limits<uint64_t>::max() - base) return bad_seek();
      next = base + add;
    } else {
      // -(delta) without overflow at INT64_MIN.
      const uint64_t sub = static_cast<uint64_t>(-(from.delta + 1)) + 1;
      if (sub > base) return bad_seek();
      next = base - sub;
    }
    pos_ = next;
    return pos_;
  }

 private:
  static HalvoError bad_seek() {
    return HalvoError(HalvoErrorCode::InvalidInput, "invalid seek to a negative or overflowing position");
  }

  ChunkContent content_;
  uint64_t pos_ = 0;
};

// One range of `read_ext`. A range that ends before it starts or reaches past
// the content is clipped to what the content holds.
class ChunkRangeReader final : public ChunkByteReader {
 public:
  ChunkRangeReader(ChunkContent content, ByteRange range) : content_(std::move(content)) {
    // The end is clipped first and the start then clipped to it, so start_ <= end_ holds and end_
    // - at in read cannot wrap. Over 40 bytes, 30..50 becomes 30..40, 50..60 becomes 40..40 and
    // 20..10 becomes 10..10.
    end_ = std::min<uint64_t>(range.end, content_.size());
    start_ = std::min(range.start, end_);
  }

  Task<size_t> read(std::span<uint8_t> buf) override {
    const uint64_t at = start_ + read_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end_ - at));
    if (n > 0) std::memcpy(buf.data(), content_.bytes().data() + at, n);
    read_ += n;
    co_return n;
  }

 private:
  ChunkContent content_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t read_ = 0;
};

// Several ranges, one after another. A reader that answers 0 bytes is done
// and dropped; an error is passed on and its reader stays first.
class ChunkRangesReader final : public ChunkByteReader {
 public:
  explicit ChunkRangesReader(std::deque<std::unique_ptr<ChunkByteReader>> readers) : readers_(std::move(readers)) {}

  Task<size_t> read(std::span<uint8_t> buf) override {
    // With an empty buffer each range reader would answer 0 and be dropped as done with its bytes
    // unread.
    if (buf.empty()) co_return size_t{0};
    while (!readers_.empty()) {
      auto got = co_await readers_.front()->read(buf);
      if (!got.ok()) co_return std::move(got).error();
      if (*got > 0) co_return *got;
      readers_.pop_front();
    }
    co_return size_t{0};
  }

 private:
  std::deque<std::unique_ptr<ChunkByteReader>> readers_;
};

class EmptyReader final : public ChunkByteReader {
 public:
  Task<size_t> read(std::span<uint8_t>) override { co_return size_t{0}; }
};

}  // namespace

Task<std::unique_ptr<ChunkSeekReader>> ChunkStore::read(ChunkId chunk) {
  HALVO_CO_TRY(ChunkContent content, co_await get(chunk));
  co_return std::unique_ptr<ChunkSeekReader>(std::make_unique<ChunkContentReader>(std::move(content)));
}

Task<std::unique_ptr<ChunkByteReader>> ChunkStore::read_ext(ChunkId chunk, std::vector<ByteRange> ranges) {
  // Answered before get, so an empty list succeeds even when the store cannot deliver the chunk.
  if (ranges.empty()) co_return std::unique_ptr<ChunkByteReader>(std::make_unique<EmptyReader>());
  HALVO_CO_TRY(ChunkContent content, co_await get(chunk));
  if (ranges.size() == 1) {
    co_return std::unique_ptr<ChunkByteReader>(std::make_unique<ChunkRangeReader>(std::move(content), ranges[0]));
  }
  std::deque<std::unique_ptr<ChunkByteReader>> readers;
  for (const auto& r : ranges) readers.push_back(std::make_unique<ChunkRangeReader>(content, r));
  co_return std::unique_ptr<ChunkByteReader>(std::make_unique<ChunkRangesReader>(std::move(readers)));
}

// Drains the reader in steps of at most 64 KiB until it answers 0. A read error ends the loop, and
// the bytes gathered so far are not returned.
Task<std::vector<uint8_t>> read_all(ChunkByteReader& reader) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    HALVO_CO_TRY(size_t n, co_await reader.read(buf));
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace tolm_yro::ndn::chunk
