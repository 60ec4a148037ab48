// Signing and verifying: the signed message is the data followed by the
// signature's sign time as 8 bytes big-endian, digested with SHA-256. RSA
// signs the digest with PKCS#1 v1.5 and the SHA-256 DigestInfo; secp256k1
// with ECDSA, stored as r || s.
#include <cstring>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <secp256k1.h>

#include "crypto/backend.h"
#include "tolm_base/base/time.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/public_key.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto {
namespace {

using codec::raw::ConstBytes;

constexpr std::string_view kSignTarget = "tolm_base::crypto::private_key";
constexpr std::string_view kVerifyTarget = "tolm_base::crypto::public_key";

backend::Digest signed_digest(ConstBytes data, uint64_t sign_time) {
  std::array<uint8_t, 8> be{};
  codec::raw::store_be<uint64_t>(be.data(), sign_time);
  return backend::sha256(data, be);
}

// The RSA context for PKCS#1 v1.5 over a SHA-256 digest.
backend::PkeyCtxPtr rsa_ctx(const evp_pkey_st* key, bool sign) {
  backend::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  if (!ctx) return ctx;
  int ok = sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get());
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    ctx.reset();
  }
  return ctx;
}

}  // namespace

namespace private_key {

HalvoResult<Signature> PrivateKey::sign(ConstBytes data, const SignatureSource& source) const {
  const uint64_t t = halvo_time_now();
  const backend::Digest d = signed_digest(data, t);
  if (kind_ == Kind::Secp256k1) {
    secp256k1_ecdsa_signature sig;
    std::array<uint8_t, 64> rs{};
    if (secp256k1_ecdsa_sign(backend::secp_ctx(), &sig, d.data(), secret_->bytes().data(), nullptr, nullptr) != 1 ||
        secp256k1_ecdsa_signature_serialize_compact(backend::secp_ctx(), rs.data(), &sig) != 1) {
      return HalvoError(HalvoErrorCode::CryptoError, "secp256k1 sign failed");
    }
    HALVO_TRY(SignData s, SignData::create(SignData::Kind::Ecc, rs));
    return Signature(source, 0, t, std::move(s));
  }
  SignData::Kind kind;
  switch (modulus_len_) {
    case 128: kind = SignData::Kind::Rsa1024; break;
    case 256: kind = SignData::Kind::Rsa2048; break;
    case 384: kind = SignData::Kind::Rsa3072; break;
    default: {
      auto msg = fmt::format("unsupport rsa key length! {}", modulus_len_);
      TOLM_ERROR(kSignTarget, "{}", msg);
      return HalvoError(HalvoErrorCode::UnSupport, std::move(msg));
    }
  }
  auto ctx = rsa_ctx(rsa_.get(), true);
  std::vector<uint8_t> out(modulus_len_);
  size_t out_len = out.size();
  if (!ctx || EVP_PKEY_sign(ctx.get(), out.data(), &out_len, d.data(), d.size()) != 1 || out_len != out.size()) {
    return backend::rsa_error("rsa sign");
  }
  HALVO_TRY(SignData s, SignData::create(kind, out));
  return Signature(source, 0, t, std::move(s));
}

}  // namespace private_key

namespace public_key {

bool PublicKey::verify(ConstBytes data, const Signature& sig) const {
  const backend::Digest d = signed_digest(data, sig.sign_time());
  const ConstBytes bytes = sig.sign().bytes().first(SignData::size_of(sig.sign().kind()));
  switch (kind_) {
    case Kind::Secp256k1: {
      secp256k1_ecdsa_signature s;
      if (bytes.size() != 64 || secp256k1_ecdsa_signature_parse_compact(backend::secp_ctx(), &s, bytes.data()) != 1) {
        TOLM_ERROR(kVerifyTarget, "parse secp256k1 signature error: InvalidSignature");
        return false;
      }
      // ECDSA accepts (r, s) and (r, n - s) alike; libsecp256k1 only checks
      // the lower form, so bring s there first.
      secp256k1_ecdsa_signature_normalize(backend::secp_ctx(), &s, &s);
      secp256k1_pubkey point;
      std::memcpy(point.data, secp_point_.data(), 64);
      return secp256k1_ecdsa_verify(backend::secp_ctx(), &s, d.data(), &point) == 1;
    }
    case Kind::Rsa: {
      // Setting a context up costs a tenth of a verify; the key keeps one.
      EVP_PKEY_CTX* kept =
          rsa_verify_ ? rsa_verify_->take([&] { return rsa_ctx(rsa_.get(), false); }) : nullptr;
      backend::PkeyCtxPtr own;
      if (kept == nullptr) own = rsa_ctx(rsa_.get(), false);
      EVP_PKEY_CTX* ctx = kept != nullptr ? kept : own.get();
      bool ok = ctx && EVP_PKEY_verify(ctx, bytes.data(), bytes.size(), d.data(), d.size()) == 1;
      if (kept != nullptr) rsa_verify_->give_back();
      // A wrong signature leaves OpenSSL's reasons on this thread's queue.
      ERR_clear_error();
      return ok;
    }
    case Kind::Invalid:
      break;
  }
  return false;
}

}  // namespace public_key
}  // namespace tolm_base::crypto
