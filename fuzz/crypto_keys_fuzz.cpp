// Key decoders: the first byte picks PublicKey, ObjectPublicKey, MNPublicKey
// or PrivateKey. Any input decodes or fails cleanly; a public form that
// decodes re-encodes to the same value and to a fixed point; a private key
// that decodes has a public key with a raw form.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "raw_round_trip.h"

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/public_key.h"

namespace raw = tolm_base::codec::raw;
using namespace tolm_base::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every refused key writes an error record; formatted, but kept off stderr.
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  raw::ConstBytes in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_raw_round_trip<PublicKey>(in); break;
    case 1: check_raw_round_trip<ObjectPublicKey>(in); break;
    case 2: check_raw_round_trip<MNPublicKey>(in); break;
    default: {
      // A key that loads works: its public key exists and has a raw form.
      auto r = PrivateKey::raw_decode(in);
      if (r) {
        auto pub = r->first.public_key();
        if (!pub || !raw::to_vec(*pub)) std::abort();
      }
      break;
    }
  }
  return 0;
}
