/*
 * Lays a file's chunks end to end, giving each its start offset, the total length and an index
 * from chunk id to positions. from_file checks the file object and passes its list to from_chunks.
 */
#include "tolm_yro/ndn/utils/chunk_list_layout.h"

#include <string>

namespace tolm_yro::ndn::utils {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

std::shared_ptr<const ChunkListLayout> ChunkListLayout::from_chunks(std::vector<tolm_base::ChunkId> chunks) {
  auto l = std::make_shared<ChunkListLayout>();
  l->offsets.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The offset is the total before this chunk is added: lengths 5, 3, 5 give offsets 0, 5, 8 and
    // a total of 13.
    l->offsets.push_back(l->total_len);
    // At most 2^32 - 1 a chunk: no list a process can hold overflows 64 bits.
    l->total_len += chunks[i].len();
    // A chunk may occur more than once in a file, so the index keeps all its positions in
    // ascending order.
    l->index[chunks[i]].push_back(i);
  }
  l->chunks = std::move(chunks);
  return l;
}

HalvoResult<std::shared_ptr<const ChunkListLayout>> ChunkListLayout::from_file(const tolm_base::File& file) {
  auto id = file.calculate_id();
  // The id serves only the error texts, so failing to calculate it does not refuse the file.
  const std::string id_text = id.ok() ? id->to_string() : "(no id: " + id.error().to_string() + ")";
  if (!file.body) return HalvoError(HalvoErrorCode::InvalidFormat, "file object should has body: " + id_text);
  const auto* list = file.body->content.chunk_list.inner_chunk_list();
  if (!list) return HalvoError(HalvoErrorCode::NotSupport, "file object should has chunk list: " + id_text);
  return from_chunks(*list);
}

}  // namespace tolm_yro::ndn::utils
