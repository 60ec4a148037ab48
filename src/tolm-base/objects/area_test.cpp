/*
 * Pins the five-byte layout of Area, the range checks in create and the errors for short buffers.
 * Expected bytes and messages are written out in full, so a layout change shows up even if encode
 * and decode still agree with each other.
 */
#include "tolm_base/objects/area.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace {

using tolm_base::Area;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;

TEST(AreaTest, EncodesFiveBytes) {
  struct Row {
    uint16_t country;
    uint8_t carrier;
    uint16_t city;
    uint8_t inner;
    Bytes bytes;
  };
  // The rows cover a mixed value, the maximum of each field, all zeros, and 256 for both country
  // and city, whose low bytes are zero so that the shared byte 2 carries them: 0x80 | 0x01 = 0x81.
  const Row rows[] = {
      {300, 9, 4000, 7, {0x2C, 0x09, 0x8F, 0xA0, 0x07}},
      {511, 255, 32767, 255, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0, 0, 0, 0, {0, 0, 0, 0, 0}},
      {256, 1, 256, 2, {0x00, 0x01, 0x81, 0x00, 0x02}},
  };
  for (const auto& row : rows) {
    auto a = Area::create(row.country, row.carrier, row.city, row.inner);
    ASSERT_TRUE(a);
    auto bytes = raw::to_vec(*a);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, row.bytes) << a->debug_string();
    auto back = raw::decode<Area>(row.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, *a);
    EXPECT_TRUE(back->second.empty());
  }
  EXPECT_EQ(Area::create(300, 9, 4000, 7)->debug_string(), "Area { country: 300, carrier: 9, city: 4000, inner: 7 }");
}

TEST(AreaTest, CreateRefusesFieldsTheCodecCannotCarry) {
  // A city of 40000 would come back as country + 256 and city 7232.
  auto city = Area::create(0, 0, 40000, 0);
  ASSERT_FALSE(city);
  EXPECT_EQ(city.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(city.error().msg(), "Area::create/city error: 40000 is above 32767");
  // 512 is the first country that nine bits cannot hold.
  auto country = Area::create(512, 0, 0, 0);
  ASSERT_FALSE(country);
  EXPECT_EQ(country.error().msg(), "Area::create/country error: 512 is above 511");
}

TEST(AreaTest, ShortBuffersFail) {
  ScopedCapture cap;
  Bytes four(4);
  auto d = raw::decode<Area>(four);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(d.error().msg(), "not enough buffer for decode Area, except=5, got=4");
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::area", d.error().msg()));
  auto e = Area().raw_encode(four, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode Area, except=5, got=4");
  // The size check comes before the first write, so a refused encode leaves the buffer as it was.
  EXPECT_EQ(four, Bytes(4));
}

}  // namespace
