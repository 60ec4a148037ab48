/*
 * Serves chunk bytes out of a local store, either as one whole buffer or as a stream over a list
 * of byte ranges. The range path first checks that the chunk can be read, then hands back a reader
 * that shares ownership of the store. No range data is loaded at that point; each later read call
 * pulls in the next range when the previous one is used up.
 */
#include "zel_rivo_revev/revev_challenge/local_store_chunk_reader.h"

#include <algorithm>
#include <cstring>

namespace zel_rivo_revev::revev_challenge {
namespace {

// The bytes of the ranges, read one range at a time as the reader asks.
class StoreRangeReader final : public tolm_chunk_lib::ChunkByteReader {
 public:
  StoreRangeReader(std::shared_ptr<zel_revev::local_store::LocalStore> store,
                   std::shared_ptr<merkle::CheckedChunkReads> checked, tolm_base::ChunkId id,
                   std::vector<tolm_chunk_lib::ByteRange> ranges)
      : store_(std::move(store)), checked_(std::move(checked)), id_(id), ranges_(std::move(ranges)) {}

  tolm_rivo_client::Task<size_t> read(tolm_base::codec::raw::MutBytes buf) override {
    // Equal values mean the held bytes are used up, which is also the starting state. It loops
    // because a range may yield nothing, and returning 0 for it would look like the end of the
    // data.
    while (pending_ == held_.size()) {
      if (next_ >= ranges_.size()) co_return size_t{0};
      // Ranges are served in the order given and are not merged, so overlapping ones repeat their
      // bytes.
      const auto r = ranges_[next_++];
      const uint64_t len = id_.len();
      // The end is cut to the chunk length: for a 100-byte chunk, 90..200 reads 90..100, while
      // 100..200 is skipped below.
      const uint64_t end = std::min(r.end, len);
      held_.clear();
      pending_ = 0;
      if (r.start >= end) continue;
      if (checked_) {
        HALVO_CO_TRY(held_, co_await checked_->read(id_, r.start, end));
      } else {
        HALVO_CO_TRY(held_, co_await store_->read_chunk_range(id_, r.start, end));
      }
    }
    // A read never crosses into the next range, so it may be short: with 10 bytes left, a 64-byte
    // buffer gets 10.
    size_t n = std::min(buf.size(), held_.size() - pending_);
    std::memcpy(buf.data(), held_.data() + pending_, n);
    pending_ += n;
    co_return n;
  }

 private:
  std::shared_ptr<zel_revev::local_store::LocalStore> store_;
  std::shared_ptr<merkle::CheckedChunkReads> checked_;
  tolm_base::ChunkId id_;
  std::vector<tolm_chunk_lib::ByteRange> ranges_;
  size_t next_ = 0;
  std::vector<uint8_t> held_;
  size_t pending_ = 0;
};

}  // namespace

tolm_rivo_client::Task<std::shared_ptr<const std::vector<uint8_t>>> LocalStoreChunkReader::get(tolm_base::ChunkId id) {
  HALVO_CO_TRY(auto chunk, co_await store_->get_chunk(id));
  auto bytes = std::move(*chunk).into_vec();
  co_return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

namespace {

tolm_rivo_client::Task<std::unique_ptr<tolm_chunk_lib::ChunkByteReader>> open_ranges(
    std::shared_ptr<zel_revev::local_store::LocalStore> store, std::shared_ptr<merkle::CheckedChunkReads> checked,
    tolm_base::ChunkId id, std::vector<tolm_chunk_lib::ByteRange> ranges) {
  // Tested before existence, so a damaged chunk gives InvalidData rather than NotFound. Without
  // checked reads the mark is not consulted.
  if (checked && store->damaged().contains(id)) {
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidData,
                                    "LocalStoreChunkReader::read_ranges/chunk error: " + id.to_string() +
                                        " is marked damaged until it is fetched again");
  }
  // The chunk must be there, even for a range of no bytes.
  auto asking = store->exist(id);
  const bool held = co_await std::move(asking);
  if (!held) {
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound,
                                    "LocalStoreChunkReader::read_ranges/chunk error: " + id.to_string() + " not stored");
  }
  co_return std::unique_ptr<tolm_chunk_lib::ChunkByteReader>(
      std::make_unique<StoreRangeReader>(std::move(store), std::move(checked), id, std::move(ranges)));
}

}  // namespace

// Not a coroutine itself: a free coroutine that owns copies of what it
// needs does the reading, so nothing of this reader is needed once it runs.
tolm_rivo_client::Task<std::unique_ptr<tolm_chunk_lib::ChunkByteReader>> LocalStoreChunkReader::read_ranges(
    tolm_base::ChunkId id, std::vector<tolm_chunk_lib::ByteRange> ranges) {
  return open_ranges(store_, checked_, id, std::move(ranges));
}

}  // namespace zel_rivo_revev::revev_challenge
