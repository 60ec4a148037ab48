/*
 * Checks the codec of the desc, the part of a named object that its hash and id are calculated
 * from. The alias types pair a content with an object type, and that type decides which optional
 * fields exist and which format byte is written. Golden frames pin the layout, a generated sweep
 * covers the field subsets of each table row, and truncation tables tie each prefix length to the
 * step that fails. Encoding relies on a context that was measured first, because measuring stores
 * the content size in it; the death test at the end covers broken call orders.
 */
#include "tolm_base/objects/named_object_desc.h"

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/device.h"

namespace {

using tolm_base::Area;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::HashValue;
using tolm_base::NamedObjectContext;
using tolm_base::NamedObjectDesc;
using tolm_base::ObjectId;
using tolm_base::ObjectLink;
using tolm_base::crypto::MNPublicKey;
using tolm_base::crypto::PublicKey;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
using tolm_base::objects::desc_test::Blob;
using tolm_base::objects::desc_test::Empty;
using tolm_base::objects::desc_test::hex;
using tolm_base::objects::desc_test::id_of;
using tolm_base::objects::desc_test::kKeyHex;
using tolm_base::objects::desc_test::test_key;
namespace impl = tolm_base::objects::object_impl;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;
constexpr std::string_view kTarget = "tolm_base::objects::object_impl";

using DeviceDesc = NamedObjectDesc<tolm_base::DeviceDescContent>;
using PeopleDesc = NamedObjectDesc<Empty<2>>;
using SimpleGroupDesc = NamedObjectDesc<Empty<3>>;
using OrgDesc = NamedObjectDesc<Empty<4>>;
using AppGroupDesc = NamedObjectDesc<Empty<5>>;
using UnionDesc = NamedObjectDesc<Blob<6>>;
using FileDesc = NamedObjectDesc<Blob<8>>;
using ZoneDesc = NamedObjectDesc<Blob<32>>;

// The key's raw form.
const std::string kKey = "0a" + std::string(kKeyHex);
// The sixteen bytes 00 to 0f, the same value that device_content() builds; the two have to be
// changed together.
const std::string kUid = "000102030405060708090a0b0c0d0e0f";
// Area { country: 300, carrier: 9, city: 4000, inner: 7 }.
const std::string kArea = "2c098fa007";

// Gives one byte repeated as hex digits, 32 times by default, to match the ids that id_of() makes.
std::string desc_fill(uint8_t b, size_t n = 32) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b);
  return out;
}

// Dereferences the result unchecked, so the four values must be ones that Area::create accepts.
Area test_area() { return *Area::create(300, 9, 4000, 7); }

tolm_base::DeviceDescContent device_content() {
  tolm_base::UniqueId::Bytes b;
  for (uint8_t i = 0; i < b.size(); ++i) b[i] = i;
  return {tolm_base::UniqueId(b)};
}

// A Device desc cannot be measured while its key is the default one, so tests that encode a device
// start from here.
DeviceDesc device_with_key() {
  DeviceDesc d(device_content());
  d.public_key = test_key();
  return d;
}

// Encodes into a buffer of exactly the measured size and expects nothing left over, so each use
// also checks that measuring and encoding agree.
template <class D>
Bytes standalone(const D& d) {
  auto n = d.raw_measure(std::nullopt);
  EXPECT_TRUE(n);
  Bytes out(*n);
  auto r = d.raw_encode(out, std::nullopt);
  EXPECT_TRUE(r);
  EXPECT_TRUE(r->empty());
  return out;
}

// ---- golden vectors ---------------------------------------------------------------

TEST(NamedObjectDescTest, GoldenStandaloneForms) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::string expect;
  };
  // The expected flags 5aa0 add up from 0x0020 dec_id, 0x0080 prev, 0x0200 create_time, 0x0800
  // owner, 0x1000 area and 0x4000 key. Each id has its own fill byte, so fields written in the
  // wrong order would show.
  DeviceDesc full = device_with_key();
  full.dec_id = id_of(0x11);
  full.prev = id_of(0x22);
  full.create_time = 0x0102030405060708;
  full.owner = id_of(0x33);
  full.area = test_area();

  OrgDesc org_owner;
  org_owner.owner = id_of(0x44);

  SimpleGroupDesc group;
  group.area = test_area();
  // One required key out of a list of one: the frame has key type 02, then 01 for the threshold,
  // 01 for the number of keys, and the key.
  group.public_key = MNPublicKey{1, {test_key()}};

  // The content is two bytes plus 32, which gives the size 0022. This type writes format byte 01,
  // where the other rows here write 00.
  ZoneDesc zone(Blob<32>{hex("0a20" + desc_fill(0x55))});
  zone.owner = id_of(0x44);

  AppGroupDesc empty_refs;
  // A list that is present but empty still sets flag 0x0040 and writes a count of 0.
  empty_refs.ref_objects.emplace();

  AppGroupDesc links;
  // After the count, each link is an id and a presence byte: 00 ends the first link, 01 is
  // followed by the second link's other id.
  links.ref_objects = std::vector<ObjectLink>{{id_of(0x01), std::nullopt}, {id_of(0x02), id_of(0x03)}};

  UnionDesc union_desc(Blob<6>{hex("aabb")});

  const Row rows[] = {
      {"device, key only", standalone(device_with_key()), "0001 4000" "01" + kKey + "00 00 0010" + kUid},
      {"device, common fields, owner, area, key", standalone(full),
       "0001 5aa0" + desc_fill(0x11) + desc_fill(0x22) + "0102030405060708" + desc_fill(0x33) + kArea + "01" + kKey +
           "00 00 0010" + kUid},
      {"org, nothing optional", standalone(OrgDesc{}), "0004 0000 00 00 0000"},
      {"org, owner", standalone(org_owner), "0004 0800" + desc_fill(0x44) + "00 00 0000"},
      {"simple group, area and m-of-n key", standalone(group), "0003 5000" + kArea + "02 01 01" + kKey + "00 00 0000"},
      {"zone, owner", standalone(zone), "0020 0800" + desc_fill(0x44) + "00 01 0022 0a20" + desc_fill(0x55)},
      {"app group, empty link list", standalone(empty_refs), "0005 0040 00 00 00 0000"},
      {"app group, two links", standalone(links),
       "0005 0040 02" + desc_fill(0x01) + "00" + desc_fill(0x02) + "01" + desc_fill(0x03) + "00 00 0000"},
      {"union account, nothing optional", standalone(union_desc), "0006 0000 00 00 0002 aabb"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.bytes, hex(row.expect)) << row.what;
}

TEST(NamedObjectDescTest, MeasureSetsFlagsAndCachesContentSize) {
  DeviceDesc d = device_with_key();
  d.dec_id = id_of(1);
  d.prev = id_of(2);
  d.create_time = 5;
  d.owner = id_of(3);
  d.area = test_area();
  NamedObjectContext ctx(1, 0);
  auto n = d.raw_measure_with_context(ctx, std::nullopt);
  ASSERT_TRUE(n);
  // Three ids (96), create time (8), area (5), key type (1), version, format and size (4) and
  // content (16) make 130; the key itself adds 34.
  EXPECT_EQ(*n, 130u + 34u);
  EXPECT_EQ(ctx.obj_flags(), 0x5aa0);
  EXPECT_EQ(ctx.desc_content_cached_size(), 16);
  // The standalone form puts the four context bytes, type and flags, in front.
  EXPECT_EQ(*d.raw_measure(std::nullopt), 4u + 130u + 34u);

  NamedObjectContext people_ctx(2, 0);
  PeopleDesc people;
  people.public_key = test_key();
  // The key type byte, version, format and the two-byte size make 5, with no content behind them.
  EXPECT_EQ(*people.raw_measure_with_context(people_ctx, std::nullopt), 5u + 34u);
  EXPECT_EQ(people_ctx.obj_flags(), 0x4000);
  EXPECT_EQ(*people.raw_measure(std::nullopt), 9u + 34u);
}

TEST(NamedObjectDescTest, ContentLimitIs65535Bytes) {
  // The largest content that the two-byte size field can announce; one byte more must be refused
  // at the measure.
  UnionDesc ok(Blob<6>{Bytes(65535, 0x5a)});
  const Bytes bytes = standalone(ok);
  ASSERT_EQ(bytes.size(), 4u + 4u + 65535u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), hex("0006 0000 00 00 ffff"));

  ScopedCapture cap;
  UnionDesc big(Blob<6>{Bytes(65536, 0x5a)});
  NamedObjectContext ctx(6, 0);
  auto r = big.raw_measure_with_context(ctx, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "desc content encode length extend max limit! len=65536, max=65535");
  EXPECT_EQ(r.error().origin(), nullptr);
  auto h = big.raw_hash_encode();
  ASSERT_FALSE(h);
  // Hashing measures first, so it fails with the same message and adds a record of its own around
  // it.
  EXPECT_EQ(h.error().msg(), r.error().msg());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "NamedObjectDesc<T>::raw_hash_encode/raw_measure_with_context error:err: (OutOfLimit, "
                            "desc content encode length extend max limit! len=65536, max=65535, None), obj_type:6, "
                            "obj_type_code:UnionAccount"));
}

// ---- hash and id -------------------------------------------------------------------

TEST(NamedObjectDescTest, HashOfOrgIsSha256OfItsEightBytes) {
  OrgDesc org;
  auto bytes = org.raw_hash_encode();
  ASSERT_TRUE(bytes);
  // Four context bytes, version, format and a zero size: with no optional field set, nothing else
  // enters the hash.
  EXPECT_EQ(*bytes, hex("0004 0000 0000 0000"));
  auto digest = org.raw_hash_value();
  ASSERT_TRUE(digest);
  // A pinned digest. If it changes, the byte form of the desc has changed, and with it the hashes
  // of existing objects.
  EXPECT_EQ(digest->to_hex_string(), "fef02424157f106b48d04276276c15ebba9c516e6024d4f82ea2f648af3e09c8");
}

TEST(NamedObjectDescTest, HashBytesHoldOnlyTheDesc) {
  DeviceDesc d = device_with_key();
  d.owner = id_of(9);
  // A Device desc hashes as its standalone form.
  EXPECT_EQ(*d.raw_hash_encode(), standalone(d));
  EXPECT_EQ(*d.raw_hash_value(), *d.raw_hash_value());

  AppGroupDesc absent;
  AppGroupDesc empty;
  empty.ref_objects.emplace();
  // The empty list differs from the absent one in its flag and its count byte, so it has to hash
  // differently too.
  EXPECT_NE(*absent.raw_hash_value(), *empty.raw_hash_value());
}

TEST(NamedObjectDescTest, DeviceIdWithoutAreaStartsWith0x44) {
  DeviceDesc d = device_with_key();
  d.owner = id_of(9);
  auto id = d.calculate_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->as_array()[0], 0x44);
  const auto digest = d.raw_hash_value()->as_array();
  // From byte 5 on the id is the digest itself; the bytes before that are where the id departs
  // from it, so they are checked apart.
  EXPECT_TRUE(std::equal(digest.begin() + 5, digest.end(), id->as_array().begin() + 5));
  EXPECT_EQ(id->as_array()[1], 0);
}

TEST(NamedObjectDescTest, DescDecodedWithoutKeyHasNoId) {
  ScopedCapture cap;
  // The flags are zero, so no key is read and the desc keeps its default one. Decoding accepts
  // that.
  const Bytes in = hex("0001 0000 00 00 0010" + kUid);
  auto d = DeviceDesc::raw_decode(in);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->first.public_key.is_valid());
  auto id = d->first.calculate_id();
  // The id comes from the hash, the hash needs the encoded form, and measuring that form stops at
  // the default key.
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().msg(), "invalid publicKey!");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "NamedObjectDesc<T>::raw_measure_with_context/public_key error:err: (InvalidFormat, "
                            "invalid publicKey!, None), obj_type:1, obj_type_code:Device"));
}

// ---- round trips over the field table ------------------------------------------------

// Every subset of the optional fields that the type carries, for every type
// of the table: the header flags are exactly the present fields, and the
// bytes decode back to the same desc.
template <uint16_t ObjType>
void round_trip_all_subsets() {
  using D = NamedObjectDesc<Blob<ObjType>>;
  // The row for this type supplies both what to expect, such as the format byte, and which fields
  // may be set.
  constexpr auto& row = impl::desc_detail::row_of(ObjType);
  // One optional field: whether the type has it, its header flag, and a function that sets it. The
  // functions capture nothing, so plain function pointers are enough.
  struct Field {
    bool supported;
    uint16_t flag;
    void (*set)(D&);
  };
  const Field fields[] = {
      {true, 0x0020, [](D& d) { d.dec_id = id_of(0x21); }},
      {true, 0x0040, [](D& d) { d.ref_objects = std::vector<ObjectLink>{{id_of(0x41), id_of(0x42)}}; }},
      {true, 0x0080, [](D& d) { d.prev = id_of(0x81); }},
      {true, 0x0100, [](D& d) { d.create_timestamp = HashValue(id_of(0x11).as_array()); }},
      {true, 0x0200, [](D& d) { d.create_time = 0x0200; }},
      {true, 0x0400, [](D& d) { d.expired_time = 0x0400; }},
      {row.owner, 0x0800, [](D& d) {
         // The test is made at compile time so that no assignment is compiled for a type that
         // lacks the field.
         if constexpr (D::OwnerField::kSupport) d.owner = id_of(0x08);
       }},
      {row.area, 0x1000, [](D& d) {
         if constexpr (D::AreaField::kSupport) d.area = test_area();
       }},
      {row.author, 0x2000, [](D& d) {
         if constexpr (D::AuthorField::kSupport) d.author = id_of(0x20);
       }},
  };
  uint16_t key_flag = 0;
  // The key is not part of the subsets: a type that has one writes it each time, so its flag is
  // expected under every mask.
  if (row.key != impl::DescKeyKind::None) key_flag = 0x4000;
  // Each bit of the mask selects one entry of the table above; with nine entries the masks run
  // from 0 to 511.
  for (uint32_t mask = 0; mask < (1u << std::size(fields)); ++mask) {
    D d(Blob<ObjType>{hex("c0ffee")});
    if constexpr (std::is_same_v<typename D::PublicKeyType, PublicKey>) d.public_key = test_key();
    if constexpr (std::is_same_v<typename D::PublicKeyType, MNPublicKey>) d.public_key = MNPublicKey{1, {test_key()}};
    uint16_t flags = key_flag;
    bool skip = false;
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (!(mask & (1u << i))) continue;
      // A mask that names a field the type lacks is dropped, since its setter does nothing and the
      // expected flags would be wrong.
      if (!fields[i].supported) skip = true;
      fields[i].set(d);
      flags |= fields[i].flag;
    }
    if (skip) continue;
    const Bytes bytes = standalone(d);
    ASSERT_GE(bytes.size(), 4u + 4u + 3u);
    EXPECT_EQ(bytes[0] << 8 | bytes[1], ObjType);
    EXPECT_EQ(bytes[2] << 8 | bytes[3], flags) << row.name << " mask " << mask;
    // The desc ends with version, format, a two-byte size and the three content bytes, so the
    // version sits 7 bytes from the end and the format 6.
    EXPECT_EQ(bytes[bytes.size() - 7], 0) << "version";
    EXPECT_EQ(bytes[bytes.size() - 6], row.format) << row.name;
    auto back = D::raw_decode(bytes);
    ASSERT_TRUE(back) << row.name << " mask " << mask;
    EXPECT_TRUE(back->second.empty());
    EXPECT_TRUE(back->first == d) << row.name << " mask " << mask;
    // The hashed bytes are the standalone form, whatever fields are present.
    EXPECT_EQ(*d.raw_hash_encode(), bytes);
  }
}

// Expands to one call per table row. The object type is a template argument, so the rows have to
// be visited at compile time; a row added to the table is covered without a change here.
template <size_t... I>
void round_trip_table(std::index_sequence<I...>) {
  (round_trip_all_subsets<impl::kDescFieldTable[I].obj_type>(), ...);
}

TEST(NamedObjectDescTest, RoundTripsEveryTypeOverAllFieldSubsets) {
  round_trip_table(std::make_index_sequence<impl::kDescFieldTable.size()>());
}

// ---- refused flags --------------------------------------------------------------------

template <uint16_t ObjType>
void check_refused(uint16_t refused) {
  using D = NamedObjectDesc<Blob<ObjType>>;
  // The four flags that some types refuse. Only these are tried, because the other optional fields
  // exist for each type.
  const std::pair<uint16_t, const char*> fields[] = {
      {0x0800, "owner"}, {0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}};
  ScopedCapture cap;
  for (auto [flag, name] : fields) {
    // Nothing follows the context: a field the type has fails for want of
    // bytes, one it lacks is refused before anything is read.
    auto r = D::raw_decode_with_context({}, NamedObjectContext(ObjType, flag));
    ASSERT_FALSE(r);
    // The mask lists the fields the type lacks. The error code tells the two outcomes apart:
    // InvalidData for a refusal, OutOfLimit for a field that was accepted and then found no bytes.
    if (refused & flag) {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData) << ObjType << " " << name;
      EXPECT_EQ(r.error().msg(), fmt::format("{} field not support for object type={}", name, ObjType));
    } else {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit) << ObjType << " " << name;
    }
  }
}

TEST(NamedObjectDescTest, RefusesFlagsOfFieldsTheTypeLacks) {
  constexpr uint16_t kAuthor = 0x2000;
  constexpr uint16_t kOwnerAuthor = 0x0800 | 0x2000;
  constexpr uint16_t kAreaKey = 0x1000 | 0x4000;
  constexpr uint16_t kAreaAuthorKey = 0x1000 | 0x2000 | 0x4000;
  constexpr uint16_t kAll = 0x0800 | 0x1000 | 0x2000 | 0x4000;
  check_refused<1>(kAuthor);
  check_refused<2>(kAuthor);
  check_refused<3>(kOwnerAuthor);
  // The type is a template argument, so the loop runs over function pointers, one instance per
  // object type.
  for (auto f : {&check_refused<8>, &check_refused<9>, &check_refused<15>, &check_refused<500>}) f(kAreaKey);
  for (auto f : {&check_refused<4>, &check_refused<5>, &check_refused<10>, &check_refused<11>, &check_refused<13>,
                 &check_refused<14>, &check_refused<16>, &check_refused<0x8001>, &check_refused<0x800B>,
                 &check_refused<0x800C>}) {
    f(kAreaAuthorKey);
  }
  for (auto f : {&check_refused<6>, &check_refused<12>, &check_refused<300>, &check_refused<302>,
                 &check_refused<303>, &check_refused<0x8002>}) {
    f(kAll);
  }
}

TEST(NamedObjectDescTest, FirstRefusedFieldNamesTheMessage) {
  ScopedCapture cap;
  // 2800 sets owner (0x0800) and author (0x2000), and this type has neither. The owner is checked
  // first, so it is the one named.
  auto r = NamedObjectDesc<Empty<3>>::raw_decode(hex("0003 2800"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "owner field not support for object type=3");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "owner field not support for object type=3"));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "NamedObjectDesc<T>::raw_decode/self.raw_decode_with_context error:err: (InvalidData, "
                            "owner field not support for object type=3, None), obj_type:3, obj_type_code:SimpleGroup"));
  // The message names the context's type, the record the decoder's.
  auto u = UnionDesc::raw_decode(hex("0002 1800"));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg(), "owner field not support for object type=2");
}

// ---- decoding details -------------------------------------------------------------------

TEST(NamedObjectDescTest, KeyTypeByteDoesNotChooseTheLayout) {
  // The byte is read and passed over: the decoder's own key type fixes the layout, so even ff
  // gives the same single key.
  for (const char* key_type : {"00", "01", "02", "ff"}) {
    auto d = DeviceDesc::raw_decode(hex(std::string("0001 4000") + key_type + kKey + "00 00 0010" + kUid));
    ASSERT_TRUE(d) << key_type;
    EXPECT_EQ(d->first.public_key, test_key());
  }
  // Here the byte says 01 and yet an m-of-n key is read: threshold 2, one key, then that key.
  auto g = SimpleGroupDesc::raw_decode(hex("0003 4000 01 02 01" + kKey + "00 00 0000"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first.public_key, (MNPublicKey{2, {test_key()}}));
}

TEST(NamedObjectDescTest, DecodedWithoutKeyFlagHoldsDefaultKey) {
  auto g = SimpleGroupDesc::raw_decode(hex("0003 0000 00 00 0000"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first.public_key, MNPublicKey{});
  // Encoding it again writes the empty m-of-n key.
  EXPECT_EQ(standalone(g->first), hex("0003 4000 02 00 00 00 00 0000"));
}

TEST(NamedObjectDescTest, ExtBlockIsSkippedWithinTheInput) {
  struct Row {
    const char* what;
    std::string in;
    bool ok;
    std::string msg;
  };
  // With flag 0x8000 a two-byte length and that many bytes come right after the context here. In
  // the third row the block uses up the input, so the version byte is the first thing missing.
  const Row rows[] = {
      {"empty ext", "0004 8000 0000 00 00 0000", true, ""},
      {"ext of 3", "0004 8000 0003 aabbcc 00 00 0000", true, ""},
      {"ext takes all", "0004 8000 0002 aabb", false, "not enough buffer for u8"},
      {"ext beyond", "0004 8000 0003 aabb", false,
       "read unknown body ext content but extend buffer limit, obj_type:4, len=3, buf=2"},
      {"no length", "0004 8000 00", false, "not enough buffer for u16"},
  };
  for (const auto& row : rows) {
    ScopedCapture cap;
    auto d = OrgDesc::raw_decode(hex(row.in));
    ASSERT_EQ(d.ok(), row.ok) << row.what;
    if (!row.ok) {
      EXPECT_EQ(d.error().code(), HalvoErrorCode::OutOfLimit) << row.what;
      EXPECT_EQ(d.error().msg(), row.msg) << row.what;
    } else {
      EXPECT_TRUE(d->second.empty());
    }
  }
  ScopedCapture cap;
  ASSERT_TRUE(OrgDesc::raw_decode(hex("0004 8000 0000 00 00 0000")));
  // A block of length zero is still reported, since the warning follows the flag and not the
  // length.
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "read unknown ext content! len=0, obj_type:4, obj_type_code:Org"));
}

TEST(NamedObjectDescTest, ContentSizeBoundsTheContentDecoder) {
  ScopedCapture cap;
  // Exactly the bytes left: accepted, nothing after.
  auto exact = UnionDesc::raw_decode(hex("0006 0000 00 00 0002 aabb"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->first.desc_content.data, hex("aabb"));
  EXPECT_TRUE(exact->second.empty());
  // The content decoder sees its bytes only; the rest is what follows.
  const Bytes more_in = hex("0006 0000 00 00 0002 aabb ccdd");
  auto more = UnionDesc::raw_decode(more_in);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->first.desc_content.data, hex("aabb"));
  EXPECT_EQ(Bytes(more->second.begin(), more->second.end()), hex("ccdd"));
  // One more than left.
  auto beyond = UnionDesc::raw_decode(hex("0006 0000 00 00 0003 aabb"));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(beyond.error().msg(), "invalid desc content buffer size: expect=3, buf=2");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "invalid desc content buffer size: expect=3, buf=2"));
}

TEST(NamedObjectDescTest, UnconsumedContentBytesAreDroppedWithAWarning) {
  {
    ScopedCapture cap;
    auto d = PeopleDesc::raw_decode(hex("0002 0000 00 00 0000"));
    ASSERT_TRUE(d);
    EXPECT_FALSE(cap->contains(LogLevel::Warn, kTarget, "remaining buf is not empty"));
  }
  ScopedCapture cap;
  const Bytes in = hex("0002 0000 00 00 0005 0102030405 99");
  auto d = PeopleDesc::raw_decode(in);
  ASSERT_TRUE(d);
  // Decoding resumes after the announced size, not where the content decoder stopped: five bytes
  // are passed over and 99 is what follows.
  EXPECT_EQ(Bytes(d->second.begin(), d->second.end()), hex("99"));
  // This content reads nothing, so all five announced bytes count as remaining.
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                            "decode desc content buffer but remaining buf is not empty: obj_type=2, "
                            "desc_content_size=5, remaining=5"));
}

TEST(NamedObjectDescTest, StandaloneDecodeIgnoresWholeObjectFlagsAndType) {
  const Bytes plain = hex("0001 4000 01" + kKey + "00 00 0010" + kUid + "77");
  // 401e is the key flag plus 0x02, 0x04, 0x08 and 0x10, which announce the body, the two sign
  // lists and the nonce of a whole object. A desc on its own leaves them alone.
  const Bytes flagged = hex("0001 401e 01" + kKey + "00 00 0010" + kUid + "77");
  auto a = DeviceDesc::raw_decode(plain);
  auto b = DeviceDesc::raw_decode(flagged);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->first == b->first);
  EXPECT_EQ(Bytes(b->second.begin(), b->second.end()), hex("77"));

  // People bytes read by the Device decoder: no type check, and the records
  // name the decoder's type.
  ScopedCapture cap;
  auto p = DeviceDesc::raw_decode(hex("0002 4000 01" + kKey + "00 00 0010" + kUid));
  ASSERT_TRUE(p);
  // The desc keeps the type it read, 2, although the Device decoder did the reading.
  EXPECT_EQ(p->first.obj_type, 2);
  // The input stops after version and format, so the size is the first field that cannot be read.
  auto bad = DeviceDesc::raw_decode(hex("0002 4000 01" + kKey + "00 00"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "NamedObjectDesc<T>::raw_decode/_desc_content_size error:err: (OutOfLimit, not enough "
                            "buffer for u16, None), obj_type:1, obj_type_code:Device"));
}

TEST(NamedObjectDescTest, RecordsNameTheContentTypesOwnCode) {
  ScopedCapture cap;
  // 012e is 302. The context is complete and sets no flags, so the version byte is the first one
  // missing.
  ASSERT_FALSE(NamedObjectDesc<Blob<302>>::raw_decode(hex("012e 0000")));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                            "NamedObjectDesc<T>::raw_decode/version error:err: (OutOfLimit, not enough buffer for "
                            "u8, None), obj_type:302, obj_type_code:Custom"));
}

TEST(NamedObjectDescTest, FailingStepWithLoggingOffLogsNothing) {
  ScopedCapture cap;
  tolm_base::log::set_max_level(LogLevel::Off);
  auto r = FileDesc::raw_decode(hex("0008 0000"));
  // The level is shared state and is restored before the assertions, because a failing ASSERT
  // leaves the test at once and would keep logging off for later ones.
  tolm_base::log::set_max_level(LogLevel::Trace);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
  EXPECT_TRUE(cap->entries().empty());
}

// For every prefix of a desc, the step that fails and its error.
struct Cut {
  size_t from;  // prefix lengths [from, to)
  size_t to;
  std::string record;  // the innermost desc record ("" when the error logs alone)
  std::string msg;     // "{}" takes the bytes left in the field
  // Offset at which the failing read began. The prefix length minus this is the number of bytes
  // the message reports: a prefix of 10 with a start of 4 gives got=6.
  size_t field_start;
};

// Decodes each prefix listed in the cuts and then the full input. For a prefix it compares the
// error, the record of the failing step when one is named, and the outermost record, which must
// come last.
template <class D>
void check_truncations(const Bytes& full, const std::vector<Cut>& cuts, const std::string& type_tail) {
  for (const auto& cut : cuts) {
    for (size_t len = cut.from; len < cut.to; ++len) {
      ScopedCapture cap;
      auto r = D::raw_decode(raw::ConstBytes(full.data(), len));
      ASSERT_FALSE(r) << len;
      EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit) << len;
      // The pattern comes from the table at run time, hence fmt::runtime. A pattern without braces
      // ignores the argument.
      const std::string msg = fmt::format(fmt::runtime(cut.msg), len - cut.field_start);
      EXPECT_EQ(r.error().msg(), msg) << len;
      if (!cut.record.empty()) {
        EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, cut.record + r.error().to_string() + type_tail))
            << len << " " << cut.record;
      }
      // The first four bytes are type and flags, so a shorter prefix fails in the context step and
      // a longer one in a step after it.
      const std::string outer = len < 4 ? "NamedObjectDesc<T>::raw_decode/ctx error:"
                                        : "NamedObjectDesc<T>::raw_decode/self.raw_decode_with_context error:";
      auto entries = cap->entries();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().message, outer + r.error().to_string() + type_tail) << len;
    }
  }
  auto ok = D::raw_decode(full);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->second.empty());
}

TEST(NamedObjectDescTest, TruncatedDeviceFailsAtEachField) {
  DeviceDesc d = device_with_key();
  d.dec_id = id_of(1);
  d.ref_objects = std::vector<ObjectLink>{{id_of(2), std::nullopt}};
  d.prev = id_of(3);
  d.create_timestamp = HashValue(id_of(4).as_array());
  d.create_time = 5;
  d.expired_time = 6;
  d.owner = id_of(7);
  d.area = test_area();
  const Bytes full = standalone(d);
  ASSERT_EQ(full.size(), 242u);
  const std::string p = "NamedObjectDesc<T>::raw_decode_with_context/";
  const std::string q = "NamedObjectDesc<T>::raw_decode/";
  const std::string id_short = "not enough buffer for decode ObjectId, except=32, got={}";
  // The ranges join without gaps from 0 to 242, so each shorter prefix is tried once. For example,
  // length 200 falls in the key row: the key starts at 188 and takes 34 bytes, so the message must
  // say got=12. Byte 69 is the link's presence byte and byte 187 the key type.
  const std::vector<Cut> cuts = {
      {0, 4, "", "not enough buffer for u16", 0},
      {4, 36, p + "dec_id error:", id_short, 4},
      {36, 37, p + "ref_objects error:", "not enough buffer for vec", 36},
      {37, 69, p + "ref_objects error:", id_short, 37},
      {69, 70, p + "ref_objects error:", "not enough buffer for u8", 69},
      {70, 102, p + "prev error:", id_short, 70},
      {102, 134, p + "create_timestamp error:", "not enough buffer for decode HashValue, except=32, got={}", 102},
      {134, 142, p + "create_time error:", "not enough buffer for u64", 134},
      {142, 150, p + "expired_time error:", "not enough buffer for u64", 142},
      {150, 182, p + "owner error:", id_short, 150},
      {182, 187, p + "area error:", "not enough buffer for decode Area, except=5, got={}", 182},
      {187, 188, q + "_key_type error:", "not enough buffer for u8", 187},
      {188, 189, p + "T::PublicKeyType error:", "not enough buffer for decode PublicKey, min bytes=1, got=0", 188},
      {189, 222, p + "T::PublicKeyType error:", "not enough buffer for decode secp256k1 PublicKey, except=34, got={}",
       188},
      {222, 223, q + "version error:", "not enough buffer for u8", 222},
      {223, 224, q + "format error:", "not enough buffer for u8", 223},
      {224, 226, q + "_desc_content_size error:", "not enough buffer for u16", 224},
      {226, 242, "", "invalid desc content buffer size: expect=16, buf={}", 226},
  };
  check_truncations<DeviceDesc>(full, cuts, ", obj_type:1, obj_type_code:Device");
}

TEST(NamedObjectDescTest, TruncatedFileFailsAtEachField) {
  FileDesc d(Blob<8>{Bytes(40, 0xf1)});
  d.create_time = 1;
  d.owner = id_of(2);
  d.author = id_of(3);
  const Bytes full = standalone(d);
  // Context 4, create time 8, owner and author 64, version, format and size 4, content 40.
  ASSERT_EQ(full.size(), 120u);
  const std::string p = "NamedObjectDesc<T>::raw_decode_with_context/";
  const std::string q = "NamedObjectDesc<T>::raw_decode/";
  const std::string id_short = "not enough buffer for decode ObjectId, except=32, got={}";
  const std::vector<Cut> cuts = {
      {0, 4, "", "not enough buffer for u16", 0},
      {4, 12, p + "create_time error:", "not enough buffer for u64", 4},
      {12, 44, p + "owner error:", id_short, 12},
      {44, 76, p + "author error:", id_short, 44},
      {76, 77, q + "version error:", "not enough buffer for u8", 76},
      {77, 78, q + "format error:", "not enough buffer for u8", 77},
      {78, 80, q + "_desc_content_size error:", "not enough buffer for u16", 78},
      {80, 120, "", "invalid desc content buffer size: expect=40, buf={}", 80},
  };
  check_truncations<FileDesc>(full, cuts, ", obj_type:8, obj_type_code:File");
}

// ---- encoding details -------------------------------------------------------------------

TEST(NamedObjectDescTest, ShortBufferFailsAtItsStep) {
  DeviceDesc d = device_with_key();
  d.create_time = 7;
  d.owner = id_of(1);
  d.area = test_area();
  SimpleGroupDesc g;
  g.public_key = MNPublicKey{1, {test_key()}};
  FileDesc f(Blob<8>{Bytes(40, 0)});
  f.author = id_of(3);
  // Measures first, because encoding takes the content size from the context, and then encodes
  // into a buffer of the given room. The room counts desc bytes only, as the context's four bytes
  // are not written by this call.
  auto run = [](const auto& desc, size_t room, std::string* record_out) {
    NamedObjectContext ctx(desc.obj_type, 0);
    (void)desc.raw_measure_with_context(ctx, std::nullopt);
    Bytes buf(room);
    auto r = desc.raw_encode_with_context(buf, ctx, std::nullopt);
    *record_out = r ? "" : r.error().msg();
    return r.ok();
  };
  struct Case {
    const char* what;
    std::function<bool(std::string*)> go;
    std::string record;
    std::string msg;
  };
  const std::string p = "NamedObjectDesc<T>::raw_encode_with_context/";
  // For the device, 8 + 32 + 5 + 1 + 34 = 80 bytes cover create time, owner, area, key type and
  // key, so room 80 fails at the version and 81 at the format. Room 83 leaves one byte for the
  // two-byte size.
  const Case cases[] = {
      {"device create_time with 7 bytes", [&](std::string* m) { return run(d, 7, m); }, p + "create_time error:",
       "not enough buffer for u64"},
      {"device before version", [&](std::string* m) { return run(d, 8 + 32 + 5 + 1 + 34, m); }, p + "version error:",
       "not enough buffer for u8"},
      {"device before format", [&](std::string* m) { return run(d, 8 + 32 + 5 + 1 + 34 + 1, m); }, p + "format error:",
       "not enough buffer for u8"},
      {"device one byte at size", [&](std::string* m) { return run(d, 8 + 32 + 5 + 1 + 34 + 3, m); },
       p + "desc_content_size error:", "not enough buffer for u16"},
      {"group ends after 02", [&](std::string* m) { return run(g, 1, m); }, p + "public_key error:",
       "not enough buffer for u8"},
      {"group before key type", [&](std::string* m) { return run(g, 0, m); }, p + "key_type error:",
       "not enough buffer for u8"},
      {"file author", [&](std::string* m) { return run(f, 10, m); }, p + "inner_raw_encode error:",
       "not enough buffer for encode ObjectId, except=32, got=10"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    std::string msg;
    ASSERT_FALSE(c.go(&msg)) << c.what;
    EXPECT_EQ(msg, c.msg) << c.what;
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.record + "err: (OutOfLimit, " + c.msg)) << c.what;
  }
}

TEST(NamedObjectDescTest, EncodedPresenceFollowsTheDescNotTheContext) {
  OrgDesc org;
  org.owner = id_of(4);
  NamedObjectContext ctx(4, 0);
  ASSERT_TRUE(org.raw_measure_with_context(ctx, std::nullopt));
  // These flags are added after the measure and match no field of the desc. The output must still
  // be the owner, version, format and size, 36 bytes.
  ctx.with_prev().with_dec_id();
  Bytes buf(36);
  auto r = org.raw_encode_with_context(buf, ctx, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(buf, hex(desc_fill(4) + "00 00 0000"));
}

TEST(NamedObjectDescTest, StandaloneBufferMustHoldTheWholeForm) {
  const DeviceDesc d = device_with_key();
  const size_t n = *d.raw_measure(std::nullopt);
  Bytes longer(n + 3, 0xee);
  auto r = d.raw_encode(longer, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(Bytes(longer.begin(), longer.begin() + static_cast<long>(n)), standalone(d));

  // n - 4 is the length without the context, so a check against the desc's length alone would let
  // it pass; n - 1 and 0 are the two ends of the refused range.
  for (size_t room : {n - 1, n - 4, size_t{0}}) {
    ScopedCapture cap;
    Bytes buf(room, 0xee);
    auto short_r = d.raw_encode(buf, std::nullopt);
    ASSERT_FALSE(short_r) << room;
    EXPECT_EQ(short_r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(short_r.error().msg(),
              fmt::format("not enough buffer for encode NamedObjectDesc, except={}, got={}", n, room));
    // Nothing is written.
    EXPECT_EQ(buf, Bytes(room, 0xee));
  }
}

TEST(NamedObjectDescTest, MeasureFailureIsReportedByEachLayer) {
  ScopedCapture cap;
  DeviceDesc d(device_content());  // the absent key has no encoded form
  // Larger than a device with only a key needs, so a short buffer cannot be the cause of the
  // failure.
  Bytes buf(300);
  auto r = d.raw_encode(buf, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "invalid publicKey!");
  auto entries = cap->entries();
  // At least two records: one from the key step that failed, and one from the encoder that called
  // the measure.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.back().message,
            "NamedObjectDesc<T>::raw_encode/raw_measure_with_context error:err: (InvalidFormat, invalid publicKey!, "
            "None), obj_type:1, obj_type_code:Device");
}

// A content whose encoder writes less than it measured.
struct ShortWriter {
  // Type 4 has a row in the field table, so this content needs no field set of its own.
  static constexpr uint16_t obj_type() { return 4; }
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return size_t{3}; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const {
    // Claims three bytes in the measure but writes one and returns the rest after it, which is how
    // the codec sees the difference.
    buf[0] = 1;
    return buf.subspan(1);
  }
  static HalvoResult<raw::Decoded<ShortWriter>> raw_decode(raw::ConstBytes buf) { return raw::Decoded<ShortWriter>{{}, buf}; }
};

TEST(NamedObjectDescTest, ContentWritingOtherThanMeasuredIsAnError) {
  NamedObjectDesc<ShortWriter> d;
  // Room to spare, so the error can only come from comparing the written size with the measured
  // one.
  Bytes buf(64);
  auto r = d.raw_encode(buf, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HalvoErrorCode::ErrorState);
  EXPECT_EQ(r.error().msg(), "desc content wrote 1 bytes but measured 3");
}

// A content type outside the table brings its own field set.
struct OwnFields {
  using DescFields = tolm_base::DescFieldSet<0x7001, tolm_base::SubDescNone, std::optional<Area>,
                                             std::optional<ObjectId>, tolm_base::SubDescNone, 1>;
  // The field set above names the same type and allows only an area and an author out of the four
  // type-dependent fields, with format 1.
  static constexpr uint16_t obj_type() { return 0x7001; }
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return size_t{0}; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const { return buf; }
  static HalvoResult<raw::Decoded<OwnFields>> raw_decode(raw::ConstBytes buf) { return raw::Decoded<OwnFields>{{}, buf}; }
};

TEST(NamedObjectDescTest, ContentTypeMayDeclareItsOwnFields) {
  NamedObjectDesc<OwnFields> d;
  d.area = test_area();
  d.author = id_of(6);
  // 3000 is area (0x1000) plus author (0x2000), and the 01 after the version is the format given
  // in the field set.
  EXPECT_EQ(standalone(d), hex("7001 3000" + kArea + desc_fill(6) + "00 01 0000"));
  // 0800 asks for an owner, which this set leaves out, so it is refused as for a table type;
  // 0x7001 prints as 28673.
  auto r = NamedObjectDesc<OwnFields>::raw_decode(hex("7001 0800"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "owner field not support for object type=28673");
}

TEST(NamedObjectDescDeathTest, BrokenCallingOrderStopsTheProcess) {
  OrgDesc org;
  // Measuring twice with one context: the second call finds the content size already stored. The
  // context is made inside the statement because that runs in a child process.
  EXPECT_DEATH(
      {
        NamedObjectContext ctx(4, 0);
        (void)org.raw_measure_with_context(ctx, std::nullopt);
        (void)org.raw_measure_with_context(ctx, std::nullopt);
      },
      "assertion failed: self.desc_content_cached_size.is_none\\(\\)");
  // Encoding with a context that was not measured: the content size it needs is absent, so the
  // process stops even though the buffer is large enough.
  EXPECT_DEATH(
      {
        NamedObjectContext ctx(4, 0);
        Bytes buf(8);
        (void)org.raw_encode_with_context(buf, ctx, std::nullopt);
      },
      "called `Option::unwrap\\(\\)` on a `None` value");
  // A field the type lacks has no size to measure. Its flag test is meant to come first, so
  // reaching this call ends the process.
  EXPECT_DEATH((void)impl::OptionalDescField<tolm_base::SubDescNone>::inner_raw_measure({}, std::nullopt),
               "Should not call here!!!");
}

}  // namespace
