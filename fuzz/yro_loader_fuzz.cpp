// The transport configuration loader over any stack.yro table: the input is
// TOML text, and whatever parses is loaded. Anything fails cleanly; every
// endpoint a successful load keeps has a protocol and a port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <toml++/toml.h>

#include "fuzz_quiet_log.h"
#include "yro_vars.h"
#include "tolm_mini/yro/yro_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  const auto& vars = fuzz_support::yro_vars();
  toml::table table;
  try {
    table = toml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const toml::parse_error&) {
    return 0;
  }
  tolm_mini::yro::YroLoader loader(vars);
  if (!loader.load(table).ok()) return 0;
  for (const auto& ep : loader.endpoints()) {
    if (ep.addr().port == 0 || !(ep.is_tcp() || ep.is_udp())) std::abort();
  }
  return 0;
}
