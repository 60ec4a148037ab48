#pragma once
// A request path that carries its target and DEC app id in front:
// "/<target>/<dec_id>/<inner path>"; and the sub-code of an application
// error.

#include <cstdint>
#include <string>
#include <string_view>

#include "tolm_base/base/error.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_id.h"

namespace zel_rivo_base::shared_tolm_stack_ex {

using tolm_base::HalvoResult;
using tolm_base::ObjectId;

struct StackRequestPath {
  std::string req_path;
  ObjectId target;
  ObjectId dec_id;

  StackRequestPath(ObjectId target_id, ObjectId dec, std::string_view path)
      : req_path(path), target(target_id), dec_id(dec) {}

  std::string to_string() const;
  [[nodiscard]] static HalvoResult<StackRequestPath> parse(std::string_view text);
};

// The sub-code of a DecError; 65535 for every other code.
uint16_t get_dec_error_code(const tolm_base::HalvoError& error);

}  // namespace zel_rivo_base::shared_tolm_stack_ex
