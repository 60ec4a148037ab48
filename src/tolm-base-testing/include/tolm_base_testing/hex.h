#pragma once
// Byte vectors written as hexadecimal text, for the tests of every codec.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tolm_base_testing {

// The bytes of `text`, two hexadecimal digits a byte; spaces and line breaks
// between them are passed over.
inline std::vector<uint8_t> hex(std::string_view text) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  std::vector<uint8_t> out;
  uint8_t hi = 0;
  bool have = false;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    if (have) out.push_back(static_cast<uint8_t>(hi << 4 | nibble(c)));
    else hi = nibble(c);
    have = !have;
  }
  return out;
}

// The parts one after the other.
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tolm_base_testing
