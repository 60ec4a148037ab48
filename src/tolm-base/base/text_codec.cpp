/*
 * Converts bytes to and from base58, base36 and hex text, and checks or repairs UTF-8. The base58
 * and base36 decoders first verify every character and then share decode_radix, which does long
 * multiplication under a length limit. A bad character gives an empty optional, while too long a
 * number gives a result with too_long set, so callers have to check both. Both UTF-8 scanners rely
 * on utf8_sequence_length to judge one sequence at a time.
 */
#include "tolm_base/base/text_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>

namespace tolm_base::base::text {

namespace {

// Maps each byte value to its digit, with -1 for bytes outside the alphabet. The entries must be
// signed for that mark, and lookups must cast to uint8_t because a plain char can be negative.
constexpr std::array<int8_t, 256> make_base58_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    t[static_cast<uint8_t>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr auto kBase58Table = make_base58_table();

int base36_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Big-endian digits in base `radix` to big-endian bytes, with one zero byte
// per leading zero digit. Stops with too_long once the result passes max_len:
// the number only grows with every further digit.
template <class DigitOf>
Base58Decoded decode_radix(std::string_view text, uint32_t radix, char zero_char, size_t max_len,
                           DigitOf digit_of) {
  Base58Decoded out;
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == zero_char) ++zeros;
  // Each leading zero digit becomes a whole byte, so zeros alone can pass the limit before any
  // arithmetic is done.
  if (zeros > max_len) {
    out.too_long = true;
    return out;
  }
  std::vector<uint8_t> le;  // the number, little-endian
  // Capped by max_len as well as by the text, so a huge input does not reserve memory in
  // proportion to its length.
  le.reserve(std::min(text.size(), max_len + 1));
  for (size_t i = zeros; i < text.size(); ++i) {
    // The callers have already refused bad characters; a -1 here would become a huge carry.
    uint32_t carry = static_cast<uint32_t>(digit_of(text[i]));
    // Multiplies the number so far by radix and adds the new digit, lowest byte first. For "7ps"
    // in base 36 it goes from 7 to 7*36 + 25 = 277 and then to 277*36 + 28 = 10000, held as 10 27
    // and returned as 27 10.
    for (auto& b : le) {
      carry += static_cast<uint32_t>(b) * radix;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      le.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
    // Testing after every digit keeps le near max_len bytes, so the cost grows with the text
    // length and not with its square.
    if (zeros + le.size() > max_len) {
      out.too_long = true;
      return out;
    }
  }
  out.bytes.assign(zeros, 0);
  out.bytes.insert(out.bytes.end(), le.rbegin(), le.rend());
  return out;
}

}  // namespace

// Printable ASCII stays as it is; control characters, DEL and bytes from 0x80 up become \x and two
// hex digits, so messages remain plain ASCII.
std::string char_text(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  return fmt::format("\\x{:02x}", u);
}

std::string base58_encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base-58 digits, little-endian
  // One byte needs log(256)/log(58), about 1.366, base58 digits. 138/100 lies just above that, and
  // the 1 makes up for integer division.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    // Multiplies the number by 256 and adds the next byte, in base 58. The single byte 0x61 is 97
    // = 1*58 + 39, so digits holds 39, 1 and is read backwards as "2g".
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so each is written as a '1' to keep the length
  // recoverable.
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

std::string Base58Error::debug_string() const {
  if (kind == InvalidLength) return "InvalidBase58Length";
  return fmt::format("InvalidBase58Character('{}', {})", char_text(character), index);
}

std::optional<Base58Decoded> base58_decode(std::string_view text, size_t max_len, Base58Error* error) {
  // Checks the whole text before decoding, so a bad character is reported even when it stands
  // beyond the point where the limit would stop the decoder.
  for (size_t i = 0; i < text.size(); ++i) {
    if (kBase58Table[static_cast<uint8_t>(text[i])] < 0) {
      if (error) *error = Base58Error{Base58Error::InvalidCharacter, text[i], i};
      return std::nullopt;
    }
  }
  return decode_radix(text, 58, '1', max_len,
                      [](char c) { return kBase58Table[static_cast<uint8_t>(c)]; });
}

std::optional<Base58Decoded> base36_decode(std::string_view text, size_t max_len) {
  for (char c : text) {
    if (base36_digit(c) < 0) return std::nullopt;
  }
  return decode_radix(text, 36, '0', max_len, base36_digit);
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string HexError::message() const {
  switch (kind) {
    case OddLength: return "Odd number of digits";
    case InvalidCharacter:
      return fmt::format("Invalid character '{}' at position {}", char_text(character), index);
    // Leaves the switch for the return below, which also gives the function a result on every
    // path.
    case InvalidStringLength: break;
  }
  return "Invalid string length";
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text, HexError* error) {
  // An even length is what makes reading text[i + 1] in the loop valid.
  if (text.size() % 2 != 0) {
    if (error) *error = HexError{HexError::OddLength, 0, 0};
    return std::nullopt;
  }
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the left one is reported, so the position is that of
      // the first fault.
      size_t at = hi < 0 ? i : i + 1;
      if (error) *error = HexError{HexError::InvalidCharacter, text[at], at};
      return std::nullopt;
    }
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

// Returns the length of the well-formed sequence starting at i, or 0 if there is none. The caller
// must ensure i < s.size(), as the lead byte is read without a check.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  // Lead bytes C0, C1 and F5-FF can only start overlong or out-of-range
  // forms; the second byte's range rules out the rest (RFC 3629, section 4).
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;       // overlong
    else if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Has to precede the reads below, which would otherwise run past a truncated sequence.
  if (s.size() - i < n) return 0;
  // The second byte alone has a range that depends on the lead byte; later ones need just the
  // continuation bits.
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Texts are mostly ASCII: skip it eight bytes at a time.
    while (s.size() - i >= 8) {
      // memcpy reads the word without requiring alignment. The mask tests the top bit of all eight
      // bytes, so byte order does not matter.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip may have consumed the whole text, and utf8_sequence_length must not be called at
    // the end.
    if (i == s.size()) break;
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // Writes U+FFFD and moves on by a single byte, so scanning resumes at the very next byte and
      // valid text after a fault is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tolm_base::base::text
