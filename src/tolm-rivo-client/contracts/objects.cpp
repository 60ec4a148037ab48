/*
 * Derives state, expiry and text from decoded objects.
 */
#include "tolm_rivo_client/contracts/objects.h"

#include <fmt/core.h>

namespace tolm_rivo_client {

RivoContractState RivoContractStateObject::state() const {
  // Works on a copy, so completing the list never alters the desc, from which the id is computed.
  // A non-empty desc list wins over the body's.
  RivoContractState s = desc.desc_content.state;
  std::vector<ChunkId>* chunks = s.chunks();
  if (chunks != nullptr && chunks->empty() && body && body->content.extra_chunks) {
    *chunks = *body->content.extra_chunks;
  }
  return s;
}

// A missing expiry is an error here, whereas to_string() prints it as 0.
HalvoResult<uint64_t> RivoChallengeObject::expire_at() const {
  if (!desc.expired_time) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("RivoChallengeObject::expire_at: challenge {} carries no expired_time", id_text()));
  }
  return *desc.expired_time;
}

std::string RivoChallengeObject::to_string() const {
  return fmt::format("RivoChallengeObject{{id={}, contract={}, state={}, create_at={}, expire_at={}, samples={}}}",
                     id_text(), contract().to_string(), contract_state().to_string(), desc.create_time.value_or(0),
                     desc.expired_time.value_or(0), samples_text(samples()));
}

}  // namespace tolm_rivo_client
