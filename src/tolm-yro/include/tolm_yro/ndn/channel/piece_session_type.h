#pragma once
// PieceSessionType: the piece coding a download asks its uploader for, the
// `prefer_type` of an Interest. Its raw form is a u16 flags word (bit 0
// Stream, bit 1 Raptor, bits 2 to 4 say which of the three values follow,
// all 0 for Unknown), then each present value as a u32.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tolm_base/codec/raw/raw.h"

namespace tolm_yro::ndn::channel {

using tolm_base::HalvoResult;
namespace raw = tolm_base::codec::raw;

class PieceSessionType {
 public:
  enum class Kind : uint8_t { Unknown, Stream, Raptor };
  using Value = std::optional<uint32_t>;
  using Values = std::array<Value, 3>;

  constexpr PieceSessionType() = default;
  static constexpr PieceSessionType unknown() { return {}; }
  static constexpr PieceSessionType stream(Value a = {}, Value b = {}, Value c = {}) {
    return PieceSessionType(Kind::Stream, {a, b, c});
  }
  static constexpr PieceSessionType raptor(Value a = {}, Value b = {}, Value c = {}) {
    return PieceSessionType(Kind::Raptor, {a, b, c});
  }

  constexpr Kind kind() const { return kind_; }
  constexpr const Values& values() const { return values_; }

  // "Unknown", or "Stream(None, Some(7), None)".
  std::string debug_string() const;

  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  [[nodiscard]] HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  // InvalidData "invalid flags" for a non-zero word with neither kind bit.
  [[nodiscard]] static HalvoResult<raw::Decoded<PieceSessionType>> raw_decode(raw::ConstBytes buf);

  friend constexpr bool operator==(const PieceSessionType&, const PieceSessionType&) = default;

 private:
  constexpr PieceSessionType(Kind kind, Values values) : kind_(kind), values_(values) {}
  Kind kind_ = Kind::Unknown;
  Values values_{};
};

}  // namespace tolm_yro::ndn::channel
