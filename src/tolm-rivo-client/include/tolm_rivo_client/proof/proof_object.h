#pragma once
// The proof object and its making from a challenge: one SHA-256 over the
// challenge's id and the sampled bytes, in sample order.

#include "tolm_base/crypto/hash_value.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "tolm_rivo_client/contracts/service.h"
#include "tolm_rivo_client/proof/chunk_reader.h"

namespace tolm_rivo_client {

class RivoProofObject : public RivoObject<RivoProofObject, RivoProofType> {
 public:
  using RivoObject::RivoObject;

  // The proof of `challenge` over `chunks`, the chunk list of the state the
  // caller picked by the challenge's state_ref, read through `reader`, which
  // it takes over. Fails with the reader's error, or before any read when a
  // sample names no chunk of the list or its range runs past 2^64 bytes.
  // Bytes of a sample that the reader does not deliver (past the chunk's
  // end) are hashed as zeros. The object holds the build time as its create
  // time and its body's update time, the service's DEC app id, and one link
  // to the challenge. It suspends only while the reader works and takes no
  // lock; the challenge, the chunk list and the service must outlive the
  // task.
  static Task<RivoProofObject> from_challenge(const RivoChallengeObject& challenge, const std::vector<ChunkId>& chunks,
                                              std::unique_ptr<AsyncChunkReader> reader, const RivoService& service);
};

// The steps of a proof, for from_challenge and for whoever computes the
// value over bytes of its own: start() checks every sample and plans its
// read, the caller feeds the sampled bytes in order, finish() makes the
// object.
class ProofComputation {
 public:
  struct Read {
    ChunkId chunk;
    ByteRange range;
  };

  [[nodiscard]] static HalvoResult<ProofComputation> start(const RivoChallengeObject& challenge,
                                                           const std::vector<ChunkId>& chunks);

  const std::vector<Read>& reads() const { return reads_; }
  // The largest sample, so one buffer serves every read.
  size_t largest_read() const { return largest_; }
  void feed(raw::ConstBytes bytes) { hasher_.update(bytes); }
  RivoProofObject finish(const RivoService& service) &&;

  // A sample the range reader ends inside (it runs past the chunk's data) is
  // hashed with zeros for the bytes not delivered, from `got` on.
  static void zero_fill(raw::MutBytes sample, size_t got);

 private:
  ProofComputation() = default;

  ObjectId challenge_id_;
  std::vector<Read> reads_;
  size_t largest_ = 0;
  tolm_base::crypto::hash::Sha256 hasher_;
};

}  // namespace tolm_rivo_client
