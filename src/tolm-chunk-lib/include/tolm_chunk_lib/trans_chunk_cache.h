#pragma once
// TransChunkCache: the chunk store the object stack is opened with. Every
// chunk a download has received in full is indexed in it, and the stack
// serves the chunks it holds to other devices. The miner implements it over
// its local chunk store; the stack knows only this interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_chunk_lib/chunk.h"
#include "tolm_chunk_lib/task.h"

namespace tolm_chunk_lib {

class TransChunkCache {
 public:
  virtual ~TransChunkCache() = default;
  virtual Task<std::unique_ptr<Chunk>> get_chunk(ChunkId id) = 0;
  // The chunk must stay alive until the call returns.
  virtual Task<void> index_chunk(ChunkId id, const Chunk& chunk, std::optional<std::vector<uint8_t>> chunk_params) = 0;
  virtual boost::asio::awaitable<bool> has_chunk(ChunkId id) = 0;
};

}  // namespace tolm_chunk_lib
