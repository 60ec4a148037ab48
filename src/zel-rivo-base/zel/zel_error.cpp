/*
 * Builds an error whose message starts with the caller's file and line, and logs that same message
 * at Error level under the caller's target before returning it.
 */
#include "zel_rivo_base/zel/zel_error.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace zel_rivo_base::zel {

tolm_base::HalvoError positioned_error(tolm_base::HalvoErrorCode code, std::string_view target,
                                       const char* file, uint32_t line, std::string_view text) {
  std::string msg = fmt::format("{}:{} msg:{}", file, line, text);
  tolm_base::log::write(tolm_base::log::LogLevel::Error, target, file, line, "{}", msg);
  return tolm_base::HalvoError(code, std::move(msg));
}

}  // namespace zel_rivo_base::zel
