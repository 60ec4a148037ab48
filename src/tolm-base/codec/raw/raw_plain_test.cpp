// Values of plain members (integers, texts, optionals, vectors, structures of
// these) go through the codec's inlined path first and through the member by
// member path when it fails: both must give the same bytes, the same values
// and, at every point a short buffer or a short input can stop them, the
// same error.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/raw/raw_test_util.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"

namespace tolm_base::codec::raw {
namespace {

using testing::hex;

struct Entry {
  uint32_t id = 0;
  std::optional<uint16_t> flags;
  std::string name;
  HALVO_RAW_FIELDS(id, flags, name)
};

struct Listing {
  uint8_t kind = 0;
  std::vector<Entry> entries;
  std::vector<uint8_t> blob;
  HALVO_RAW_FIELDS(kind, entries, blob)
};

// 01020304 | 01 0506 | 0002 6162
const char* kEntry = "01020304 01 0506 0002 6162";

Entry sample_entry() { return Entry{0x01020304, 0x0506, "ab"}; }

TEST(PlainValueTest, EveryShortBufferFailsWhereTheMemberPathFails) {
  struct Case {
    size_t room;
    const char* msg;
  };
  const Case cases[] = {
      {0, "not enough buffer for u32"}, {3, "not enough buffer for u32"},
      {4, "not enough buffer for u8"},  {5, "not enough buffer for u16"},
      {6, "not enough buffer for u16"}, {7, "not enough buffer for String: bytes=4, buf=0"},
      {10, "not enough buffer for String: bytes=4, buf=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    log::ScopedCapture cap;
    std::vector<uint8_t> buf(c.room);
    auto r = encode(sample_entry(), MutBytes(buf));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
    // Only the text's own failure is logged, as on the member path.
    EXPECT_EQ(cap->contains(log::LogLevel::Error, kRawTarget, "not enough buffer for String"), c.room >= 7);
  }
  std::vector<uint8_t> buf(11);
  auto r = encode(sample_entry(), MutBytes(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(buf, hex(kEntry));
}

TEST(PlainValueTest, EveryShortInputFailsWhereTheMemberPathFails) {
  const auto bytes = hex(kEntry);
  struct Case {
    size_t len;
    const char* msg;
  };
  const Case cases[] = {
      {0, "not enough buffer for u32"}, {3, "not enough buffer for u32"},
      {4, "not enough buffer for u8"},  {6, "not enough buffer for u16"},
      {7, "not enough buffer for String: bytes=2, buf=0"},
      {8, "not enough buffer for String: bytes=2, buf=1"},
      {9, "not enough buffer for String: bytes=4, buf=2"},
      {10, "not enough buffer for String: bytes=4, buf=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    log::ScopedCapture cap;
    auto r = decode<Entry>(ConstBytes(bytes.data(), c.len));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
  }
  auto r = decode<Entry>(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first.id, 0x01020304u);
  EXPECT_EQ(r->first.flags, std::optional<uint16_t>(0x0506));
  EXPECT_EQ(r->first.name, "ab");
}

TEST(PlainValueTest, NestedVectorsRoundTripAndFailuresPassThrough) {
  Listing l;
  l.kind = 7;
  l.entries = {sample_entry(), Entry{9, std::nullopt, ""}};
  l.blob = {0xAA, 0xBB};
  const auto expect = hex("07 02 01020304 01 0506 0002 6162 00000009 00 0000 02 AABB");
  EXPECT_EQ(*measure(l), expect.size());
  EXPECT_EQ(*to_vec(l), expect);

  // Decoding into a value that held more keeps nothing of it.
  Listing into;
  into.entries.resize(5, sample_entry());
  into.blob.assign(10, 1);
  auto rest = decode_into(into, expect);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(*to_vec(into), expect);
  ASSERT_EQ(into.entries.size(), 2u);
  EXPECT_FALSE(into.entries[1].flags.has_value());

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    HalvoErrorCode code;
    const char* msg;
  };
  const Case cases[] = {
      {"no_count", hex("07"), HalvoErrorCode::OutOfLimit, "not enough buffer for vec"},
      {"short_element", hex("07 02 01020304 01 0506 0002 6162 000000"), HalvoErrorCode::OutOfLimit,
       "not enough buffer for u32"},
      {"count_too_large", hex("07 80 00 00 01 00 00 00 00"), HalvoErrorCode::OutOfLimit, "vec len overflow"},
      {"short_blob", hex("07 00 03 AABB"), HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"bad_text", hex("07 01 00000001 00 0001 FF"), HalvoErrorCode::CryptoError, "ParseUtf8Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    auto r = decode<Listing>(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.msg);
  }
  // A flag byte other than 1 reads as absent, on this path too.
  auto two = decode<std::vector<Entry>>(hex("01 00000001 02 0000"));
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->first[0].flags.has_value());
  EXPECT_EQ(two->first[0].name, "");
}

// Decoding over a value reuses its elements and texts: whatever it held
// before, longer or shorter, more or fewer, what is left is the decoded value
// alone; a failure reads as the fresh decode's.
TEST(PlainValueTest, DecodingOverAValueLeavesTheDecodedValueAlone) {
  const auto two = hex("07 02 01020304 01 0506 0002 6162 00000009 00 0000 02 AABB");
  const auto three = hex("05 03 00000001 00 0001 7a 00000002 01 0003 0012 797979797979797979797979797979797979 "
                         "00000003 00 0000 00");
  std::vector<Entry> held{{1, 2, std::string(40, 'q')}, {3, 4, "longer than this"}, {5, 6, "abcdefgh"}};
  held.resize(6, Entry{7, 8, "z"});
  Listing into{9, held, std::vector<uint8_t>(10, 1)};
  auto rest = decode_over(into, two);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(*to_vec(into), two);

  rest = decode_over(into, three);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*to_vec(into), three);
  ASSERT_EQ(into.entries.size(), 3u);
  EXPECT_EQ(into.entries[0].name, "z");
  EXPECT_EQ(into.entries[1].name, std::string(18, 'y'));
  EXPECT_EQ(into.entries[2].name, "");

  std::vector<Entry> entries(4, sample_entry());
  rest = decode_over(entries, ConstBytes(two).subspan(1));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 3u);
  EXPECT_EQ(*to_vec(entries), std::vector<uint8_t>(two.begin() + 1, two.begin() + 20));

  for (size_t len : {size_t{2}, size_t{9}, size_t{14}}) {
    SCOPED_TRACE(len);
    log::ScopedCapture cap;
    auto over = decode_over(into, ConstBytes(two).first(len));
    auto fresh = decode<Listing>(ConstBytes(two).first(len));
    ASSERT_FALSE(over.ok());
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(over.error().code(), fresh.error().code());
    EXPECT_EQ(over.error().msg(), fresh.error().msg());
  }
}

// Short texts are checked and copied a word at a time, and a text that ends
// close to the end of the input is copied by its own length: every length
// up to past those words, a high byte at every position, with and without
// input after the text.
TEST(PlainValueTest, TextsOfEveryShortLengthAndEveryHighBytePosition) {
  for (size_t len = 0; len <= 40; ++len) {
    std::string text;
    for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + i % 26));
    for (size_t tail : {size_t{0}, size_t{1}, size_t{20}}) {
      SCOPED_TRACE(::testing::Message() << "len " << len << ", tail " << tail);
      std::vector<Entry> v{Entry{1, std::nullopt, text}};
      auto bytes = *to_vec(v);
      ASSERT_EQ(bytes.size(), 1 + 4 + 1 + 2 + len);
      EXPECT_EQ(std::string(bytes.end() - static_cast<std::ptrdiff_t>(len), bytes.end()), text);
      bytes.resize(bytes.size() + tail, 0xEE);
      auto back = decode<std::vector<Entry>>(bytes);
      ASSERT_TRUE(back.ok());
      ASSERT_EQ(back->first.size(), 1u);
      EXPECT_EQ(back->first[0].name, text);
      EXPECT_EQ(back->second.size(), tail);

      const size_t at = bytes.size() - tail - len;  // the text's first byte
      for (size_t i = 0; i < len; ++i) {
        auto bad = bytes;
        bad[at + i] = 0xFF;
        log::ScopedCapture cap;
        EXPECT_TRUE(testing::fails_with(decode<std::vector<Entry>>(bad), HalvoErrorCode::CryptoError,
                                        "ParseUtf8Error"))
            << "high byte at " << i;
      }
      if (len >= 2) {
        // A two-byte sequence is valid UTF-8 wherever it stands.
        for (size_t i = 0; i + 1 < len; ++i) {
          auto good = bytes;
          good[at + i] = 0xC3;
          good[at + i + 1] = 0xA9;
          auto r = decode<std::vector<Entry>>(good);
          ASSERT_TRUE(r.ok()) << "sequence at " << i;
          std::string expect = text;
          expect[i] = static_cast<char>(0xC3);
          expect[i + 1] = static_cast<char>(0xA9);
          EXPECT_EQ(r->first[0].name, expect);
        }
      }
    }
  }
}

// A member whose default is a text too long for a string's own buffer: a
// fresh element starts out holding it.
struct Noted {
  std::string note = std::string(40, 'n');
  uint8_t kind = 0;
  HALVO_RAW_FIELDS(note, kind)
};

// A fresh decode makes its elements and optionals' payloads as it goes and
// takes their short texts by a path of its own. Texts of every length about
// a string's own buffer, as vector elements, optional payloads, members of
// nested vectors and members with a long default, with enough elements for
// the room to be set aside more than once, decode to what was encoded; cut
// short anywhere in the last elements, the value fails as decoding over one
// does, and decode_into leaves its target as it was.
TEST(PlainValueTest, FreshValuesTakeTextsOfEveryLengthWhereverTheyStand) {
  auto text = [](size_t i) { return std::string(i % 19, static_cast<char>('a' + i % 26)); };
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> maybe;
  std::vector<std::vector<Entry>> nested;
  std::vector<Noted> noted;
  for (size_t i = 0; i < 5000; ++i) {
    texts.push_back(text(i));
    maybe.push_back(i % 3 ? std::optional<std::string>(text(i)) : std::nullopt);
    noted.push_back(Noted{text(i), static_cast<uint8_t>(i)});
  }
  for (size_t i = 0; i < 400; ++i) {
    nested.emplace_back(i % 4, Entry{static_cast<uint32_t>(i), std::nullopt, text(i)});
  }
  auto check = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    const auto bytes = *to_vec(value);
    auto back = decode<T>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->second.empty());
    ASSERT_EQ(back->first.size(), value.size());
    EXPECT_EQ(*to_vec(back->first), bytes);
    for (size_t cut = 1; cut <= 24; ++cut) {
      SCOPED_TRACE(cut);
      log::ScopedCapture cap;
      const auto shorter = ConstBytes(bytes).first(bytes.size() - cut);
      T into = value;
      auto fresh = decode_into(into, shorter);
      T over = value;
      auto again = decode_over(over, shorter);
      ASSERT_FALSE(fresh.ok());
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(fresh.error().code(), again.error().code());
      EXPECT_EQ(fresh.error().msg(), again.error().msg());
      EXPECT_EQ(*to_vec(into), bytes);
    }
  };
  {
    SCOPED_TRACE("texts");
    check(texts);
    auto back = decode<std::vector<std::string>>(*to_vec(texts));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, texts);
  }
  {
    SCOPED_TRACE("optional texts");
    check(maybe);
    auto back = decode<std::vector<std::optional<std::string>>>(*to_vec(maybe));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, maybe);
  }
  {
    SCOPED_TRACE("nested entries");
    check(nested);
  }
  {
    SCOPED_TRACE("long defaults");
    check(noted);
    auto back = decode<std::vector<Noted>>(*to_vec(noted));
    ASSERT_TRUE(back.ok());
    for (size_t i = 0; i < noted.size(); ++i) ASSERT_EQ(back->first[i].note, text(i)) << i;
  }
}

// Members whose defaults a decoded value must not keep: an optional that
// starts out present (at two depths), a text too long for a string's own
// buffer, and a 128-bit integer after them.
struct Inner {
  uint8_t a = 1;
  std::optional<std::string> t = std::string(20, 'i');
  HALVO_RAW_FIELDS(a, t)
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Defaults {
  std::optional<uint16_t> flags = 7;
  std::string name = std::string(30, 'd');
  std::optional<Inner> inner = Inner{};
  u128 big = 5;
  HALVO_RAW_FIELDS(flags, name, inner, big)
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

// Fresh elements are checked whole and then filled: each decodes to what
// was encoded, not to its members' defaults, whichever of them are absent;
// a flag byte other than 1 reads as absent on both walks; cut short
// anywhere in the last elements, the value fails as decoding over one does
// and decode_into leaves its target as it was.
TEST(PlainValueTest, FreshElementsDropTheirMembersDefaults) {
  std::vector<Defaults> values;
  for (size_t i = 0; i < 3000; ++i) {
    Defaults d;
    d.flags = i % 3 ? std::optional<uint16_t>(static_cast<uint16_t>(i)) : std::nullopt;
    d.name = std::string(i % 20, static_cast<char>('a' + i % 26));
    if (i % 4 == 0) {
      d.inner = std::nullopt;
    } else {
      d.inner = Inner{static_cast<uint8_t>(i), i % 2 ? std::optional<std::string>(std::string(i % 17, 'z'))
                                                     : std::nullopt};
    }
    d.big = (u128{i} << 64) | (u128{0xA5} << 56) | i;
    values.push_back(d);
  }
  const auto bytes = *to_vec(values);
  auto back = decode<std::vector<Defaults>>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->second.empty());
  ASSERT_EQ(back->first.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(back->first[i], values[i]) << i;

  // The first element has no flags: its flag byte, after the two bytes of
  // the count, made 2.
  auto odd = bytes;
  ASSERT_EQ(odd[2], 0);
  odd[2] = 2;
  back = decode<std::vector<Defaults>>(odd);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->first.size(), values.size());
  EXPECT_EQ(back->first[0], values[0]);
  EXPECT_EQ(back->first[1], values[1]);

  for (size_t cut = 1; cut <= 2 * *measure(values.back()); ++cut) {
    SCOPED_TRACE(cut);
    log::ScopedCapture cap;
    const auto shorter = ConstBytes(bytes).first(bytes.size() - cut);
    auto into = values;
    auto fresh = decode_into(into, shorter);
    auto over = values;
    auto again = decode_over(over, shorter);
    ASSERT_FALSE(fresh.ok());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(fresh.error().code(), again.error().code());
    EXPECT_EQ(fresh.error().msg(), again.error().msg());
    EXPECT_TRUE(into == values);
  }
}

// A fresh vector's elements are taken a run at a time while their texts are
// short and ASCII; any other text stops the run for one element, taken the
// long way, and the run goes on after it. Such a text first, in the middle
// or last among short ones: valid UTF-8 decodes to what was encoded, an
// invalid byte fails the whole value as the member path does, and
// decode_into leaves its target as it was.
TEST(PlainValueTest, FreshElementsWithOneTextOffTheShortPath) {
  const std::string accent = "caf\xC3\xA9";  // valid, not ASCII
  const struct {
    const char* what;
    std::string text;
    bool valid;
  } kCases[] = {
      {"accent", accent, true},
      {"long", std::string(40, 'x'), true},
      {"stray byte", "ab\xFF", false},
      {"cut sequence", "abc\xC3", false},
  };
  for (const auto& c : kCases) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{25}, size_t{49}}) {
      SCOPED_TRACE(::testing::Message() << c.what << " at " << at);
      std::vector<Entry> v;
      for (size_t i = 0; i < 50; ++i) {
        v.push_back(Entry{static_cast<uint32_t>(i), i % 2 ? std::optional<uint16_t>(7) : std::nullopt,
                          i == at ? c.text : "e" + std::to_string(i)});
      }
      const auto bytes = *to_vec(v);
      log::ScopedCapture cap;
      auto back = decode<std::vector<Entry>>(bytes);
      std::vector<Entry> into = {sample_entry()};
      auto rest = decode_into(into, bytes);
      if (c.valid) {
        ASSERT_TRUE(back.ok());
        ASSERT_EQ(back->first.size(), v.size());
        EXPECT_EQ(*to_vec(back->first), bytes);
        EXPECT_EQ(back->first[at].name, c.text);
        ASSERT_TRUE(rest.ok());
        EXPECT_EQ(*to_vec(into), bytes);
      } else {
        EXPECT_TRUE(testing::fails_with(back, HalvoErrorCode::CryptoError, "ParseUtf8Error"));
        EXPECT_FALSE(rest.ok());
        ASSERT_EQ(into.size(), 1u);
        EXPECT_EQ(*to_vec(into[0]), *to_vec(sample_entry()));
      }
    }
  }
}

// Sized first, then written: a buffer one byte short of a record fails, and
// with the member path's error; texts of every short length land whole.
TEST(PlainValueTest, ExactAndOneShortBuffersForTextsOfEveryShortLength) {
  for (size_t len = 0; len <= 40; ++len) {
    SCOPED_TRACE(len);
    const Entry e{0x01020304, std::nullopt, std::string(len, 'x')};
    const size_t n = *measure(e);
    ASSERT_EQ(n, 4 + 1 + 2 + len);
    std::vector<uint8_t> buf(n + 3, 0x11);
    auto r = encode(e, MutBytes(buf.data(), n));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(buf[n], 0x11);  // nothing past the measured bytes
    EXPECT_EQ(std::string(buf.begin() + 7, buf.begin() + static_cast<std::ptrdiff_t>(n)), e.name);
    log::ScopedCapture cap;
    std::vector<uint8_t> shorter(n - 1);
    EXPECT_TRUE(testing::out_of_limit(encode(e, MutBytes(shorter)),
                                      "not enough buffer for String: bytes=" + std::to_string(len + 2) +
                                          ", buf=" + std::to_string(len + 1)));
  }
}

}  // namespace
}  // namespace tolm_base::codec::raw
