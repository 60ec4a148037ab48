/*
 * Converts a piece session type to text and to and from its wire form, a u16 of flags followed by
 * the values present. The flags name the kind and say which of three optional u32 values follow,
 * in index order, so measuring, encoding and decoding must agree on them.
 */
#include "tolm_yro/ndn/channel/piece_session_type.h"

#include <fmt/core.h>

namespace tolm_yro::ndn::channel {

namespace {

constexpr uint16_t kStreamBit = 0x0001;
constexpr uint16_t kRaptorBit = 0x0002;
constexpr uint16_t kValueBits[3] = {0x0004, 0x0008, 0x0010};

}  // namespace

std::string PieceSessionType::debug_string() const {
  if (kind_ == Kind::Unknown) return "Unknown";
  std::string out = kind_ == Kind::Stream ? "Stream(" : "Raptor(";
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) out += ", ";
    out += values_[i] ? fmt::format("Some({})", *values_[i]) : std::string("None");
  }
  out += ")";
  return out;
}

// Must equal what raw_encode writes: Raptor with one value is 2 + 4 = 6 bytes.
HalvoResult<size_t> PieceSessionType::raw_measure(raw::Purpose) const {
  size_t n = 2;
  if (kind_ == Kind::Unknown) return n;
  for (const auto& v : values_) n += v ? 4 : 0;
  return n;
}

HalvoResult<raw::MutBytes> PieceSessionType::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  // Unknown is the zero word alone.
  if (kind_ == Kind::Unknown) return raw::encode(uint16_t{0}, buf, p);
  uint16_t flags = kind_ == Kind::Stream ? kStreamBit : kRaptorBit;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (values_[i]) flags |= kValueBits[i];
  }
  HALVO_TRY(raw::MutBytes rest, raw::encode(flags, buf, p));
  for (const auto& v : values_) {
    if (!v) continue;
    HALVO_TRY(rest, raw::encode(*v, rest, p));
  }
  return rest;
}

HalvoResult<raw::Decoded<PieceSessionType>> PieceSessionType::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto flags, raw::decode<uint16_t>(buf));
  raw::ConstBytes rest = flags.second;
  // Only an all-zero word means Unknown; other words without a kind bit are refused below.
  if (flags.first == 0) return raw::Decoded<PieceSessionType>{PieceSessionType{}, rest};
  PieceSessionType out;
  // Stream is tested first, so 0x0003 reads as Stream.
  if (flags.first & kStreamBit) {
    out.kind_ = Kind::Stream;
  } else if (flags.first & kRaptorBit) {
    out.kind_ = Kind::Raptor;
  } else {
    return tolm_base::HalvoError(tolm_base::HalvoErrorCode::InvalidData, "invalid flags");
  }
  for (size_t i = 0; i < out.values_.size(); ++i) {
    // An absent value takes no bytes, so the position stays put.
    if ((flags.first & kValueBits[i]) == 0) continue;
    HALVO_TRY(auto v, raw::decode<uint32_t>(rest));
    out.values_[i] = v.first;
    rest = v.second;
  }
  return raw::Decoded<PieceSessionType>{out, rest};
}

}  // namespace tolm_yro::ndn::channel
