#pragma once
// The byte string with a 16-bit length that SN calls carry their payload box
// in: a big-endian u16 length, then that many bytes.

#include <cstdint>
#include <utility>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_yro/protocol/package_code.h"

namespace tolm_yro::protocol {

using tolm_base::codec::raw::ConstBytes;
using tolm_base::codec::raw::Decoded;
using tolm_base::codec::raw::MutBytes;
using tolm_base::codec::raw::Purpose;

struct SizedOwnedData {
  static constexpr size_t kMaxLen = 0xFFFF;
  std::vector<uint8_t> data;

  SizedOwnedData() = default;
  explicit SizedOwnedData(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  friend bool operator==(const SizedOwnedData&, const SizedOwnedData&) = default;

  HalvoResult<size_t> raw_measure(Purpose) const { return data.size() + 2; }
  // A string over 65535 bytes has no form: InvalidParam, nothing written.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  [[nodiscard]] static HalvoResult<Decoded<SizedOwnedData>> raw_decode(ConstBytes buf);
};

}  // namespace tolm_yro::protocol
