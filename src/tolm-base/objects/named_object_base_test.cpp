/*
 * Checks the whole-object codec: context, desc, optional body, optional sign lists and optional
 * nonce, in that order. Hand-written hex frames pin the layout, then one shared template runs a
 * sample of each kind through measuring, encoding, decoding and short or oversized buffers.
 * Further tests pin the error and the log records of broken input, the input that decoding
 * tolerates, and what the builder and clone() produce. Log checks rely on a ScopedCapture opened
 * just before the call under test, so that earlier records do not count.
 */
#include "tolm_base/objects/named_object_base.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_objects.h"

namespace {

using namespace tolm_base;  // NOLINT(google-build-using-namespace)
using log::LogLevel;
using log::ScopedCapture;
using objects::desc_test::hex;
using objects::desc_test::id_of;
using objects::desc_test::kKeyHex;
using objects::desc_test::test_key;
namespace raw = codec::raw;
using Bytes = std::vector<uint8_t>;
using List = crypto::ObjectSigns::List;
// Log records are matched by this target as well as by text, which tells the whole-object records
// from those of nested codecs.
constexpr std::string_view kTarget = "tolm_base::objects::object_impl";

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}
// Gives n copies of one byte as hex digits, so fill(0x11) is 64 characters and stands for a
// 32-byte id.
std::string fill(uint8_t b, size_t n = 32) { return repeat(fmt::format("{:02x}", b), n); }

// Only the sign time varies, so lists built from different times compare unequal and a swapped or
// lost signature shows up.
crypto::Signature ref_sig(uint64_t time) {
  return crypto::Signature(crypto::SignatureSource::ref_index(0), 0, time,
                           *crypto::SignData::create(crypto::SignData::Kind::Ecc, Bytes(64, 0xAB)));
}
// ref_sig(1): control 00, index 00, sign_time 1, kind 05 (Ecc), 64 bytes.
const std::string kSig = "00 00 0000000000000001 05" + repeat("ab", 64);

// On failure this records the error and returns no bytes, so the calling test goes on and fails
// again at its own comparison.
template <class O>
Bytes encode(const NamedObjectBase<O>& obj) {
  auto v = raw::to_vec(obj);
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? *v : Bytes{};
}

// ---- frames written out by hand -------------------------------------------------------

TEST(NamedObjectBaseTest, FramesByHand) {
  struct Case {
    const char* name;
    Bytes encoded;
    std::string hex;
  };
  std::vector<Case> cases;
  {
    Org org;
    org.desc.owner = id_of(0x11);
    // Context (type 4, owner flag), the owner, version, format, content size 0.
    cases.push_back({"org_desc_only", encode(org), "0004 0800" + fill(0x11) + "00 00 0000"});
  }
  {
    UnionAccount u;
    // The content is 32 + 32 + 1 = 65 bytes, which is the 0041 in the expected frame.
    u.desc.desc_content = UnionAccountDescContent{id_of(0x11), id_of(0x22), 3};
    u.body = UnionAccount::BodyType{std::nullopt, 7, {}, std::nullopt};
    u.signs = crypto::ObjectSigns(std::nullopt, List{ref_sig(1)});
    // Body and body-sign flags; the 65-byte content; a body of flags 00,
    // update_time 7, version 00, format 00, content length 0; one body sign.
    cases.push_back({"union_account_body_and_body_signs", encode(u),
                     "0006 000a" "00 00 0041" + fill(0x11) + fill(0x22) + "03" +
                         "00 0000000000000007 00 00 00" + "01" + kSig});
  }
  {
    TypelessDECAppObject t;
    t.desc.obj_type = 0x8001;
    t.body = TypelessDECAppObject::BodyType{std::nullopt, 5, TypelessObjectBodyContent{0, 1, hex("aabb")},
                                            std::nullopt};
    t.signs = crypto::ObjectSigns(List{}, std::nullopt);
    t.nonce = 1;
    // Body, desc-sign and nonce flags; a bare typeless desc; the body keeps
    // its format byte 01; an empty desc list; nonce 1 in 16 bytes.
    cases.push_back({"typeless_body_empty_desc_list_nonce", encode(t),
                     "8001 0016" "00 00 0000" "00 0000000000000005 00 01 02 aabb" "00" + fill(0, 15) + "01"});
  }
  {
    Device d;
    d.desc.public_key = test_key();
    // Bit 120 is the lowest bit of the top byte, so the nonce reads 01 followed by fifteen zero
    // bytes. This pins the byte order in the high half of the value, which a small nonce would
    // leave untested.
    d.nonce = raw::u128{1} << 120;
    // The key flag is set for every device; key type byte 01.
    cases.push_back({"device_key_nonce_high_byte", encode(d),
                     "0001 4010" "01 0a" + std::string(kKeyHex) + "00 00 0010" + fill(0, 16) + "01" + fill(0, 15)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, hex(c.hex));
  }
}

// ---- round trips over every kind ------------------------------------------------------

template <class Obj>
void check_round_trips(const Obj& proto) {
  // The two lists are optional because a missing list and an empty one differ on the wire: nullopt
  // sets no flag, while an empty list sets its flag and writes a zero count.
  struct Shape {
    const char* name;
    bool body;
    std::optional<List> desc_signs;
    std::optional<List> body_signs;
    std::optional<raw::u128> nonce;
  };
  // The low flag bytes these shapes should give are 00, 02, 0e, 14 and 1a. Nonce 0 is included
  // because a present zero must still set flag 0x0010 and take its 16 bytes.
  const Shape shapes[] = {
      {"bare", false, std::nullopt, std::nullopt, std::nullopt},
      {"body", true, std::nullopt, std::nullopt, std::nullopt},
      {"empty_lists", true, List{}, List{}, std::nullopt},
      {"one_desc_sign_nonce_0", false, List{ref_sig(1)}, std::nullopt, raw::u128{0}},
      {"many_body_signs_nonce", true, std::nullopt, List{ref_sig(1), ref_sig(2), ref_sig(3)},
       ~raw::u128{0}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    Obj obj = proto;
    // The body is only ever removed here, so the sample passed in has to carry one; without it the
    // shapes that ask for a body would test a bare object.
    if (!s.body) obj.body.reset();
    obj.signs = crypto::ObjectSigns(s.desc_signs, s.body_signs);
    obj.nonce = s.nonce;
    const Bytes bytes = encode(obj);
    // Measuring and encoding must agree to the byte, since callers size their buffers by the
    // measure.
    ASSERT_EQ(bytes.size(), *obj.raw_measure(std::nullopt));
    // The flags announce exactly the pieces present.
    const uint16_t flags = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    EXPECT_EQ((flags & 0x0002) != 0, obj.body.has_value());
    EXPECT_EQ((flags & 0x0004) != 0, s.desc_signs.has_value());
    EXPECT_EQ((flags & 0x0008) != 0, s.body_signs.has_value());
    EXPECT_EQ((flags & 0x0010) != 0, s.nonce.has_value());

    // Two objects in one buffer come out in turn.
    Bytes two = bytes;
    // The decoder returns the unread rest as a view into this buffer, so the buffer has to stay
    // alive and unchanged until the second decode is done.
    two.insert(two.end(), bytes.begin(), bytes.end());
    auto first = Obj::raw_decode(two);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->first, obj);
    EXPECT_EQ(first->second.size(), bytes.size());
    auto second = Obj::raw_decode(first->second);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, obj);
    EXPECT_TRUE(second->second.empty());

    // One byte short: refused before any byte is written, and not logged.
    Bytes short_buf(bytes.size() - 1, 0xEE);
    ScopedCapture cap;
    auto r = obj.raw_encode(raw::MutBytes(short_buf), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), fmt::format("[raw_encode] not enough buffer for NamedObjectBase, obj_type:{}, "
                                           "obj_type_code:{}",
                                           Obj::kObjType, objects::object_id::debug_name(Obj::kObjTypeCode)));
    // The 0xEE filler is intact, so the size check ran before the first write and a caller's
    // buffer is not left half filled.
    EXPECT_EQ(short_buf, Bytes(bytes.size() - 1, 0xEE));
    EXPECT_TRUE(cap->entries().empty());

    // A larger buffer keeps its tail.
    Bytes big(bytes.size() + 2, 0xEE);
    auto rest = obj.raw_encode(raw::MutBytes(big), std::nullopt);
    ASSERT_TRUE(rest);
    // The returned rest is the unwritten tail: two spare bytes were added, so two must be left.
    EXPECT_EQ(rest->size(), 2u);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(bytes.size())), bytes);
    EXPECT_EQ(big.back(), 0xEE);
  }
}

// Wraps a content in a body with the fixed update time 0x0102 and neither optional body field set.
// A test that wants one of those sets it afterwards.
template <class Obj>
Obj with_body(typename Obj::ContentType content) {
  Obj o;
  o.body = typename Obj::BodyType{std::nullopt, 0x0102, std::move(content), std::nullopt};
  return o;
}

// Each block fills a different mix of desc fields and hands its sample to check_round_trips, which
// runs the five shapes over it. A kind that needs a public key to be encoded gets one here,
// because a default single key has no encoded form.
TEST(NamedObjectBaseTest, RoundTripsOverEveryKind) {
  {
    SCOPED_TRACE("Device");
    DeviceBodyContent body;
    body.endpoints.push_back(Endpoint::from_protocol_addr(base::endpoint::Protocol::Udp, *base::endpoint::SocketAddr::from_str("192.168.1.2:8050")));
    body.sn_list.push_back(DeviceId());
    body.name = "dev";
    auto d = with_body<Device>(body);
    d.desc.owner = id_of(0x11);
    d.desc.area = *Area::create(300, 9, 4000, 7);
    d.desc.public_key = test_key();
    d.desc.create_time = 100;
    d.body->user_data = Bytes{1, 2};
    check_round_trips(d);
  }
  {
    SCOPED_TRACE("People");
    auto p = with_body<People>(PeopleBodyContent{});
    p.desc.public_key = test_key();
    check_round_trips(p);
  }
  {
    SCOPED_TRACE("SimpleGroup");
    auto g = with_body<SimpleGroup>(SimpleGroupBodyContent{{id_of(1)}, {}, std::nullopt});
    g.desc.public_key = crypto::MNPublicKey{1, {test_key()}};
    check_round_trips(g);
  }
  {
    SCOPED_TRACE("AppGroup");
    auto a = with_body<AppGroup>(AppGroupBodyContent{});
    // An empty list that is present, not an absent one: the two must stay distinct after decoding,
    // or the equality check fails.
    a.desc.ref_objects = std::vector<ObjectLink>{};
    check_round_trips(a);
  }
  {
    SCOPED_TRACE("File");
    FileBodyContent body;
    body.chunk_list.value = objects::file::ChunkInList{{ChunkId::create(hash_data(hex("01")), 1)}};
    auto f = with_body<File>(body);
    f.desc.desc_content = FileDescContent{1, hash_data(hex("01"))};
    f.desc.author = id_of(0x22);
    f.body->prev_version = hash_data(hex("02"));
    check_round_trips(f);
  }
  {
    SCOPED_TRACE("Dir");
    DirBodyContent body;
    body.value = DirBodyContent::ObjList{{id_of(5), hex("0102")}};
    auto d = with_body<Dir>(body);
    d.desc.desc_content.obj_list = ChunkId::create(hash_data(hex("03")), 3);
    check_round_trips(d);
  }
  {
    SCOPED_TRACE("Diff");
    auto d = with_body<Diff>(DiffBodyContent{});
    d.desc.desc_content.diff_list = {ChunkId::create(hash_data(hex("04")), 4)};
    check_round_trips(d);
  }
  {
    SCOPED_TRACE("ProofOfService");
    auto p = with_body<ProofOfService>(ProofOfServiceBodyContent{hex("0a0b")});
    p.desc.desc_content = ProofOfServiceDescContent{ProofOfServiceType::RIVOMerkleProof, hex("01")};
    check_round_trips(p);
  }
  {
    SCOPED_TRACE("Contract");
    auto c = with_body<Contract>(ContractBodyContent{hex("ff")});
    c.desc.desc_content.data = hex("0102");
    c.desc.expired_time = 9;
    check_round_trips(c);
  }
  {
    SCOPED_TRACE("TypelessCoreObject");
    auto t = with_body<TypelessCoreObject>(TypelessObjectBodyContent{3, 1, hex("c0ffee")});
    // A typeless object takes its type from this field and not from its class, so the sample has
    // to set it.
    t.desc.obj_type = 32;
    t.desc.owner = id_of(0x11);
    t.desc.desc_content_buf = hex("0a02");
    check_round_trips(t);
  }
  {
    SCOPED_TRACE("TypelessDECAppObject");
    auto t = with_body<TypelessDECAppObject>(TypelessObjectBodyContent{0, 0, {}});
    t.desc.obj_type = 0x800C;
    t.desc.mn_public_key = crypto::MNPublicKey{1, {test_key()}};
    check_round_trips(t);
  }
}

// ---- measure ---------------------------------------------------------------------------

TEST(NamedObjectBaseTest, MeasureSetsFlagsAndLeavesTheObjectAlone) {
  Org org;
  org.desc.owner = id_of(0x11);
  NamedObjectContext bare(4, 0);
  // Four context bytes, then 32 for the owner and 4 for version, format and the two-byte content
  // size.
  ASSERT_EQ(*org.raw_measure_ex(bare, std::nullopt), 4u + 36);
  EXPECT_EQ(bare.obj_flags(), 0x0800);

  // An empty body content still has its fixed body fields.
  auto action_like = with_body<AppGroup>(AppGroupBodyContent{});
  action_like.nonce = 0;
  const AppGroup before = action_like;
  // Each measure gets a context of its own, since measuring a desc stops the process when the
  // context already holds a content size.
  NamedObjectContext a(5, 0);
  NamedObjectContext b(5, 0);
  const size_t n = *action_like.raw_measure_ex(a, std::nullopt);
  // In order: 4 for the context, 4 for a desc without optional fields, 12 for the body (flags,
  // update time, version and format, content length) and 16 for the nonce, 36 in all.
  EXPECT_EQ(n, 4u + 4 + (1 + 8 + 2 + 1) + 16);
  EXPECT_EQ(*action_like.raw_measure_ex(b, std::nullopt), n);
  // 0x0002 for the body plus 0x0010 for the nonce; a nonce of 0 still counts as present.
  EXPECT_EQ(a.obj_flags(), 0x0012);
  EXPECT_EQ(b.obj_flags(), a.obj_flags());
  EXPECT_EQ(action_like, before);
}

TEST(NamedObjectBaseTest, DescBeyondItsLimitFailsTheMeasureAndTheEncode) {
  Contract c;
  // 70000 bytes cannot be expressed in the two-byte content size, whose largest value is 65535.
  c.desc.desc_content.data.assign(70000, 1);
  ScopedCapture cap;
  auto n = c.raw_measure(std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "NamedObjectBase<O>::raw_measure_ex/desc error:"));
  EXPECT_TRUE(cap->contains(", obj_type:15, obj_type_code:Contract"));
  cap->clear();
  // The buffer is larger than the content, so the failure below comes from the limit and not from
  // lack of room.
  Bytes buf(80000, 0xEE);
  auto r = c.raw_encode(raw::MutBytes(buf), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), n.error().msg());
  // The encode measures first and passes that error on, so no record of its own appears and the
  // buffer stays as it was.
  EXPECT_FALSE(cap->contains("NamedObjectBase<O>::raw_encode"));
  EXPECT_EQ(buf, Bytes(80000, 0xEE));
}

TEST(NamedObjectBaseTest, TypelessKeepsItsObjTypeButLogsAsCustom) {
  TypelessDECAppObject t;
  t.desc.obj_type = 0x8001;
  NamedObjectContext ctx(t.desc.obj_type, 0);
  ASSERT_TRUE(t.raw_measure_ex(ctx, std::nullopt));
  EXPECT_EQ(ctx.obj_type(), 0x8001);
  const Bytes bytes = encode(t);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 0x01);
  Bytes none;
  auto r = t.raw_encode(raw::MutBytes(none), std::nullopt);
  ASSERT_FALSE(r);
  // The message takes its type from the class constant, 0 for this kind, and not from the 0x8001
  // held in the desc.
  EXPECT_EQ(r.error().msg(), "[raw_encode] not enough buffer for NamedObjectBase, obj_type:0, obj_type_code:Custom");

  // Either typeless kind takes any obj_type, a standard one too.
  for (const std::string& frame : {std::string("8001 0000 00 00 0000"), std::string("0001 0000 00 00 0000")}) {
    auto d = TypelessCoreObject::raw_decode(hex(frame));
    ASSERT_TRUE(d);
    // The type is the first two bytes, high byte first: 80 01 gives 0x8001.
    EXPECT_EQ(d->first.obj_type(), hex(frame)[0] << 8 | hex(frame)[1]);
  }
}

// ---- decode failures -------------------------------------------------------------------

TEST(NamedObjectBaseTest, DecodeFailures) {
  // An empty msg means that the text is not compared. The last entry of lines must be the
  // whole-object record, because the loop below also checks it against kTarget.
  struct Case {
    const char* name;
    std::string hex;
    HalvoErrorCode code;
    std::string msg;
    std::vector<std::string> lines;
  };
  // A complete desc for flag 0x0800: the owner, then version, format and content size 0. Cases
  // that append to it therefore fail in a later piece, not in the desc.
  const std::string org_desc = fill(0x11) + "00 00 0000";
  const Case cases[] = {
      {"empty", "", HalvoErrorCode::OutOfLimit, "not enough buffer for u16",
       {"NamedObjectContext::raw_decode/obj_type error:",
        "NamedObjectBase<O>::raw_decode/ctx error:err: (OutOfLimit, not enough buffer for u16, None), obj_type:4, "
        "obj_type_code:Org"}},
      {"three_bytes", "0004 08", HalvoErrorCode::OutOfLimit, "not enough buffer for u16",
       {"NamedObjectContext::raw_decode/obj_flags error:", "NamedObjectBase<O>::raw_decode/ctx error:"}},
      {"people_given_to_org", "0002 0000 00 00 0000", HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=4, got=2", {"obj_type_code not match! required=4, got=2"}},
      {"refused_author_flag", "0004 2000" + fill(0x11) + "00 00 0000", HalvoErrorCode::InvalidData,
       "author field not support for object type=4",
       {"author field not support for object type=4", "NamedObjectBase<O>::raw_decode/desc error:"}},
      {"body_cut", "0004 0802" + org_desc + "00 00000000", HalvoErrorCode::InvalidData, "",
       {"NamedObjectBase<O>::raw_decode/body error:"}},
      {"signs_missing", "0004 0804" + org_desc, HalvoErrorCode::OutOfLimit, "not enough buffer for vec",
       {"ObjectSigns::raw_decode_with_context/desc_signs error:", "NamedObjectBase<O>::raw_decode/signs error:"}},
      {"nonce_15_bytes", "0004 0810" + org_desc + fill(0, 15), HalvoErrorCode::OutOfLimit,
       "not enough buffer for u128",
       {"NamedObjectBase<O>::raw_decode/nonce error:err: (OutOfLimit, not enough buffer for u128, None), obj_type:4, "
        "obj_type_code:Org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap;
    auto d = Org::raw_decode(hex(c.hex));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code(), c.code);
    if (!c.msg.empty()) {
      EXPECT_EQ(d.error().msg(), c.msg);
    }
    for (const auto& line : c.lines) EXPECT_TRUE(cap->contains(line)) << line;
    // The whole-object line comes last, under its own target.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.lines.back()));
    // Nested codecs log first and the object last, so the final record is the one that names the
    // object being decoded.
    EXPECT_EQ(cap->entries().back().target, kTarget);
  }
}

TEST(NamedObjectBaseTest, DecodeTolerances) {
  // Flag 0x0001 changes nothing.
  auto a = Org::raw_decode(hex("0004 0801" + fill(0x11) + "00 00 0000"));
  auto b = Org::raw_decode(hex("0004 0800" + fill(0x11) + "00 00 0000"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, b->first);
  // A body on a type whose body content has no fields is read all the same.
  auto u = UnionAccount::raw_decode(hex("0006 0002 00 00 0041" + fill(0, 65) + "00 0000000000000001 00 00 00"));
  ASSERT_TRUE(u) << u.error().to_string();
  ASSERT_TRUE(u->first.body.has_value());
  EXPECT_EQ(u->first.body->update_time, 1u);
  // Nonce bytes are big-endian.
  auto n = Org::raw_decode(hex("0004 0010 00 00 0000" + fill(0, 15) + "01"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->first.nonce, raw::u128{1});
}

// A peer's key-sourced signature with index bits set (control 0x06) reads
// back with index 0, so the object re-encodes to a value equal to itself.
TEST(NamedObjectBaseTest, KeySignatureIndexBitsDoNotSurviveTheRoundTrip) {
  // After the key come the sign time 0xf4240 (1000000), kind 05 and 128 digits '7', that is 64
  // bytes of 0x77.
  const std::string sig = "0a" + std::string(kKeyHex) + "00000000000f4240 05" + std::string(128, '7');
  // Flag 0x0004 announces desc signs: a count of 1, then control 06 and index 00. Of the control
  // byte, 0x02 comes back when the object is encoded again and 0x04 does not.
  auto d = TypelessCoreObject::raw_decode(hex("0020 0004 00 00 0000 01 06 00" + sig));
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_TRUE(d->first.signs.desc_signs());
  ASSERT_EQ(d->first.signs.desc_signs()->size(), 1u);
  EXPECT_EQ((*d->first.signs.desc_signs())[0].sign_key_index(), 0);
  auto bytes = raw::to_vec(d->first);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, hex("0020 0004 00 00 0000 01 02 00" + sig));
  auto back = TypelessCoreObject::raw_decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, d->first);
}

// ---- builder and copy ----------------------------------------------------------------------

TEST(NamedObjectBuilderTest, StampsTimesAndBuildsWithABody) {
  // Reading the clock on both sides of the build brackets the stamps without assuming an exact
  // time.
  const uint64_t before = base::time::halvo_time_now();
  File f = new_file(ObjectId(), 5, hash_data(hex("0102")), ChunkList{}).build();
  const uint64_t after = base::time::halvo_time_now();
  ASSERT_TRUE(f.desc.create_time && f.body);
  EXPECT_GE(*f.desc.create_time, before);
  EXPECT_GE(f.body->update_time, *f.desc.create_time);
  EXPECT_LE(f.body->update_time, after);
  EXPECT_EQ(f.desc.owner, ObjectId());  // the all-zero id, present
  EXPECT_FALSE(f.desc.author || f.desc.dec_id || f.desc.ref_objects || f.desc.prev || f.desc.create_timestamp ||
               f.desc.expired_time);
  EXPECT_FALSE(f.body->prev_version || f.body->user_data);
  EXPECT_FALSE(f.signs.desc_signs() || f.signs.body_signs() || f.nonce);
  EXPECT_EQ(f.desc.desc_content.len, 5u);

  File g = new_file(ObjectId(), 5, hash_data(hex("0102")), ChunkList{})
               .clear_create_time()
               .dec_id(id_of(7))
               .ref_objects({ObjectLink{id_of(1), std::nullopt}})
               .ref_objects({ObjectLink{id_of(2), id_of(3)}})
               .build();
  EXPECT_FALSE(g.desc.create_time);
  // Clearing the create time touches the desc only; the body still gets its update time.
  EXPECT_NE(g.body->update_time, 0u);
  EXPECT_EQ(g.desc.dec_id, id_of(7));
  ASSERT_EQ(g.desc.ref_objects->size(), 1u);
  // The second ref_objects call replaces the first list rather than adding to it, so only the link
  // to id_of(2) is left.
  EXPECT_EQ(g.desc.ref_objects->front().obj_id, id_of(2));
  // The flags follow: body always, create time only when kept.
  const Bytes bytes = encode(g);
  // Byte 3 is the low half of the flags, where 0x02 is the body; byte 2 is the high half, where
  // 0x02 stands for 0x0200, the create time.
  EXPECT_EQ(bytes[3] & 0x02, 0x02);
  EXPECT_EQ(bytes[2] & 0x02, 0x00);
}

TEST(NamedObjectBaseTest, CloneOfADeviceSharesNothing) {
  DeviceBodyContent body;
  body.sn_list.push_back(DeviceId());
  body.name = "a";
  auto src = with_body<Device>(body);
  src.desc.public_key = test_key();
  src.desc.ref_objects = std::vector<ObjectLink>{{id_of(1), id_of(2)}};
  src.body->user_data = Bytes{1};
  src.signs = crypto::ObjectSigns(List{ref_sig(1)}, List{});
  const Device original = src;
  Device copy = src.clone();
  EXPECT_EQ(copy, src);
  // From here each piece of the copy that owns memory is changed in turn. A piece shared with the
  // source would change there too and break the final comparison.
  copy.desc.ref_objects->clear();
  copy.body->content.sn_list.clear();
  copy.body->content.name->append("b");
  copy.body->user_data->push_back(2);
  copy.signs = crypto::ObjectSigns();
  copy.desc.public_key = crypto::PublicKey();
  EXPECT_EQ(src, original);

  Device no_body;
  EXPECT_FALSE(no_body.clone().body.has_value());
}

}  // namespace
