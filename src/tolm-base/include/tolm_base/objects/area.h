#pragma once
// Area: where an object belongs (country, carrier, city, inner sub-area).
// Five bytes in the raw codec; also packed into bytes 0-4 of an object id.

#include <cstdint>
#include <string>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::objects::area {

inline constexpr std::string_view kAreaTarget = "tolm_base::objects::area";

class Area {
 public:
  static constexpr uint16_t kMaxCountry = 511;
  static constexpr uint16_t kMaxCity = 32767;
  static constexpr size_t kRawLen = 5;

  constexpr Area() = default;

  // Refuses a country above 511 or a city above 32767: the five-byte form
  // has no room for them, and they would decode as a different area.
  [[nodiscard]] static HalvoResult<Area> create(uint16_t country, uint8_t carrier, uint16_t city,
                                                uint8_t inner);

  constexpr uint16_t country() const { return country_; }
  constexpr uint8_t carrier() const { return carrier_; }
  constexpr uint16_t city() const { return city_; }
  constexpr uint8_t inner() const { return inner_; }

  // "Area { country: 300, carrier: 9, city: 4000, inner: 7 }"
  std::string debug_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return kRawLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kRawLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<Area>> raw_decode(codec::raw::ConstBytes buf);

  friend bool operator==(const Area&, const Area&) = default;

 private:
  constexpr Area(uint16_t country, uint8_t carrier, uint16_t city, uint8_t inner)
      : country_(country), carrier_(carrier), city_(city), inner_(inner) {}

  uint16_t country_ = 0;
  uint8_t carrier_ = 0;
  uint16_t city_ = 0;
  uint8_t inner_ = 0;
};

}  // namespace tolm_base::objects::area

namespace tolm_base {
using objects::area::Area;
}  // namespace tolm_base
