#include "tolm_core/zone/zone.h"

#include <gtest/gtest.h>

#include "test/test_util.h"
#include "tolm_base/log/log.h"

namespace tolm_core::zone {
namespace {

using test::Bytes;
using test::fill;
using test::hex;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

const std::string kOwner = fill(0x11);
// Device ids: byte 0 0x44 marks the Device type.
const std::string kOod = "44" + fill(0x01, 31);
const std::string kDev = "44" + fill(0x02, 31);
DeviceId device(const std::string& h) { return *DeviceId::try_from(test::id_of(h)); }

template <class C>
void expect_vector(const C& c, const Bytes& want, const char* name) {
  ASSERT_EQ(*c.raw_measure(std::nullopt), want.size()) << name;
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
  expect_vector(ZoneDescContent{test::id_of(kOwner)}, hex("0a20" + kOwner), "desc_34_bytes");
  expect_vector(ZoneBodyContent{{device(kOod)}, {}, OODWorkMode::Standalone},
                hex("0a20" + kOod + "1a0a" + test::ascii("standalone")), "body_no_devices");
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
  EXPECT_EQ(hash_input.size(), 42u);
  // SHA-256 of those 42 bytes with bytes 0-4 replaced by the core kind.
  EXPECT_EQ(*desc.calculate_id(), test::id_of("8000000000 94fca7e0ae9c7e3fa7e9c96ebf738e25419a444339dbc38e2647f8"));
  auto id = zone_id_of(test::id_of(kOwner));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->object_id(), *desc.calculate_id());

  // With the desc's own owner field set, the owner comes first and marks the id.
  desc.owner = test::id_of(kOwner);
  auto bytes = desc.raw_hash_encode();
  EXPECT_EQ(*bytes, hex("0020 0800" + kOwner + "00 01 0022 0a20" + kOwner));
  EXPECT_EQ(bytes->size() - 4, 70u);
  EXPECT_EQ(*desc.calculate_id(), test::id_of("8400000000 aec7d758436c420846c6c08485bea8e9299f577bdc4b6b0856c6f5"));
}

TEST(ZoneContentTest, EncodeIntoAShortBufferIsRefused) {
  ScopedCapture cap;
  Bytes buf(34, 0xEE);
  auto r = ZoneDescContent{test::id_of(kOwner)}.raw_encode(tolm_base::codec::raw::MutBytes(buf).first(33),
                                                           std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "raw_encode failed.err 33 except 34");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kZoneTarget, "raw_encode failed.err 33 except 34"));
  EXPECT_EQ(buf, Bytes(34, 0xEE));
}

TEST(ZoneContentTest, DecodeRefusesWhatItCannotHold) {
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
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first.owner, test::id_of(kOwner));
}

}  // namespace
}  // namespace tolm_core::zone
