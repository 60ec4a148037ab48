#pragma once
// Key encapsulation over secp256k1: a sender's fresh key pair (e, E) and a
// receiver's key pair (p, P) agree on one 48-byte AesKey, because
// encapsulate(e, P) == decapsulate(E, p). The key is HKDF-SHA256 (no salt,
// empty info) over uncompressed(E) || uncompressed(shared point).

#include <array>
#include <cstdint>
#include <utility>

#include <secp256k1.h>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/aes_key.h"

namespace tolm_base::crypto::ecies {

// A secp256k1 secret scalar: 32 bytes big-endian, not zero, below the curve
// order. Wiped when it goes away; never printed.
class SecretKey {
 public:
  ~SecretKey();
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;

  // Fails with InvalidFormat when the bytes are no valid scalar.
  [[nodiscard]] static HalvoResult<SecretKey> from_bytes(codec::raw::ConstBytes bytes);
  // Fresh bytes from the secure random source until they form a scalar.
  [[nodiscard]] static HalvoResult<SecretKey> random();

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  // s·G.
  secp256k1_pubkey public_point() const;

 private:
  SecretKey() = default;
  std::array<uint8_t, 32> bytes_{};
};

struct Keypair {
  SecretKey secret;
  secp256k1_pubkey public_key;
};

[[nodiscard]] HalvoResult<Keypair> generate_keypair();
[[nodiscard]] HalvoResult<AesKey> encapsulate(const SecretKey& s, const secp256k1_pubkey& peer);
[[nodiscard]] HalvoResult<AesKey> decapsulate(const secp256k1_pubkey& ephemeral, const SecretKey& s);

// SEC 1 forms of a point.
std::array<uint8_t, 33> compressed(const secp256k1_pubkey& p);
std::array<uint8_t, 65> uncompressed(const secp256k1_pubkey& p);
// Parses 33 compressed bytes; false when they are no point of the curve.
bool parse_compressed(codec::raw::ConstBytes bytes, secp256k1_pubkey& out);

}  // namespace tolm_base::crypto::ecies
