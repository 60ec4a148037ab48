/*
 * Derives an AES key from an ECDH exchange on secp256k1. The sender multiplies the peer's point by
 * its ephemeral secret, the receiver multiplies the ephemeral point by its own secret, and both
 * reach the same shared point. Either way one routine runs HKDF-SHA256 over the ephemeral point
 * followed by the shared point, so the sides agree only when both feed in the same ephemeral
 * point. Secret keys are verified as scalars when parsed or drawn, and the later curve operations
 * rely on that.
 */
#include "tolm_base/crypto/ecies.h"

#include <cstring>

#include <fmt/core.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <secp256k1_ecdh.h>

#include "crypto/backend.h"
#include "crypto/ecies_pair.h"

namespace tolm_base::crypto::ecies {
namespace {

using backend::secp_ctx;

// The ECDH "hash" that hands back the whole shared point, uncompressed.
int copy_point(unsigned char* out, const unsigned char* x32, const unsigned char* y32, void*) {
  // 0x04 marks an uncompressed point, so these 65 bytes have the same layout as the output of
  // uncompressed().
  out[0] = 0x04;
  std::memcpy(out + 1, x32, 32);
  std::memcpy(out + 33, y32, 32);
  return 1;
}

// Fetched once: a fetch looks the algorithm up under the library's lock
// every time, a few percent of an encapsulation. The method is shared by
// every context and lives as long as the process.
EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// `ephemeral` is only hashed in; `point` is what gets multiplied by `s`. With secrets 2 and 3, the
// sender computes 2 * 3G and the receiver 3 * 2G, both 6G.
HalvoResult<AesKey> derive(const secp256k1_pubkey& ephemeral, const secp256k1_pubkey& point,
                           const SecretKey& s) {
  // Bytes 0 to 64 hold the ephemeral point and 65 to 129 the shared one.
  std::array<uint8_t, 130> master{};
  auto e = uncompressed(ephemeral);
  std::memcpy(master.data(), e.data(), e.size());
  // Constant-time multiplication by the secret.
  if (secp256k1_ecdh(secp_ctx(), master.data() + 65, &point, s.bytes().data(), copy_point, nullptr) != 1) {
    return HalvoError(HalvoErrorCode::CryptoError, "ecies: shared point computation failed");
  }

  std::array<uint8_t, AesKey::kLen> okm{};
  EVP_KDF_CTX* kctx = hkdf() != nullptr ? EVP_KDF_CTX_new(hkdf()) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master.data(), master.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok = kctx != nullptr && EVP_KDF_derive(kctx, okm.data(), okm.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  // Wiped before the result is looked at, so a failed derivation leaves no shared point on the
  // stack either.
  OPENSSL_cleanse(master.data(), master.size());
  if (!ok) {
    return HalvoError(HalvoErrorCode::CryptoError,
                      fmt::format("ecies: hkdf failed: {}", backend::take_openssl_error("HKDF")));
  }
  AesKey key(okm);
  OPENSSL_cleanse(okm.data(), okm.size());
  return key;
}

}  // namespace

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

HalvoResult<SecretKey> SecretKey::from_bytes(codec::raw::ConstBytes bytes) {
  SecretKey k;
  // The length is tested first because the verification reads 32 bytes whatever the span holds; it
  // refuses zero and values from the group order up.
  if (bytes.size() != 32 || secp256k1_ec_seckey_verify(secp_ctx(), bytes.data()) != 1) {
    return HalvoError(HalvoErrorCode::InvalidFormat, "parse secp256k1 private key error: InvalidSecretKey");
  }
  std::memcpy(k.bytes_.data(), bytes.data(), 32);
  return k;
}

HalvoResult<SecretKey> SecretKey::random() {
  // Drawn straight into the key, so no second buffer of secret bytes needs wiping.
  SecretKey k;
  // A draw is no scalar with probability about 2^-128; the loop ends.
  for (;;) {
    HALVO_CHECK(backend::random_bytes(k.bytes_));
    if (secp256k1_ec_seckey_verify(secp_ctx(), k.bytes_.data()) == 1) return k;
  }
}

secp256k1_pubkey SecretKey::public_point() const {
  secp256k1_pubkey p;
  // Cannot fail: the scalar was verified when the key was made.
  int ok = secp256k1_ec_pubkey_create(secp_ctx(), &p, bytes_.data());
  (void)ok;
  return p;
}

HalvoResult<Keypair> generate_keypair() {
  HALVO_TRY(SecretKey s, SecretKey::random());
  secp256k1_pubkey p = s.public_point();
  return Keypair{std::move(s), p};
}

HalvoResult<AesKey> encapsulate(const SecretKey& s, const secp256k1_pubkey& peer) {
  return derive(s.public_point(), peer, s);
}

// Takes the pair's point as given: if it does not belong to the secret, the receiver derives a
// different key and nothing here reports it.
HalvoResult<AesKey> encapsulate(const Keypair& ephemeral, const secp256k1_pubkey& peer) {
  return derive(ephemeral.public_key, peer, ephemeral.secret);
}

HalvoResult<AesKey> decapsulate(const secp256k1_pubkey& ephemeral, const SecretKey& s) {
  return derive(ephemeral, ephemeral, s);
}

std::array<uint8_t, 33> compressed(const secp256k1_pubkey& p) {
  std::array<uint8_t, 33> out{};
  size_t len = out.size();
  (void)secp256k1_ec_pubkey_serialize(secp_ctx(), out.data(), &len, &p, SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<uint8_t, 65> uncompressed(const secp256k1_pubkey& p) {
  std::array<uint8_t, 65> out{};
  size_t len = out.size();
  (void)secp256k1_ec_pubkey_serialize(secp_ctx(), out.data(), &len, &p, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

// `out` holds a usable point only when this returns true.
bool parse_compressed(codec::raw::ConstBytes bytes, secp256k1_pubkey& out) {
  return bytes.size() == 33 && secp256k1_ec_pubkey_parse(secp_ctx(), &out, bytes.data(), 33) == 1;
}

}  // namespace tolm_base::crypto::ecies
