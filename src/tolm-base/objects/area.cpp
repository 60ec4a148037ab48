/*
 * Holds a four-part area value and packs it into five bytes. The country needs nine bits and the
 * city fifteen, so the two share byte 2, and create refuses larger values before an Area is built.
 * Encoding and decoding mirror each other, and both hand back the part of the buffer they did not
 * use.
 */
#include "tolm_base/objects/area.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::objects::area {

namespace raw = codec::raw;

HalvoResult<Area> Area::create(uint16_t country, uint8_t carrier, uint16_t city, uint8_t inner) {
  if (country > kMaxCountry) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("Area::create/country error: {} is above {}", country, kMaxCountry));
  }
  if (city > kMaxCity) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("Area::create/city error: {} is above {}", city, kMaxCity));
  }
  return Area(country, carrier, city, inner);
}

std::string Area::debug_string() const {
  return fmt::format("Area {{ country: {}, carrier: {}, city: {}, inner: {} }}", country_, carrier_, city_,
                     inner_);
}

HalvoResult<raw::MutBytes> Area::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  if (buf.size() < kRawLen) {
    auto msg = fmt::format("not enough buffer for encode Area, except={}, got={}", kRawLen, buf.size());
    TOLM_ERROR(kAreaTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  buf[0] = static_cast<uint8_t>(country_ & 0xFF);
  buf[1] = carrier_;
  // Bit 8 of country moves to the top bit, above the seven high bits of city: country 300 and city
  // 4000 give 0x80 | 0x0F = 0x8F.
  buf[2] = static_cast<uint8_t>(((country_ >> 1) & 0x80) | (city_ >> 8));
  buf[3] = static_cast<uint8_t>(city_ & 0xFF);
  buf[4] = inner_;
  return buf.subspan(kRawLen);
}

HalvoResult<raw::Decoded<Area>> Area::raw_decode(raw::ConstBytes buf) {
  if (buf.size() < kRawLen) {
    auto msg = fmt::format("not enough buffer for decode Area, except={}, got={}", kRawLen, buf.size());
    TOLM_ERROR(kAreaTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  // The constructor is called without create's checks because nine and fifteen bits cannot exceed
  // 511 and 32767.
  Area a(static_cast<uint16_t>(buf[0] | ((buf[2] >> 7) << 8)), buf[1],
         static_cast<uint16_t>(((buf[2] & 0x7F) << 8) | buf[3]), buf[4]);
  return raw::Decoded<Area>{a, buf.subspan(kRawLen)};
}

}  // namespace tolm_base::objects::area
