#pragma once
// PublicKey: the public half of an identity key, RSA (1024, 2048 or 3072
// bits) or secp256k1, with its fixed-size raw form:
//   RSA:       type code 0/1/2, then the PKCS#1 RSAPublicKey DER zero-padded
//              to 162/294/422 bytes (163/295/423 in all);
//   secp256k1: type code 10, then the 33-byte compressed point.
// MNPublicKey is an m-of-n key set; ObjectPublicKey is one key or a set.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/aes_key.h"

struct evp_pkey_st;

namespace tolm_base::crypto::backend {
class KeptPkeyCtx;
}

namespace tolm_base::crypto::signature {
class Signature;
}

namespace tolm_base::crypto::public_key {

using codec::raw::ConstBytes;
using codec::raw::Decoded;
using codec::raw::MutBytes;
using codec::raw::Purpose;

class PublicKey {
 public:
  enum class Kind : uint8_t { Invalid, Rsa, Secp256k1 };

  // The Invalid key: no key at all, with no encoded form.
  PublicKey() = default;
  static PublicKey default_none() { return {}; }

  Kind kind() const { return kind_; }
  bool is_valid() const { return kind_ != Kind::Invalid; }
  // Hooks of a desc whose owner key is one PublicKey.
  bool is_none() const { return false; }
  bool is_single() const { return true; }
  bool is_mn() const { return false; }

  // The byte length of an RSA key's modulus; 0 for other kinds.
  size_t rsa_modulus_len() const { return kind_ == Kind::Rsa ? modulus_len_ : 0; }
  // The canonical RSAPublicKey DER of an RSA key, the 33-byte compressed
  // point of a secp256k1 key; empty for Invalid.
  ConstBytes key_bytes() const { return bytes_; }

  // An RSA key from a PKCS#1 RSAPublicKey DER (trailing bytes ignored).
  [[nodiscard]] static HalvoResult<PublicKey> from_rsa_der(ConstBytes der);
  // A secp256k1 key from its 33-byte compressed point.
  [[nodiscard]] static HalvoResult<PublicKey> from_secp256k1(ConstBytes compressed);

  HalvoResult<size_t> raw_measure(Purpose) const;
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  [[nodiscard]] static HalvoResult<Decoded<PublicKey>> raw_decode(ConstBytes buf);

  HalvoResult<size_t> inner_raw_measure(Purpose p) const { return raw_measure(p); }
  [[nodiscard]] HalvoResult<MutBytes> inner_raw_encode(MutBytes buf, Purpose p) const {
    return raw_encode(buf, p);
  }
  [[nodiscard]] static HalvoResult<Decoded<PublicKey>> inner_raw_decode(ConstBytes buf);

  // RSAES-PKCS1-v1_5; at most k - 11 bytes for a k-byte modulus.
  [[nodiscard]] HalvoResult<std::vector<uint8_t>> encrypt(ConstBytes data) const;
  // Encrypts into the start of buf; returns the bytes written.
  [[nodiscard]] HalvoResult<size_t> encrypt_to_buf(ConstBytes data, MutBytes buf) const;
  // A fresh AesKey and its form for the holder of the private key: the
  // 33-byte ephemeral point for secp256k1, the k-byte RSA ciphertext for RSA.
  [[nodiscard]] HalvoResult<std::pair<AesKey, std::vector<uint8_t>>> gen_aeskey_and_encrypt() const;

  // True when sig is this key's signature of data followed by the
  // signature's sign time (8 bytes big-endian). Every problem reads false.
  bool verify(ConstBytes data, const signature::Signature& sig) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.kind_ == b.kind_ && a.bytes_ == b.bytes_;
  }

 private:
  // Parses an RSAPublicKey DER from the start of der (trailing bytes are
  // ignored); a decoder passes the modulus length its type code promises.
  static HalvoResult<PublicKey> parse_rsa(ConstBytes der, std::optional<size_t> expect_len);

  Kind kind_ = Kind::Invalid;
  std::shared_ptr<const evp_pkey_st> rsa_;
  // The verify context of an RSA key, shared by its copies.
  std::shared_ptr<backend::KeptPkeyCtx> rsa_verify_;
  std::vector<uint8_t> bytes_;
  size_t modulus_len_ = 0;
  std::array<uint8_t, 64> secp_point_{};  // the parsed point, as libsecp256k1 holds it
};

struct MNPublicKey {
  uint8_t threshold = 0;
  std::vector<PublicKey> keys;

  friend bool operator==(const MNPublicKey&, const MNPublicKey&) = default;

  HalvoResult<size_t> raw_measure(Purpose p) const;
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const;
  [[nodiscard]] static HalvoResult<Decoded<MNPublicKey>> raw_decode(ConstBytes buf);
  [[nodiscard]] static HalvoResult<Decoded<MNPublicKey>> inner_raw_decode(ConstBytes buf);
};

// Flag byte 0 and a PublicKey, or 1 and an MNPublicKey.
struct ObjectPublicKey {
  std::variant<PublicKey, MNPublicKey> value;

  ObjectPublicKey() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  ObjectPublicKey(PublicKey key) : value(std::move(key)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  ObjectPublicKey(MNPublicKey key) : value(std::move(key)) {}

  bool is_single() const { return value.index() == 0; }
  const PublicKey* single() const { return std::get_if<PublicKey>(&value); }
  const MNPublicKey* mn() const { return std::get_if<MNPublicKey>(&value); }

  friend bool operator==(const ObjectPublicKey&, const ObjectPublicKey&) = default;

  HalvoResult<size_t> raw_measure(Purpose p) const;
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const;
  [[nodiscard]] static HalvoResult<Decoded<ObjectPublicKey>> raw_decode(ConstBytes buf);
};

}  // namespace tolm_base::crypto::public_key

namespace tolm_base::crypto {
using public_key::MNPublicKey;
using public_key::ObjectPublicKey;
using public_key::PublicKey;
}  // namespace tolm_base::crypto
