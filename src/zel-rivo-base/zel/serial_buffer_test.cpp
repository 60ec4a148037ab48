/*
 * Pins the byte format by comparing written output with literal bytes and reading values back
 * through a second buffer over a span. Literal bytes matter because a round trip alone would miss
 * a mistake shared by writer and reader. Failures are checked by code and, in most tests, by exact
 * text, along with whether the vector or the read position stayed as it was.
 */
#include "zel_rivo_base/zel/serial_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "zel_rivo_testing/error_text.h"

#include "tolm_base/log/log.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using Bytes = std::vector<uint8_t>;

using zel_rivo_testing::error_text;

TEST(SerialBufferTest, VarU32Vectors) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {4294967295u, {0xff, 0xff, 0xff, 0xff, 0x0f}},
  };
  // Reading keeps the low 32 bits of a fifth byte: bits above them fall away.
  const Case read_only[] = {
      {4294967295u, {0xff, 0xff, 0xff, 0xff, 0x7f}},
      {0x0fffffffu, {0xff, 0xff, 0xff, 0xff, 0x10}},
      {0u, {0x80, 0x80, 0x80, 0x80, 0x70}},
  };
  // These inputs go through the reader only: push_var_u32 has four bits left for a fifth byte and
  // so never writes one above 0x0f. In the second case 0x10 << 28 is bit 32, which is lost,
  // leaving 0x0fffffff.
  for (const auto& c : read_only) {
    SerialBuffer r(std::span<const uint8_t>(c.bytes));
    auto v = r.get_var_u32();
    ASSERT_TRUE(v.ok()) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_FALSE(r.has_remaining());
  }
  for (const auto& c : cases) {
    Bytes out;
    SerialBuffer w(out);
    w.push_var_u32(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(w.length(), c.bytes.size());
    SerialBuffer r(std::span<const uint8_t>(c.bytes));
    auto v = r.get_var_u32();
    ASSERT_TRUE(v.ok()) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_FALSE(r.has_remaining());
  }
}

TEST(SerialBufferTest, VarU32RefusesValuesPastFiveBytes) {
  const Bytes cases[] = {
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // a sixth byte
      {0xff, 0xff, 0xff, 0xff, 0xff, 0x0f},
      {0x80, 0x80},                          // cut short
  };
  // The first two inputs fail on the fifth byte, whose top bit says more follows. The last fails
  // inside get_u8 when the input runs out; both ways give the same code.
  for (const auto& bytes : cases) {
    SerialBuffer r{std::span<const uint8_t>(bytes)};
    auto v = r.get_var_u32();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().code(), HalvoErrorCode::Failed);
  }
}

// A length the 32-bit prefix cannot hold is refused, nothing appended. The
// bytes are address space only (never touched, never backed by memory).
TEST(SerialBufferTest, PushBytesRefusesLengthsPast4GiB) {
  // This is 4294967297, which would become 1 if cut to 32 bits, so a missing check would show as a
  // short, plausible write.
  const size_t big = (size_t{1} << 32) + 1;
  // MAP_NORESERVE lets the range be mapped without setting memory aside. The test relies on
  // push_bytes looking at the size before it reads a single byte.
  void* area = ::mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  // The byte already present lets the test tell "nothing appended" from "vector cleared".
  Bytes out{7};
  SerialBuffer w(out);
  auto r = w.push_bytes({static_cast<const uint8_t*>(area), big});
  ::munmap(area, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(error_text(r.error()), "push_bytes length 4294967297 is above the 32-bit limit");
  EXPECT_EQ(out, Bytes{7});
  EXPECT_EQ(w.length(), 1u);
}

TEST(SerialBufferTest, NameVectors) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // The packed number is written low byte first, so the first character ends up in the last byte:
  // "a" is symbol 6 in the top five bits, giving 0x30. Twelve 'z' (31) and a 'j' (15) set all 64
  // bits.
  const Case cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a", {0, 0, 0, 0, 0, 0, 0, 0x30}},
      {"bind", {0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0xa6, 0x3b}},
      {"zzzzzzzzzzzzj", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes out;
    SerialBuffer w(out);
    ASSERT_TRUE(w.push_name(c.text).ok()) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
    SerialBuffer r{std::span<const uint8_t>(out)};
    auto back = r.get_name();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.text);
  }
}

TEST(SerialBufferTest, NameDropsTrailingDots) {
  Bytes out;
  SerialBuffer w(out);
  ASSERT_TRUE(w.push_name("abc..").ok());
  SerialBuffer r{std::span<const uint8_t>(out)};
  EXPECT_EQ(*r.get_name(), "abc");
}

TEST(SerialBufferTest, RefusesBadNamesAndAppendsNothing) {
  // The first name is thirteen long but ends in 'k', one past the last symbol that fits; the
  // second is fourteen long. The rest hold a character outside the alphabet, such as 'A', '0' or
  // '-'.
  const std::string bad[] = {"zzzzzzzzzzzzk", "abcdefghijklmn", "Abc", "a0", "a6", "a9", "a-b"};
  for (const auto& text : bad) {
    tolm_base::log::ScopedCapture cap;
    Bytes out = {0x01};
    SerialBuffer w(out);
    auto r = w.push_name(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
    EXPECT_EQ(error_text(r.error()),
              "Name should be less than 13 characters, or less than 14 if last character is "
              "between 1-5 or a-j, and only contain the following symbols "
              ".12345abcdefghijklmnopqrstuvwxyz");
    // The full message also carries the source file, which error_text leaves out of the comparison
    // above.
    EXPECT_NE(r.error().msg().find("serial_buffer.cpp:"), std::string::npos);
    EXPECT_EQ(out, Bytes{0x01});
    EXPECT_EQ(w.length(), 1u);
    EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Error, "zel_rivo_base::zel::serial_buffer",
                              "Name should be"));
  }
}

TEST(SerialBufferTest, FixedWidthLittleEndian) {
  Bytes out;
  SerialBuffer w(out);
  // The values are chosen so that the bytes count up from 1 to 15; any swapped byte order breaks
  // the run. The 2 after them is the string's length prefix.
  w.push_u8(0x01);
  w.push_u16(0x0302);
  w.push_u32(0x07060504);
  w.push_u64(0x0f0e0d0c0b0a0908ull);
  const std::string s = "hi";
  ASSERT_TRUE(w.push_string(s).ok());
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2, 'h', 'i'}));
  SerialBuffer r{std::span<const uint8_t>(out)};
  EXPECT_EQ(*r.get_u8(), 0x01);
  EXPECT_EQ(*r.get_u16(), 0x0302);
  EXPECT_EQ(*r.get_u32(), 0x07060504u);
  EXPECT_EQ(*r.get_u64(), 0x0f0e0d0c0b0a0908ull);
  EXPECT_EQ(*r.get_string(), "hi");
  EXPECT_FALSE(r.has_remaining());
}

TEST(SerialBufferTest, ShortReadsFailAndKeepPosition) {
  const Bytes empty;
  const Bytes ten(10, 0);
  struct Case {
    const Bytes* bytes;
    uint64_t skip;
    int op;  // 0 u8, 1 u16, 2 u64, 3 raw(8)
    std::string text;
  };
  // Two cases start at position 4 of ten bytes and want eight more. The raw read reports the end
  // it would have reached, 4 + 8 = 12, while the u64 read reports where it stands, 4.
  const Case cases[] = {
      {&empty, 0, 0, "read_pos 0 length 0"},
      {&empty, 0, 1, "read_pos 0 length 0"},
      {&empty, 0, 2, "read_pos 0 length 0"},
      {&ten, 4, 3, "read_pos 12 length 10"},
      {&ten, 9, 1, "read_pos 9 length 10"},
      {&ten, 4, 2, "read_pos 4 length 10"},
  };
  for (const auto& c : cases) {
    SerialBuffer r{std::span<const uint8_t>(*c.bytes)};
    if (c.skip) {
      ASSERT_TRUE(r.get_raw(c.skip).ok());
    }
    tolm_base::HalvoError err;
    switch (c.op) {
      case 0: err = r.get_u8().error(); break;
      case 1: err = r.get_u16().error(); break;
      case 2: err = r.get_u64().error(); break;
      default: err = r.get_raw(8).error(); break;
    }
    EXPECT_EQ(err.code(), HalvoErrorCode::Failed);
    EXPECT_EQ(error_text(err), c.text);
    // A refused read must leave the position where the skip put it.
    EXPECT_EQ(r.read_pos(), c.skip);
  }
}

TEST(SerialBufferTest, StringLengthBeyondInputFails) {
  // The prefix takes five bytes and decodes to 4294967295, so the reported end is 5 + 4294967295 =
  // 4294967300. That sum needs 64 bits; in 32 it would wrap to 4.
  const Bytes bytes = {0xff, 0xff, 0xff, 0xff, 0x0f, 'a'};
  SerialBuffer r{std::span<const uint8_t>(bytes)};
  auto s = r.get_string();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(error_text(s.error()), "read_pos 4294967300 length 6");
}

TEST(SerialBufferTest, StringReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ok", "ok"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD"},            // cut 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Bytes out;
    SerialBuffer w(out);
    // push_string stores the bytes as they are, so the invalid ones reach get_string, where the
    // replacing happens. The surrogate gives three replacements because A0 is refused as second
    // byte after ED, and A0 and 80 are then each judged alone.
    ASSERT_TRUE(w.push_string(c.in).ok());
    SerialBuffer r{std::span<const uint8_t>(out)};
    auto s = r.get_string();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.out);
  }
}

}  // namespace
}  // namespace zel_rivo_base::zel
