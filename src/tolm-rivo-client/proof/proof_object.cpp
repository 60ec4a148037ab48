/*
 * Computes the answer to a storage challenge: a hash over the challenge id followed by every
 * sampled byte range in order. start() checks all samples and resolves them to chunk ranges before
 * anything is read. The caller then takes the ranges in the order of reads(), pads each short one
 * with zero_fill() and passes it to feed(). finish() consumes the computation and wraps the hash
 * in a named object; from_challenge() runs this whole sequence over an async reader.
 */
#include "tolm_rivo_client/proof/proof_object.h"

#include <fmt/core.h>

#include "tolm_base/base/time.h"

namespace tolm_rivo_client {

HalvoResult<ProofComputation> ProofComputation::start(const RivoChallengeObject& challenge,
                                                      const std::vector<ChunkId>& chunks) {
  ProofComputation p;
  // The id as this system encodes the desc, never the received bytes.
  HALVO_TRY(p.challenge_id_, challenge.id());
  const auto& samples = challenge.samples();
  p.reads_.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const RivoChallengeSample& s = samples[i];
    if (s.chunk_index >= chunks.size()) {
      return HalvoError(HalvoErrorCode::OutOfLimit,
                        fmt::format("RivoProofObject::from_challenge/samples[{}] error: chunk_index {} is not below "
                                    "the {} chunks of the state",
                                    i, s.chunk_index, chunks.size()));
    }
    // Compared by subtraction because the sum itself could wrap: offset 2^64 - 5 with length 5
    // would give an end of 0. Length 4 still passes, with the end at 2^64 - 1.
    if (s.offset_in_chunk > UINT64_MAX - s.sample_len) {
      return HalvoError(HalvoErrorCode::OutOfLimit,
                        fmt::format("RivoProofObject::from_challenge/samples[{}] error: offset_in_chunk {} + "
                                    "sample_len {} passes the largest offset",
                                    i, s.offset_in_chunk, s.sample_len));
    }
    p.reads_.push_back({chunks[s.chunk_index], ByteRange{s.offset_in_chunk, s.offset_in_chunk + s.sample_len}});
    p.largest_ = std::max<size_t>(p.largest_, s.sample_len);
  }
  // Hashed before any sample, so equal bytes under two challenges give different proofs, and a
  // challenge without samples still has a hash.
  p.hasher_.update(p.challenge_id_.as_slice());
  return p;
}

// got must not exceed the sample's size; when the two are equal nothing is written.
void ProofComputation::zero_fill(raw::MutBytes sample, size_t got) {
  std::fill(sample.begin() + static_cast<std::ptrdiff_t>(got), sample.end(), uint8_t{0});
}

RivoProofObject ProofComputation::finish(const RivoService& service) && {
  const HashValue proof = hasher_.finish();
  auto built = tolm_base::NamedObjectBuilder<RivoProofType>::create(RivoProofDesc{challenge_id_, proof},
                                                                     EmptyBodyContent{})
                   .dec_id(service.dec_id())
                   .ref_objects({tolm_base::ObjectLink{challenge_id_, std::nullopt}})
                   .build();
  return RivoProofObject(std::move(built));
}

// The task keeps references to challenge, chunks and service, so the caller must keep them alive
// until it completes; the reader is owned by the task.
Task<RivoProofObject> RivoProofObject::from_challenge(const RivoChallengeObject& challenge,
                                                      const std::vector<ChunkId>& chunks,
                                                      std::unique_ptr<AsyncChunkReader> reader,
                                                      const RivoService& service) {
  HALVO_CO_TRY(auto proof, ProofComputation::start(challenge, chunks));
  // One buffer for every sample: only one sample's bytes are held at a time.
  std::vector<uint8_t> buf(proof.largest_read());
  for (size_t i = 0; i < proof.reads().size(); ++i) {
    const auto& r = proof.reads()[i];
    auto asked = reader->read_ranges(r.chunk, {r.range});
    HALVO_CO_TRY(auto ranges, co_await std::move(asked));
    const size_t want = static_cast<size_t>(r.range.len());
    size_t got = 0;
    while (got < want) {
      // Limited to what the sample still lacks, since the buffer may be larger: with 3 of 8 bytes
      // read, at most 5 more are asked for.
      HALVO_CO_TRY(size_t n, co_await ranges->read(raw::MutBytes(buf).subspan(got, want - got)));
      // Without this exit a stream that ends early would keep the loop running forever.
      if (n == 0) break;
      got += n;
    }
    ProofComputation::zero_fill(raw::MutBytes(buf).first(want), got);
    proof.feed(raw::ConstBytes(buf).first(want));
  }
  co_return std::move(proof).finish(service);
}

}  // namespace tolm_rivo_client
