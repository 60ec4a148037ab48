#pragma once
// FileDownloader: how the contract sync fetches a contract's chunks from
// their source devices into the local chunk store (each chunk indexed with
// its merkle data on the way in). The object stack's transfer tasks are one
// implementation; tests store chunks directly.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace zel_revev::local_tolm_stack_file_downloader {

class FileDownloader {
 public:
  virtual ~FileDownloader() = default;
  // Returns once every listed chunk is held locally; `expire_at` (time value)
  // bounds the wait. `contract_id`: the contract the chunks are for; a
  // download for it asked again (after a restart) is the same request, and
  // two contracts with the same chunks are two.
  virtual boost::asio::awaitable<tolm_base::HalvoResult<void>> download(std::vector<tolm_base::ChunkId> chunks,
                                                                        std::vector<tolm_base::ObjectId> sources,
                                                                        uint32_t chunk_size, uint64_t expire_at,
                                                                        tolm_base::ObjectId contract_id) = 0;
  // Lets go of what downloads for the contract left behind in an earlier
  // run (one killed mid-download leaves its transfer task). Called at the
  // start of the contract's sync, when no download for it runs; a
  // downloader that leaves nothing behind has nothing to do.
  virtual boost::asio::awaitable<tolm_base::HalvoResult<void>> release_leftovers(tolm_base::ObjectId contract_id) {
    (void)contract_id;
    co_return tolm_base::halvo_ok();
  }
};

}  // namespace zel_revev::local_tolm_stack_file_downloader
