// Host texts through the configuration variables: any text translates or
// fails cleanly, and a translated host gives at most one address per piece.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "yro_vars.h"
#include "tolm_mini/yro/var_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  const auto& vars = fuzz_support::yro_vars();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto translated = vars->translate(text);
  auto hosts = vars->translate_host(text);
  if (translated.ok() != hosts.ok() && hosts.ok()) std::abort();
  if (hosts.ok()) {
    size_t pieces = 0;
    bool in_piece = false;
    for (char c : *translated) {
      if (c != ' ' && !in_piece) ++pieces;
      in_piece = c != ' ';
    }
    if (hosts->size() != pieces) std::abort();
  }
  return 0;
}
