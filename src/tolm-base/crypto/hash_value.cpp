/*
 * Computes SHA-256 digests, in one call or piece by piece, and converts the 32-byte value from and
 * to bytes, hex text and the raw codec, and from base58. Text is sorted into hex or base58 by its
 * length alone. Bad input comes back as an error, while a failing digest call aborts the process.
 * The piecewise hasher owns its OpenSSL context through a pointer that move construction leaves
 * null, so such a moved-from hasher must not be updated or finished.
 */
#include "tolm_base/crypto/hash_value.h"

#include <cstring>

#include <openssl/evp.h>

#include "tolm_base/base/fixed_bytes.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"

namespace tolm_base::crypto::hash {

namespace raw = codec::raw;
namespace text = base::text;

namespace {

// The defaults are evaluated at the call site, so the logged position is the caller's and not this
// helper's.
HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kHashTarget, code, std::move(msg), file, line);
}

}  // namespace

HashValue hash_data(raw::ConstBytes data) {
  HashValue out;
  unsigned int len = 0;
  // One-shot SHA-256 of the default provider; it fails only when the
  // library cannot allocate, which no caller could recover from either.
  int ok = EVP_Digest(data.data(), data.size(), out.as_mut_slice().data(), &len, EVP_sha256(), nullptr);
  if (ok != 1 || len != HashValue::kLen) {
    TOLM_ERROR(kHashTarget, "EVP_Digest(sha256) failed");
    std::abort();
  }
  return out;
}

// The library fails these calls only when it cannot allocate, which no
// caller could recover from either.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {
[[noreturn]] void digest_failed(const char* step) {
  TOLM_ERROR(kHashTarget, "sha256 {} failed", step);
  std::abort();
}
}  // namespace

Sha256::Sha256() : state_(new State) {
  // The digest is started here, so update or finish may come first.
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) digest_failed("init");
}

Sha256::~Sha256() {
  if (state_ != nullptr) EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

// Without the reset both destructors would free the same state.
Sha256::Sha256(Sha256&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // The old state goes to `other`, whose destructor frees it; assigning a hasher to itself changes
  // nothing.
  std::swap(state_, other.state_);
  return *this;
}

void Sha256::update(raw::ConstBytes data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) digest_failed("update");
}

HashValue Sha256::finish() {
  HashValue out;
  unsigned int len = 0;
  // A finalized context takes no more data until it is initialized again, so the restart here lets
  // the same hasher begin its next digest.
  if (EVP_DigestFinal_ex(state_->ctx, out.as_mut_slice().data(), &len) != 1 || len != HashValue::kLen ||
      EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    digest_failed("final");
  }
  return out;
}

HalvoResult<HashValue> HashValue::try_from_slice(raw::ConstBytes bytes) {
  if (bytes.size() != kLen) {
    return logged(HalvoErrorCode::InvalidData,
                  fmt::format("HashValue expected bytes of length {} but it was {}", kLen, bytes.size()));
  }
  HashValue out;
  std::memcpy(out.bytes_.data(), bytes.data(), kLen);
  return out;
}

HalvoResult<HashValue> HashValue::try_from_vec(std::vector<uint8_t>&& bytes) {
  // Moves the caller's vector out, so it is emptied even when the length is refused.
  std::vector<uint8_t> owned = std::move(bytes);
  return try_from_slice(owned);
}

std::string HashValue::to_hex_string() const { return text::hex_encode(bytes_); }

std::string HashValue::debug_string() const { return "HashValue: " + to_hex_string(); }

HalvoResult<HashValue> HashValue::from_hex_string(std::string_view s) {
  text::HexError err;
  auto bytes = text::hex_decode(s, &err);
  if (!bytes) {
    return logged(HalvoErrorCode::InvalidFormat,
                  fmt::format("invalid hash value hex string: {}, {}", log::quote_cut(s), err.message()));
  }
  // An even number of digits decodes whatever its length and is refused here as InvalidData: 62
  // digits give 31 bytes.
  return try_from_slice(*bytes);
}

HalvoResult<HashValue> HashValue::from_base58(std::string_view s) {
  text::Base58Error err;
  auto decoded = text::base58_decode(s, kLen, &err);
  if (!decoded) {
    return logged(HalvoErrorCode::InvalidFormat,
                  fmt::format("convert base58 str to hashvalue failed, str={}, {}", log::quote_cut(s), err.debug_string()));
  }
  // Text that decodes to the wrong size is returned without a log entry, unlike undecodable text
  // above.
  if (decoded->too_long || decoded->bytes.size() != kLen) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("convert base58 str to hashvalue failed, len unmatch: str={}", log::quote_cut(s)));
  }
  HashValue out;
  std::memcpy(out.bytes_.data(), decoded->bytes.data(), kLen);
  return out;
}

HalvoResult<HashValue> HashValue::from_str(std::string_view s) {
  // 32 bytes need at most 44 base58 characters, so a 64-character text can never be a base58
  // digest and the two forms do not collide.
  if (s.size() == kLen * 2) return from_hex_string(s);
  return from_base58(s);
}

// Returns the part of `buf` behind the 32 bytes written; the purpose does not change the encoding.
HalvoResult<raw::MutBytes> HashValue::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return base::fixed_bytes::encode_fixed(bytes_, buf, "HashValue", kHashTarget);
}

HalvoResult<raw::Decoded<HashValue>> HashValue::raw_decode(raw::ConstBytes buf) {
  HashValue out;
  HALVO_TRY(raw::ConstBytes rest, base::fixed_bytes::decode_fixed(out.bytes_, buf, "HashValue", kHashTarget));
  return raw::Decoded<HashValue>{out, rest};
}

}  // namespace tolm_base::crypto::hash
