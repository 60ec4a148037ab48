#pragma once
// SQL rows built from fuzz input, for the targets of stored-row readers.
//
// Per column a kind byte (0 NULL, 1 signed, 2 unsigned, 3 text, 4 bytes)
// and, for values, a 2-byte length and that many bytes (integers take 8 of
// them).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolm_sql/sql.h"

namespace fuzz_support {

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

inline SqlValue next_value(Reader& r) {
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

inline SqlRow make_row(Reader& r, std::vector<std::string> names) {
  std::vector<SqlValue> values;
  for (size_t i = 0; i < names.size(); ++i) values.push_back(next_value(r));
  return SqlRow(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
}

}  // namespace fuzz_support
