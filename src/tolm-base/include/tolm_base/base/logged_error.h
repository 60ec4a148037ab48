#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tolm_base/base/error.h"

namespace tolm_base::base::error {

// What a codec or parser does on a failure: writes msg as one error record
// under target, then returns it as the HalvoError of that code. The record
// carries the caller's source file and line.
HalvoError logged_error(std::string_view target, HalvoErrorCode code, std::string msg,
                        const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE());

}  // namespace tolm_base::base::error

namespace tolm_base {
using base::error::logged_error;
}  // namespace tolm_base
