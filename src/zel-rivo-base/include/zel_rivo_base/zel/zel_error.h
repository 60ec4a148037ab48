#pragma once
// Errors that the chain client raises itself carry their source position:
// "<file>:<line> msg:<text>", and are logged at error level under the
// raising module's target. Errors of called operations pass on unchanged.

#include <cstdint>
#include <string_view>

#include "tolm_base/base/error.h"

namespace zel_rivo_base::zel {

tolm_base::HalvoError positioned_error(tolm_base::HalvoErrorCode code, std::string_view target,
                                       const char* file, uint32_t line, std::string_view text);

}  // namespace zel_rivo_base::zel

#define ZEL_ERROR(code, target, text) \
  ::zel_rivo_base::zel::positioned_error(code, target, __FILE__, __LINE__, text)
