#pragma once
// Where chunk contents come from. Every store answers `exists` and `get`;
// `read` and `read_ext` have a default built on `get` that a store keeps
// unless it can do better. Contents travel as a shared, immutable buffer
// (ChunkContent), never copied between a store and its readers.
//
// The operations take their arguments by value, so a caller may hand over a
// temporary and still co_await later.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_chunk_lib/byte_range.h"
#include "tolm_chunk_lib/byte_reader.h"

namespace tolm_yro::ndn::chunk {

using tolm_base::ChunkId;
using tolm_chunk_lib::ByteRange;
using tolm_chunk_lib::ChunkByteReader;
using tolm_chunk_lib::ChunkSeekReader;
using tolm_chunk_lib::SeekFrom;
using tolm_chunk_lib::Task;

class ChunkContent;

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;

  // Another handle to the same store.
  virtual std::unique_ptr<ChunkStore> clone_as_reader() const = 0;
  // Whether the store can deliver the chunk now.
  virtual boost::asio::awaitable<bool> exists(ChunkId chunk) = 0;
  // The whole content of the chunk.
  virtual Task<ChunkContent> get(ChunkId chunk) = 0;

  // `get`, then a reader over the content from position 0. The error of
  // `get` is answered unchanged.
  virtual Task<std::unique_ptr<ChunkSeekReader>> read(ChunkId chunk);
  // No ranges: a reader at its end, without asking the store. Otherwise one
  // `get` and a reader over the ranges one after another, in the order given.
  // A range past the content (or ending before it starts) is clipped to the
  // content; it never reads outside it.
  virtual Task<std::unique_ptr<ChunkByteReader>> read_ext(ChunkId chunk, std::vector<ByteRange> ranges);
};

// Reads a reader to its end into one buffer (tests and small callers).
Task<std::vector<uint8_t>> read_all(ChunkByteReader& reader);

}  // namespace tolm_yro::ndn::chunk

// ChunkContent is a ChunkStore itself; whoever sees the store sees it too.
#include "tolm_yro/ndn/chunk/chunk_content.h"
