#pragma once
// Small pieces the object stack's stores share: the clock they stamp rows
// with, and the checks of values against their columns, made before any SQL.

#include <cstdint>
#include <functional>
#include <string_view>

#include "tolm_base/base/result.h"

namespace tolm_mini::yro_store {

// Microseconds since 1601-01-01 UTC; halvo_time_now unless a test sets one.
using StoreClock = std::function<uint64_t()>;
StoreClock default_store_clock();

// Code points of a UTF-8 text (a column's length counts characters).
size_t utf8_length(std::string_view text);

// InvalidParam "<type>::<op>/<field> error: ..." when `text` holds more than
// `max_chars` characters, or (with `utf8_column`) a 4-byte character that a
// utf8 (3-byte) column cannot hold.
[[nodiscard]] tolm_base::HalvoResult<void> check_column_text(std::string_view type, std::string_view op,
                                                             std::string_view field, std::string_view text,
                                                             size_t max_chars, bool utf8_column);

}  // namespace tolm_mini::yro_store

namespace tolm_mini::yro_store {

// An id text about to be placed into a statement's text: base58 letters and
// digits only, or InvalidParam. Our ids always pass; the check keeps a
// future caller from splicing anything else.
[[nodiscard]] tolm_base::HalvoResult<void> check_spliced_id(std::string_view type, std::string_view op,
                                                            std::string_view text);

// A column of a stored row that is missing, NULL or of another kind: always
// InvalidData naming the column (a NotFound would read as "no row").
tolm_base::HalvoError stored_column_error(const tolm_base::HalvoError& e);

}  // namespace tolm_mini::yro_store
