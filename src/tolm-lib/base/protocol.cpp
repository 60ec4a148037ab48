/*
 * Turns a NONInputProtocol into its text and back through one table.
 */
#include "tolm_lib/base/protocol.h"

#include <array>

#include "tolm_base/log/log.h"

namespace tolm_lib {
namespace {
// The position is the enumerator's numeric value, so the order here must follow the enum.
constexpr std::array<std::string_view, 8> kTexts = {"native",     "meta",            "sync",         "http-yro",
                                                    "http-local", "http-local-auth", "datagram-yro", "data-yro"};
}  // namespace

std::string_view to_string(NONInputProtocol protocol) {
  const auto i = static_cast<size_t>(protocol);
  // A value past the table reads as "native" instead of indexing out of bounds.
  return i < kTexts.size() ? kTexts[i] : std::string_view("native");
}

tolm_base::HalvoResult<NONInputProtocol> non_input_protocol_from_str(std::string_view text) {
  for (size_t i = 0; i < kTexts.size(); ++i) {
    // The match is exact, case included.
    if (kTexts[i] == text) return static_cast<NONInputProtocol>(i);
  }
  std::string msg = "unknown non input protocol: " + std::string(text);
  TOLM_ERROR(kProtocolTarget, "{}", msg);
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Unknown, std::move(msg));
}

}  // namespace tolm_lib
