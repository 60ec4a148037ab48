/*
 * Holds a contract's body as a plain byte vector and declares its raw codec: raw_measure sizes the
 * buffer that raw_encode is given, and raw_decode builds a new value from encoded bytes.
 */
#pragma once
// The body content of the standard Contract object: opaque data bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::objects::contract {

struct ContractBodyContent {
  // Separate from ContractDescContent::data; the contract type is kept only there, not beside
  // these bytes.
  std::vector<uint8_t> data;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<ContractBodyContent>> raw_decode(codec::raw::ConstBytes buf);
  std::string debug_string() const;
  // Compares data by length and bytes, so two empty bodies are equal; the static kFormat takes no
  // part.
  friend bool operator==(const ContractBodyContent&, const ContractBodyContent&) = default;
};

}  // namespace tolm_base::objects::contract

namespace tolm_base {
using objects::contract::ContractBodyContent;
}  // namespace tolm_base
