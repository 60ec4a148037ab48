/*
 * Turns spaced hex text into bytes and object ids, and builds hex strings from a repeated byte or
 * from plain text, so that a test can join pieces with + and decode the result once.
 */
#pragma once
// Byte vectors for the core objects' tests, written as spaced hex.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_core::test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(std::string_view spaced) {
  std::string text(spaced);
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }), text.end());
  auto out = tolm_base::base::text::hex_decode(text);
  // Text that does not decode becomes an empty vector, not an error.
  return out ? *out : Bytes{};
}

inline std::string fill(uint8_t b, size_t n = 32) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b);
  return out;
}

inline std::string ascii(std::string_view s) { return tolm_base::base::text::hex_encode(Bytes(s.begin(), s.end())); }

inline tolm_base::ObjectId id_of(std::string_view spaced) {
  return *tolm_base::ObjectId::try_from(hex(spaced));
}

}  // namespace tolm_core::test
