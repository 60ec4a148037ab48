// ZELContractData::raw_decode over arbitrary bytes: every contract object a
// peer hands over carries one as its witness. It fails cleanly, or gives a
// record whose encoding decodes back to itself and measures what it writes.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "zel_rivo_revev/zel/zel_contract_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  using zel_rivo_revev::zel::ZELContractData;
  auto d = ZELContractData::raw_decode({data, size});
  if (!d.ok()) return 0;
  if (d->second.size() > size) std::abort();
  auto bytes = d->first.to_vec();
  if (!bytes.ok() || bytes->size() != *d->first.raw_measure()) std::abort();
  auto again = ZELContractData::raw_decode(*bytes);
  if (!again.ok() || !(again->first == d->first) || !again->second.empty()) std::abort();
  (void)d->first.debug_string();
  return 0;
}
