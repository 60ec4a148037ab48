/*
 * Pins the bytes, ids and error codes of zones against vectors written out by hand. The first
 * group of tests drives the desc and body contents directly through measure, encode and decode.
 * The second group builds whole zones with Zone::create, encodes them and reads them back through
 * the any-object decoder. Both use ids made of repeated bytes, so a field that is misplaced or
 * swapped is easy to spot in a failure.
 */
#include "tolm_core/zone/zone.h"

#include <gtest/gtest.h>

#include "test/test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"

namespace tolm_core::zone {
namespace {

using test::Bytes;
using test::fill;
using test::hex;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// The ids are 32 bytes long. The device ids reach that with the type byte followed by 31 equal
// bytes.
const std::string kOwner = fill(0x11);
// Device ids: byte 0 0x44 marks the Device type.
const std::string kOod = "44" + fill(0x01, 31);
const std::string kDev = "44" + fill(0x02, 31);
DeviceId device(const std::string& h) { return *DeviceId::try_from(test::id_of(h)); }

// Checks one content in both directions against the same bytes. A failed ASSERT leaves only this
// helper, so the caller's later vectors still run, and the name tells which one failed.
template <class C>
void expect_vector(const C& c, const Bytes& want, const char* name) {
  ASSERT_EQ(*c.raw_measure(std::nullopt), want.size()) << name;
  // The 0xEE filler makes a byte that the encoder left unwritten show up in the comparison.
  Bytes out(want.size(), 0xEE);
  auto rest = c.raw_encode(out, std::nullopt);
  ASSERT_TRUE(rest.ok()) << name;
  EXPECT_TRUE(rest->empty()) << name;
  EXPECT_EQ(out, want) << name;
  auto back = C::raw_decode(want);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().to_string();
  EXPECT_TRUE(back->first == c) << name;
  EXPECT_TRUE(back->second.empty()) << name;
}

TEST(ZoneContentTest, ByteVectors) {
  EXPECT_EQ(ZoneDescContent::obj_type(), 32);
  // 0x0a is field 1 with wire type 2, since 1 * 8 + 2 = 10, and 0x20 is the length 32. With the 32
  // id bytes that makes 34.
  expect_vector(ZoneDescContent{test::id_of(kOwner)}, hex("0a20" + kOwner), "desc_34_bytes");
  // 0x1a is field 3 with wire type 2, and 0x0a is the 10 letters of "standalone". The empty device
  // list writes nothing at all.
  expect_vector(ZoneBodyContent{{device(kOod)}, {}, OODWorkMode::Standalone},
                hex("0a20" + kOod + "1a0a" + test::ascii("standalone")), "body_no_devices");
  // The same device stands in both lists, so only the field numbers, 0x0a for field 1 and 0x12 for
  // field 2, keep the entries apart. The mode text has 14 characters, hence 0x0e.
  expect_vector(ZoneBodyContent{{device(kOod), device(kDev)}, {device(kDev)}, OODWorkMode::ActiveStandby},
                hex("0a20" + kOod + "0a20" + kDev + "1220" + kDev + "1a0e" + test::ascii("active-standby")),
                "body_lists_in_order");
  // The work mode is written even for an empty zone.
  expect_vector(ZoneBodyContent{}, hex("1a0a" + test::ascii("standalone")), "body_empty");
}

TEST(ZoneContentTest, DescBytesAndIdDependOnTheOwnerOnly) {
  ZoneDesc desc(ZoneDescContent{test::id_of(kOwner)});
  // Context 0020 0000, version 0, format 1, content size 34, the content.
  const Bytes hash_input = hex("0020 0000 00 01 0022 0a20" + kOwner);
  EXPECT_EQ(*desc.raw_hash_encode(), hash_input);
  // 4 context bytes, 1 version, 1 format, 2 size and 34 content bytes make 42.
  EXPECT_EQ(hash_input.size(), 42u);
  // SHA-256 of those 42 bytes with bytes 0-4 replaced by the core kind.
  EXPECT_EQ(*desc.calculate_id(), test::id_of("8000000000 94fca7e0ae9c7e3fa7e9c96ebf738e25419a444339dbc38e2647f8"));
  auto id = zone_id_of(test::id_of(kOwner));
  ASSERT_TRUE(id.ok());
  // The id derived from the owner alone must match the one from the full desc, or lookups by owner
  // would miss the zone.
  EXPECT_EQ(id->object_id(), *desc.calculate_id());

  // With the desc's own owner field set, the owner comes first and marks the id.
  desc.owner = test::id_of(kOwner);
  auto bytes = desc.raw_hash_encode();
  EXPECT_EQ(*bytes, hex("0020 0800" + kOwner + "00 01 0022 0a20" + kOwner));
  // The owner adds 32 bytes to the 42, giving 74, and 70 remain without the 4 context bytes.
  EXPECT_EQ(bytes->size() - 4, 70u);
  EXPECT_EQ(*desc.calculate_id(), test::id_of("8400000000 aec7d758436c420846c6c08485bea8e9299f577bdc4b6b0856c6f5"));
}

TEST(ZoneContentTest, EncodeIntoAShortBufferIsRefused) {
  ScopedCapture cap;
  Bytes buf(34, 0xEE);
  // The content needs 34 bytes and the span offers 33, the closest size that must still fail.
  auto r = ZoneDescContent{test::id_of(kOwner)}.raw_encode(tolm_base::codec::raw::MutBytes(buf).first(33),
                                                           std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "raw_encode failed.err 33 except 34");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kZoneTarget, "raw_encode failed.err 33 except 34"));
  // The size is checked before anything is written, so the filler is intact.
  EXPECT_EQ(buf, Bytes(34, 0xEE));
}

TEST(ZoneContentTest, DecodeRefusesWhatItCannotHold) {
  // Two sorts of failure are told apart. A length that runs past the input is InvalidFormat: 0a20
  // 11 announces 32 bytes and brings 1. A complete field with an unsuitable value gives the error
  // of that value's decoder: 0a02 1111 is well framed, but 2 bytes are too few for an id.
  const struct {
    const char* name;
    Bytes in;
    bool desc;
    HalvoErrorCode code;
  } cases[] = {
      {"desc_without_owner", {}, true, HalvoErrorCode::OutOfLimit},
      {"desc_short_owner", hex("0a02 1111"), true, HalvoErrorCode::OutOfLimit},
      {"desc_truncated", hex("0a20 11"), true, HalvoErrorCode::InvalidFormat},
      {"body_unknown_mode", hex("1a03 616263"), false, HalvoErrorCode::UnSupport},
      {"body_not_a_device", hex("0a20" + fill(0x60)), false, HalvoErrorCode::InvalidParam},
      {"body_truncated", hex("0a21" + kOod), false, HalvoErrorCode::InvalidFormat},
  };
  for (const auto& c : cases) {
    const HalvoErrorCode got = c.desc ? ZoneDescContent::raw_decode(c.in).error().code()
                                      : ZoneBodyContent::raw_decode(c.in).error().code();
    EXPECT_EQ(got, c.code) << c.name;
  }
  // Unknown fields are skipped.
  auto d = ZoneDescContent::raw_decode(hex("0801 0a20" + kOwner + "1000"));
  // 0801 is field 1 as a varint and 1000 is field 2 as a varint. The first has the owner's number
  // but the wrong wire type, so the number alone must not select a field.
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first.owner, test::id_of(kOwner));
}

}  // namespace
}  // namespace tolm_core::zone

namespace tolm_core::zone {
namespace {

using test::Bytes;
using test::fill;
using test::hex;
using tolm_base::HalvoErrorCode;

// The unnamed namespaces of tolm_core::zone in one translation unit are the same namespace, so
// these constants and zone_device need names that differ from those above.
const std::string kZoneOwner = fill(0x11);
const std::string kZoneOod = "44" + fill(0x01, 31);
const std::string kZoneDev = "44" + fill(0x02, 31);
DeviceId zone_device(const std::string& h) { return *DeviceId::try_from(test::id_of(h)); }

// Sets a fixed update time so that the encoded object is the same on every run. Its eight
// different bytes also reveal the byte order.
Zone sample_zone() {
  auto z = Zone::create(test::id_of(kZoneOwner), OODWorkMode::Standalone, {zone_device(kZoneOod)}, {});
  EXPECT_TRUE(z.ok());
  z->object_mut().body->update_time = 0x0102030405060708;
  return *z;
}

TEST(ZoneTest, CreateNeedsAnOod) {
  // A filled device list does not make up for the missing ood.
  auto z = Zone::create(test::id_of(kZoneOwner), OODWorkMode::Standalone, {}, {zone_device(kZoneDev)});
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().code(), HalvoErrorCode::InvalidParam);
}

TEST(ZoneTest, WholeObjectBytes) {
  const Zone z = sample_zone();
  // The ood field takes 2 + 32 bytes and the mode field 2 + 10, together 46, which is the 2e in
  // front of the body content below.
  const std::string body_content = "0a20" + kZoneOod + "1a0a" + test::ascii("standalone");
  // Context (obj_type 32, body flag), desc (version 0, format 1, size 34,
  // content), body (flags 0, update time, version 0, format 1, length 46,
  // content); no signatures, no nonce.
  const Bytes want = hex("0020 0002 00 01 0022 0a20" + kZoneOwner + "00 0102030405060708 00 01 2e" + body_content);
  auto bytes = tolm_base::codec::raw::to_vec(z.object());
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, want);
  EXPECT_EQ(*tolm_base::codec::raw::to_vec(z.object()), want);  // twice the same

  // Read back only through the any-object decoder, as a core object.
  auto any = tolm_base::AnyNamedObject::raw_decode(want);
  ASSERT_TRUE(any.ok()) << any.error().to_string();
  ASSERT_EQ(any->first.kind(), tolm_base::AnyNamedObject::Kind::Core);
  const auto& core = std::get<tolm_base::TypelessCoreObject>(any->first.value);
  EXPECT_EQ(core.desc.obj_type, 32);
  EXPECT_EQ(core.desc.format, 1);
  // The typeless object keeps the content undecoded, so the protobuf tag and length are still in
  // front of the owner.
  EXPECT_EQ(core.desc.desc_content_buf, hex("0a20" + kZoneOwner));
  EXPECT_EQ(core.body->content.content_buf, hex(body_content));
  EXPECT_EQ(core.body->update_time, 0x0102030405060708u);
  // The id must come out the same from the typeless form as from the typed zone, and encoding it
  // again must restore every byte.
  EXPECT_EQ(*any->first.object_id(), z.zone_id()->object_id());
  EXPECT_EQ(*any->first.to_vec(), want);
}

TEST(ZoneTest, IdDependsOnTheOwnerOnly) {
  Zone a = sample_zone();
  // Differs from the sample in mode, ood list and device list, with only the owner in common.
  auto b = Zone::create(test::id_of(kZoneOwner), OODWorkMode::ActiveStandby,
                        {zone_device(kZoneDev), zone_device(kZoneOod)}, {zone_device(kZoneOod)});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a.zone_id(), *b->zone_id());
  EXPECT_EQ(*a.zone_id(), *zone_id_of(test::id_of(kZoneOwner)));
  EXPECT_NE(*a.zone_id(), *zone_id_of(test::id_of(fill(0x12))));
  EXPECT_EQ(a.object().desc.raw_hash_encode()->size(), 42u);
}

TEST(ZoneTest, Membership) {
  Zone z = sample_zone();
  EXPECT_EQ(*z.ood(), zone_device(kZoneOod));
  EXPECT_TRUE(z.is_ood(zone_device(kZoneOod)));
  // Membership has to look at both lists, since the sample zone's device_list is empty.
  EXPECT_TRUE(z.is_zone_device(zone_device(kZoneOod)));  // an OOD without being in device_list
  EXPECT_FALSE(z.is_zone_device(zone_device(kZoneDev)));
  (*z.device_list_mut())->push_back(zone_device(kZoneDev));
  EXPECT_TRUE(z.is_zone_device(zone_device(kZoneDev)));
  // Joining device_list makes a device a member but never an ood.
  EXPECT_FALSE(z.is_ood(zone_device(kZoneDev)));
  ASSERT_TRUE(z.set_ood_work_mode(OODWorkMode::ActiveStandby).ok());
  EXPECT_EQ(*z.ood_work_mode(), OODWorkMode::ActiveStandby);
  EXPECT_EQ(z.owner(), test::id_of(kZoneOwner));
}

TEST(ZoneTest, WithoutABodyTheBodyAccessorsFail) {
  Zone z = sample_zone();
  // Removing the body leaves a desc-only zone, the state the accessors must report as NotFound.
  z.object_mut().body.reset();
  EXPECT_EQ(z.ood().error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(z.ood_list().error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(z.ood_work_mode().error().code(), HalvoErrorCode::NotFound);
  EXPECT_FALSE(z.set_ood_work_mode(OODWorkMode::Standalone).ok());
  EXPECT_FALSE(z.device_list_mut().ok());
  EXPECT_FALSE(z.is_zone_device(zone_device(kZoneOod)));
  // The id needs only the desc, so it is still available.
  EXPECT_TRUE(z.zone_id().ok());
}

}  // namespace
}  // namespace tolm_core::zone
