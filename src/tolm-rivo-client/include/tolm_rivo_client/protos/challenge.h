#pragma once
// The challenge and proof messages: the desc contents of the challenge and
// proof objects. Same writing and reading rules as the contracts messages.

#include "tolm_rivo_client/protos/message_base.h"

namespace tolm_rivo_client::protos {

struct ChallengeSample {
  uint32_t chunk_index = 0;      // 1
  uint64_t offset_in_chunk = 0;  // 2
  uint32_t sample_len = 0;       // 3
  TOLM_RIVO_MESSAGE_OPS(ChallengeSample);
};

struct ChallengeDesc {
  Bytes contract;                       // 1
  Bytes contract_state;                 // 2
  std::vector<ChallengeSample> samples;  // 3, repeated
  std::optional<uint32_t> state_ref;    // 4, optional
  TOLM_RIVO_MESSAGE_OPS(ChallengeDesc);
};

struct ProofDesc {
  Bytes challenge;  // 1
  Bytes proof;      // 2
  TOLM_RIVO_MESSAGE_OPS(ProofDesc);
};

}  // namespace tolm_rivo_client::protos
