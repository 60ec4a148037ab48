// Channel::on_datagram with any datagram of vport 1, with and without a
// sequence, between ticks of the channel (yro_fuzz_channel.h).
#include "fuzz_quiet_log.h"
#include "yro_fuzz_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  yro_fuzz_channel::run(data, size, 0b011);
  return 0;
}
