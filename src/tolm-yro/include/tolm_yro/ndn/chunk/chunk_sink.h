#pragma once
// Where downloaded chunks go. A task calls `write` then `finish` when its
// chunks are there, or only `err` when the transfer failed. A ChunkSink takes
// whole chunks; a RangeChunkSink an optional byte range with each write. The
// download tasks wrap every ChunkSink they are given in a RangeSinkAdapter.

#include <memory>
#include <optional>
#include <string>

#include "tolm_base/base/error.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/ndn/chunk/chunk_store.h"

namespace tolm_yro::ndn::chunk {

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // The text the sink's log lines carry.
  virtual std::string to_string() const = 0;
  virtual std::unique_ptr<ChunkSink> clone_as_writer() const = 0;
  // Store the whole content of `chunk`.
  virtual Task<void> write(ChunkId chunk, ChunkContent content) = 0;
  // No more chunks follow; completes the destination.
  virtual Task<void> finish() = 0;
  // The transfer failed with `code`.
  virtual Task<void> err(tolm_base::HalvoErrorCode code) = 0;
};

class RangeChunkSink {
 public:
  virtual ~RangeChunkSink() = default;
  virtual std::string to_string() const = 0;
  virtual std::unique_ptr<RangeChunkSink> clone_as_writer() const = 0;
  // `range`: the byte range of the chunk that `content` holds, none for all.
  virtual Task<void> write(ChunkId chunk, ChunkContent content, std::optional<ByteRange> range) = 0;
  virtual Task<void> finish() = 0;
  virtual Task<void> err(tolm_base::HalvoErrorCode code) = 0;
};

// A RangeChunkSink over a ChunkSink that takes whole chunks only: a range
// other than [0, the chunk's length) fails InvalidData "not suppor range" and
// nothing is passed on.
class RangeSinkAdapter final : public RangeChunkSink {
 public:
  explicit RangeSinkAdapter(std::unique_ptr<ChunkSink> sink);

  std::string to_string() const override;
  std::unique_ptr<RangeChunkSink> clone_as_writer() const override;
  Task<void> write(ChunkId chunk, ChunkContent content, std::optional<ByteRange> range) override;
  Task<void> finish() override;
  Task<void> err(tolm_base::HalvoErrorCode code) override;

  const ChunkSink& inner() const { return *sink_; }

 private:
  std::unique_ptr<ChunkSink> sink_;
};

}  // namespace tolm_yro::ndn::chunk
