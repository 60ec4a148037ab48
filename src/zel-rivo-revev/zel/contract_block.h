#pragma once
// Bytes of a contract's chunk data by offset, where every chunk of the list
// takes chunk-size bytes and a shorter chunk is followed by zeros; what the
// first answer to a chain challenge hashes. Past the last slot nothing is
// returned, so the result may be shorter than asked.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"

namespace zel_revev::local_store {
class LocalStore;
}

namespace zel_rivo_revev::zel {

boost::asio::awaitable<tolm_base::HalvoResult<std::vector<uint8_t>>> read_contract_range(
    zel_revev::local_store::LocalStore& store, const std::vector<tolm_base::ChunkId>& chunks, uint64_t start,
    uint64_t end, uint32_t chunk_size);

}  // namespace zel_rivo_revev::zel
