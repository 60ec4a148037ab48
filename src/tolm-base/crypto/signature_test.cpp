/*
 * Pins the wire format of signatures byte by byte and the merge rules of signature lists. Most
 * tests are tables: each row is built with the small helpers below, run through encode, decode,
 * compare or merge, and checked against a literal result, with the row name or control byte shown
 * on failure. Expected bytes are put together by hand with cat and hex, not by the encoder, so a
 * matching mistake in encoder and decoder still shows up. Tests that provoke encoding errors also
 * capture the log and look for the message.
 */
#include "tolm_base/crypto/signature.h"

#include <vector>

#include <gtest/gtest.h>

#include "crypto/test_support.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto {
namespace {

using log::LogLevel;
using test::cat;
using test::hex;

// Serves both as input to from_secp256k1 and, after the bytes 0x00 0x0A, as part of the expected
// encoding of a key source, so parsing and encoding must preserve it exactly.
const char* kSignGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

std::vector<uint8_t> bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

// The dereference relies on create succeeding, which holds because 64 is the exact Ecc length.
SignData ecc(uint8_t fill) { return *SignData::create(SignData::Kind::Ecc, bytes(64, fill)); }

// The fill byte lets two signatures share source, index and time yet differ in their signature
// bytes, which the merge cases use to tell whose entry survived.
Signature sig(SignatureSource src, uint8_t key_index, uint64_t time, uint8_t fill = 0xAB) {
  return Signature(std::move(src), key_index, time, ecc(fill));
}

TEST(SignatureTest, Forms) {
  auto g = *PublicKey::from_secp256k1(hex(kSignGenerator));
  struct Case {
    const char* name;
    Signature sig;
    std::vector<uint8_t> expect;
  };
  // The control byte is index << 2 | kind: index 3 with an object is 12 | 1 = 0x0D, and index 63
  // is 252 | 1 = 0xFD. The time 0x0102030405060708 has eight distinct bytes, so it fixes the order
  // as most significant first.
  const Case cases[] = {
      {"ref_index_ecc", sig(SignatureSource::ref_index(0), 0, 1),
       cat({{0x00, 0x00}, hex("0000000000000001"), {0x05}, bytes(64, 0xAB)})},
      {"ref_index_key_1", sig(SignatureSource::ref_index(9), 1, 0x0102030405060708),
       cat({{0x04, 0x09}, hex("0102030405060708"), {0x05}, bytes(64, 0xAB)})},
      {"object_key_3", sig(SignatureSource::object(ObjectLink{id_of(0x11), std::nullopt}), 3, 2),
       cat({{0x0D}, bytes(32, 0x11), {0x00}, hex("0000000000000002"), {0x05}, bytes(64, 0xAB)})},
      {"object_key_63_owner", sig(SignatureSource::object(ObjectLink{id_of(0x11), id_of(0x22)}), 63, 2),
       cat({{0xFD}, bytes(32, 0x11), {0x01}, bytes(32, 0x22), hex("0000000000000002"), {0x05}, bytes(64, 0xAB)})},
      {"key_rsa2048", Signature(SignatureSource::key(ObjectPublicKey(g)), 0, 3,
                                *SignData::create(SignData::Kind::Rsa2048, bytes(256, 0x5C))),
       cat({{0x02, 0x00, 0x0A}, hex(kSignGenerator), hex("0000000000000003"), {0x01}, bytes(256, 0x5C)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*codec::raw::measure(c.sig), c.expect.size());
    EXPECT_EQ(*codec::raw::to_vec(c.sig), c.expect);
    // The extra 0x99 shows that decoding stops at the end of the signature and hands back the
    // remainder instead of failing on it.
    auto d = Signature::raw_decode(cat({c.expect, {0x99}}));
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d->first, c.sig);
    EXPECT_EQ(d->second.size(), 1u);
  }
  EXPECT_EQ(codec::raw::to_vec(cases[0].sig)->size(), 75u);
}

TEST(SignatureTest, RsaKindsCarryTheirLengths) {
  const std::pair<SignData::Kind, uint8_t> kinds[] = {
      {SignData::Kind::Rsa1024, 0}, {SignData::Kind::Rsa2048, 1}, {SignData::Kind::Rsa3072, 2}};
  // The total is 11 bytes plus the signature: 139, 267 and 395. Nothing but the kind byte tells
  // the decoder which length applies.
  for (auto [kind, code] : kinds) {
    const size_t n = SignData::size_of(kind);
    Signature s(SignatureSource::ref_index(0), 0, 0, *SignData::create(kind, bytes(n, 0x31)));
    auto expect = cat({{0x00, 0x00}, bytes(8, 0), {code}, bytes(n, 0x31)});
    EXPECT_EQ(*codec::raw::to_vec(s), expect);
    EXPECT_EQ(Signature::raw_decode(expect)->first, s);
  }
}

TEST(SignatureTest, KeySourceCarriesNoKeyIndex) {
  auto g = *PublicKey::from_secp256k1(hex(kSignGenerator));
  // Index 5 would give 5 << 2 | 2 = 0x16 if it were written; the encoder emits plain 0x02, so the
  // index is lost and reads back as 0.
  auto s = sig(SignatureSource::key(ObjectPublicKey(g)), 5, 7);
  auto v = codec::raw::to_vec(s);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)[0], 0x02);
  auto d = Signature::raw_decode(*v);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first.sign_key_index(), 0);
}

// Every control byte that decodes gives a value that encodes and decodes back
// to itself: the index bits count for reference and object sources only.
TEST(SignatureTest, ControlBytesRoundTrip) {
  const auto key = cat({{0x00, 0x0A}, hex(kSignGenerator)});
  const auto link = cat({bytes(32, 0x11), {0x00}});
  const auto tail = cat({hex("0000000000000007"), {0x05}, bytes(64, 0xAB)});
  struct Case {
    uint8_t ctrl;
    std::vector<uint8_t> source;
    uint8_t key_index;
    // Differs from ctrl only in the rows 0x06 and 0xFE, where a key source has index bits set that
    // the decoder discards.
    uint8_t encoded_ctrl;
  };
  const Case cases[] = {
      {0x00, {0x09}, 0, 0x00}, {0x04, {0x09}, 1, 0x04}, {0xFC, {0x09}, 63, 0xFC},
      {0x01, link, 0, 0x01},   {0x0D, link, 3, 0x0D},   {0xFD, link, 63, 0xFD},
      {0x02, key, 0, 0x02},    {0x06, key, 0, 0x02},    {0xFE, key, 0, 0x02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ctrl));
    auto d = Signature::raw_decode(cat({{c.ctrl}, c.source, tail}));
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d->first.sign_key_index(), c.key_index);
    auto v = codec::raw::to_vec(d->first);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, cat({{c.encoded_ctrl}, c.source, tail}));
    // The second decode starts from the re-encoded bytes, so it shows that the value is stable
    // even where the first control byte was changed.
    auto back = Signature::raw_decode(*v);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, d->first);
  }
}

// A peer's key-sourced signature that arrives twice merges into one entry,
// whatever it set in the index bits.
TEST(ObjectSignsTest, MergeOfAReReceivedKeySignatureKeepsOneEntry) {
  // Control byte 0x06 is kind 2 with index bits 1. Both decodes must drop those bits alike, since
  // compare_source looks at the index too.
  const auto wire = cat({{0x06, 0x00, 0x0A}, hex(kSignGenerator), hex("0000000000000007"), {0x05}, bytes(64, 0xAB)});
  auto first = Signature::raw_decode(wire);
  auto again = Signature::raw_decode(wire);
  ASSERT_TRUE(first.ok() && again.ok());
  ObjectSigns ours(ObjectSigns::List{first->first}, std::nullopt);
  // Both copies carry time 7, and only a strictly later time replaces an entry, so nothing is
  // added or changed.
  EXPECT_EQ(ours.merge(ObjectSigns(ObjectSigns::List{again->first}, std::nullopt)), 0u);
  ASSERT_TRUE(ours.desc_signs());
  EXPECT_EQ(ours.desc_signs()->size(), 1u);
}

TEST(SignatureTest, KeyIndexThatDoesNotFitIsRefused) {
  // Has to exist before the encode calls so that their log output is captured.
  log::ScopedCapture cap;
  // 64 is the first value over the limit of 63. Both kinds of source that write an index are
  // tried; a key source is not subject to this limit.
  for (auto src : {SignatureSource::ref_index(0), SignatureSource::object(ObjectLink{id_of(1), std::nullopt})}) {
    auto r = codec::raw::to_vec(sig(src, 64, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  }
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::crypto::signature", "sign_key_index 64"));
}

TEST(SignatureTest, EncodeNeedsTheWholeBuffer) {
  log::ScopedCapture cap;
  // One byte less than the 75 that a reference index with an Ecc signature needs, so an off-by-one
  // in the size check would be noticed.
  std::vector<uint8_t> buf(74);
  auto r = sig(SignatureSource::ref_index(0), 0, 1).raw_encode(buf, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "not enough buffer for encode Signature buf, except=75, got=74");
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::crypto::signature", "except=75, got=74"));
}

TEST(SignatureTest, DecodeRefusals) {
  // Ten bytes that decode cleanly as control byte, reference index and time, so rows built on it
  // fail at the kind byte or later.
  auto head = cat({{0x00, 0x00}, bytes(8, 0)});
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    HalvoErrorCode code;
    // A null pointer means that only the error code is checked, as in the row that breaks off
    // inside the object link.
    const char* msg;
  };
  // Rows follow the order in which the decoder reads. Kind 3 comes with 400 bytes, more than the
  // longest signature of 384, so its refusal cannot be due to length; kind 255 has no bytes after
  // it and must still report the kind. Each short signature lacks exactly one byte.
  const Case cases[] = {
      {"empty", {}, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"ref_index_missing", {0x00}, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"source_kind_3", {0x03, 0x00}, HalvoErrorCode::Unknown, "invalid signature type"},
      {"short_time", {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0}, HalvoErrorCode::OutOfLimit, "not enough buffer for u64"},
      {"no_kind", head, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"kind_3", cat({head, {0x03}, bytes(400, 0)}), HalvoErrorCode::NotMatch, "Invalid Signature KeyType:3"},
      {"kind_255", cat({head, {0xFF}}), HalvoErrorCode::NotMatch, "Invalid Signature KeyType:255"},
      {"rsa1024_short", cat({head, {0x00}, bytes(127, 0)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for rsa1024 signature"},
      {"rsa2048_short", cat({head, {0x01}, bytes(255, 0)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for rsa2048 signature"},
      {"rsa3072_short", cat({head, {0x02}, bytes(383, 0)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for rsa3072 signature"},
      {"ecc_short", cat({head, {0x05}, bytes(63, 0)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for secp256k1 signature"},
      {"object_short", cat({{0x01}, bytes(20, 0)}), HalvoErrorCode::OutOfLimit, nullptr},
      {"key_bad_flag", {0x02, 0x07}, HalvoErrorCode::InvalidData, "public key type invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Signature::raw_decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    if (c.msg != nullptr) {
      EXPECT_EQ(r.error().msg(), c.msg);
    }
  }
}

TEST(SignatureTest, CompareSource) {
  auto link = SignatureSource::object(ObjectLink{id_of(1), std::nullopt});
  auto owned = SignatureSource::object(ObjectLink{id_of(1), id_of(2)});
  auto g = *PublicKey::from_secp256k1(hex(kSignGenerator));
  auto key = SignatureSource::key(ObjectPublicKey(g));
  // mn holds the same single key as key but in the other form, and mn2 differs from mn only in its
  // first number; neither pair may count as the same source.
  auto mn = SignatureSource::key(ObjectPublicKey(MNPublicKey{1, {g}}));
  auto mn2 = SignatureSource::key(ObjectPublicKey(MNPublicKey{2, {g}}));
  struct Case {
    const char* name;
    Signature a, b;
    bool same;
  };
  // Despite its name, compare_source also takes the key index into account, while time and
  // signature bytes play no part. Merging depends on this: signatures by one source with different
  // indexes are kept side by side.
  const Case cases[] = {
      {"time_and_bytes_ignored", sig(link, 1, 5, 1), sig(link, 1, 9, 2), true},
      {"key_index_differs", sig(link, 1, 5), sig(link, 2, 5), false},
      {"owner_counts", sig(link, 0, 5), sig(owned, 0, 5), false},
      {"ref_index_value", sig(SignatureSource::ref_index(1), 0, 5), sig(SignatureSource::ref_index(2), 0, 5), false},
      {"kind_differs", sig(SignatureSource::ref_index(0), 0, 5), sig(link, 0, 5), false},
      {"same_key", sig(key, 0, 1), sig(key, 0, 2), true},
      {"single_vs_mn", sig(key, 0, 1), sig(mn, 0, 1), false},
      {"mn_threshold", sig(mn, 0, 1), sig(mn2, 0, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.compare_source(c.b), c.same) << c.name;
}

TEST(ObjectSignsTest, Merge) {
  auto a = SignatureSource::ref_index(1);
  auto b = SignatureSource::ref_index(2);
  using List = ObjectSigns::List;
  struct Case {
    const char* name;
    ObjectSigns ours, theirs;
    // Counts appended entries over both lists, so a row that only replaces an entry expects 0.
    size_t added;
    ObjectSigns expect;
  };
  // In the row where a later entry meets an appended one, time 1 is appended and time 3 then
  // replaces it, leaving one entry and a count of 1. A new source is appended even if its time is
  // older than ours. The last row adds 1 to the first list and 2 to the second, giving 3.
  const Case cases[] = {
      {"older_changes_nothing", {List{sig(a, 0, 5, 1)}, std::nullopt}, {List{sig(a, 0, 4, 2)}, std::nullopt}, 0,
       {List{sig(a, 0, 5, 1)}, std::nullopt}},
      {"equal_time_changes_nothing", {List{sig(a, 0, 5, 1)}, std::nullopt}, {List{sig(a, 0, 5, 2)}, std::nullopt}, 0,
       {List{sig(a, 0, 5, 1)}, std::nullopt}},
      {"newer_replaces_in_place", {List{sig(a, 0, 5, 1), sig(b, 0, 5, 1)}, std::nullopt},
       {List{sig(a, 0, 6, 2)}, std::nullopt}, 0, {List{sig(a, 0, 6, 2), sig(b, 0, 5, 1)}, std::nullopt}},
      {"other_source_appends", {List{sig(a, 0, 5)}, std::nullopt}, {List{sig(b, 0, 1)}, std::nullopt}, 1,
       {List{sig(a, 0, 5), sig(b, 0, 1)}, std::nullopt}},
      {"other_key_index_appends", {List{sig(a, 0, 5)}, std::nullopt}, {List{sig(a, 1, 1)}, std::nullopt}, 1,
       {List{sig(a, 0, 5), sig(a, 1, 1)}, std::nullopt}},
      {"absent_stays_absent_for_empty", {std::nullopt, std::nullopt}, {std::nullopt, List{}}, 0,
       {std::nullopt, std::nullopt}},
      {"absent_becomes_present", {std::nullopt, std::nullopt}, {std::nullopt, List{sig(a, 0, 1)}}, 1,
       {std::nullopt, List{sig(a, 0, 1)}}},
      {"later_entry_meets_appended_one", {std::nullopt, std::nullopt},
       {List{sig(a, 0, 1, 1), sig(a, 0, 3, 2)}, std::nullopt}, 1, {List{sig(a, 0, 3, 2)}, std::nullopt}},
      {"both_lists_count", {List{}, List{}}, {List{sig(a, 0, 1)}, List{sig(b, 0, 1), sig(a, 0, 1)}}, 3,
       {List{sig(a, 0, 1)}, List{sig(b, 0, 1), sig(a, 0, 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Merge changes its target and the table is const, so each row works on a copy.
    ObjectSigns ours = c.ours;
    EXPECT_EQ(ours.merge(c.theirs), c.added);
    EXPECT_EQ(ours, c.expect);
  }
}

TEST(ObjectSignsTest, LatestTimeEmptinessAndBodySign) {
  using List = ObjectSigns::List;
  auto a = SignatureSource::ref_index(1);
  EXPECT_EQ(ObjectSigns().latest_sign_time(), 0u);
  EXPECT_TRUE(ObjectSigns().is_empty());
  // Lists that are present but hold nothing count as empty, just like absent ones.
  EXPECT_TRUE(ObjectSigns(List{}, List{}).is_empty());
  ObjectSigns s(List{sig(a, 0, 7), sig(a, 1, 3)}, List{sig(a, 0, 9)});
  EXPECT_EQ(s.latest_sign_time(), 9u);
  EXPECT_FALSE(s.is_empty());
  // Drops the body entry with time 9, so the latest time falls back to 7 from the other list, not
  // to the new body entry's 4.
  s.set_body_sign(sig(a, 2, 4));
  ASSERT_TRUE(s.body_signs().has_value());
  EXPECT_EQ(*s.body_signs(), List{sig(a, 2, 4)});
  EXPECT_EQ(s.latest_sign_time(), 7u);
}

TEST(SignatureTest, DefaultIsAPlaceholderOfNow) {
  Signature s;
  EXPECT_EQ(s.sign_source(), SignatureSource::ref_index(0));
  EXPECT_EQ(s.sign().kind(), SignData::Kind::Rsa1024);
  EXPECT_EQ(s.sign().bytes().size(), 128u);
  // The constructor reads the clock, so the time can only be held against a lower bound, not an
  // exact value.
  EXPECT_GT(s.sign_time(), 11'644'473'600'000'000ull);
}

}  // namespace
}  // namespace tolm_base::crypto
