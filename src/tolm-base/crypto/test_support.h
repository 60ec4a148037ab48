#pragma once
// Helpers shared by the crypto tests: hex vectors and keys generated once per
// test binary (RSA key generation is slow).

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tolm_base_testing/hex.h"
#include "tolm_base/crypto/private_key.h"

namespace tolm_base::crypto::test {

using tolm_base_testing::hex;
using tolm_base_testing::cat;

// A fresh RSA key in the key-file form: 0, L big-endian, the RSAPrivateKey DER.
inline std::vector<uint8_t> rsa_key_file(uint32_t bits) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(k, &der);
  std::vector<uint8_t> out{0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

// One RSA key per size class, made on first use.
inline const PrivateKey& rsa_key(uint32_t bits) {
  static const PrivateKey k1024 = *PrivateKey::generate_rsa(1024);
  static const PrivateKey k2048 = *PrivateKey::generate_rsa(2048);
  static const PrivateKey k3072 = *PrivateKey::generate_rsa(3072);
  return bits == 1024 ? k1024 : bits == 2048 ? k2048 : k3072;
}

inline const PrivateKey& secp_key() {
  static const PrivateKey k = *PrivateKey::generate_secp256k1();
  return k;
}

inline PrivateKey secp_key_from_scalar(uint8_t v) {
  std::vector<uint8_t> b(32, 0);
  b[31] = v;
  return PrivateKey(*ecies::SecretKey::from_bytes(b));
}

}  // namespace tolm_base::crypto::test
