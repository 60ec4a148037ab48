#include "tolm_base/crypto/aes_key.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/backend.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto::aes {
namespace {

constexpr std::string_view kTarget = "tolm_base::crypto::aes";

HalvoError out_of_limit(std::string msg) {
  TOLM_ERROR(kTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
}

const EVP_CIPHER* aes_256_cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

// Expanding the AES key schedule costs as much as encrypting a small box, and
// the transport encrypts many boxes under one key. Each thread keeps the
// contexts of the keys it used last; a call only resets the chain to the
// key's IV, so the output is exactly that of a fresh context.
class CipherCache {
 public:
  ~CipherCache() {
    for (auto& s : slots_) {
      EVP_CIPHER_CTX_free(s.enc);
      EVP_CIPHER_CTX_free(s.dec);
      OPENSSL_cleanse(s.key.data(), s.key.size());
    }
  }

  // A context keyed with key[0..32) and chained from iv, or null when
  // OpenSSL fails.
  EVP_CIPHER_CTX* get(const uint8_t* key, const uint8_t* iv, bool encrypt) {
    Slot* slot = nullptr;
    for (auto& s : slots_) {
      if (s.used && CRYPTO_memcmp(s.key.data(), key, AesKey::kKeyLen) == 0) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      slot = &slots_[next_];
      next_ = (next_ + 1) % kSlots;
      slot->used = false;
      if (slot->enc == nullptr) slot->enc = EVP_CIPHER_CTX_new();
      if (slot->dec == nullptr) slot->dec = EVP_CIPHER_CTX_new();
      if (slot->enc == nullptr || slot->dec == nullptr) return nullptr;
      // We pad ourselves; the contexts only ever see whole blocks.
      if (EVP_EncryptInit_ex2(slot->enc, aes_256_cbc(), key, iv, nullptr) != 1 ||
          EVP_DecryptInit_ex2(slot->dec, aes_256_cbc(), key, iv, nullptr) != 1 ||
          EVP_CIPHER_CTX_set_padding(slot->enc, 0) != 1 || EVP_CIPHER_CTX_set_padding(slot->dec, 0) != 1) {
        return nullptr;
      }
      std::memcpy(slot->key.data(), key, AesKey::kKeyLen);
      slot->used = true;
    }
    EVP_CIPHER_CTX* ctx = encrypt ? slot->enc : slot->dec;
    // Without a key the init keeps the schedule and only restarts the chain.
    int ok = encrypt ? EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr)
                     : EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    if (ok != 1) return nullptr;
    return ctx;
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    std::array<uint8_t, AesKey::kKeyLen> key{};
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    bool used = false;
  };
  std::array<Slot, kSlots> slots_{};
  size_t next_ = 0;
};

thread_local CipherCache t_cache;

// Runs whole blocks through the context in place.
bool run_blocks(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t len) {
  constexpr size_t kStep = size_t{1} << 30;  // EVP takes int lengths
  while (len > 0) {
    size_t n = std::min(len, kStep);
    int out = 0;
    if (EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(out) != n) {
      return false;
    }
    data += n;
    len -= n;
  }
  return true;
}

}  // namespace

std::string KeyMixHash::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

HalvoResult<MutBytes> KeyMixHash::raw_encode(MutBytes buf, Purpose) const {
  if (buf.size() < 8) {
    return out_of_limit(fmt::format("not enough buffer for encode KeyMixHash, except=8, got={}", buf.size()));
  }
  std::memcpy(buf.data(), bytes.data(), 8);
  return buf.subspan(8);
}

HalvoResult<Decoded<KeyMixHash>> KeyMixHash::raw_decode(ConstBytes buf) {
  if (buf.size() < 8) {
    return out_of_limit(fmt::format("not enough buffer for decode KeyMixHash, except=8, got={}", buf.size()));
  }
  KeyMixHash h;
  std::memcpy(h.bytes.data(), buf.data(), 8);
  return Decoded<KeyMixHash>{h, buf.subspan(8)};
}

AesKey::~AesKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool operator==(const AesKey& a, const AesKey& b) {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), AesKey::kLen) == 0;
}

HalvoResult<AesKey> AesKey::random() {
  AesKey key;
  HALVO_CHECK(backend::random_bytes(key.bytes_));
  return key;
}

HalvoResult<AesKey> AesKey::from_slice(ConstBytes bytes) {
  if (bytes.size() != kLen) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("AesKey::from_slice: expected {} bytes, got={}", kLen, bytes.size()));
  }
  AesKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), kLen);
  return key;
}

KeyMixHash AesKey::mix_hash(std::optional<uint64_t> salt) const {
  std::array<uint8_t, 8> le{};
  std::span<const uint8_t> tail;
  if (salt) {
    for (size_t i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(*salt >> (8 * i));
    tail = le;
  }
  backend::Digest d = backend::sha256(bytes_, tail);
  KeyMixHash h;
  std::memcpy(h.bytes.data(), d.data(), 8);
  h.bytes[0] &= 0x7F;
  return h;
}

HalvoResult<size_t> AesKey::inplace_encrypt(MutBytes buf, size_t data_len) const {
  auto fail = [&](const char* fault) {
    return out_of_limit(fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}", buf.size(),
                                    data_len, fault));
  };
  if (data_len > buf.size()) return fail("InvalidLength");
  const size_t total = padded_len(data_len);
  if (buf.size() < total) return fail("PadError");
  std::memset(buf.data() + data_len, static_cast<int>(total - data_len), total - data_len);
  EVP_CIPHER_CTX* ctx = t_cache.get(bytes_.data(), bytes_.data() + kKeyLen, true);
  if (ctx == nullptr || !run_blocks(ctx, buf.data(), total)) {
    return HalvoError(HalvoErrorCode::CryptoError, fmt::format("AesKey::inplace_encrypt error, {}",
                                                               backend::take_openssl_error("cipher")));
  }
  return total;
}

HalvoResult<size_t> AesKey::encrypt(ConstBytes input, MutBytes output, size_t data_len) const {
  if (data_len > input.size() || data_len > output.size()) {
    return out_of_limit(fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, InvalidLength",
                                    output.size(), data_len));
  }
  if (data_len > 0) std::memmove(output.data(), input.data(), data_len);
  return inplace_encrypt(output, data_len);
}

HalvoResult<size_t> AesKey::inplace_decrypt(MutBytes buf, size_t data_len) const {
  auto fail = [&](const char* fault) {
    return out_of_limit(fmt::format("AesKey::inplace_decrypt error, inout={}, in_len={}, {}", buf.size(),
                                    data_len, fault));
  };
  if (data_len > buf.size()) return fail("InvalidLength");
  if (data_len % kBlock != 0) return fail("InvalidLength");
  if (data_len == 0) return fail("UnpadError");
  EVP_CIPHER_CTX* ctx = t_cache.get(bytes_.data(), bytes_.data() + kKeyLen, false);
  if (ctx == nullptr || !run_blocks(ctx, buf.data(), data_len)) {
    return HalvoError(HalvoErrorCode::CryptoError, fmt::format("AesKey::inplace_decrypt error, {}",
                                                               backend::take_openssl_error("cipher")));
  }
  const size_t n = buf[data_len - 1];
  bool ok = n >= 1 && n <= data_len;
  for (size_t i = 0; ok && i < n; ++i) ok = buf[data_len - 1 - i] == n;
  if (!ok) return fail("UnpadError");
  return data_len - n;
}

HalvoResult<MutBytes> AesKey::raw_encode(MutBytes buf, Purpose) const {
  if (buf.size() < kLen) {
    return out_of_limit(fmt::format("not enough buffer for encode AesKey, except=48, got={}", buf.size()));
  }
  std::memcpy(buf.data(), bytes_.data(), kLen);
  return buf.subspan(kLen);
}

HalvoResult<Decoded<AesKey>> AesKey::raw_decode(ConstBytes buf) {
  if (buf.size() < kLen) {
    return out_of_limit(fmt::format("not enough buffer for decode AesKey, except=48, got={}", buf.size()));
  }
  AesKey key;
  std::memcpy(key.bytes_.data(), buf.data(), kLen);
  return Decoded<AesKey>{key, buf.subspan(kLen)};
}

}  // namespace tolm_base::crypto::aes
