/*
 * Writes a kind number and a byte payload as the kind, the payload's byte count and the bytes
 * themselves, with kind and count in a width that grows with the value. Measure, encode and decode
 * must keep to this one layout, and ContractDescContent decodes through it.
 */
#include "tolm_base/objects/contract_desc.h"

namespace tolm_base::objects::contract {

size_t kinded_data_measure(uint64_t kind, const std::vector<uint8_t>& data) {
  return codec::raw::usize_width(kind) + codec::raw::usize_width(data.size()) + data.size();
}

HalvoResult<codec::raw::MutBytes> kinded_data_encode(uint64_t kind, const std::vector<uint8_t>& data,
                                                     codec::raw::MutBytes buf) {
  HALVO_TRY(auto rest, codec::raw::encode(codec::raw::USize{kind}, buf, std::nullopt));
  return codec::raw::encode_payload(data, rest);
}

HalvoResult<codec::raw::Decoded<std::pair<uint64_t, std::vector<uint8_t>>>> kinded_data_decode(
    codec::raw::ConstBytes buf, uint64_t max_kind) {
  HALVO_TRY(auto kind, codec::raw::decode<codec::raw::USize>(buf));
  // Tested before the payload is read, so {0x02, 0x00} with max_kind 1 ends in NotSupport; this
  // also keeps the cast to ContractType within 0..1.
  if (kind.first.v > max_kind) return HALVO_NOT_SUPPORT();
  HALVO_TRY(auto data, codec::raw::decode_payload(kind.second));
  return codec::raw::Decoded<std::pair<uint64_t, std::vector<uint8_t>>>{{kind.first.v, std::move(data.first)},
                                                                        data.second};
}

HalvoResult<codec::raw::Decoded<ContractDescContent>> ContractDescContent::raw_decode(codec::raw::ConstBytes buf) {
  HALVO_TRY(auto d, kinded_data_decode(buf, 1));
  return codec::raw::Decoded<ContractDescContent>{
      ContractDescContent{static_cast<ContractType>(d.first.first), std::move(d.first.second)}, d.second};
}

}  // namespace tolm_base::objects::contract
