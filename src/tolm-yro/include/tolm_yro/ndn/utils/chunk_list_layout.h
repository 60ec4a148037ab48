#pragma once
// ChunkListLayout: where each chunk of a file's chunk list lies in the file.
// Shared by reference count between the writer of the file and its users.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/named_objects.h"

namespace tolm_yro::ndn::utils {

struct ChunkListLayout {
  // The chunk list in file order.
  std::vector<tolm_base::ChunkId> chunks;
  // offsets[i]: the sum of the lengths of the chunks before position i.
  std::vector<uint64_t> offsets;
  // The file's length.
  uint64_t total_len = 0;
  // Every position of each chunk, ascending.
  std::map<tolm_base::ChunkId, std::vector<size_t>> index;

  static std::shared_ptr<const ChunkListLayout> from_chunks(std::vector<tolm_base::ChunkId> chunks);
  // InvalidFormat "file object should has body: " + id without a body,
  // NotSupport "file object should has chunk list: " + id when its chunk
  // list is kept elsewhere.
  [[nodiscard]] static tolm_base::HalvoResult<std::shared_ptr<const ChunkListLayout>> from_file(
      const tolm_base::File& file);
};

}  // namespace tolm_yro::ndn::utils
