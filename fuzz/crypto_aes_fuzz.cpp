// Peer-supplied ciphertexts: the first byte picks inplace_decrypt under a
// fixed AES key, or decrypt_aes_key under a fixed local secp256k1 or RSA key.
// Every input opens or fails cleanly; a failure never writes the key buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_keys.h"
#include "fuzz_quiet_log.h"
#include "tolm_base/crypto/private_key.h"

namespace raw = tolm_base::codec::raw;
using namespace tolm_base::crypto;
using fuzz_keys::rsa_key;
using fuzz_keys::secp_key;

namespace {

void open_key(const PrivateKey& key, raw::ConstBytes in) {
  std::vector<uint8_t> buf(48, 0xA5);
  auto r = key.decrypt_aes_key(in, buf);
  if (!r) {
    if (buf != std::vector<uint8_t>(48, 0xA5)) std::abort();
    return;
  }
  if (r->second != 48 || r->first.size() > in.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  raw::ConstBytes in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::array<uint8_t, 48> k{};
      for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 3);
      std::vector<uint8_t> buf(in.begin(), in.end());
      auto r = AesKey(k).inplace_decrypt(buf, buf.size());
      if (r && *r >= buf.size() && !buf.empty()) std::abort();
      break;
    }
    case 1: open_key(secp_key(), in); break;
    default: open_key(rsa_key(), in); break;
  }
  return 0;
}
