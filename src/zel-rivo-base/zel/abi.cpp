/*
 * Reads a contract's packed ABI into an AbiDef, and converts the chain's times between text and
 * Unix seconds. from_bytes walks one SerialBuffer from front to back through the small read
 * helpers, so the order of the reads is the packed format itself, and the first failed read ends
 * the parse. Time texts go through Rfc3339Reader, and both directions rest on the same March-based
 * day count.
 */
#include "zel_rivo_base/zel/abi.h"

#include <fmt/core.h>

#include "zel_rivo_base/zel/serial_buffer.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::serialize";
using tolm_base::HalvoErrorCode;

// Every list element takes at least one byte, so a count read from the data
// can never make us loop or allocate past the input: the reads fail first.
template <class T, class F>
HalvoResult<std::vector<T>> read_list(SerialBuffer& b, F read_one) {
  HALVO_TRY(uint32_t n, b.get_var_u32());
  // No reserve(n) here: a huge count in a short input would allocate before the first read could
  // fail.
  std::vector<T> out;
  for (uint32_t i = 0; i < n; ++i) {
    HALVO_TRY(T v, read_one(b));
    out.push_back(std::move(v));
  }
  return out;
}

HalvoResult<std::vector<std::string>> read_strings(SerialBuffer& b) {
  return read_list<std::string>(b, [](SerialBuffer& s) { return s.get_string(); });
}

HalvoResult<TypeDef> read_type(SerialBuffer& b) {
  TypeDef t;
  HALVO_TRY(t.new_type_name, b.get_string());
  HALVO_TRY(t.type, b.get_string());
  return t;
}

HalvoResult<FieldDef> read_field(SerialBuffer& b) {
  FieldDef f;
  HALVO_TRY(f.name, b.get_string());
  HALVO_TRY(f.type, b.get_string());
  return f;
}

HalvoResult<StructDef> read_struct(SerialBuffer& b) {
  StructDef s;
  HALVO_TRY(s.name, b.get_string());
  HALVO_TRY(s.base, b.get_string());
  HALVO_TRY(s.fields, read_list<FieldDef>(b, read_field));
  return s;
}

HalvoResult<ActionDef> read_action(SerialBuffer& b) {
  ActionDef a;
  // The name is in the chain's packed name form while the type is a plain string, so the two
  // readers are not interchangeable.
  HALVO_TRY(a.name, b.get_name());
  HALVO_TRY(a.type, b.get_string());
  HALVO_TRY(a.ricardian_contract, b.get_string());
  return a;
}

HalvoResult<TableDef> read_table(SerialBuffer& b) {
  TableDef t;
  HALVO_TRY(t.name, b.get_name());
  HALVO_TRY(t.index_type, b.get_string());
  HALVO_TRY(t.key_names, read_strings(b));
  HALVO_TRY(t.key_types, read_strings(b));
  HALVO_TRY(t.type, b.get_string());
  return t;
}

HalvoResult<ClausePair> read_clause(SerialBuffer& b) {
  ClausePair c;
  HALVO_TRY(c.id, b.get_string());
  HALVO_TRY(c.body, b.get_string());
  return c;
}

HalvoResult<ErrorMessage> read_error_message(SerialBuffer& b) {
  ErrorMessage m;
  HALVO_TRY(m.error_code, b.get_u64());
  HALVO_TRY(m.error_msg, b.get_string());
  return m;
}

HalvoResult<AbiExtension> read_extension(SerialBuffer& b) {
  AbiExtension e;
  HALVO_TRY(e.tag, b.get_u16());
  HALVO_TRY(e.value, b.get_bytes());
  return e;
}

HalvoResult<VariantDef> read_variant(SerialBuffer& b) {
  VariantDef v;
  HALVO_TRY(v.name, b.get_string());
  HALVO_TRY(v.types, read_strings(b));
  return v;
}

HalvoResult<ActionResultDef> read_action_result(SerialBuffer& b) {
  ActionResultDef r;
  HALVO_TRY(r.name, b.get_name());
  HALVO_TRY(r.result_type, b.get_string());
  return r;
}

}  // namespace

HalvoResult<AbiDef> AbiDef::from_bytes(std::span<const uint8_t> bytes) {
  SerialBuffer b(bytes);
  AbiDef abi;
  HALVO_TRY(abi.version, b.get_string());
  // Only the 13-character prefix is compared, so "eosio::abi/1.2" is read and "eosio::abi/2.0" is
  // refused before any list is touched.
  if (abi.version.size() < 13 || abi.version.compare(0, 13, "eosio::abi/1.") != 0) {
    return ZEL_ERROR(HalvoErrorCode::NotSupport, kTarget, "version " + abi.version);
  }
  HALVO_TRY(abi.types, read_list<TypeDef>(b, read_type));
  HALVO_TRY(abi.structs, read_list<StructDef>(b, read_struct));
  HALVO_TRY(abi.actions, read_list<ActionDef>(b, read_action));
  HALVO_TRY(abi.tables, read_list<TableDef>(b, read_table));
  HALVO_TRY(abi.ricardian_clauses, read_list<ClausePair>(b, read_clause));
  HALVO_TRY(abi.error_messages, read_list<ErrorMessage>(b, read_error_message));
  HALVO_TRY(abi.abi_extensions, read_list<AbiExtension>(b, read_extension));
  // The last two lists may be absent: input that ends here leaves them empty. Action results can
  // only follow variants, so an ABI with results but no variants must carry a zero variant count.
  if (b.has_remaining()) {
    HALVO_TRY(abi.variants, read_list<VariantDef>(b, read_variant));
  }
  if (b.has_remaining()) {
    HALVO_TRY(abi.action_results, read_list<ActionResultDef>(b, read_action_result));
  }
  return abi;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts January and February in the year before and the leap day at the
  // year's end.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The 399 makes the division round down for negative years,
  // so yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * months + 2) / 5 is the number of days before a month counted from March: 0 for March,
  // 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01: that date has era 4 and doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, by the same eras and March-based years.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the era's last day, 146096 - 100 + 4 - 1 =
  // 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March: doy 306 gives 1532 / 153 = 10, which becomes January, and the year then
  // moves on by one.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table; read() checks the month first.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A small RFC 3339 reader; its failure reasons are the chain client's texts.
class Rfc3339Reader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit Rfc3339Reader(std::string_view s) : s_(s) {}

  // Unix seconds, or the reason it cannot be read.
  bool read(int64_t& out, std::string_view& reason) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first part that fails, and that helper has already set the reason.
    if (!digits(4, year, reason) || !lit("-", reason) || !digits(2, month, reason) ||
        !lit("-", reason) || !digits(2, day, reason) || !lit("Tt", reason) ||
        !digits(2, hour, reason) || !lit(":", reason) || !digits(2, minute, reason) ||
        !lit(":", reason) || !digits(2, second, reason)) {
      return false;
    }
    // A fraction needs at least one digit and is then dropped, not rounded.
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == start) return fail(reason);
    }
    int64_t offset = 0;
    if (pos_ >= s_.size()) return premature(reason);
    char z = s_[pos_];
    if (z == 'Z' || z == 'z') {
      ++pos_;
    } else if (z == '+' || z == '-') {
      ++pos_;
      unsigned oh = 0, om = 0;
      if (!digits(2, oh, reason) || !lit(":", reason) || !digits(2, om, reason)) return false;
      if (oh > 23 || om > 59) return out_of_range(reason);
      // Subtracted at the end, so 02:00+02:00 becomes 00:00 UTC.
      offset = (z == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
    } else {
      return fail(reason);
    }
    if (pos_ != s_.size()) {
      reason = "trailing input";
      return false;
    }
    // Checked only after the whole text is read, so a syntax error is reported ahead of a month,
    // day or time out of range.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60) {
      return out_of_range(reason);
    }
    // Catches dates such as 2023-02-29 or April 31, which pass the plain 1..31 check.
    if (day > days_in_month(year, month)) {
      reason = "no possible date and time matching input";
      return false;
    }
    // A leap second reads as the last second of its minute.
    if (second == 60) second = 59;
    out = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return true;
  }

 private:
  // Takes exactly n digits, with no sign or space.
  bool digits(int n, unsigned& v, std::string_view& reason) {
    v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= s_.size()) return premature(reason);
      char c = s_[pos_];
      if (c < '0' || c > '9') return fail(reason);
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return true;
  }
  // Takes one character out of the allowed set, so "Tt" accepts either case.
  bool lit(std::string_view allowed, std::string_view& reason) {
    if (pos_ >= s_.size()) return premature(reason);
    if (allowed.find(s_[pos_]) == std::string_view::npos) return fail(reason);
    ++pos_;
    return true;
  }
  static bool premature(std::string_view& reason) {
    reason = "premature end of input";
    return false;
  }
  static bool fail(std::string_view& reason) {
    reason = "input contains invalid characters";
    return false;
  }
  static bool out_of_range(std::string_view& reason) {
    reason = "input is out of range";
    return false;
  }

  std::string_view s_;
  // Never reset, so a reader serves a single read().
  size_t pos_ = 0;
};

}  // namespace

HalvoResult<int64_t> parse_time_point_sec(std::string_view text) {
  // Chain times carry no zone and are read as UTC, so the reader is given a "Z". A text that
  // already ends in "Z" therefore fails with "trailing input".
  std::string with_zone(text);
  with_zone.push_back('Z');
  Rfc3339Reader reader(with_zone);
  int64_t out = 0;
  std::string_view reason;
  if (!reader.read(out, reason)) {
    return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget,
                     fmt::format("Invalid time format {} err {}", text, reason));
  }
  return out;
}

HalvoResult<std::string> format_time_point_sec(int64_t seconds) {
  // Years 0000-9999: what the four-digit pattern can hold.
  constexpr int64_t kMin = -62167219200;  // 0000-01-01T00:00:00
  constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59
  // The range check also keeps the negation of seconds below from overflowing.
  if (seconds < kMin || seconds > kMax) {
    return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget,
                     fmt::format("time point {} out of range", seconds));
  }
  // Rounds down for negative times so that rem stays in 0..86399: -1 gives day -1 and rem 86399,
  // or 1969-12-31T23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rem = seconds - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem % 3600 / 60,
                     rem % 60);
}

HalvoResult<std::string> reverse_hex_bytes(std::string_view text) {
  if (text.size() < 8) {
    return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget,
                     fmt::format("reverse_hex_bytes needs 8 characters, got {}", text.size()));
  }
  std::string out;
  out.reserve(8);
  // Takes the first four pairs from last to first: "12345678" gives "78563412". Later characters
  // are ignored, and none are checked to be hex.
  for (int i = 3; i >= 0; --i) out.append(text.substr(static_cast<size_t>(i) * 2, 2));
  return out;
}

}  // namespace zel_rivo_base::zel
