// Key decoders: the first byte picks PublicKey, ObjectPublicKey, MNPublicKey
// or PrivateKey. Any input decodes or fails cleanly; a public form that
// decodes re-encodes to a form that decodes to an equal key.
#include <cstdint>
#include <cstdlib>

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/public_key.h"

namespace raw = tolm_base::codec::raw;
using namespace tolm_base::crypto;

template <class T>
void round_trip(raw::ConstBytes in) {
  auto r = T::raw_decode(in);
  if (!r) return;
  auto bytes = raw::to_vec(r->first);
  if (!bytes) std::abort();
  auto back = T::raw_decode(*bytes);
  if (!back || !(back->first == r->first) || !back->second.empty()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  raw::ConstBytes in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: round_trip<PublicKey>(in); break;
    case 1: round_trip<ObjectPublicKey>(in); break;
    case 2: round_trip<MNPublicKey>(in); break;
    default: {
      auto r = PrivateKey::raw_decode(in);
      if (r && !r->first.public_key()) std::abort();
      break;
    }
  }
  return 0;
}
