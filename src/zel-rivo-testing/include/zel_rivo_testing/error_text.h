#pragma once
// The text of a chain-client error without its "<file>:<line> msg:" prefix.

#include <string>

#include "tolm_base/base/error.h"

namespace zel_rivo_testing {

inline std::string error_text(const tolm_base::HalvoError& e) {
  auto at = e.msg().find(" msg:");
  return at == std::string::npos ? e.msg() : e.msg().substr(at + 5);
}

}  // namespace zel_rivo_testing
