#pragma once
// The asynchronous chunk reader and the proof made over it, for callers on
// the executor: the chunk cache answers range reads without blocking it.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_rivo_client/proof/proof_object.h"

namespace tolm_rivo_client {

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

class AsyncRangeReader {
 public:
  virtual ~AsyncRangeReader() = default;
  // Up to buf.size() bytes into buf; 0 only at the end of the ranges.
  virtual Task<size_t> read(raw::MutBytes buf) = 0;
};

class AsyncChunkReader {
 public:
  virtual ~AsyncChunkReader() = default;
  virtual Task<std::unique_ptr<AsyncRangeReader>> read_ranges(ChunkId id, std::vector<ByteRange> ranges) = 0;
};

// RivoProofObject::from_challenge over an asynchronous reader, which it takes
// over. It suspends only while the reader works and takes no lock; the
// challenge and the chunk list must outlive the call.
Task<RivoProofObject> from_challenge_async(const RivoChallengeObject& challenge, const std::vector<ChunkId>& chunks,
                                           std::unique_ptr<AsyncChunkReader> reader, const RivoService& service);

}  // namespace tolm_rivo_client
