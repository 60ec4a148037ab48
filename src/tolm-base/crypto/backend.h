#pragma once
// Shared plumbing of the crypto sources: OpenSSL handles with owners, the
// OpenSSL error queue as text, the process's secp256k1 context, SHA-256 and
// the secure random source. Internal to tolm-base.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>
#include <secp256k1.h>

#include "tolm_base/base/result.h"

namespace tolm_base::crypto::backend {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
// Keys are immutable once built, so one EVP_PKEY is shared by every copy.
using SharedPkey = std::shared_ptr<const EVP_PKEY>;
SharedPkey share(PkeyPtr key);

// A context of one key for one kind of operation, made on first use and
// kept with the key; one caller holds it at a time, and a caller that finds
// it held makes a context of its own instead.
class KeptPkeyCtx {
 public:
  KeptPkeyCtx() = default;
  ~KeptPkeyCtx() { EVP_PKEY_CTX_free(ctx_); }
  KeptPkeyCtx(const KeptPkeyCtx&) = delete;
  KeptPkeyCtx& operator=(const KeptPkeyCtx&) = delete;

  // The kept context, made by make() when there is none yet; null when
  // another caller holds it or make() fails. A non-null one goes back
  // through give_back.
  template <class Make>
  EVP_PKEY_CTX* take(Make&& make) {
    if (busy_.exchange(true, std::memory_order_acquire)) return nullptr;
    if (ctx_ == nullptr) ctx_ = make().release();
    if (ctx_ == nullptr) busy_.store(false, std::memory_order_release);
    return ctx_;
  }
  void give_back() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
  EVP_PKEY_CTX* ctx_ = nullptr;
};

// Drains the calling thread's OpenSSL error queue into one line of text;
// `what` names the step when the queue is empty.
std::string take_openssl_error(const char* what);
// The RsaError of a failed OpenSSL step.
HalvoError rsa_error(const char* what);

// A context that was randomized once; every call we make only reads it.
const secp256k1_context* secp_ctx();

using Digest = std::array<uint8_t, 32>;
// SHA-256 over the concatenation of the parts.
Digest sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {});

// Fills the buffer from the secure random source.
HalvoResult<void> random_bytes(std::span<uint8_t> out);

// The byte length of an RSA key's modulus.
size_t rsa_modulus_len(const EVP_PKEY* key);

// What both RSA key codecs ask of a key: the byte length of its modulus and
// whether its public exponent can work (odd and above 1; an even exponent or
// 1 gives no working key).
struct RsaParams {
  size_t modulus_len = 0;
  bool exponent_ok = false;
};
HalvoResult<RsaParams> rsa_params(const EVP_PKEY* key, const char* what);
// The modulus sizes the key codecs know: 1024, 2048 and 3072 bits.
bool rsa_modulus_len_supported(size_t len);

}  // namespace tolm_base::crypto::backend
