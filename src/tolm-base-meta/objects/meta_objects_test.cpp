// Whole objects and descs as meta-chain data carries them: the standard types
// in meta data, the types 16, 302 and 300, and the File desc with an id. The
// bytes are written out from the object tables.
#include "tolm_base_meta/objects/meta_objects.h"

#include <gtest/gtest.h>

#include <functional>

#include "meta_test_support.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base_meta/block/meta_block.h"
#include "tolm_base_meta/nft/nft.h"
#include "tolm_base_meta/tx/meta_tx.h"

namespace tolm_base_meta::objects {
namespace {

using namespace tolm_base_meta::test;
using tolm_base::HalvoErrorCode;

// The log target under which the object frame writes its records; the capture lookups below match
// on it as well as on level and text.
constexpr std::string_view kImpl = "tolm_base::objects::object_impl";

// The decoder of one object or desc type, reduced to its outcome.
using Decoder = std::function<HalvoResult<size_t>(raw::ConstBytes)>;

// Hides the decoded type, so that rows of one table can hold decoders of different objects. On
// success the outcome is the number of bytes left over, so 0 means the input was used up; on
// failure HALVO_TRY passes the decoder's error through unchanged.
template <class T>
Decoder decoder() {
  return [](raw::ConstBytes in) -> HalvoResult<size_t> {
    HALVO_TRY(auto d, raw::decode<T>(in));
    return d.second.size();
  };
}

// The smallest frame is 8 bytes: type 2, flags 2, version 1, format 1, content size 2. Types with
// empty content end there; UnionAccount adds 65 bytes of content and MetaObject16 adds 9, one for
// the code and eight for the value, giving 73 and 17.
TEST(MetaObjectsTest, ShortestObjectsOfEachType) {
  const struct {
    const char* name;
    Decoder decode;
    std::string in;
  } cases[] = {
      {"UnionAccount, 73 bytes", decoder<tolm_base::UnionAccount>(), union_account_hex()},
      {"Org, 8 bytes", decoder<tolm_base::Org>(), "0004 0000 00 00 0000"},
      {"SimpleGroup, 8 bytes", decoder<tolm_base::SimpleGroup>(), "0003 0000 00 00 0000"},
      {"People, 8 bytes", decoder<tolm_base::People>(), "0002 0000 00 00 0000"},
      {"MetaObject302, 8 bytes", decoder<MetaObject302>(), "012e 0000 00 00 0000"},
      {"MetaObject16, 17 bytes", decoder<MetaObject16>(), "0010 0000 00 00 0009 07 0000000000000100"},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.in);
    auto r = c.decode(in);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, 0u) << c.name;
  }
  Bytes keep;
  auto ua = decode_hex<tolm_base::UnionAccount>(union_account_hex(), keep);
  EXPECT_EQ(keep.size(), 73u);
  EXPECT_EQ(ua->first.desc.desc_content.service_type, 7);
  // With flags 0 neither a body nor a nonce is announced, so both must come out absent and not as
  // zero values.
  EXPECT_FALSE(ua->first.body.has_value());
  EXPECT_FALSE(ua->first.nonce.has_value());
  auto m16 = decode_hex<MetaObject16>("0010 0000 00 00 0009 07 0000000000000100", keep);
  EXPECT_EQ(m16->first.desc.desc_content.code, 7);
  EXPECT_EQ(m16->first.desc.desc_content.value, 256u);
}

// The inputs stop after type and flags. If a decoder read on before comparing the type, the result
// would be OutOfLimit instead of Unmatch, so these rows also fix the order of the two steps.
TEST(MetaObjectsTest, WrongTypeIsUnmatchBeforeTheDesc) {
  const struct {
    const char* name;
    Decoder decode;
    std::string in;
    std::string msg;
  } cases[] = {
      {"Org to UnionAccount", decoder<tolm_base::UnionAccount>(), "0004 0000", "required=6, got=4"},
      {"Contract to 302", decoder<MetaObject302>(), "000f 0000", "required=302, got=15"},
      {"Tx to 303", decoder<block::MetaBlock>(), "000c 0000", "required=303, got=12"},
      {"303 to 300", decoder<block::MetaObject300>(), "012f 0000", "required=300, got=303"},
      {"File to Tx", decoder<tx::MetaTx>(), "0008 0000", "required=12, got=8"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    const Bytes in = hex(c.in);  // nothing after the context: it is never read
    auto r = c.decode(in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::Unmatch) << c.name;
    EXPECT_EQ(r.error().msg(), "obj_type_code not match! " + c.msg) << c.name;
    // The whole list is compared, so the mismatch must be recorded exactly once: an outer layer
    // that logged it again would fail here.
    EXPECT_EQ(error_records(cap), std::vector<std::string>{r.error().msg()}) << c.name;
  }
  // Three bytes hold the type and half of the flags. The type does match, so the failure comes
  // from the incomplete context and is OutOfLimit.
  auto short_ctx = decoder<MetaObject302>()(hex("012e 00"));
  EXPECT_EQ(short_ctx.error().code(), HalvoErrorCode::OutOfLimit);
}

// Table 2 of the desc fields: each flag a type does not carry is refused with
// the context's obj_type, the fields before it read first.
TEST(MetaObjectsTest, RefusedFlagsByType) {
  const struct {
    const char* name;
    Decoder decode;
    uint16_t type;
    // Flag bit and the name the refusal message gives the field. Admitting a new field for a type
    // means removing its pair here.
    std::vector<std::pair<uint16_t, std::string>> refused;
  } cases[] = {
      {"Device", decoder<tolm_base::Device>(), 1, {{0x2000, "author"}}},
      {"People", decoder<tolm_base::People>(), 2, {{0x2000, "author"}}},
      {"SimpleGroup", decoder<tolm_base::SimpleGroup>(), 3, {{0x0800, "owner"}, {0x2000, "author"}}},
      {"File", decoder<tolm_base::File>(), 8, {{0x1000, "area"}, {0x4000, "public key"}}},
      {"Contract", decoder<tolm_base::Contract>(), 15, {{0x1000, "area"}, {0x4000, "public key"}}},
      {"NftList desc", decoder<nft::NftListDesc>(), 500, {{0x1000, "area"}, {0x4000, "public key"}}},
      {"Org", decoder<tolm_base::Org>(), 4, {{0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}}},
      {"MetaObject16", decoder<MetaObject16>(), 16, {{0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}}},
      {"UnionAccount",
       decoder<tolm_base::UnionAccount>(),
       6,
       {{0x0800, "owner"}, {0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}}},
      {"meta Tx",
       decoder<tx::MetaTx>(),
       12,
       {{0x0800, "owner"}, {0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}}},
      {"MetaObject300 desc",
       decoder<MetaObject300Desc>(),
       300,
       {{0x0800, "owner"}, {0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}}},
      {"MetaObject302",
       decoder<MetaObject302>(),
       302,
       {{0x0800, "owner"}, {0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}}},
      {"MetaBlock",
       decoder<block::MetaBlock>(),
       303,
       {{0x0800, "owner"}, {0x1000, "area"}, {0x2000, "author"}, {0x4000, "public key"}}},
  };
  for (const auto& c : cases) {
    // One refused flag is set at a time, so the message can only come from that field. For author
    // on a Device the flags are 0x2000 | 0x0200 = 0x2200.
    for (const auto& [flag, field] : c.refused) {
      // create_time (0x0200) comes first and is read; the 40 bytes after it
      // would read as any id or key.
      const Bytes in = hex(fmt::format("{:04x} {:04x}", c.type, flag | 0x0200) + "0000000000000005" + fill(0x0a, 40));
      ScopedCapture cap;
      auto r = c.decode(in);
      ASSERT_FALSE(r.ok()) << c.name << " " << field;
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData) << c.name << " " << field;
      EXPECT_EQ(r.error().msg(), fmt::format("{} field not support for object type={}", field, c.type))
          << c.name << " " << field;
      // The first record is the refusal itself; the layers around it may add their own records
      // after it, so the number of records is left open.
      EXPECT_EQ(error_records(cap).front(), r.error().msg()) << c.name << " " << field;
    }
  }
}

// The counterpart of the refusals: fields a type does carry are read in their fixed order. File
// flags 0x2800 are owner 0x0800 plus author 0x2000, owner first. People flags 0x5800 are owner,
// area 0x1000 and public key 0x4000, laid out as 32 bytes, 5 bytes, then the key type byte and the
// 34-byte key.
TEST(MetaObjectsTest, AdmittedFieldsDecode) {
  Bytes keep;
  auto m16 = decode_hex<MetaObject16>("0010 0800" + fill(0xab) + "00 00 0009 01 0000000000000002", keep);
  ASSERT_TRUE(m16.ok()) << m16.error().to_string();
  // The owner is compared by value, because a decoder that took the wrong 32 bytes would still
  // yield an id.
  EXPECT_EQ(*m16->first.desc.owner, ObjectId(bytes32(0xab)));
  auto contract = decode_hex<tolm_base::Contract>("000f 2000" + fill(0xcd) + "00 00 0002 01 00", keep);
  ASSERT_TRUE(contract.ok()) << contract.error().to_string();
  EXPECT_EQ(*contract->first.desc.author, ObjectId(bytes32(0xcd)));
  EXPECT_EQ(contract->first.desc.desc_content.contract_type, tolm_base::ContractType::Solidity);
  auto file = decode_hex<tolm_base::FileDesc>("0008 2800" + fill(1) + fill(2) + "00 00 0028" + fill(9, 40), keep);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(*file->first.owner, ObjectId(bytes32(1)));
  EXPECT_EQ(*file->first.author, ObjectId(bytes32(2)));
  auto people =
      decode_hex<tolm_base::People>("0002 5800" + fill(3) + "0102030405 01" + std::string(kKey) + "00 00 0000", keep);
  ASSERT_TRUE(people.ok()) << people.error().to_string();
  EXPECT_TRUE(people->first.desc.owner.has_value());
  EXPECT_TRUE(people->first.desc.area.has_value());
  EXPECT_TRUE(people->first.desc.public_key.is_valid());
}

// The byte in front of the key does not choose the key's form; the type byte inside the key, 0a,
// does that. Even c8 = 200 must therefore decode to the same valid key.
TEST(MetaObjectsTest, DeviceDescKeyTypeByteIsReadAndIgnored) {
  for (const char* key_type : {"00", "01", "02", "c8"}) {
    Bytes keep;
    auto d = decode_hex<tolm_base::DeviceDesc>(
        "0001 4000" + std::string(key_type) + std::string(kKey) + "00 00 0010" + std::string(kUid) + "ee", keep);
    ASSERT_TRUE(d.ok()) << key_type << ": " << d.error().to_string();
    EXPECT_TRUE(d->first.public_key.is_valid()) << key_type;
    EXPECT_EQ(d->second.size(), 1u) << key_type;  // the byte after the desc is the caller's
  }
  Bytes keep;
  // Without flag 0x4000 the key type byte is missing along with the key, so version and format
  // follow the flags directly. An absent key shows as one that is not valid, since the field is no
  // optional.
  auto keyless = decode_hex<tolm_base::DeviceDesc>("0001 0000 00 00 0010" + std::string(kUid), keep);
  ASSERT_TRUE(keyless.ok());
  EXPECT_FALSE(keyless->first.public_key.is_valid());
}

// The announced content size bounds what the content may read. Too large a size is accepted with a
// warning and the surplus is skipped: UnionAccount reads 65 of 70 bytes, 5 remain, and the object
// still ends where the size says. Too small a size fails with OutOfLimit, as with 64, where the
// last byte is missing.
TEST(MetaObjectsTest, ContentSizesAgainstTheContent) {
  const struct {
    const char* name;
    Decoder decode;
    std::string in;
    bool ok;
    // The expected warning; empty in the failing rows, which are checked by error code instead.
    std::string warn;
  } cases[] = {
      {"UnionAccount 70", decoder<tolm_base::UnionAccount>(), "0006 0000 00 00 0046" + fill(1, 65) + fill(2, 5), true,
       "decode desc content buffer but remaining buf is not empty: obj_type=6, desc_content_size=70, remaining=5"},
      {"UnionAccount 64", decoder<tolm_base::UnionAccount>(), "0006 0000 00 00 0040" + fill(1, 64), false, ""},
      {"File desc 45", decoder<tolm_base::FileDesc>(), "0008 0000 00 00 002d" + fill(1, 45), true,
       "decode desc content buffer but remaining buf is not empty: obj_type=8, desc_content_size=45, remaining=5"},
      {"File desc 39", decoder<tolm_base::FileDesc>(), "0008 0000 00 00 0027" + fill(1, 39), false, ""},
      {"MetaObject302 3", decoder<MetaObject302>(), "012e 0000 00 00 0003 aabbcc", true,
       "decode desc content buffer but remaining buf is not empty: obj_type=302, desc_content_size=3, remaining=3"},
      {"Org 3", decoder<tolm_base::Org>(), "0004 0000 07 09 0003 aabbcc", true,
       "decode desc content buffer but remaining buf is not empty: obj_type=4, desc_content_size=3, remaining=3"},
  };
  for (const auto& c : cases) {
    // A fresh capture per row, so that a warning from an earlier row cannot satisfy this one.
    ScopedCapture cap;
    const Bytes in = hex(c.in);
    auto r = c.decode(in);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      // Nothing is left for the caller: the surplus content bytes count as consumed and do not
      // leak out as data after the object.
      EXPECT_EQ(*r, 0u) << c.name;
      EXPECT_TRUE(cap->contains(LogLevel::Warn, kImpl, c.warn)) << c.name;
    } else {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit) << c.name;
    }
  }
}

// Follows one failure outwards. The 64 content bytes fill the two 32-byte fields and leave none
// for service_type, which is then recorded by the content, by the desc and by the object, in that
// order.
TEST(MetaObjectsTest, ContentFailureRecordsInOrder) {
  ScopedCapture cap;
  Bytes keep;
  auto r = decode_hex<tolm_base::UnionAccount>("0006 0000 00 00 0040" + fill(1, 64), keep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
  // The error handed to the caller stays the same through the layers; the object type is added
  // only in the texts of the two outer records.
  const std::string err = r.error().to_string() + ", obj_type:6, obj_type_code:UnionAccount";
  const auto records = error_records(cap);
  ASSERT_GE(records.size(), 3u);
  // Only the last three records are compared, as the readers below the content may have logged
  // before them.
  const std::vector<std::string> tail(records.end() - 3, records.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"UnionAccountDescContent::raw_decode/service_type error:" + r.error().to_string(),
                                      "NamedObjectDesc<T>::raw_decode/content error:" + err,
                                      "NamedObjectBase<O>::raw_decode/desc error:" + err}));
}

// Flag 0x8000 puts a two-byte length and that many ext bytes before the version. The failing rows
// break the frame at three places: an ext block longer than the input, a content size beyond the
// input, and an input that ends after the version byte.
TEST(MetaObjectsTest, ExtBlocksAndTheFrameAroundTheContent) {
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    std::string msg;
  } failures[] = {
      {"ext 10 with 4 left", "012e 8000 000a 01020304", HalvoErrorCode::OutOfLimit,
       "read unknown body ext content but extend buffer limit, obj_type:302, len=10, buf=4"},
      {"size 0xFFFF with 10 left", "012e 0000 00 00 ffff" + fill(0, 10), HalvoErrorCode::OutOfLimit,
       "invalid desc content buffer size: expect=65535, buf=10"},
      {"ends before the format byte", "012e 0000 00", HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
  };
  for (const auto& c : failures) {
    // Keeps the records these expected failures produce inside the capture.
    ScopedCapture cap;
    auto r = decoder<MetaObject302>()(hex(c.in));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().msg(), c.msg) << c.name;
  }
  ScopedCapture cap;
  Bytes keep;
  // Flags 0x8000, ext length 0, version 5, format 7, content size 0, and two foreign bytes. An ext
  // block of length 0 is still reported as unknown, so the warning depends on the flag and not on
  // the length.
  auto ok = decode_hex<MetaObject302>("012e 8000 0000 05 07 0000 ffee", keep);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->second.size(), 2u);  // what follows the object is left untouched
  EXPECT_TRUE(
      cap->contains(LogLevel::Warn, kImpl, "read unknown ext content! len=0, obj_type:302, obj_type_code:Custom"));
}

TEST(MetaObjectsTest, Object302BodyListsDeviceDescs) {
  Bytes keep;
  // Body: flags 0, update time 5, version 0, format 0, content length, then
  // the list of two Device descs (each 4 + 1 + 34 + 4 + 16 = 59 bytes).
  const std::string list = "02" + device_desc_hex() + device_desc_hex();
  // Flag 0x0002 announces the body. Its content length 4077 is the two-byte form of 0x77 = 119,
  // which is the count byte plus 2 * 59 bytes of descs.
  auto r = decode_hex<MetaObject302>("012e 0002 00 00 0000  00 0000000000000005 00 00 4077" + list, keep);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->first.body.has_value());
  EXPECT_EQ(r->first.body->update_time, 5u);
  ASSERT_EQ(r->first.body->content.device_descs.size(), 2u);
  // The second entry is checked because it can only be right if the first desc ended at its proper
  // byte.
  EXPECT_TRUE(r->first.body->content.device_descs[1].public_key.is_valid());
  EXPECT_TRUE(r->second.empty());

  // A body step that fails is InvalidData at the object's level.
  ScopedCapture cap;
  // The content is the single byte 05, a list count of five with no desc behind it. The missing
  // input would be OutOfLimit inside a desc's content; coming from the body it reaches the caller
  // as InvalidData.
  auto bad = decode_hex<MetaObject302>("012e 0002 00 00 0000  00 0000000000000005 00 00 01 05", keep);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidData);
}

// Object flags 0x0012 are body 0x0002 and nonce 0x0010. Body flag 02 announces user data, which
// follows the empty content as an eight-byte length, here 2, and the bytes abcd. The 16-byte nonce
// comes after the whole body.
TEST(MetaObjectsTest, Object16WithBodyAndUserData) {
  Bytes keep;
  auto r = decode_hex<MetaObject16>(
      "0010 0012 00 00 0009 01 0000000000000002  02 0000000000000001 00 00 00 "
      "0000000000000002 abcd  000000000000000000000000000000ff",
      keep);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r->first.body->user_data, (Bytes{0xab, 0xcd}));
  EXPECT_EQ(*r->first.nonce, 255u);
  ScopedCapture cap;
  auto short_len =
      decode_hex<MetaObject16>("0010 0002 00 00 0009 01 0000000000000002  02 0000000000000001 00 00 00 0000", keep);
  ASSERT_FALSE(short_len.ok());
  EXPECT_EQ(short_len.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(short_len.error().msg(),
            "ObjectMutBody<B, O>::raw_decode/user_data len error:err: (OutOfLimit, not enough buffer for u64, None), "
            "body=BodyContent");
}

// One flag byte follows the desc: 00 ends the value and leaves ff to the caller, 01 requires a
// full 32-byte id. With 31 bytes the result is an error, not a desc without id.
TEST(MetaObjectsTest, FileDescWithOptionalId) {
  const std::string desc = "0008 0000 00 00 0028" + fill(9, 40);
  Bytes keep;
  auto without = decode_hex<FileDescWithId>(desc + "00 ff", keep);
  ASSERT_TRUE(without.ok()) << without.error().to_string();
  EXPECT_FALSE(without->first.id.has_value());
  EXPECT_EQ(without->second.size(), 1u);
  auto with = decode_hex<FileDescWithId>(desc + "01" + fill(0x5a), keep);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with->first.id, ObjectId(bytes32(0x5a)));
  auto short_id = decode_hex<FileDescWithId>(desc + "01" + fill(0x5a, 31), keep);
  EXPECT_EQ(short_id.error().code(), HalvoErrorCode::OutOfLimit);
}

// The desc alone accepts a context of type 5 and keeps that number, whereas the whole object
// refuses a type other than 300, as the mismatch rows above show. The content is 8 + 5 * 32 = 168
// = 0xa8 bytes.
TEST(MetaObjectsTest, Type300DescKeepsTheContextType) {
  const std::string content = "ffffffffffffffff" + fill(1) + fill(2) + fill(3) + fill(4) + fill(5);
  Bytes keep;
  auto d = decode_hex<MetaObject300Desc>("0005 0000 00 00 00a8" + content, keep);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->first.obj_type, 5);
  // Eight ff bytes are -1 only if the number is read as signed.
  EXPECT_EQ(d->first.desc_content.number, -1);
  EXPECT_EQ(d->first.desc_content.hash_3, tolm_base::HashValue(bytes32(5)));
  ScopedCapture cap;
  // 334 hex digits are 167 = 0xa7 bytes, so the size agrees with the input and the last hash is
  // one byte short.
  auto bad = decode_hex<MetaObject300Desc>("0005 0000 00 00 00a7" + content.substr(0, 334), keep);
  ASSERT_FALSE(bad.ok());
  // The record names 300, the type the decoder stands for, although the context in the input says
  // 5.
  EXPECT_TRUE(cap->contains(LogLevel::Error, kImpl, ", obj_type:300, obj_type_code:Custom"));
}

}  // namespace
}  // namespace tolm_base_meta::objects
