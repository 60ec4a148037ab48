#pragma once
// The challenge object's desc content: the challenged contract, one state of
// it, the samples the miner has to prove it holds, and which state the proof
// covers.

#include "tolm_rivo_client/contracts/family.h"

namespace tolm_rivo_client {

// The message carries chunk_index and sample_len as 32-bit numbers; the
// content keeps their low 16 bits, as every peer does.
struct RivoChallengeSample {
  uint16_t chunk_index = 0;
  uint64_t offset_in_chunk = 0;
  uint16_t sample_len = 0;
  // "RivoChallengeSample { chunk_index: 1, offset_in_chunk: 0, sample_len: 16 }"
  std::string debug_string() const;
  friend bool operator==(const RivoChallengeSample&, const RivoChallengeSample&) = default;
};

// Which state a proof is computed over.
enum class RivoStateRef : uint32_t {
  // The contract's current state in the miner's store, which has to be the
  // one the challenge names.
  Current = 1,
  // The named state, looked up among the states the miner has stored.
  Named = 2,
};

struct RivoChallengeDesc {
  ObjectId contract;
  ObjectId contract_state;
  std::vector<RivoChallengeSample> samples;
  // Only 1 or 2: a message without it, or with any other number, reads as 2.
  uint32_t state_ref = static_cast<uint32_t>(RivoStateRef::Named);

  static constexpr uint16_t obj_type() { return kRivoChallengeObjType; }
  static constexpr uint8_t kVersion = 0;
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<RivoChallengeDesc>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const RivoChallengeDesc&, const RivoChallengeDesc&) = default;
};

// "[RivoChallengeSample { ... }, RivoChallengeSample { ... }]"
std::string samples_text(const std::vector<RivoChallengeSample>& samples);

}  // namespace tolm_rivo_client
