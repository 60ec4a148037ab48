/*
 * Turns a failure in one stage of the protobuf bridge into a single HalvoError: a stage prefix
 * followed by the inner error's text, logged at error level before it is returned.
 */
#include "tolm_base/codec/protobuf/protobuf_helper.h"

#include "tolm_base/log/log.h"

namespace tolm_base::codec::protobuf {

HalvoError bridge_error(BridgeFailure stage, const HalvoError& inner) {
  std::string_view prefix;
  // Stands for each stage except Write; the inner error's own code is not carried over.
  HalvoErrorCode code = HalvoErrorCode::InvalidFormat;
  switch (stage) {
    case BridgeFailure::ToMessage:
      prefix = "convert protobuf origin to protobuf::Message error! ";
      break;
    case BridgeFailure::Write:
      prefix = "encode protobuf::Message to stream error! ";
      code = HalvoErrorCode::OutOfLimit;
      break;
    case BridgeFailure::Parse:
      prefix = "decode protobuf::Message from stream error! ";
      break;
    case BridgeFailure::FromMessage:
      prefix = "convert protobuf message to type error! ";
      break;
  }
  std::string msg = fmt::format("{}{}", prefix, inner.to_string());
  TOLM_ERROR(kHelperTarget, "{}", msg);
  return HalvoError(code, std::move(msg));
}

}  // namespace tolm_base::codec::protobuf
