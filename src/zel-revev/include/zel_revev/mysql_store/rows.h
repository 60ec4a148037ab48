#pragma once
// The store's readers of the rows it reads back, apart from the statements
// that fetch them: the tables may be written by anyone holding the
// database's password, so every column is checked as it is read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel_revev/mysql_store/mysql_store.h"

namespace zel_revev::mysql_store {

using db_helper::SqlRow;

// contract_meta's down_status, latest_check_time, meta_hash (hash texts
// joined by commas; NULL or empty: none), stored_size and sum_size.
[[nodiscard]] HalvoResult<ContractInfo> contract_info_from_row(const SqlRow& row);
// An object id text column: path_ref's state_id, the queues' contract_id.
[[nodiscard]] HalvoResult<ObjectId> object_id_from_row(const SqlRow& row, std::string_view column);
// contract_meta's chunks blob: the raw codec's chunk id list.
[[nodiscard]] HalvoResult<std::vector<ChunkId>> chunks_from_blob(std::span<const uint8_t> blob);
// revev_chunk_ref's contracts: ids joined by commas, empty pieces skipped;
// NULL, which is never written, reads as none.
[[nodiscard]] HalvoResult<std::vector<std::string>> chunk_refs_from_row(const SqlRow& row);

}  // namespace zel_revev::mysql_store
