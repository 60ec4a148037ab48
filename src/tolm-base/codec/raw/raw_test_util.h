#pragma once
// Helpers of the raw codec tests: byte vectors written as hex text, and
// checks of a failure's kind and exact message.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::codec::raw::testing {

// "40 05" -> {0x40, 0x05}; blanks are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                             : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd hex text: " << text;
  return out;
}

// A row of a failure table: input bytes as hex text and the exact message.
struct HexFailure {
  const char* bytes;
  const char* msg;
};

// The whole encoding of a value, which must succeed.
template <class T>
std::vector<uint8_t> bytes_of(const T& v, Purpose p = std::nullopt) {
  auto r = to_vec(v, p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// Decodes from hex text; the rest comes back as owned bytes, because a span
// into a temporary input would dangle.
template <class T>
HalvoResult<std::pair<T, std::vector<uint8_t>>> decode_hex(std::string_view text) {
  const auto input = hex(text);
  HALVO_TRY(auto d, decode<T>(input));
  return std::pair<T, std::vector<uint8_t>>{std::move(d.first),
                                            std::vector<uint8_t>(d.second.begin(), d.second.end())};
}

template <class R>
::testing::AssertionResult fails_with(const R& r, HalvoErrorCode code, std::string_view msg) {
  if (r.ok()) return ::testing::AssertionFailure() << "succeeded, expected: " << msg;
  if (r.error().code() != code || r.error().msg() != msg) {
    return ::testing::AssertionFailure() << "got " << r.error().to_string() << ", expected "
                                         << code.debug_string() << " \"" << msg << "\"";
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult out_of_limit(const auto& r, std::string_view msg) {
  return fails_with(r, HalvoErrorCode::OutOfLimit, msg);
}

}  // namespace tolm_base::codec::raw::testing
