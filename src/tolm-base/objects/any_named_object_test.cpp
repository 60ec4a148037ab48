/*
 * Checks which decoder each obj_type reaches, that encoded objects come back equal, and what the
 * accessors answer for standard, chunk and typeless objects. Inputs are either short hand-written
 * hex or the shared samples, one for each standard type. Since a failed typed decode returns the
 * decoder's own error, the cases read the captured log to learn which decoder ran, so a
 * ScopedCapture has to be in place before the decode. Chunks get cases of their own, because they
 * encode but do not decode back as objects.
 */
#include "tolm_base/objects/any_named_object.h"

#include <gtest/gtest.h>

#include "tolm_base_testing/standard_samples_test_support.h"
#include "tolm_base/log/log.h"

namespace tolm_base::objects::any {
namespace {

using desc_test::hex;
using log::LogLevel;
using log::ScopedCapture;
using Bytes = std::vector<uint8_t>;

// A failed encode is recorded as a test failure and gives an empty vector, so the caller runs on
// instead of dereferencing an error.
Bytes bytes_of(const auto& obj) {
  auto b = raw::to_vec(obj);
  EXPECT_TRUE(b.ok()) << b.error().to_string();
  return b.ok() ? *b : Bytes{};
}

// What a decode reached: the kind and type it gave, or the word its error
// was logged with, or "refused" for a failure no typed decoder logged.
std::string outcome(const HalvoResult<raw::Decoded<AnyNamedObject>>& r, ScopedCapture& cap) {
  if (r.ok()) {
    const auto* s = r->first.standard();
    return s ? fmt::format("Standard/{}", s->type_name()) : std::string(r->first.kind_name());
  }
  // The returned error does not name the decoder, so each known decode word is looked for in the
  // log.
  for (const auto& info : kStandardTypes) {
    if (cap->contains(LogLevel::Error, kAnyTarget, fmt::format("AnyNamedObject::raw_decode/{} error:", info.decode_word))) {
      return fmt::format("error/{}", info.decode_word);
    }
  }
  // NotSupport without a logged word means the type was turned away before a typed decoder ran.
  return r.error().code() == HalvoErrorCode::NotSupport ? "refused" : "other";
}

TEST(AnyNamedObjectTest, DispatchByObjType) {
  // The context with no flags, then a desc with an empty content: enough for
  // a typeless object and for the standard types whose content is empty; the
  // others fail in their own decoder and are logged with its word.
  const struct {
    // The rows sit on both sides of each border: 0 and 16 around the standard codes 1 to 15, and
    // 0x7FFF and 0x8000 where Core gives way to DECApp.
    uint16_t obj_type;
    const char* reached;
  } cases[] = {
      {0, "Core"},
      {1, "error/device"},
      {2, "Standard/People"},
      {3, "Standard/SimpleGroup"},
      {4, "Standard/Org"},
      {5, "Standard/AppGroup"},
      {6, "error/ua"},
      {7, "refused"},  // a chunk has no object form
      {8, "error/file"},
      {9, "error/dir"},
      {10, "error/diff"},
      {11, "error/prof"},
      {12, "error/tx"},
      {13, "Standard/Action"},
      {14, "error/relation"},
      {15, "error/contract"},
      {16, "Core"},
      {32, "Core"},
      {400, "Core"},
      {500, "Core"},
      {0x7FFF, "Core"},
      {0x8000, "DECApp"},
      {0xFFFF, "DECApp"},
  };
  for (const auto& c : cases) {
    // Only the first two bytes change: type 8 gives 00 08 followed by six zero bytes.
    const Bytes in = hex(fmt::format("{:04x} 0000 00 00 0000", c.obj_type));
    // A fresh capture for each row, or the word logged by an earlier row would be found again.
    ScopedCapture cap;
    auto r = AnyNamedObject::raw_decode(in);
    EXPECT_EQ(outcome(r, cap), c.reached) << c.obj_type;
    if (r.ok()) {
      EXPECT_EQ(r->first.obj_type(), c.obj_type);
      // Nothing is left over, so the decoder used up the whole input.
      EXPECT_TRUE(r->second.empty());
    }
    // The standard decoder takes only standard types.
    auto s = StandardObject::raw_decode(in);
    // Type 7 falls in neither branch: the standard decoder tries it as a chunk id, while
    // AnyNamedObject refuses it outright, so the two need not agree.
    if (c.obj_type == 0 || c.obj_type > 15) {
      ASSERT_FALSE(s.ok()) << c.obj_type;
      EXPECT_EQ(s.error().code(), HalvoErrorCode::NotSupport);
    } else if (c.obj_type != 7) {
      EXPECT_EQ(s.ok(), r.ok()) << c.obj_type;
    }
  }
}

// Decodes the same bytes directly and through AnyNamedObject. Code and message must match, which
// means the wrapper may log its own context but not add it to the error.
TEST(AnyNamedObjectTest, TypedErrorsComeBackUnchanged) {
  const Bytes in = hex("0008 0000 00 00 0028 0000");  // a File desc cut short
  auto direct = File::raw_decode(in);
  auto any = AnyNamedObject::raw_decode(in);
  ASSERT_FALSE(direct.ok());
  ASSERT_FALSE(any.ok());
  EXPECT_EQ(any.error().code(), direct.error().code());
  EXPECT_EQ(any.error().msg(), direct.error().msg());
}

TEST(AnyNamedObjectTest, EveryStandardTypeRoundTrips) {
  const Bytes trailing = {0xDE, 0xAD};
  for (const auto& sample : samples::one_of_each_standard_type()) {
    const auto name = sample.type_name();
    Bytes bytes = bytes_of(sample);
    Bytes with_tail = bytes;
    // The extra bytes prove that a decoder stops at the end of its own object and hands back the
    // rest untouched.
    with_tail.insert(with_tail.end(), trailing.begin(), trailing.end());

    auto s = StandardObject::raw_decode(with_tail);
    if (sample.obj_type_code() == ObjectTypeCode::Chunk) {
      // A chunk id starts 0x5C: as a context that is a Custom obj_type, so a
      // chunk's own bytes never come back as a chunk.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().code(), HalvoErrorCode::NotSupport);
      EXPECT_EQ(bytes.size(), ChunkId::kLen);
    } else {
      ASSERT_TRUE(s.ok()) << name << ": " << s.error().to_string();
      EXPECT_TRUE(s->first == sample) << name;
      EXPECT_EQ(Bytes(s->second.begin(), s->second.end()), trailing) << name;
    }

    // A chunk's first two bytes lie between 0x5C00 and 0x5CFF, below 0x8000, so here they lead to
    // the typeless Core decoder.
    auto a = AnyNamedObject::raw_decode(with_tail);
    if (sample.obj_type_code() == ObjectTypeCode::Chunk) {
      EXPECT_TRUE(!a.ok() || a->first.standard() == nullptr);  // read as a typeless object, if at all
      continue;
    }
    ASSERT_TRUE(a.ok()) << name << ": " << a.error().to_string();
    ASSERT_NE(a->first.standard(), nullptr) << name;
    EXPECT_TRUE(*a->first.standard() == sample) << name;
    EXPECT_EQ(Bytes(a->second.begin(), a->second.end()), trailing) << name;
    // Equal objects are not enough: encoding the decoded object again must give the same bytes.
    EXPECT_EQ(bytes_of(a->first), bytes) << name;
    EXPECT_EQ(a->first.obj_type_code(), sample.obj_type_code()) << name;
  }
}

TEST(AnyNamedObjectTest, TypelessKindsRoundTrip) {
  const AnyNamedObject core{samples::typeless<TypelessCoreObject>(32)};
  const AnyNamedObject dec{samples::typeless<TypelessDECAppObject>(0x8001)};
  for (const auto* obj : {&core, &dec}) {
    const Bytes bytes = bytes_of(*obj);
    auto d = AnyNamedObject::raw_decode(bytes);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // The kind is not stored in the bytes; it has to come back from obj_type alone, 32 for Core
    // and 0x8001 for DECApp.
    EXPECT_EQ(d->first.kind(), obj->kind());
    EXPECT_TRUE(d->first == *obj);
    EXPECT_EQ(bytes_of(d->first), bytes);
  }
}

TEST(AnyNamedObjectTest, AContextThatCannotBeReadFailsFirst) {
  // One byte short of the four that the obj_type and the flags take, so the failure comes before a
  // type is chosen.
  const Bytes three = {0x00, 0x01, 0x00};
  ScopedCapture cap;
  EXPECT_FALSE(AnyNamedObject::raw_decode(three).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kAnyTarget, "AnyNamedObject::raw_decode/obj_type_info error:"));
  EXPECT_FALSE(StandardObject::raw_decode(three).ok());
  // The two decoders log different words for the same failure, which tells them apart in the log.
  EXPECT_TRUE(cap->contains(LogLevel::Error, kAnyTarget, "StandardObject::raw_decode/NamedObjectContext error:"));
}

TEST(AnyNamedObjectTest, ChunkCodeIsReadAsAChunkIdByTheStandardDecoderOnly) {
  // Context obj_type 7: the first 32 bytes, context included, are the id.
  const Bytes in = hex("0007 0000" + std::string(56, 'a') + "01");
  auto s = StandardObject::raw_decode(in);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(Bytes(std::get<ChunkId>(s->first.value).as_array().begin(), std::get<ChunkId>(s->first.value).as_array().end()),
            Bytes(in.begin(), in.begin() + 32));
  // The input is 33 bytes: 4 from the written digits, 28 of 0xAA and the final 0x01. The id takes
  // 32, which leaves one.
  EXPECT_EQ(s->second.size(), 1u);
  // The same bytes are refused here, although the standard decoder has just accepted them.
  auto a = AnyNamedObject::raw_decode(in);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code(), HalvoErrorCode::NotSupport);
}

AnyNamedObject any_of(StandardObject s) { return AnyNamedObject{std::move(s)}; }

// Looks the sample up by type code less one, so the list must be in code order without gaps, and
// Custom is not a valid argument. The list is static, which keeps the returned reference good
// after the call.
const StandardObject& sample(ObjectTypeCode c) {
  static const auto all = samples::one_of_each_standard_type();
  return all[object_id::to_u8(c) - 1];
}

TEST(AnyNamedObjectTest, AccessorsFollowWhatEachTypeCarries) {
  const auto owner = desc_test::id_of(0x0C);
  const auto device = any_of(sample(ObjectTypeCode::Device));
  const auto people = any_of(sample(ObjectTypeCode::People));
  const auto group = any_of(sample(ObjectTypeCode::SimpleGroup));
  const auto file = any_of(sample(ObjectTypeCode::File));
  const auto tx = any_of(sample(ObjectTypeCode::Tx));

  EXPECT_EQ(device.owner(), owner);
  EXPECT_EQ(file.owner(), owner);
  EXPECT_EQ(tx.owner(), std::nullopt);  // a Tx desc has no owner field
  EXPECT_EQ(file.author(), desc_test::id_of(0x0A));
  // Empty because a Device desc carries no author at all, whereas the File above has one set.
  EXPECT_EQ(device.author(), std::nullopt);
  ASSERT_TRUE(device.public_key().has_value());
  // Both key shapes come through the same accessor: Device has a single key, SimpleGroup a key
  // list.
  EXPECT_TRUE(device.public_key()->is_single());
  ASSERT_TRUE(group.public_key().has_value());
  EXPECT_NE(group.public_key()->mn(), nullptr);
  EXPECT_EQ(file.public_key(), std::nullopt);

  EXPECT_EQ(*people.ood_list(), std::vector<DeviceId>{samples::sample_device_id()});
  EXPECT_EQ(*people.ood_work_mode(), OODWorkMode::ActiveStandby);
  EXPECT_EQ(*group.ood_work_mode(), OODWorkMode::Standalone);  // the body sets none
  // A type without the list gives NotSupport; compare the NotFound below, where the type has one
  // but the body is missing.
  EXPECT_EQ(device.ood_list().error().msg(), "ood_list not support");
  EXPECT_EQ(device.ood_work_mode().error().code(), HalvoErrorCode::NotSupport);

  EXPECT_EQ(device.update_time(), samples::kUpdateTime);
  // The expected id and hash are computed from the typed desc directly, so this shows that the
  // wrapper adds nothing to them.
  EXPECT_EQ(*device.object_id(), *std::get<Device>(sample(ObjectTypeCode::Device).value).desc.calculate_id());
  EXPECT_EQ(*device.desc_hash(), *std::get<Device>(sample(ObjectTypeCode::Device).value).desc.raw_hash_value());
  ASSERT_TRUE(device.body_hash().ok());
  EXPECT_TRUE(device.body_hash()->has_value());
  ASSERT_NE(file.signs(), nullptr);
  EXPECT_TRUE(file.signs()->desc_signs().has_value());

  // Without a body.
  auto bare = std::get<People>(sample(ObjectTypeCode::People).value);
  // Works on a copy, as the samples are shared between tests.
  bare.body.reset();
  const auto no_body = any_of(StandardObject{bare});
  // update_time turns a missing body into 0, while body_update_time keeps the difference by
  // returning an empty optional.
  EXPECT_EQ(no_body.update_time(), 0u);
  EXPECT_EQ(no_body.body_update_time(), std::nullopt);
  // A missing body is a successful answer with nothing in it, not an error.
  ASSERT_TRUE(no_body.body_hash().ok());
  EXPECT_EQ(*no_body.body_hash(), std::nullopt);
  EXPECT_EQ(no_body.ood_list().error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(no_body.ood_work_mode().error().msg(), "missing body");
}

TEST(AnyNamedObjectTest, AChunkHasNoDescBodyOrSigns) {
  auto chunk = any_of(sample(ObjectTypeCode::Chunk));
  const std::string b58 = ObjectId(samples::sample_chunk().as_array()).to_string();
  EXPECT_EQ(chunk.obj_type(), 7);
  EXPECT_EQ(chunk.obj_type_code(), ObjectTypeCode::Chunk);
  // The id is the chunk's own 32 bytes, with no hash taken over them.
  EXPECT_EQ(chunk.object_id()->as_array(), samples::sample_chunk().as_array());
  EXPECT_EQ(chunk.owner(), std::nullopt);
  EXPECT_EQ(chunk.update_time(), 0u);
  // Installed before signs() is called, because a null pointer carries no message and the reason
  // can only be read from the log.
  ScopedCapture cap;
  EXPECT_EQ(chunk.signs(), nullptr);
  EXPECT_EQ(chunk.signs_mut(), nullptr);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kAnyTarget, "chunk has no signs: " + b58));
  EXPECT_EQ(chunk.desc_hash().error().msg(), "chunk has no desc: " + b58);
  EXPECT_EQ(chunk.body_hash().error().msg(), "chunk has no body: " + b58);
  // A chunk is held as a standard object, so it gets the standard wording without the name of a
  // typeless kind.
  EXPECT_EQ(chunk.ood_list().error().msg(), "ood_list not support");
}

TEST(AnyNamedObjectTest, TypelessAccessors) {
  auto core_obj = samples::typeless<TypelessCoreObject>(32);
  // The sample has no single key, so the accessor falls through to this list; the DECApp sample
  // below has neither and gives nothing.
  core_obj.desc.mn_public_key = crypto::MNPublicKey{1, {desc_test::test_key()}};
  const AnyNamedObject core{core_obj};
  const AnyNamedObject dec{samples::typeless<TypelessDECAppObject>(0x8001)};
  EXPECT_EQ(core.kind(), AnyNamedObject::Kind::Core);
  // 32 is no standard code, so it reads as Custom; obj_type() still gives the number itself.
  EXPECT_EQ(core.obj_type_code(), ObjectTypeCode::Custom);
  EXPECT_EQ(core.owner(), desc_test::id_of(0x0C));
  EXPECT_NE(core.public_key()->mn(), nullptr);
  EXPECT_EQ(dec.public_key(), std::nullopt);
  // The message names the kind, which tells these refusals from that of a standard type without
  // the list.
  EXPECT_EQ(core.ood_list().error().msg(), "ood_list not support in typeless Core object");
  EXPECT_EQ(dec.ood_list().error().msg(), "ood_list not support in typeless DECApp object");
  EXPECT_EQ(core.ood_work_mode().error().msg(), "ood_work_mode not support in typeless Core object");
  EXPECT_EQ(dec.ood_work_mode().error().msg(), "ood_work_mode not support in typeless DECApp object");
  EXPECT_EQ(*core.object_id(), *core_obj.desc.calculate_id());
  EXPECT_EQ(dec.update_time(), samples::kUpdateTime);
}

// Pins the exact words, including the underscore in dec_app.
TEST(ObjectCategoryTest, TextForms) {
  EXPECT_EQ(to_string(ObjectCategory::Standard), "standard");
  EXPECT_EQ(to_string(ObjectCategory::Core), "core");
  EXPECT_EQ(to_string(ObjectCategory::DecApp), "dec_app");
  EXPECT_EQ(to_string(ObjectCategory::Data), "data");
}

}  // namespace
}  // namespace tolm_base::objects::any
