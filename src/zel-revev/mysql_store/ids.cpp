/*
 * Turns bytes into base58 text and back, and prints and parses 32-byte hash values. Both base58
 * directions treat the bytes as one big number held little end first, with leading zero bytes
 * counted apart because they add nothing to that number. Parsing a hash picks the format by text
 * length and ends in the same 32-byte array either way, while printing uses lowercase hex.
 */
#include "zel_revev/mysql_store/ids.h"

#include <fmt/core.h>

namespace zel_revev::mysql_store {
namespace detail {
namespace {
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58_encode(const uint8_t* data, size_t len) {
  size_t zeros = 0;
  while (zeros < len && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base 58, little end first
  for (size_t i = zeros; i < len; ++i) {
    int carry = data[i];
    // Multiplies the number so far by 256 and adds the new byte. With d at most 57, the carry
    // passed on stays within 255. Bytes 00 3a give digits {0, 1} and the text "121".
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

HalvoResult<std::vector<uint8_t>> base58_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // little end first
  for (size_t i = ones; i < text.size(); ++i) {
    auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos)
      return HalvoError(HalvoErrorCode::InvalidFormat, "base58 decode error: bad character");
    int carry = static_cast<int>(pos);
    for (auto& b : bytes) {
      carry += b * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
    // Tested after each character, so a long text stops before the quadratic loop grows large;
    // leading '1's are not part of this count.
    if (bytes.size() > 64) return HalvoError(HalvoErrorCode::InvalidFormat, "base58 decode error: too long");
  }
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}
}  // namespace detail

std::string HashValue::to_string() const {
  std::string s;
  for (uint8_t b : bytes_) s += fmt::format("{:02x}", b);
  return s;
}

HalvoResult<HashValue> HashValue::from_str(std::string_view text) {
  std::array<uint8_t, 32> b{};
  // Text of 64 characters is read as hex only. The formats cannot clash, since 32 bytes take at
  // most 44 base58 characters.
  if (text.size() == 64) {
    for (size_t i = 0; i < 32; ++i) {
      unsigned v = 0;
      for (size_t k = 0; k < 2; ++k) {
        char ch = text[2 * i + k];
        v <<= 4;
        if (ch >= '0' && ch <= '9')
          v |= static_cast<unsigned>(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
          v |= static_cast<unsigned>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
          v |= static_cast<unsigned>(ch - 'A' + 10);
        else
          return HalvoError(HalvoErrorCode::InvalidFormat, "HashValue::from_str error: bad hex");
      }
      b[i] = static_cast<uint8_t>(v);
    }
    return HashValue(b);
  }
  HALVO_TRY(auto v, detail::base58_decode(text));
  if (v.size() != 32) return HalvoError(HalvoErrorCode::InvalidFormat, "HashValue::from_str error: not 32 bytes");
  std::copy(v.begin(), v.end(), b.begin());
  return HashValue(b);
}

}  // namespace zel_revev::mysql_store
