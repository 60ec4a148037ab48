/*
 * Writes a request path as "/target/dec_id/req_path" and reads it back, and takes the sub-code out
 * of a dec error. parse finds both separating slashes before it decodes either id, so a wrong
 * shape gives InvalidFormat with the text, while a bad id returns the decoder's error.
 */
#include "zel_rivo_base/shared_tolm_stack_ex.h"

#include <fmt/core.h>

#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::shared_tolm_stack_ex {
namespace {
constexpr std::string_view kTarget = "zel_rivo_base::shared_tolm_stack_ex";
}

std::string StackRequestPath::to_string() const {
  // An empty req_path still leaves the third slash, which parse requires.
  return fmt::format("/{}/{}/{}", target.to_string(), dec_id.to_string(), req_path);
}

HalvoResult<StackRequestPath> StackRequestPath::parse(std::string_view text) {
  auto fail = [&] {
    return ZEL_ERROR(tolm_base::HalvoErrorCode::InvalidFormat, kTarget, fmt::format("parse {} err", text));
  };
  if (text.empty() || text.front() != '/') return fail();
  std::string_view rest = text.substr(1);
  size_t first = rest.find('/');
  if (first == std::string_view::npos) return fail();
  std::string_view target_text = rest.substr(0, first);
  std::string_view remainder = rest.substr(first + 1);
  size_t second = remainder.find('/');
  if (second == std::string_view::npos) return fail();
  std::string_view dec_text = remainder.substr(0, second);
  HALVO_TRY(auto target, ObjectId::from_base58(target_text));
  HALVO_TRY(auto dec_id, ObjectId::from_base58(dec_text));
  // The rest may be empty or hold more slashes: "a/b" stays "a/b".
  return StackRequestPath(target, dec_id, remainder.substr(second + 1));
}

uint16_t get_dec_error_code(const tolm_base::HalvoError& error) {
  auto code = error.code();
  if (code.kind() == tolm_base::HalvoErrorCode::DecError) return code.sub_code();
  return 0xffff;
}

}  // namespace zel_rivo_base::shared_tolm_stack_ex
