/*
 * Reads and writes a byte string behind a two-byte big-endian length, so three bytes of data take
 * five: 00 03 and the data. Both directions hand back the unused tail of the buffer, where the
 * next field starts.
 */
#include "tolm_yro/protocol/sized_data.h"

#include <cstring>

#include <fmt/core.h>

namespace tolm_yro::protocol {

namespace raw = tolm_base::codec::raw;

HalvoResult<MutBytes> SizedOwnedData::raw_encode(MutBytes buf, Purpose) const {
  if (data.size() > kMaxLen) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("SizedOwnedData::raw_encode/len error: {} bytes, at most {}", data.size(), kMaxLen));
  }
  if (buf.size() < 2) return raw::not_enough_buffer("u16");
  // The cast keeps the full length only while kMaxLen fits in 16 bits.
  raw::store_be<uint16_t>(buf.data(), static_cast<uint16_t>(data.size()));
  MutBytes rest = buf.subspan(2);
  if (rest.size() < data.size()) return HalvoError(HalvoErrorCode::OutOfLimit, "not enough buffer for SizedOwnedData");
  // An empty vector may give a null data(), which memcpy must not receive even for zero bytes.
  if (!data.empty()) std::memcpy(rest.data(), data.data(), data.size());
  return rest.subspan(data.size());
}

HalvoResult<Decoded<SizedOwnedData>> SizedOwnedData::raw_decode(ConstBytes buf) {
  if (buf.size() < 2) return raw::not_enough_buffer("u16");
  const size_t len = raw::load_be<uint16_t>(buf.data());
  ConstBytes rest = buf.subspan(2);
  if (rest.size() < len) {
    return HalvoError(HalvoErrorCode::OutOfLimit, "[raw_encode] buf not enough for SizedOwnedData");
  }
  return Decoded<SizedOwnedData>{SizedOwnedData(std::vector<uint8_t>(rest.begin(), rest.begin() + len)),
                                 rest.subspan(len)};
}

}  // namespace tolm_yro::protocol
