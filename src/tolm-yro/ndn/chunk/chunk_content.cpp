/*
 * Serves one block of bytes as a ChunkStore: whatever id is asked for, exists answers true and get
 * returns this content, so matching id and bytes is left to the caller.
 */
#include "tolm_yro/ndn/chunk/chunk_content.h"

#include <utility>

namespace tolm_yro::ndn::chunk {

ChunkContent::ChunkContent() = default;

ChunkContent::ChunkContent(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

ChunkContent::ChunkContent(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}

std::unique_ptr<ChunkStore> ChunkContent::clone_as_reader() const { return std::make_unique<ChunkContent>(*this); }

boost::asio::awaitable<bool> ChunkContent::exists(ChunkId) { co_return true; }

Task<ChunkContent> ChunkContent::get(ChunkId) { co_return *this; }

}  // namespace tolm_yro::ndn::chunk
