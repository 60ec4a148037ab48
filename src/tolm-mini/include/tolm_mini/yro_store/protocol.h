#pragma once
// How a named object came into the object stack (column `protocol` of noc).

#include <cstdint>
#include <string_view>

#include "tolm_base/base/result.h"

namespace tolm_mini::yro_store {

enum class NONInputProtocol : uint8_t {
  Native = 0,
  Meta = 1,
  Sync = 2,
  HttpYro = 3,
  HttpLocal = 4,
  HttpLocalAuth = 5,
  DatagramYro = 6,
  DataYro = 7,
};

std::string_view to_string(NONInputProtocol p);
// Unknown (logged at error under tolm_mini::yro_store::protocol) for any
// other text.
[[nodiscard]] tolm_base::HalvoResult<NONInputProtocol> non_input_protocol_from_str(std::string_view text);

}  // namespace tolm_mini::yro_store
