#pragma once
// Small text codecs shared by every text form of the system: base58 with the
// Bitcoin alphabet (ids, hashes, unique ids), base36 (read-only, for ids) and
// lower-case hex. Each decoder reports what was wrong and where, so the id
// and hash parsers can put it into their own messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolm_base::base::text {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string base58_encode(std::span<const uint8_t> bytes);

// A base58 decoder fault: a character outside the alphabet (with the byte and
// its position) or an output that does not fit the caller's limit.
struct Base58Error {
  enum Kind : uint8_t { InvalidCharacter, InvalidLength };
  Kind kind = InvalidCharacter;
  char character = 0;
  size_t index = 0;
  // "InvalidBase58Character('0', 3)" or "InvalidBase58Length".
  std::string debug_string() const;
};

struct Base58Decoded {
  std::vector<uint8_t> bytes;
  // Set when the text is valid base58 but decodes to more than max_len
  // bytes; decoding stops there, so a long text costs no more than a short
  // one. bytes then holds nothing useful.
  bool too_long = false;
};

// Every character is checked first, so a bad character is always reported as
// such, wherever it sits. max_len bounds the work on outside text.
std::optional<Base58Decoded> base58_decode(std::string_view text, size_t max_len,
                                           Base58Error* error = nullptr);

// base36 input: ASCII letters in either case; each leading "0" is a leading
// zero byte, the empty text gives no bytes. Fails (nullopt) on any other
// character. Decoding stops once the result passes max_len (too_long).
std::optional<Base58Decoded> base36_decode(std::string_view text, size_t max_len);

// Lower-case hex, most significant nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);

struct HexError {
  enum Kind : uint8_t { OddLength, InvalidCharacter, InvalidStringLength };
  Kind kind = OddLength;
  char character = 0;
  size_t index = 0;
  // "Odd number of digits", "Invalid character 'g' at position 5",
  // "Invalid string length".
  std::string message() const;
};

// Two digits per byte, either case. An odd length is reported before any bad
// character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text, HexError* error = nullptr);

// A character for a message: itself when printable ASCII, else \xNN.
std::string char_text(char c);

// UTF-8 as the standard defines it: shortest forms only, no surrogates,
// nothing past U+10FFFF. The one validator of the system: the raw and
// protobuf codecs, configuration readers and file names all use it.
//
// Length (1 to 4) of the well-formed sequence that starts at s[i], or 0 when
// none does there. i must be below s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);
bool is_valid_utf8(std::string_view s);
inline bool is_valid_utf8(std::span<const uint8_t> s) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}
// The text with each byte that starts no well-formed sequence replaced by
// U+FFFD, for showing names that need not be text.
std::string lossy_utf8(std::string_view s);

}  // namespace tolm_base::base::text
