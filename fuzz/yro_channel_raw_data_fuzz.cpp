// Channel::on_raw_data with any raw data of its tunnel (pieces, controls,
// estimate answers, other codes) between ticks of the channel, with the
// Interests that make upload sessions for the controls to meet
// (yro_fuzz_channel.h).
#include "fuzz_quiet_log.h"
#include "yro_fuzz_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  yro_fuzz_channel::run(data, size, 0b110);
  return 0;
}
