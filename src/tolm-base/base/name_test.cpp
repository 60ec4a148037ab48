/*
 * Decodes hand-written byte strings into NameLink, NameStatus and NameInfo and checks both the
 * values and the bytes left over. The inputs are put together from small pieces by cat and
 * id_bytes, so each layout can be read off the test. Failing inputs cover unknown tags, values out
 * of range and data that ends too early.
 */
#include "tolm_base/base/name.h"

#include <gtest/gtest.h>

namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::ObjectId;
namespace name = tolm_base::base::name;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so a nested value can be written piece by piece.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 32-byte id that is zero except for its first byte, which is enough to recognise it after
// decoding.
Bytes id_bytes(uint8_t b0) {
  Bytes b(32, 0);
  b[0] = b0;
  return b;
}

TEST(NameLinkTest, DecodesEachVariant) {
  // Tag 0 is followed directly by the 32 bytes of the id, with no length in between.
  auto obj = raw::decode<name::NameLink>(cat({{0x00}, id_bytes(0x44)}));
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->first.index(), name::kObjectLink);
  EXPECT_EQ(std::get<ObjectId>(obj->first).as_array()[0], 0x44);

  // Tag 1 is followed by a two-byte big-endian length, here 3, and the text.
  auto other = raw::decode<name::NameLink>(Bytes{0x01, 0x00, 0x03, 'a', '.', 'b'});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->first.index(), name::kOtherNameLink);
  EXPECT_EQ(std::get<std::string>(other->first), "a.b");

  // Tag 2 is followed by a byte for the address family, 0 for IPv4, and then the four octets.
  auto ip = raw::decode<name::NameLink>(Bytes{0x02, 0x00, 10, 0, 0, 7});
  ASSERT_TRUE(ip);
  ASSERT_EQ(ip->first.index(), name::kIPLink);
  EXPECT_EQ(std::get<tolm_base::IpAddr>(ip->first).to_string(), "10.0.0.7");

  auto bad = raw::decode<name::NameLink>(Bytes{0x03, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_NE(bad.error().msg().find(" NotSupport"), std::string::npos);
  EXPECT_EQ(bad.error().msg().rfind("file:", 0), 0u);
}

TEST(NameStatusTest, ValuesZeroToFive) {
  for (uint8_t v = 0; v <= 5; ++v) {
    auto d = raw::decode<name::NameStatus>(Bytes{v});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first.value, v);
  }
  // 6 is the first value past the accepted range.
  auto bad = raw::decode<name::NameStatus>(Bytes{6});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotSupport);
}

TEST(NameInfoTest, DecodesEntriesEntryAndOwner) {
  // Two sub-entries with the same key: the last wins.
  Bytes child1 = {0x00, 0x01, 'x', 0x01, 0x00, 0x01, 'p', 0x00, 0x00};    // key x -> name "p", data ""
  Bytes child2 = {0x00, 0x01, 'x', 0x01, 0x00, 0x01, 'q', 0x00, 0x01, 'd'};  // key x -> name "q", data "d"
  // Link tag 2 and family 1, which announces the sixteen IPv6 bytes that follow.
  Bytes entry = {0x02, 0x01};
  Bytes v6(16, 0);
  v6[15] = 1;
  // A zero length for the entry's data, which ends the entry.
  Bytes entry_tail = {0x00, 0x00};
  // The count of 2 comes first, then the sub-entries, the entry, the presence byte 1 and the
  // owner. The final AA belongs to nothing and must come back as the one remaining byte.
  Bytes with_owner = cat({{0x02}, child1, child2, entry, v6, entry_tail, {0x01}, id_bytes(0x60), {0xAA}});
  auto d = raw::decode<name::NameInfo>(with_owner);
  ASSERT_TRUE(d) << d.error().to_string();
  const auto& info = d->first;
  ASSERT_EQ(info.child_entries.size(), 1u);
  EXPECT_EQ(std::get<std::string>(info.child_entries.at("x").link), "q");
  EXPECT_EQ(info.child_entries.at("x").data, "d");
  EXPECT_EQ(std::get<tolm_base::IpAddr>(info.entry.link).to_string(), "::1");
  ASSERT_TRUE(info.owner);
  EXPECT_EQ(info.owner->as_array()[0], 0x60);
  EXPECT_EQ(d->second.size(), 1u);

  // A presence byte other than 1 means no owner, and only it is consumed.
  Bytes no_owner = cat({{0x00}, {0x01, 0x00, 0x01, 'n', 0x00, 0x00}, {0x02}, id_bytes(0x44)});
  auto n = raw::decode<name::NameInfo>(no_owner);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->first.owner);
  // The 32 id bytes stay in the remainder because the presence byte 2 did not announce an owner.
  EXPECT_EQ(n->second.size(), 32u);

  // No sub-entries and a complete entry "n", but the input ends where the presence byte belongs: a
  // missing byte is an error, not an absent owner.
  auto cut = raw::decode<name::NameInfo>(Bytes{0x00, 0x01, 0x00, 0x01, 'n', 0x00, 0x00});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(cut.error().msg(), "not enough buffer for u8");
}

TEST(NameInfoTest, ShortOrBadInnerValuesFail) {
  const Bytes rows[] = {
      {},                              // no count
      {0x05},                          // five sub-entries announced, none there
      {0x00, 0x00, 0x01},              // entry link with a truncated id
      {0x00, 0x09},                    // unknown link tag
      {0x00, 0x01, 0x00, 0x05, 'a'},   // name text shorter than its length
  };
  for (const auto& row : rows) EXPECT_FALSE(raw::decode<name::NameInfo>(row));
}

}  // namespace
