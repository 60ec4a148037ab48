// The raw-coded desc contents of File, Dir, Diff and UnionAccount, against
// byte vectors laid out by hand.
#include "tolm_base/objects/dir_desc.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/diff.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/union_account.h"

namespace tolm_base {
namespace {

using Bytes = std::vector<uint8_t>;
using codec::raw::RawEncodePurpose;
using log::LogLevel;

// Joins the pieces in order, so a vector can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
objects::chunk::ChunkId chunk_id(uint8_t fill) {
  objects::chunk::ChunkId::Bytes b;
  b.fill(fill);
  return objects::chunk::ChunkId(b);
}
Bytes fill32(uint8_t fill) { return Bytes(32, fill); }

template <class C>
Bytes encoded(const C& c, codec::raw::Purpose p = std::nullopt) {
  // Sized exactly by raw_measure for the same purpose. The check for an empty rest then proves
  // that measure and encode agree; a measure that is too large would leave room over.
  Bytes buf(*c.raw_measure(p));
  auto rest = c.raw_encode(buf, p);
  EXPECT_TRUE(rest.ok() && rest->empty());
  return buf;
}

template <class C>
void expect_desc(const C& c, const Bytes& want, const char* name) {
  EXPECT_EQ(encoded(c), want) << name;
  auto back = C::raw_decode(want);
  // Ends only this helper on failure; the calling test carries on with its next vector.
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().to_string();
  EXPECT_TRUE(back->first == c) << name;
  EXPECT_TRUE(back->second.empty()) << name;
}

// Puts the flags into the attributes and takes the node by value, so any of the node variants can
// be passed directly.
objects::dir::InnerNodeInfo node(uint32_t flags, objects::dir::InnerNode n) { return {{flags}, std::move(n)}; }

TEST(DirDescContent, StoredForm) {
  using namespace objects::dir;
  // Four big-endian attribute bytes, list tag 0, then the 32 bytes of the chunk id: 37 bytes in
  // all.
  expect_desc(DirDescContent{{0x01020304}, chunk_id(7)}, cat({{1, 2, 3, 4, 0x00}, fill32(7)}), "chunk");

  NDNObjectList list;
  // Added as b, a, ab on purpose: the expected bytes hold a, ab, b, so the output must follow the
  // name order and not the order of insertion.
  list.object_map.emplace("b", node(1, chunk_id(2)));
  list.object_map.emplace("a", node(0, ObjectId(objects::object_id::ObjectId::Bytes{})));
  list.object_map.emplace("ab", node(2, IndexInParentChunk{5, 6}));
  // After the attributes come list tag 1, a 0 for no parent chunk and the count 3. Each entry is a
  // two-byte name length, the name, four bytes of flags, a node tag and the node: tag 0 for an
  // object id, 1 for a chunk id, 2 for an index of two four-byte numbers.
  const Bytes want = cat({{0, 0, 0, 9, 0x01, 0x00, 0x03},
                          {0x00, 0x01, 'a', 0, 0, 0, 0, 0x00},
                          fill32(0),
                          {0x00, 0x02, 'a', 'b', 0, 0, 0, 2, 0x02, 0, 0, 0, 5, 0, 0, 0, 6},
                          {0x00, 0x01, 'b', 0, 0, 0, 1, 0x01},
                          fill32(2)});
  expect_desc(DirDescContent{{9}, list}, want, "inline_list_sorted_by_name");

  NDNObjectList with_parent;
  with_parent.parent_chunk = chunk_id(3);
  // The byte after the list tag is 1 when a parent chunk follows, and the closing 0x00 is the
  // count of an empty map.
  expect_desc(DirDescContent{{0}, with_parent}, cat({{0, 0, 0, 0, 0x01, 0x01}, fill32(3), {0x00}}), "parent_chunk");
}

// A short buffer fails in the field that finds no room, with that field
// encoder's own text.
TEST(DirDescContent, ShortBufferNamesTheFieldEncoder) {
  using namespace objects::dir;
  const DirDescContent c{{1}, chunk_id(7)};
  struct Case {
    size_t room;
    codec::raw::Purpose purpose;
    const char* msg;
  };
  // Room 3 cannot hold the four attribute bytes. Room 5 takes attributes and list tag and leaves 0
  // for the chunk id. The hash form has no list tag, so room 35 leaves 35 - 4 = 31.
  const Case cases[] = {
      {3, std::nullopt, "not enough buffer for u32"},
      {5, std::nullopt, "not enough buffer for encode ChunkId, except=32, got=0"},
      {35, RawEncodePurpose::Hash, "not enough buffer for encode ChunkId, except=32, got=31"},
  };
  for (const auto& k : cases) {
    log::ScopedCapture cap;
    Bytes buf(k.room);
    auto r = c.raw_encode(buf, k.purpose);
    ASSERT_FALSE(r.ok()) << k.msg;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), k.msg);
  }
}

TEST(DirDescContent, HashFormIsTheSameWhereverTheListIs) {
  using namespace objects::dir;
  NDNObjectList list;
  list.object_map.emplace("x", node(4, chunk_id(1)));
  // The chunk id is computed from the list's stored bytes, the same way the hash form does it for
  // an inline list, so both directories must hash alike.
  const Bytes list_bytes = *codec::raw::to_vec(list);
  const auto list_chunk = *objects::chunk::ChunkId::calculate(list_bytes);

  const DirDescContent inline_dir{{0xA0}, list};
  const DirDescContent chunk_dir{{0xA0}, list_chunk};
  const Bytes want = cat({{0, 0, 0, 0xA0}, Bytes(list_chunk.as_array().begin(), list_chunk.as_array().end())});
  // 4 attribute bytes plus a 32-byte chunk id, whatever the size of the list.
  EXPECT_EQ(*inline_dir.raw_measure(RawEncodePurpose::Hash), 36U);
  EXPECT_EQ(encoded(inline_dir, RawEncodePurpose::Hash), want);
  EXPECT_EQ(encoded(chunk_dir, RawEncodePurpose::Hash), want);
  // The stored forms still differ, because one carries the list itself and the other only its
  // chunk id.
  EXPECT_NE(encoded(inline_dir), encoded(chunk_dir));
}

TEST(DirDescContent, DecodeErrors) {
  const struct {
    const char* name;
    Bytes in;
    HalvoErrorCode code;
  } cases[] = {
      {"short_attributes", {0, 0, 0}, HalvoErrorCode::OutOfLimit},
      {"list_tag_2", {0, 0, 0, 0, 0x02}, HalvoErrorCode::NotSupport},
      {"node_tag_3", {0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x01, 'a', 0, 0, 0, 0, 0x03}, HalvoErrorCode::NotSupport},
      {"short_index", {0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x01, 'a', 0, 0, 0, 0, 0x02, 0, 0, 0}, HalvoErrorCode::OutOfLimit},
  };
  // The tag cases use the first value past the known ones, 2 for a list and 3 for a node. In
  // short_index the node tag is valid, but only three of the index's eight bytes follow.
  for (const auto& c : cases) {
    auto r = DirDescContent::raw_decode(c.in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
  }
  // A repeated name keeps the later entry.
  auto r = DirDescContent::raw_decode(cat({{0, 0, 0, 0, 0x01, 0x00, 0x02}, {0x00, 0x01, 'a', 0, 0, 0, 1, 0x01},
                                           fill32(1), {0x00, 0x01, 'a', 0, 0, 0, 2, 0x01}, fill32(2)}));
  ASSERT_TRUE(r.ok());
  const auto& m = std::get<objects::dir::NDNObjectList>(r->first.obj_list).object_map;
  // The count on the wire is 2, yet both entries are named a, so one is left, with the flags of
  // the second.
  ASSERT_EQ(m.size(), 1U);
  EXPECT_EQ(m.at("a").attributes.flags, 2U);
}

TEST(FileDescContent, VectorsAndErrors) {
  HashValue h = hash_data(Bytes{});
  Bytes hb(h.as_slice().begin(), h.as_slice().end());
  // The length takes eight bytes even when it is 0, so the content is 8 + 32 = 40 bytes for every
  // file.
  expect_desc(FileDescContent{0, h}, cat({Bytes(8, 0), hb}), "len_zero_still_40");
  expect_desc(FileDescContent{0x0102, h}, cat({{0, 0, 0, 0, 0, 0, 1, 2}, hb}), "len_big_endian");

  // One byte short of the fixed 40.
  Bytes buf(39);
  auto enc = FileDescContent{}.raw_encode(buf, std::nullopt);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().msg(), "[raw_encode] not enough buffer for FileDescContent");

  log::ScopedCapture cap;
  // Seven bytes are too few for the length. The 39 bytes tried below get past it and leave 31 for
  // the hash, so the two log lines name different steps.
  auto short_len = FileDescContent::raw_decode(Bytes(7, 0));
  ASSERT_FALSE(short_len.ok());
  EXPECT_EQ(short_len.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::file", "FileDescContent::raw_decode/len error:"));
  EXPECT_FALSE(FileDescContent::raw_decode(Bytes(39, 0)).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::file", "FileDescContent::raw_decode/hash error:"));
}

TEST(DiffDescContent, VectorsAndErrors) {
  const Bytes file = FileId().object_id().to_vec();
  expect_desc(DiffDescContent{FileId(), {}}, cat({file, {0x00}}), "empty_33_bytes");
  expect_desc(DiffDescContent{FileId(), {chunk_id(1)}}, cat({file, {0x01}, fill32(1)}), "one_chunk");

  // The smallest diff needs 33 bytes, a 32-byte file id and a count of 0, so this buffer lacks
  // only the count.
  Bytes buf(32);
  auto enc = DiffDescContent{}.raw_encode(buf, std::nullopt);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().msg(), "[raw_encode] not enough buffer for DiffDescContent");

  log::ScopedCapture cap;
  // Has the right length for an empty diff but holds a device id, so it is the type check of the
  // file id that must refuse it.
  Bytes device_id = cat({DeviceId().object_id().to_vec(), {0x00}});
  EXPECT_FALSE(DiffDescContent::raw_decode(device_id).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::diff", "DiffDescContent::raw_decode/file_id error:"));
  // The count promises one chunk id and none follows, which fails in the list after the file id
  // was read.
  EXPECT_FALSE(DiffDescContent::raw_decode(cat({file, {0x01}})).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::diff", "DiffDescContent::raw_decode/diff_list error:"));
}

TEST(UnionAccountDescContent, VectorsAndErrors) {
  expect_desc(UnionAccountDescContent{}, Bytes(65, 0), "all_zero");
  ObjectId::Bytes l;
  l.fill(1);
  ObjectId::Bytes r;
  r.fill(2);
  // The different fills show a left and right id that trade places; with two equal ids the swap
  // would pass.
  expect_desc(UnionAccountDescContent{ObjectId(l), ObjectId(r), 7}, cat({fill32(1), fill32(2), {7}}), "fields");

  log::ScopedCapture cap;
  Bytes buf(64, 0xEE);
  auto enc = UnionAccountDescContent{}.raw_encode(buf, std::nullopt);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(enc.error().msg(), "[raw_encode] not enough buffer for UnionAccountDescContent");
  // The untouched 0xEE bytes show that a short buffer is refused before the first write, and the
  // empty log that this is not reported as an error line.
  EXPECT_EQ(buf, Bytes(64, 0xEE));
  EXPECT_TRUE(cap->entries().empty());

  // 64 bytes hold both ids in full, so the decoder gets as far as the one-byte service type before
  // it runs out.
  auto dec = UnionAccountDescContent::raw_decode(Bytes(64, 0));
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::union_account",
                            "UnionAccountDescContent::raw_decode/service_type error:"));
}

TEST(EmptyContents, TakeNoBytes) {
  const Bytes in = {1, 2};
  auto r = OrgDescContent::raw_decode(in);
  ASSERT_TRUE(r.ok());
  // Both input bytes come back as the rest, so the field that follows an empty content starts at
  // the same place.
  EXPECT_EQ(r->second.size(), 2U);
  EXPECT_EQ(*AppGroupBodyContent{}.raw_measure(std::nullopt), 0U);
  EXPECT_EQ(*DiffBodyContent{}.raw_measure(std::nullopt), 0U);
  EXPECT_EQ(*PeopleDescContent{}.raw_measure(std::nullopt), 0U);
  EXPECT_EQ(OrgDescContent::obj_type(), 4);
  EXPECT_EQ(UnionAccountDescContent::obj_type(), 6);
}

}  // namespace
}  // namespace tolm_base
