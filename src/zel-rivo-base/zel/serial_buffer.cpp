/*
 * Reads and writes a little-endian binary format: fixed-width integers, variable-length 32-bit
 * numbers, length-prefixed bytes and text, and names packed into 64 bits. A buffer made from a
 * vector appends to it; one made from a span only reads. Every write goes through append, which
 * keeps length_ in step with the vector, and every read passes need before the position moves. No
 * type marks are written, so values must be read in the order they were pushed.
 */
#include "zel_rivo_base/zel/serial_buffer.h"

#include <cassert>

#include <fmt/core.h>

#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::serial_buffer";
using tolm_base::HalvoErrorCode;

constexpr std::string_view kNameMessage =
    "Name should be less than 13 characters, or less than 14 if last character is between 1-5 or "
    "a-j, and only contain the following symbols .12345abcdefghijklmnopqrstuvwxyz";

// Symbol value of a name character, or -1.
int symbol_of(char c) {
  // Symbols fill five bits: '.' is 0, '1' to '5' are 1 to 5, and 'a' to 'z' are 6 to 31.
  if (c == '.') return 0;
  if (c >= '1' && c <= '5') return c - '1' + 1;
  if (c >= 'a' && c <= 'z') return c - 'a' + 6;
  return -1;
}

// Inverse of symbol_of for 0 to 31; name_from_u64 masks its values to stay in that range.
char char_of(uint64_t symbol) {
  if (symbol >= 6) return static_cast<char>('a' + (symbol - 6));
  if (symbol >= 1) return static_cast<char>('1' + (symbol - 1));
  return '.';
}

}  // namespace

HalvoResult<uint64_t> name_to_u64(std::string_view text) {
  bool ok = text.size() <= 13;
  uint64_t value = 0;
  for (size_t i = 0; ok && i < text.size(); ++i) {
    int s = symbol_of(text[i]);
    // Twelve characters of five bits leave four for the thirteenth, so 'j' (15) is the last that
    // fits; 'k' (16) would run into the twelfth character's bits.
    if (s < 0 || (i == 12 && s > 15)) {
      ok = false;
      break;
    }
    if (i < 12) {
      // The shift falls from 59 to 4, so "a" becomes 6 << 59, and unused places stay zero, the
      // same as dots.
      value |= static_cast<uint64_t>(s) << (59 - 5 * i);
    } else {
      value |= static_cast<uint64_t>(s);
    }
  }
  if (!ok) return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, kNameMessage);
  return value;
}

// Padding and real trailing dots are both zero, so both are stripped: "abc.." comes back as "abc",
// and zero as an empty string.
std::string name_from_u64(uint64_t value) {
  std::string out;
  out.reserve(13);
  for (int i = 0; i < 12; ++i) out.push_back(char_of((value >> (59 - 5 * i)) & 0x1f));
  out.push_back(char_of(value & 0x0f));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Bytes that can start no sequence (0x80 to 0xC1, 0xF5 and above) match no branch and leave
    // width at 0.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and code
      // points above U+10FFFF (F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (width == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    size_t j = i + 1;
    // If the second byte does not fit, j stays at i + 1 and that byte is looked at again as a
    // possible start: E2 41 gives one replacement, then 'A'.
    bool good = j < n && s[j] >= lo && s[j] <= hi;
    if (good) {
      ++j;
      while (j < i + width) {
        if (j >= n || s[j] < 0x80 || s[j] > 0xBF) {
          good = false;
          break;
        }
        ++j;
      }
    }
    if (good) {
      out.append(in.substr(i, width));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

// Writing starts after the bytes already there, which length_ counts too. The vector is held by
// pointer and must outlive the buffer.
SerialBuffer::SerialBuffer(std::vector<uint8_t>& bytes) : out_(&bytes), length_(bytes.size()) {}

SerialBuffer::SerialBuffer(std::span<const uint8_t> bytes) : ro_(bytes.data()), length_(bytes.size()) {}

void SerialBuffer::append(const uint8_t* p, size_t n) {
  assert(out_ != nullptr && "push on a read-only SerialBuffer");
  out_->insert(out_->end(), p, p + n);
  length_ += n;
}

void SerialBuffer::push_u8(uint8_t v) { append(&v, 1); }

void SerialBuffer::push_u16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  append(b, 2);
}

void SerialBuffer::push_u32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  append(b, 4);
}

void SerialBuffer::push_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  append(b, 8);
}

void SerialBuffer::push_var_u32(uint32_t v) {
  uint8_t b[5];
  size_t n = 0;
  // Seven bits per byte, lowest first, with the top bit meaning more follows: 300 gives 0x2c |
  // 0x80 = 0xac, then 300 >> 7 = 0x02.
  while (v >= 128) {
    b[n++] = static_cast<uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  b[n++] = static_cast<uint8_t>(v);
  append(b, n);
}

void SerialBuffer::push_raw(std::span<const uint8_t> data) { append(data.data(), data.size()); }

HalvoResult<void> SerialBuffer::push_bytes(std::span<const uint8_t> data) {
  // The length prefix holds 32 bits: a longer value would be written with a
  // cut length and bytes that the reader takes for what follows.
  if (data.size() > UINT32_MAX) {
    return ZEL_ERROR(HalvoErrorCode::OutOfLimit, kTarget,
                     fmt::format("push_bytes length {} is above the 32-bit limit", data.size()));
  }
  push_var_u32(static_cast<uint32_t>(data.size()));
  push_raw(data);
  return {};
}

HalvoResult<void> SerialBuffer::push_string(std::string_view text) {
  return push_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

HalvoResult<void> SerialBuffer::push_name(std::string_view text) {
  HALVO_TRY(uint64_t v, name_to_u64(text));
  push_u64(v);
  return {};
}

HalvoResult<void> SerialBuffer::need(uint64_t n, bool report_end) const {
  // Testing n against length_ first keeps length_ - n from wrapping, and read_pos_ + n is not
  // needed for the check. With length 10 and position 4, n = 8 fails because 4 > 2.
  if (n <= length_ && read_pos_ <= length_ - n) return {};
  // get_raw reports the end it would have reached; the others where they are.
  uint64_t shown = report_end ? read_pos_ + n : read_pos_;
  return ZEL_ERROR(HalvoErrorCode::Failed, kTarget,
                   fmt::format("read_pos {} length {}", shown, length_));
}

HalvoResult<uint8_t> SerialBuffer::get_u8() {
  HALVO_CHECK(need(1, false));
  return data()[read_pos_++];
}

HalvoResult<uint16_t> SerialBuffer::get_u16() {
  HALVO_CHECK(need(2, false));
  const uint8_t* p = data() + read_pos_;
  read_pos_ += 2;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

HalvoResult<uint32_t> SerialBuffer::get_u32() {
  HALVO_CHECK(need(4, false));
  const uint8_t* p = data() + read_pos_;
  read_pos_ += 4;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

HalvoResult<uint64_t> SerialBuffer::get_u64() {
  HALVO_CHECK(need(8, false));
  const uint8_t* p = data() + read_pos_;
  read_pos_ += 8;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

HalvoResult<std::vector<uint8_t>> SerialBuffer::get_raw(uint64_t n) {
  // The check comes before the copy, so a huge claimed length is refused without allocating for
  // it.
  HALVO_CHECK(need(n, true));
  const uint8_t* p = data() + read_pos_;
  read_pos_ += n;
  return std::vector<uint8_t>(p, p + n);
}

HalvoResult<uint32_t> SerialBuffer::get_var_u32() {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    // Each byte is consumed as it is read, so a failure here leaves the position moved, unlike the
    // fixed-width getters.
    HALVO_TRY(uint8_t b, get_u8());
    // The bits of a fifth byte above the 32nd fall away; a value that goes
    // on past it is refused.
    if (i == 4 && b >= 0x80) {
      return ZEL_ERROR(HalvoErrorCode::Failed, kTarget,
                       fmt::format("var_u32 longer than five bytes at read_pos {}", read_pos_ - 1));
    }
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  return v;  // unreachable: a fifth byte either ends the value or fails
}

HalvoResult<std::string> SerialBuffer::get_name() {
  HALVO_TRY(auto raw, get_raw(8));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | raw[i];
  return name_from_u64(v);
}

HalvoResult<std::vector<uint8_t>> SerialBuffer::get_bytes() {
  HALVO_TRY(uint32_t n, get_var_u32());
  return get_raw(n);
}

// Invalid UTF-8 does not fail but is replaced, so the text may differ from the stored bytes;
// get_bytes returns them exact.
HalvoResult<std::string> SerialBuffer::get_string() {
  HALVO_TRY(auto raw, get_bytes());
  return utf8_lossy({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

}  // namespace zel_rivo_base::zel
