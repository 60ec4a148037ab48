#pragma once
// The channel an object request, or an object, reached this device by. The
// texts are also the storage form in the noc's `protocol` column, so they
// never change.

#include <cstdint>
#include <string>
#include <string_view>

#include "tolm_base/base/result.h"

namespace tolm_lib {

inline constexpr std::string_view kProtocolTarget = "tolm_mini::yro_store::protocol";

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

// "native", "meta", "sync", "http-yro", "http-local", "http-local-auth",
// "datagram-yro", "data-yro".
std::string_view to_string(NONInputProtocol protocol);
// The exact, case-sensitive text; any other is Unknown "unknown non input
// protocol: <text>" (logged at error).
[[nodiscard]] tolm_base::HalvoResult<NONInputProtocol> non_input_protocol_from_str(std::string_view text);

}  // namespace tolm_lib
