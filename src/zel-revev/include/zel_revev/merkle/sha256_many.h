#pragma once
// SHA-256 of many independent inputs in one call. The leaves of a chunk and
// the pairs of one tree layer do not depend on each other, so a multi-buffer
// implementation hashes 8 or 16 of them per pass of the vector unit, where
// one stream at a time leaves most of the core idle.

#include <cstdint>
#include <span>
#include <string_view>

#include "tolm_base/crypto/hash_value.h"

namespace zel_revev::merkle {

using tolm_base::HashValue;
using ConstBytes = std::span<const uint8_t>;
inline constexpr size_t kDigestLen = 32;

class Sha256Many {
 public:
  virtual ~Sha256Many() = default;
  // Which implementation runs, for benchmarks and logs.
  virtual std::string_view name() const = 0;
  // The digest of inputs[i] goes to bytes [32 i, 32 i + 32) of out, which
  // holds 32 bytes per input (a layer of tree nodes is such an array).
  // Safe to call from many threads at once.
  virtual void hash(std::span<const ConstBytes> inputs, uint8_t* out) const = 0;
};

// OpenSSL's one stream at a time: the fallback, and the reference in tests.
const Sha256Many& single_stream_sha256();
// The fastest form that runs on this CPU: the multi-buffer library's best
// manager when it initialises here, the single-stream form otherwise.
const Sha256Many& best_sha256();

}  // namespace zel_revev::merkle
