/*
 * Formats a remote id together with its sequence as one piece of text.
 */
#include "tolm_yro/stream/stream_manager.h"

namespace tolm_yro::stream {

std::string RemoteSequence::to_string() const {
  return "{id:" + remote.to_string() + ", seq:" + sequence.to_string() + "}";
}

}  // namespace tolm_yro::stream
