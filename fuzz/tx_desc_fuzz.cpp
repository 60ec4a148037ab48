// TxDescContent and CoinTokenId over arbitrary bytes (the first byte picks
// the decoder): each fails cleanly or gives a value whose encoding is a fixed
// point. A caller desc decoded without its key has no encoding; that is the
// one failure allowed on the way back.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "raw_round_trip.h"
#include "tolm_base/objects/tx.h"

namespace {

template <class T>
void check(tolm_base::codec::raw::ConstBytes in) {
  namespace raw = tolm_base::codec::raw;
  auto r = T::raw_decode(in);
  if (!r) return;
  auto bytes = raw::to_vec(r->first);
  if (!bytes) {
    if (bytes.error().code() != tolm_base::HalvoErrorCode::InvalidFormat) std::abort();
    return;
  }
  check_raw_round_trip<T>(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  const tolm_base::codec::raw::ConstBytes in(data + 1, size - 1);
  if (data[0] & 1) {
    check<tolm_base::CoinTokenId>(in);
  } else {
    check<tolm_base::TxDescContent>(in);
  }
  return 0;
}
