// The readers of stored task rows (tasks and dec_tasks columns), the task
// id's text parser, and the file task's stored records (parameters, saved
// data, detail status as the state query reads it): all of them read what
// anyone with the database's password can write.
//
// Input: first byte picks the reader; then the columns (sql_row_fuzz_util.h)
// or the bytes of the record.

#include <cstdint>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "sql_row_fuzz_util.h"
#include "tolm_mini/trans/download_task_manager.h"
#include "tolm_mini/trans/file_task.h"
#include "tolm_task_manager/task_store/sql_task_store.h"

using fuzz_support::make_row;
using fuzz_support::Reader;
using tolm_sql::SqlRow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  Reader r{data + 1, size - 1};
  const std::span<const uint8_t> rest(data + 1, size - 1);
  namespace store = tolm_task_manager::task_store;
  namespace trans = tolm_mini::trans;
  switch (data[0] % 8) {
    case 0: {
      SqlRow row = make_row(r, {"task_category", "task_type", "task_status", "task_param", "task_data"});
      (void)store::stored_task_from_row(row);
      break;
    }
    case 1:
    case 2: {
      SqlRow row = make_row(r, {"task_id", "task_type", "task_status", "task_param", "task_data"});
      (void)store::task_entry_from_row(row, data[0] % 8 == 1);
      break;
    }
    case 3: {
      SqlRow row = make_row(r, {"dec_info"});
      (void)store::dec_info_from_row(row);
      break;
    }
    case 4: {
      auto id = tolm_task_manager::task::TaskId::from_str(
          std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      if (id.ok() && tolm_task_manager::task::TaskId::from_str(id->to_string()).value() != *id) __builtin_trap();
      break;
    }
    case 5: {
      auto p = tolm_base::codec::raw::decode<trans::FileTaskParams>(rest);
      // What decodes encodes again (a task is restored and saved back).
      if (p.ok() && !tolm_base::codec::raw::to_vec(p->first).ok()) __builtin_trap();
      break;
    }
    case 6:
      (void)trans::FileTaskData::from_stored(rest);
      break;
    default:
      (void)trans::trans_state_of(rest);
      break;
  }
  return 0;
}
