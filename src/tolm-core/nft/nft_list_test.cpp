/*
 * Checks the NFT list content against hand-built messages in both directions. The hex helpers and
 * file_desc build the same File from one small number, so a case can name its files by number and
 * compare whole descs. Decoding is tried with unknown fields at both levels and with faults at
 * each stage, and the last test wraps the content in a full desc to see that nothing remains
 * unread.
 */
#include "tolm_core/nft/nft_list.h"

#include <gtest/gtest.h>

#include "test/test_util.h"
#include "tolm_base/log/log.h"

namespace tolm_core::nft {
namespace {

using test::Bytes;
using test::fill;
using test::hex;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// A File desc without optional fields, self-contained: context 0008 0000,
// version 0, format 0, content size 40, len, hash. 48 bytes.
std::string file_desc_hex(uint8_t n) { return "0008 0000 00 00 0028 00000000000000" + fill(n, 1) + fill(n); }
// Must stay in step with file_desc_hex: n is both the file length and the fill byte of the hash,
// so different numbers give unequal descs.
FileDesc file_desc(uint8_t n) {
  FileDesc d;
  d.desc_content.len = n;
  d.desc_content.hash = *tolm_base::HashValue::try_from_slice(hex(fill(n)));
  return d;
}
// NftFileDesc { desc } (50 bytes) inside an nft_list entry.
std::string entry_hex(uint8_t n) { return "0a32 0a30" + file_desc_hex(n); }

// In unknown_inner_field the entry length 0x36 is 54: field 2 (2 bytes), the desc's tag and length
// (2), the desc (48) and field 3 (2).
TEST(NftListDescContentTest, DecodesEntriesInOrder) {
  const struct {
    const char* name;
    std::string in;
    std::vector<uint8_t> files;
  } cases[] = {
      {"empty", "", {}},
      {"one", entry_hex(1), {1}},
      {"two_in_order", entry_hex(2) + entry_hex(1), {2, 1}},
      {"unknown_outer_field", "1007" + entry_hex(1) + "1a01ff", {1}},
      {"unknown_inner_field", "0a36 1001 0a30" + file_desc_hex(3) + "1800", {3}},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.in);
    auto d = NftListDescContent::raw_decode(in);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().to_string();
    ASSERT_EQ(d->first.nft_list.size(), c.files.size()) << c.name;
    for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(d->first.nft_list[i], file_desc(c.files[i])) << c.name;
    // The content is read to its end, unknown fields included.
    EXPECT_TRUE(d->second.empty()) << c.name;
  }
}

TEST(NftListDescContentTest, EncodesTheSameMessages) {
  // File 2 stands before file 1, so an encoder that sorted the list would fail here.
  const NftListDescContent list{{file_desc(2), file_desc(1)}};
  const Bytes want = hex(entry_hex(2) + entry_hex(1));
  ASSERT_EQ(*list.raw_measure(std::nullopt), want.size());
  Bytes out(want.size());
  ASSERT_TRUE(list.raw_encode(out, std::nullopt).ok());
  EXPECT_EQ(out, want);
}

// outer_truncated announces 5 bytes and has 1; inner_truncated is a complete entry whose desc
// announces 5 bytes and has none. dir_desc replaces the leading type 8 with 9. second_entry_bad
// starts with a good entry, yet the whole call must fail.
TEST(NftListDescContentTest, Failures) {
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    const char* logged;  // error text logged under the list's target, if any
  } cases[] = {
      {"outer_truncated", "0a05 01", HalvoErrorCode::Failed, "NftListDescContent.nft_list: "},
      {"inner_truncated", "0a02 0a05", HalvoErrorCode::Failed, "NftFileDesc.desc: "},
      {"empty_desc", "0a00", HalvoErrorCode::OutOfLimit, nullptr},
      {"dir_desc", "0a32 0a30 0009" + file_desc_hex(1).substr(4), HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=8, got=9"},
      {"second_entry_bad", entry_hex(1) + "0a02 0a00", HalvoErrorCode::OutOfLimit, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps a line logged by one case from satisfying the next.
    ScopedCapture cap;
    auto d = NftListDescContent::raw_decode(hex(c.in));
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name << ": " << d.error().to_string();
    if (c.logged) {
      EXPECT_TRUE(cap->contains(LogLevel::Error, kNftListTarget, c.logged)) << c.name;
    }
  }
}

TEST(NftListDescContentTest, InsideItsDescNothingIsLeftOver) {
  // An NFT list desc (obj_type 500, no optional fields, format 1) whose
  // content carries an unknown field: no unconsumed-content warning.
  const std::string content = "1007" + entry_hex(1);
  // 01f4 is 500, and the content size 0036 is 54: the 2-byte unknown field plus one 52-byte entry.
  const Bytes in = hex("01f4 0000 00 01 0036" + content);
  ScopedCapture cap;
  auto d = tolm_base::NamedObjectDesc<NftListDescContent>::raw_decode(in);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_TRUE(d->second.empty());
  EXPECT_EQ(d->first.desc_content.nft_list.size(), 1u);
  EXPECT_FALSE(cap->contains(LogLevel::Warn, "tolm_base::objects::object_impl", "remaining buf is not empty"));
}

}  // namespace
}  // namespace tolm_core::nft
