/*
 * Turns rows and blobs read from the database into the store's own types. Lists are kept as
 * comma-separated text in one column, and two local splitters take them apart, one parsing hashes
 * and one keeping plain strings. The first column that is missing or malformed ends a conversion
 * with its error, so no half-filled value gets out.
 */
#include "zel_revev/mysql_store/rows.h"

namespace zel_revev::mysql_store {
namespace {

HalvoResult<std::vector<HashValue>> split_hashes(std::string_view text) {
  std::vector<HashValue> out;
  size_t start = 0;
  // "<=" together with end + 1 ends the loop after the last piece. With "a,,b" the pieces are 0-1,
  // an empty one at 2 that is skipped, and 3-4; start then becomes 5, past the size of 4. Empty
  // text gives an empty list.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      HALVO_TRY(auto h, HashValue::from_str(text.substr(start, end - start)));
      out.push_back(h);
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

HalvoResult<ContractInfo> contract_info_from_row(const SqlRow& row) {
  ContractInfo info;
  std::string hashes;
  // A null meta_hash leaves the text empty, which splits into no hashes rather than an error.
  if (row.has_value("meta_hash")) {
    HALVO_TRY(auto text, row.get_text("meta_hash"));
    hashes = std::move(text);
  }
  HALVO_TRY(auto list, split_hashes(hashes));
  info.meta_hash = std::move(list);
  HALVO_TRY(int64_t status, row.get_i64("down_status"));
  HALVO_TRY(auto st, contract_status_try_from(status));
  info.down_status = st;
  HALVO_TRY(int64_t check, row.get_i64("latest_check_time"));
  info.latest_check_time = check;
  HALVO_TRY(uint64_t stored, row.get_u64("stored_size"));
  HALVO_TRY(uint64_t sum, row.get_u64("sum_size"));
  info.stored_size = stored;
  info.sum_size = sum;
  return info;
}

HalvoResult<ObjectId> object_id_from_row(const SqlRow& row, std::string_view column) {
  HALVO_TRY(auto text, row.get_text(column));
  return ObjectId::from_str(text);
}

HalvoResult<std::vector<ChunkId>> chunks_from_blob(std::span<const uint8_t> blob) {
  HALVO_TRY(auto d, tolm_base::codec::raw::decode<std::vector<ChunkId>>(blob));
  // Only the decoded value is used; the other half of the decoder's pair is dropped.
  return std::move(d.first);
}

HalvoResult<std::vector<std::string>> chunk_refs_from_row(const SqlRow& row) {
  if (!row.has_value("contracts")) return std::vector<std::string>();
  HALVO_TRY(auto text, row.get_text("contracts"));
  return split_list(text);
}

}  // namespace zel_revev::mysql_store
