#pragma once
// The proof object's desc content: the answered challenge and the proof hash.

#include "tolm_rivo_client/contracts/family.h"

namespace tolm_rivo_client {

struct RivoProofDesc {
  ObjectId challenge;
  HashValue proof;

  static constexpr uint16_t obj_type() { return kRivoProofObjType; }
  static constexpr uint8_t kVersion = 0;
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<RivoProofDesc>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const RivoProofDesc&, const RivoProofDesc&) = default;
};

}  // namespace tolm_rivo_client
