#pragma once
// PrivateKey: the secret half of an identity key, RSA or secp256k1. The
// system reads private keys (the local device's key file) and never writes
// them; nothing here prints one.
//   RSA:       type code 0, a 16-bit big-endian length L, then L bytes of the
//              PKCS#1 RSAPrivateKey DER;
//   secp256k1: type code 5, then the 32-byte secret scalar.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/ecies.h"
#include "tolm_base/crypto/public_key.h"

struct evp_pkey_st;

namespace tolm_base::crypto::signature {
class Signature;
class SignatureSource;
}

namespace tolm_base::crypto::private_key {

using codec::raw::ConstBytes;
using codec::raw::Decoded;
using codec::raw::MutBytes;

class PrivateKey {
 public:
  enum class Kind : uint8_t { Rsa, Secp256k1 };

  // A fresh RSA key of the given size (1024, 2048 or 3072), exponent 65537.
  [[nodiscard]] static HalvoResult<PrivateKey> generate_rsa(uint32_t bits);
  [[nodiscard]] static HalvoResult<PrivateKey> generate_secp256k1();
  explicit PrivateKey(ecies::SecretKey secret);

  [[nodiscard]] static HalvoResult<Decoded<PrivateKey>> raw_decode(ConstBytes buf);

  Kind kind() const { return kind_; }
  // The byte length of an RSA key's modulus; 0 for secp256k1.
  size_t rsa_modulus_len() const { return modulus_len_; }
  [[nodiscard]] HalvoResult<PublicKey> public_key() const;

  // A signature of data made now (the data followed by the sign time, 8
  // bytes big-endian, digested with SHA-256), naming the given source, with
  // key index 0. Include signature.h to use it.
  [[nodiscard]] HalvoResult<signature::Signature> sign(ConstBytes data,
                                                       const signature::SignatureSource& source) const;

  // RSAES-PKCS1-v1_5 decryption; secp256k1 keys cannot decrypt directly.
  [[nodiscard]] HalvoResult<std::vector<uint8_t>> decrypt(ConstBytes data) const;
  // Opens the AES key at the start of input (as made by the matching
  // PublicKey::gen_aeskey_and_encrypt) into key_buf, which must be 48 bytes;
  // returns the input after the encrypted key and the bytes written. The
  // input comes from peers: every failure to open an RSA-encrypted key reads
  // the same, and key_buf is only written on success.
  [[nodiscard]] HalvoResult<std::pair<ConstBytes, size_t>> decrypt_aes_key(ConstBytes input,
                                                                           MutBytes key_buf) const;
  [[nodiscard]] HalvoResult<std::pair<AesKey, ConstBytes>> decrypt_aes_key(ConstBytes input) const;

 private:
  PrivateKey() = default;

  Kind kind_ = Kind::Rsa;
  std::shared_ptr<const evp_pkey_st> rsa_;
  size_t modulus_len_ = 0;
  std::optional<ecies::SecretKey> secret_;
};

}  // namespace tolm_base::crypto::private_key

namespace tolm_base::crypto {
using private_key::PrivateKey;
}  // namespace tolm_base::crypto
