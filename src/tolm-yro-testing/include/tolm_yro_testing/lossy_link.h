#pragma once
// An in-process UDP link for network tests: two relay sockets on loopback
// between peers A and B. What A sends to `toward_b()` reaches B from
// `toward_a()`, and back; on the way each datagram may be dropped or held
// back behind the next one, drawn from a random source with a fixed seed.
// A held datagram that no other follows goes out after `hold_limit`. Each
// forwarded datagram may go out twice, and all of them after `delay`.

#include <chrono>
#include <cstdint>
#include <memory>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"

namespace tolm_yro::testing {

struct LossyLinkConfig {
  uint64_t seed = 1;
  double loss = 0;     // share of datagrams dropped
  double reorder = 0;  // share held back behind the next datagram
  std::chrono::milliseconds hold_limit{20};
  double duplicate = 0;  // share of forwarded datagrams sent twice
  std::chrono::milliseconds delay{0};
};

struct LossyLinkCounts {
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t reordered = 0;
  uint64_t duplicated = 0;
};

class LossyLink {
 public:
  // a and b: the peers' UDP endpoints (IPv4 or IPv6 loopback, same family).
  [[nodiscard]] static tolm_base::HalvoResult<std::unique_ptr<LossyLink>> open(const tolm_base::Endpoint& a,
                                                                               const tolm_base::Endpoint& b,
                                                                               const LossyLinkConfig& config);
  ~LossyLink();
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  // Where A sends to reach B (and where B's datagrams seem to come from to A)...
  tolm_base::Endpoint toward_b() const;
  // ... and the other way round.
  tolm_base::Endpoint toward_a() const;
  LossyLinkCounts counts() const;

  struct Impl;

 private:
  explicit LossyLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolm_yro::testing
