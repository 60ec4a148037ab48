/*
 * Keeps an RSA key or a secp256k1 scalar behind one private key type, and generates it, decodes
 * it, derives its public key and decrypts with it. A leading type code selects the branch when
 * decoding, and RSA material has to pass a series of checks before it becomes a key. Both ways of
 * making an RSA key set the kind, the modulus length and the shared handle together; decryption
 * relies on that length to size its buffers and to split its input. Unwrapping an AES key consumes
 * the front of the input and hands back the rest.
 */
#include "tolm_base/crypto/private_key.h"

#include <cstring>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/backend.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto::private_key {
namespace {

constexpr std::string_view kTarget = "tolm_base::crypto::private_key";
// The first byte of an encoded key; with other values here, keys encoded before could no longer be
// read.
constexpr uint8_t kRsaCode = 0;
constexpr uint8_t kSecpCode = 5;

HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kTarget, code, std::move(msg), file, line);
}

// The context constructor takes a non-const key. The key is shared between copies, so the pointer
// must serve only operations that leave it unchanged.
EVP_PKEY* mut(const std::shared_ptr<const evp_pkey_st>& k) { return const_cast<EVP_PKEY*>(k.get()); }

// The DER parser takes keys that cannot work: an exponent of 1 makes the
// "signature" the padded digest itself, an even one has no inverse, a
// modulus outside the known sizes has no public-key form, and fields that do
// not belong together sign what nobody can verify. A key file is also read
// only in its one DER form, as public keys are kept.
HalvoResult<void> check_rsa_key(EVP_PKEY* key, ConstBytes der) {
  // The cheap checks on exponent and size come before the pairwise check, which has to compute
  // with the key.
  HALVO_TRY(backend::RsaParams params, backend::rsa_params(key, "read rsa private key"));
  if (!params.exponent_ok) return logged(HalvoErrorCode::InvalidFormat, "invalid rsa private key exponent");
  if (!backend::rsa_modulus_len_supported(params.modulus_len)) {
    return logged(HalvoErrorCode::InvalidFormat,
                  fmt::format("unsupported rsa private key modulus of {} bytes, except=128, 256 or 384",
                              params.modulus_len));
  }
  backend::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    // Reading the error queue also empties it, so these entries cannot turn up in the text of a
    // later, unrelated failure.
    std::string detail = backend::take_openssl_error("rsa private key pairwise check");
    return logged(HalvoErrorCode::InvalidFormat, fmt::format("inconsistent rsa private key: {}", detail));
  }
  // A null `out` makes the encoder allocate the buffer, which this function then has to free.
  unsigned char* out = nullptr;
  const int n = i2d_PrivateKey(key, &out);
  if (n <= 0) return backend::rsa_error("encode rsa private key der");
  // Comparing lengths first keeps memcmp inside both buffers. It also refuses extra bytes behind
  // the key: the parser may stop before the end of `der`, but the fresh encoding is then shorter.
  const bool canonical = static_cast<size_t>(n) == der.size() && std::memcmp(out, der.data(), der.size()) == 0;
  // The buffer holds the whole private key, so it is wiped as it is freed.
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  if (!canonical) return logged(HalvoErrorCode::InvalidFormat, "rsa private key der is not in its canonical form");
  return {};
}

}  // namespace

PrivateKey::PrivateKey(ecies::SecretKey secret) : kind_(Kind::Secp256k1), secret_(std::move(secret)) {}

HalvoResult<PrivateKey> PrivateKey::generate_rsa(uint32_t bits) {
  // These are the 128, 256 and 384 bytes that backend::rsa_modulus_len_supported accepts; a size
  // allowed only here would generate keys that raw_decode refuses.
  if (bits != 1024 && bits != 2048 && bits != 3072) {
    return HalvoError(HalvoErrorCode::InvalidParam, fmt::format("unsupport rsa key bits! {}", bits));
  }
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (raw == nullptr) return backend::rsa_error("rsa keygen");
  backend::PkeyPtr key(raw);
  PrivateKey k;
  k.kind_ = Kind::Rsa;
  // Has to be read before the next line moves the key out of `key`.
  k.modulus_len_ = backend::rsa_modulus_len(key.get());
  k.rsa_ = backend::share(std::move(key));
  return k;
}

HalvoResult<PrivateKey> PrivateKey::generate_secp256k1() {
  HALVO_TRY(ecies::SecretKey s, ecies::SecretKey::random());
  return PrivateKey(std::move(s));
}

// An RSA key is the code, a two-byte length with the high byte first, and the DER; a secp256k1 key
// is the code and 32 bytes. Whatever follows is returned undecoded. For example, 00 02 5D
// announces 2 * 256 + 93 = 605 bytes of DER, so 608 bytes are consumed.
HalvoResult<Decoded<PrivateKey>> PrivateKey::raw_decode(ConstBytes buf) {
  if (buf.empty()) return HalvoError(HalvoErrorCode::OutOfLimit, "not enough buffer for PrivateKey");
  const uint8_t code = buf[0];
  if (code == kRsaCode) {
    if (buf.size() < 3) return HalvoError(HalvoErrorCode::OutOfLimit, "not enough buffer for u16");
    const size_t len = (size_t{buf[1]} << 8) | buf[2];
    // The size is known to be at least 3 here, so the subtraction cannot wrap.
    if (buf.size() - 3 < len) return HalvoError(HalvoErrorCode::OutOfLimit, "not enough buffer for rsa privateKey");
    const ConstBytes der = buf.subspan(3, len);
    // The parser advances the pointer it is given; `der` keeps the start for the canonical form
    // check.
    const unsigned char* p = der.data();
    EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len));
    if (raw == nullptr) return backend::rsa_error("parse rsa private key der");
    // Owned from here on, so a key that fails the check below is freed on the way out.
    backend::PkeyPtr key(raw);
    HALVO_CHECK(check_rsa_key(key.get(), der));
    PrivateKey k;
    k.kind_ = Kind::Rsa;
    k.modulus_len_ = backend::rsa_modulus_len(key.get());
    k.rsa_ = backend::share(std::move(key));
    return Decoded<PrivateKey>{std::move(k), buf.subspan(3 + len)};
  }
  if (code == kSecpCode) {
    if (buf.size() < 33) return HalvoError(HalvoErrorCode::OutOfLimit, "not enough buffer for secp256k1 privateKey");
    auto s = ecies::SecretKey::from_bytes(buf.subspan(1, 32));
    // SecretKey::from_bytes does not log, so its error is built again here with the same code and
    // message, this time logged.
    if (!s) return logged(s.error().code(), s.error().msg());
    return Decoded<PrivateKey>{PrivateKey(std::move(*s)), buf.subspan(33)};
  }
  return HalvoError(HalvoErrorCode::InvalidData, fmt::format("invalid private key type code {}", code));
}

HalvoResult<PublicKey> PrivateKey::public_key() const {
  if (kind_ == Kind::Secp256k1) {
    auto c = ecies::compressed(secret_->public_point());
    return PublicKey::from_secp256k1(c);
  }
  unsigned char* out = nullptr;
  int len = i2d_PublicKey(rsa_.get(), &out);
  if (len <= 0) return backend::rsa_error("encode rsa public key der");
  auto key = PublicKey::from_rsa_der(ConstBytes(out, static_cast<size_t>(len)));
  // Freed only after the public key has been built from these bytes.
  OPENSSL_free(out);
  return key;
}

HalvoResult<std::vector<uint8_t>> PrivateKey::decrypt(ConstBytes data) const {
  if (kind_ == Kind::Secp256k1) {
    return logged(HalvoErrorCode::NotSupport, "direct decyrpt with private key of secp256 not support!");
  }
  backend::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mut(rsa_), nullptr));
  // A PKCS#1 v1.5 plaintext is at least 11 bytes shorter than the modulus, so this is always room
  // enough: at most 245 bytes for a 256-byte modulus. `out_len` goes in as the capacity and comes
  // back as the real length.
  std::vector<uint8_t> out(modulus_len_);
  size_t out_len = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
    return backend::rsa_error("rsa decrypt");
  }
  out.resize(out_len);
  return out;
}

// Writes the key to `key_buf` and returns the input behind the wrapped key with the number of key
// bytes written. The returned bytes are a view into `input`, which must outlive them.
HalvoResult<std::pair<ConstBytes, size_t>> PrivateKey::decrypt_aes_key(ConstBytes input, MutBytes key_buf) const {
  using Out = std::pair<ConstBytes, size_t>;
  // A wrong buffer size is the calling code's own mistake, so this one is logged.
  if (key_buf.size() != AesKey::kLen) {
    return logged(HalvoErrorCode::InvalidParam, fmt::format("not enough buffer for decrypt aeskey result, except={}, got={}",
                                                            AesKey::kLen, key_buf.size()));
  }
  // What follows reads a sender's bytes (every box under a key the receiver
  // does not know): its failures go back unlogged, for the receiver to
  // count or log within its own limits.
  if (kind_ == Kind::Secp256k1) {
    // The wrapped key is the sender's ephemeral point in its 33-byte compressed form; our secret
    // turns it into the same AES key.
    if (input.size() < 33) {
      return HalvoError(HalvoErrorCode::InvalidFormat,
                    fmt::format("not enough buffer for secp256k1 private key, except=33, got={}", input.size()));
    }
    secp256k1_pubkey ephemeral;
    if (!ecies::parse_compressed(input.subspan(0, 33), ephemeral)) {
      return HalvoError(HalvoErrorCode::InvalidFormat, "parse secp256k1 public key error: InvalidPublicKey");
    }
    HALVO_TRY(AesKey key, ecies::decapsulate(ephemeral, *secret_));
    std::memcpy(key_buf.data(), key.as_slice().data(), AesKey::kLen);
    return Out{input.subspan(33), AesKey::kLen};
  }

  // RSA ciphertext is exactly as long as the modulus: with a 256-byte modulus, an input of 300
  // bytes leaves 44 for the caller.
  const size_t k = modulus_len_;
  if (input.size() < k) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("not enough buffer for RSA private key, except={}, got={}", k, input.size()));
  }
  // A peer must not learn whether its padding or its length was wrong: both
  // end in the one error below, and OpenSSL's own text is dropped.
  std::vector<uint8_t> plain(k);
  size_t plain_len = plain.size();
  backend::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mut(rsa_), nullptr));
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_len, input.data(), k) == 1;
  // Entries left in the thread's queue would otherwise appear in the text of the next OpenSSL
  // failure reported on it.
  ERR_clear_error();
  ok = ok && plain_len == AesKey::kLen;
  // On failure `key_buf` keeps what it held before.
  if (ok) std::memcpy(key_buf.data(), plain.data(), AesKey::kLen);
  // Runs on both outcomes, ahead of the return, because the buffer may hold the key.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return HalvoError(HalvoErrorCode::RsaError, "rsa error: decrypt aes key failed");
  return Out{input.subspan(k), AesKey::kLen};
}

HalvoResult<std::pair<AesKey, ConstBytes>> PrivateKey::decrypt_aes_key(ConstBytes input) const {
  AesKey key;
  // Decrypts straight into the key's own storage; the byte count is dropped, being AesKey::kLen on
  // every success.
  HALVO_TRY(auto r, decrypt_aes_key(input, key.as_mut_slice()));
  return std::pair<AesKey, ConstBytes>{key, r.first};
}

}  // namespace tolm_base::crypto::private_key
