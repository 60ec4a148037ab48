// SnDirParser::parse over arbitrary bytes, as a list fetched from the chain
// arrives: it fails cleanly, or every device it gives carries its own id.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "tolm_util/util/sn_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  auto list = tolm_util::util::SnDirParser::parse(std::nullopt, tolm_base::codec::raw::ConstBytes(data, size));
  if (!list) return 0;
  for (const auto& [id, device] : *list) {
    auto own = tolm_base::device_id(device.desc);
    if (!own || !(*own == id)) std::abort();
  }
  return 0;
}
