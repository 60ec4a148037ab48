// The storage-guarantee messages over arbitrary bytes. The first byte picks
// the message; the rest must fail cleanly or parse to a value whose encoding
// is a fixed point: parsed again it gives the same value and the same bytes.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "tolm_rivo_client/protos/challenge.h"
#include "tolm_rivo_client/protos/contracts.h"

namespace {

namespace protos = tolm_rivo_client::protos;

template <class M>
void check(protos::ConstBytes in) {
  auto first = M::parse(in);
  if (!first) return;
  const protos::Bytes bytes = first->write_to_bytes();
  if (bytes.size() != first->compute_size()) std::abort();
  auto back = M::parse(bytes);
  if (!back || !(*back == *first)) std::abort();
  if (back->write_to_bytes() != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  const protos::ConstBytes in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: check<protos::ContractDesc>(in); break;
    case 1: check<protos::ContractStateDesc>(in); break;
    case 2: check<protos::DataSourceChangedState>(in); break;
    case 3: check<protos::RivoContractBody>(in); break;
    case 4: check<protos::ChallengeDesc>(in); break;
    case 5: check<protos::ProofDesc>(in); break;
    case 6: check<protos::CacheStorage>(in); break;
    default: check<protos::ContractState>(in); break;
  }
  return 0;
}
