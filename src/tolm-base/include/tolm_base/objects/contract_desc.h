#pragma once
// The desc content of the standard Contract object: the contract's kind and
// its opaque bytes. The proof-of-service contents share the layout: a kind
// index, then the bytes as a payload.

#include <cstdint>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::objects::contract {

// A kind index as a count prefix, then the data's length and bytes.
size_t kinded_data_measure(uint64_t kind, const std::vector<uint8_t>& data);
[[nodiscard]] HalvoResult<codec::raw::MutBytes> kinded_data_encode(uint64_t kind, const std::vector<uint8_t>& data,
                                                                   codec::raw::MutBytes buf);
// A kind above max_kind fails with NotSupport before the data is read.
[[nodiscard]] HalvoResult<codec::raw::Decoded<std::pair<uint64_t, std::vector<uint8_t>>>> kinded_data_decode(
    codec::raw::ConstBytes buf, uint64_t max_kind);

enum class ContractType : uint8_t { RIVO = 0, Solidity = 1 };

struct ContractDescContent {
  ContractType contract_type = ContractType::RIVO;
  std::vector<uint8_t> data;

  static constexpr uint16_t obj_type() { return 15; }
  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const {
    return kinded_data_measure(static_cast<uint64_t>(contract_type), data);
  }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const {
    return kinded_data_encode(static_cast<uint64_t>(contract_type), data, buf);
  }
  static HalvoResult<codec::raw::Decoded<ContractDescContent>> raw_decode(codec::raw::ConstBytes buf);
  friend bool operator==(const ContractDescContent&, const ContractDescContent&) = default;
};

}  // namespace tolm_base::objects::contract

namespace tolm_base {
using objects::contract::ContractDescContent;
using objects::contract::ContractType;
}  // namespace tolm_base
