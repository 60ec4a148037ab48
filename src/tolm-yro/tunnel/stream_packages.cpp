/*
 * Renders a remote and its sequence as one short text.
 */
#include "tolm_yro/tunnel/stream_packages.h"

namespace tolm_yro::tunnel {

std::string RemoteSequence::to_string() const {
  return "{id:" + remote.to_string() + ", seq:" + sequence.to_string() + "}";
}

}  // namespace tolm_yro::tunnel
