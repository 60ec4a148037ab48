/*
 * Turns a challenge into a proof object by reading each sample through the given reader and
 * hashing it in the challenge's order, step for step as RivoProofObject::from_challenge does, so a
 * change to one must be made in both.
 */
#include "tolm_rivo_client/proof/async_proof.h"

namespace tolm_rivo_client {

Task<RivoProofObject> from_challenge_async(const RivoChallengeObject& challenge, const std::vector<ChunkId>& chunks,
                                           std::unique_ptr<AsyncChunkReader> reader, const RivoService& service) {
  HALVO_CO_TRY(auto proof, ProofComputation::start(challenge, chunks));
  std::vector<uint8_t> buf(proof.largest_read());
  for (size_t i = 0; i < proof.reads().size(); ++i) {
    const auto& r = proof.reads()[i];
    auto asked = reader->read_ranges(r.chunk, {r.range});
    HALVO_CO_TRY(auto ranges, co_await std::move(asked));
    const size_t want = static_cast<size_t>(r.range.len());
    size_t got = 0;
    while (got < want) {
      HALVO_CO_TRY(size_t n, co_await ranges->read(raw::MutBytes(buf).subspan(got, want - got)));
      // Zero ends the stream early; the missing bytes are then hashed as zeros, not reported as an
      // error.
      if (n == 0) break;
      got += n;
    }
    ProofComputation::zero_fill(raw::MutBytes(buf).first(want), got);
    proof.feed(raw::ConstBytes(buf).first(want));
  }
  co_return std::move(proof).finish(service);
}

}  // namespace tolm_rivo_client
