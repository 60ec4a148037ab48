#pragma once
// A local and a remote endpoint, as tunnels and stream connects name the
// path they run over.

#include <string>

#include "tolm_base/base/endpoint.h"

namespace tolm_yro::types {

using tolm_base::base::endpoint::Endpoint;

struct EndpointPair {
  Endpoint local;
  Endpoint remote;

  friend bool operator==(const EndpointPair&, const EndpointPair&) = default;

  // {<local>,<remote>}
  std::string to_string() const { return "{" + local.to_string() + "," + remote.to_string() + "}"; }
};

}  // namespace tolm_yro::types
