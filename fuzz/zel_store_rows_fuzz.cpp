// The miner's stored rows as its store reads them back: contract_meta's
// bookkeeping columns and chunk list, the id columns of path_ref and the
// work queues, revev_chunk_ref's contract lists. Any column values give a
// record or an error; what reads also writes back to the same values.
//
// Input: first byte picks the reader; then the columns (sql_row_fuzz_util.h),
// or for the chunk list the blob itself.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "sql_row_fuzz_util.h"
#include "tolm_base/codec/raw/raw.h"
#include "zel_revev/mysql_store/rows.h"

using fuzz_support::make_row;
using fuzz_support::Reader;
using tolm_sql::SqlRow;
using namespace zel_revev::mysql_store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  Reader r{data + 1, size - 1};
  switch (data[0] % 4) {
    case 0: {
      SqlRow row = make_row(r, {"down_status", "latest_check_time", "meta_hash", "stored_size", "sum_size"});
      auto info = contract_info_from_row(row);
      if (info.ok() && !info->stored_size) std::abort();
      break;
    }
    case 1: {
      SqlRow row = make_row(r, {"contract_id"});
      auto id = object_id_from_row(row, "contract_id");
      if (id.ok()) {
        auto back = ObjectId::from_str(id->to_string());
        if (!back.ok() || !(*back == *id)) std::abort();
      }
      break;
    }
    case 2: {
      auto chunks = chunks_from_blob(std::span<const uint8_t>(data + 1, size - 1));
      if (chunks.ok() && !tolm_base::codec::raw::to_vec(*chunks).ok()) std::abort();
      break;
    }
    default: {
      SqlRow row = make_row(r, {"contracts"});
      auto refs = chunk_refs_from_row(row);
      if (refs.ok())
        for (const auto& ref : *refs)
          if (ref.empty() || ref.find(',') != std::string::npos) std::abort();
      break;
    }
  }
  return 0;
}
