// conf.toml as the daemon reads it: any text gives a configuration or an
// error, never a challenge interval of 0 (which would spin the check loop).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "local_zel_revev/revev_config/revev_config.h"

using local_zel_revev::revev_config::RevevConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = RevevConfig::parse(text);
  if (c.ok() && c->zel.check_interval() == 0) std::abort();
  return 0;
}
