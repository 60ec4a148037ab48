// The readers of the object stack's stored rows (noc columns and object,
// file and dir rows, chunk rows, tracker pairs with FileRange texts), fed
// as column values: a stored row comes from a table anyone with the
// database's password can write.
//
// Input: first byte picks the reader; then per column a kind byte (0 NULL,
// 1 signed, 2 unsigned, 3 text, 4 bytes) and, for values, a 2-byte length
// and that many bytes (integers take 8 of them).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_mini/yro_store/ndc.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_mini/yro_store/tracker_cache.h"

namespace {

using tolm_sql::SqlBytes;
using tolm_sql::SqlRow;
using tolm_sql::SqlValue;

struct Reader {
  const uint8_t* p;
  size_t n;
  bool take(size_t k, const uint8_t*& out) {
    if (n < k) return false;
    out = p;
    p += k;
    n -= k;
    return true;
  }
};

SqlValue next_value(Reader& r) {
  const uint8_t* b = nullptr;
  if (!r.take(1, b)) return {};
  uint8_t kind = b[0] % 5;
  if (kind == 0) return {};
  const uint8_t* lp = nullptr;
  if (!r.take(2, lp)) return {};
  size_t len = (size_t{lp[0]} << 8) | lp[1];
  if (len > r.n) len = r.n;
  const uint8_t* data = nullptr;
  r.take(len, data);
  if (kind == 1 || kind == 2) {
    uint64_t v = 0;
    std::memcpy(&v, data, len < 8 ? len : 8);
    if (kind == 1) return static_cast<int64_t>(v);
    return v;
  }
  if (kind == 3) return std::string(reinterpret_cast<const char*>(data), len);
  return SqlBytes{std::vector<uint8_t>(data, data + len)};
}

SqlRow make_row(Reader& r, std::vector<std::string> names) {
  std::vector<SqlValue> values;
  for (size_t i = 0; i < names.size(); ++i) values.push_back(next_value(r));
  return SqlRow(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
}

}  // namespace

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
