/*
 * Converts NONInputProtocol to and from text through one table indexed by the enum value, so the
 * names must stay in the enum's order.
 */
#include "tolm_mini/yro_store/protocol.h"

#include <array>
#include <string>

#include "tolm_base/log/log.h"

namespace tolm_mini::yro_store {
namespace {
constexpr std::array<std::string_view, 8> kNames = {"native",     "meta",            "sync",         "http-yro",
                                                    "http-local", "http-local-auth", "datagram-yro", "data-yro"};
}  // namespace

std::string_view to_string(NONInputProtocol p) {
  auto i = static_cast<size_t>(p);
  // A value of 8 or more reads as native, whereas parsing an unknown text is an error.
  return i < kNames.size() ? kNames[i] : std::string_view("native");
}

tolm_base::HalvoResult<NONInputProtocol> non_input_protocol_from_str(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<NONInputProtocol>(i);
  }
  std::string msg = "unknown non input protocol: " + std::string(text);
  TOLM_ERROR("tolm_mini::yro_store::protocol", "{}", msg);
  return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Unknown, std::move(msg));
}

}  // namespace tolm_mini::yro_store
