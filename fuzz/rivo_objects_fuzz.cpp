// The contract, contract state and proof object decoders over arbitrary
// bytes; the first byte picks the decoder. Each fails cleanly or round-trips
// as rivo_object_fuzz.h checks.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "rivo_object_fuzz.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "tolm_rivo_client/proof/proof_object.h"

namespace {

// The witness as the bytes it came in: the contract decoder's witness step
// runs, whatever the witness type of a deployment.
struct BytesWitness {
  std::vector<uint8_t> bytes;
  tolm_base::HalvoResult<size_t> raw_measure(tolm_base::codec::raw::Purpose) const { return bytes.size(); }
  tolm_base::HalvoResult<tolm_base::codec::raw::MutBytes> raw_encode(tolm_base::codec::raw::MutBytes buf,
                                                                     tolm_base::codec::raw::Purpose) const {
    if (buf.size() < bytes.size()) return tolm_base::codec::raw::not_enough_buffer("BytesWitness");
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return buf.subspan(bytes.size());
  }
  static tolm_base::HalvoResult<tolm_base::codec::raw::Decoded<BytesWitness>> raw_decode(
      tolm_base::codec::raw::ConstBytes buf) {
    return tolm_base::codec::raw::Decoded<BytesWitness>{BytesWitness{{buf.begin(), buf.end()}}, buf.subspan(buf.size())};
  }
  std::string debug_string() const { return "BytesWitness"; }
  friend bool operator==(const BytesWitness&, const BytesWitness&) = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  const tolm_base::codec::raw::ConstBytes in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto c = check_rivo_object<tolm_rivo_client::RivoContractObject<BytesWitness>>(in);
      if (c) (void)c->to_string();
      break;
    }
    case 1: {
      auto s = check_rivo_object<tolm_rivo_client::RivoContractStateObject>(in);
      if (s) (void)s->state().debug_string();
      break;
    }
    default:
      (void)check_rivo_object<tolm_rivo_client::RivoProofObject>(in);
      break;
  }
  return 0;
}
