/*
 * Stores a NameStatus as a raw usize and refuses values above kMax when reading.
 */
#include "tolm_base/base/name.h"

namespace tolm_base::base::name {

namespace raw = codec::raw;

HalvoResult<raw::MutBytes> NameStatus::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return raw::encode_usize(value, buf);
}

HalvoResult<raw::Decoded<NameStatus>> NameStatus::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto d, raw::decode_usize(buf));
  // Must come before the narrowing cast, which would turn 256 into 0.
  if (d.first > kMax) return HALVO_NOT_SUPPORT();
  return raw::Decoded<NameStatus>{NameStatus{static_cast<uint8_t>(d.first)}, d.second};
}

}  // namespace tolm_base::base::name
