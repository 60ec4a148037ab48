#pragma once
// Helpers of this component's tests and fuzz targets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/text_codec.h"

namespace tolm_rivo_client::test {

using Bytes = std::vector<uint8_t>;

// Hex with blanks and line breaks allowed between bytes.
inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n') compact += c;
  }
  auto b = tolm_base::base::text::hex_decode(compact);
  return b ? *b : Bytes{};
}

// `byte` repeated n times, as hex.
inline std::string rep(std::string_view byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += byte;
    out += ' ';
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tolm_rivo_client::test
