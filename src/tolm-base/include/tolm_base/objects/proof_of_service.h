/*
 * Encodes, sizes and decodes the two halves of a proof object, leaving the proof bytes
 * uninterpreted. The desc half passes its kind, widened to 64 bits, and its data to the
 * kinded-data helpers of the contract code, while the body half uses the plain payload codec. Both
 * decoders move the bytes into the new value and hand back the unread rest of the buffer, so a
 * caller can go on from there.
 */
#pragma once
// The ProofOfService object: a proof of a given kind as opaque bytes in the
// desc, and more bytes in the body. Both contents are raw-coded.

#include <string>

#include "tolm_base/objects/contract_desc.h"

namespace tolm_base::objects::proof_of_service {

// The numbers are what gets encoded, so renumbering an entry changes the meaning of stored
// objects.
enum class ProofOfServiceType : uint8_t { RIVOStorage = 0, RIVOStorageCheck = 1, RIVOMerkleProof = 2 };

struct ProofOfServiceDescContent {
  ProofOfServiceType proof_type = ProofOfServiceType::RIVOStorage;
  std::vector<uint8_t> data;

  static constexpr uint16_t obj_type() { return 11; }
  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const {
    return contract::kinded_data_measure(static_cast<uint64_t>(proof_type), data);
  }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const {
    return contract::kinded_data_encode(static_cast<uint64_t>(proof_type), data, buf);
  }
  static HalvoResult<codec::raw::Decoded<ProofOfServiceDescContent>> raw_decode(codec::raw::ConstBytes buf) {
    // The 2 equals the highest enumerator, RIVOMerkleProof, and the cast below makes no check of
    // its own, so a new kind needs both places kept in step.
    HALVO_TRY(auto d, contract::kinded_data_decode(buf, 2));
    return codec::raw::Decoded<ProofOfServiceDescContent>{
        ProofOfServiceDescContent{static_cast<ProofOfServiceType>(d.first.first), std::move(d.first.second)},
        d.second};
  }
  friend bool operator==(const ProofOfServiceDescContent&, const ProofOfServiceDescContent&) = default;
};

// The body is its data alone, as a payload.
struct ProofOfServiceBodyContent {
  std::vector<uint8_t> data;

  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const {
    // Length prefix plus bytes, to match encode_payload; empty data still counts the width of a
    // zero length.
    return codec::raw::usize_width(data.size()) + data.size();
  }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const {
    return codec::raw::encode_payload(data, buf);
  }
  static HalvoResult<codec::raw::Decoded<ProofOfServiceBodyContent>> raw_decode(codec::raw::ConstBytes buf) {
    HALVO_TRY(auto d, codec::raw::decode_payload(buf));
    return codec::raw::Decoded<ProofOfServiceBodyContent>{ProofOfServiceBodyContent{std::move(d.first)}, d.second};
  }
  std::string debug_string() const;
  friend bool operator==(const ProofOfServiceBodyContent&, const ProofOfServiceBodyContent&) = default;
};

}  // namespace tolm_base::objects::proof_of_service

namespace tolm_base {
using objects::proof_of_service::ProofOfServiceBodyContent;
using objects::proof_of_service::ProofOfServiceDescContent;
using objects::proof_of_service::ProofOfServiceType;
}  // namespace tolm_base
