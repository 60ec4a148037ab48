// The readers of the object stack's stored rows (noc columns and object,
// file and dir rows, chunk rows, tracker pairs with FileRange texts), fed
// as column values: a stored row comes from a table anyone with the
// database's password can write.
//
// Input: first byte picks the reader; then the columns (sql_row_fuzz_util.h).

#include <cstdint>

#include "fuzz_quiet_log.h"
#include "sql_row_fuzz_util.h"
#include "tolm_mini/yro_store/ndc.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_mini/yro_store/tracker_cache.h"

using fuzz_support::Reader;
using fuzz_support::make_row;
using tolm_sql::SqlRow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  Reader r{data + 1, size - 1};
  using namespace tolm_mini::yro_store;
  switch (data[0] % 5) {
    case 0: {
      SqlRow row = make_row(r, {"object_id", "protocol", "device_id", "dec_id", "object", "flags", "create_time",
                                "update_time", "insert_time", "rank"});
      auto d = noc::noc_row_columns(row);
      if (d.ok()) (void)noc::fill_from_object(*d);
      break;
    }
    case 1: {
      SqlRow row = make_row(r, {"hash", "file_id", "length", "owner", "insert_time", "update_time", "flags"});
      (void)ndc::file_data_from_row(row);
      break;
    }
    case 2: {
      SqlRow row = make_row(r, {"dir_id", "inner_path"});
      (void)ndc::dir_ref_from_row(row);
      break;
    }
    case 3: {
      SqlRow row = make_row(r, {"insert_time", "update_time", "last_access_time", "state", "flags"});
      (void)ndc::chunk_data_from_row(row, tolm_base::ChunkId());
      break;
    }
    default: {
      SqlRow row = make_row(r, {"id", "pos_hash", "pos", "pos_type", "direction", "insert_time", "update_time", "flags"});
      (void)tracker_cache::tracker_position_from_row(row);
      break;
    }
  }
  return 0;
}
