#include "crypto/backend.h"

#include <mutex>

#include <fmt/core.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace tolm_base::crypto::backend {

SharedPkey share(PkeyPtr key) { return SharedPkey(key.release(), [](const EVP_PKEY* p) {
  EVP_PKEY_free(const_cast<EVP_PKEY*>(p));
}); }

std::string take_openssl_error(const char* what) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(what) : text;
}

HalvoError rsa_error(const char* what) { return HalvoError::from_rsa(take_openssl_error(what)); }

const secp256k1_context* secp_ctx() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Randomizing only hardens signing against side channels; a context
    // without it computes the same results, so a failing random source does
    // not stop us here.
    std::array<uint8_t, 32> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1) {
      if (secp256k1_context_randomize(c, seed.data()) != 1) {
        // Same as an unrandomized context.
      }
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

namespace {

// Looking the digest up and making a context cost more than hashing the few
// hundred bytes a signature covers: the digest is fetched once, and each
// thread keeps one context that every call starts afresh.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Digest sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Digest out{};
  thread_local MdCtx t_ctx;
  EVP_MD_CTX* ctx = t_ctx.ctx;
  bool ok = ctx != nullptr && sha256_md() != nullptr && EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  // SHA-256 over memory fails only when OpenSSL cannot allocate its context.
  if (!ok) std::abort();
  return out;
}

HalvoResult<void> random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return HalvoError(HalvoErrorCode::CryptoError,
                      fmt::format("secure random source failed: {}", take_openssl_error("RAND_bytes")));
  }
  return {};
}

size_t rsa_modulus_len(const EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return 0;
  size_t len = static_cast<size_t>(BN_num_bytes(n));
  BN_free(n);
  return len;
}

HalvoResult<RsaParams> rsa_params(const EVP_PKEY* key, const char* what) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    return rsa_error(what);
  }
  RsaParams p;
  p.modulus_len = static_cast<size_t>(BN_num_bytes(n));
  p.exponent_ok = BN_is_odd(e) && !BN_is_one(e);
  BN_free(n);
  BN_free(e);
  return p;
}

bool rsa_modulus_len_supported(size_t len) { return len == 128 || len == 256 || len == 384; }

}  // namespace tolm_base::crypto::backend
