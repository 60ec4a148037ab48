/*
 * Small helpers for the SQL stores: a default clock, checks on text and ids that answer
 * InvalidParam with the type and operation named, and a translation for errors met while reading a
 * stored column.
 */
#include "tolm_mini/yro_store/store_util.h"

#include <fmt/core.h>

#include "tolm_base/base/time.h"

namespace tolm_mini::yro_store {

StoreClock default_store_clock() {
  return [] { return tolm_base::halvo_time_now(); };
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char ch : text) {
    // Bytes of the form 10xxxxxx continue a character, so only the others count: the two bytes C3
    // A9 make one character.
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

tolm_base::HalvoResult<void> check_column_text(std::string_view type, std::string_view op, std::string_view field,
                                               std::string_view text, size_t max_chars, bool utf8_column) {
  auto bad = [&](std::string_view why) {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidParam,
                                 fmt::format("{}::{}/{} error: {}", type, op, field, why));
  };
  if (utf8_length(text) > max_chars) return bad(fmt::format("longer than {} characters", max_chars));
  if (utf8_column) {
    for (unsigned char ch : text) {
      // Four-byte characters start at F0, and MySQL's utf8 stores at most three bytes each.
      if (ch >= 0xF0) return bad("holds a 4-byte UTF-8 character, which a utf8 column cannot store");
    }
  }
  return {};
}

}  // namespace tolm_mini::yro_store

namespace tolm_mini::yro_store {

tolm_base::HalvoResult<void> check_spliced_id(std::string_view type, std::string_view op, std::string_view text) {
  static constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // Only letters and digits pass, so no quote can reach a statement the id is spliced into.
  if (text.empty() || text.size() > 45 || text.find_first_not_of(kBase58) != std::string_view::npos) {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidParam,
                                 fmt::format("{}::{}/id error: not a base58 id: {}", type, op, text));
  }
  return {};
}

tolm_base::HalvoError stored_column_error(const tolm_base::HalvoError& e) {
  // NotFound would read as an absent row, so it becomes InvalidData; other errors pass unchanged.
  if (e.code() != tolm_base::HalvoErrorCode::NotFound) return e;
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidData, e.msg());
}

}  // namespace tolm_mini::yro_store
