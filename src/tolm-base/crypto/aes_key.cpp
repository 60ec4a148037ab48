#include "tolm_base/crypto/aes_key.h"

#include <string.h>

#include <climits>
#include <cstring>
#include <new>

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

// The way round a key's own contexts, for a call that finds them taken by
// another thread at that moment or the key's bytes changed behind them: each
// thread keeps the contexts of the keys it used last, and a call resets the
// chain to the key's IV.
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

using Block = std::array<uint8_t, AesKey::kBlock>;

// Constant-time equality of two byte runs of a length divisible by 8, a
// word at a time: CRYPTO_memcmp goes a byte at a time, and keys are
// compared on every received box.
bool equal_words(const uint8_t* a, const uint8_t* b, size_t len) {
  uint64_t diff = 0;
  for (size_t i = 0; i < len; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

static_assert(AesKey::kKeyLen % 8 == 0 && AesKey::kLen % 8 == 0);

// Constant-time equality of two 32-byte keys.
bool same_key(const uint8_t* a, const uint8_t* b) { return equal_words(a, b, AesKey::kKeyLen); }

// Zeroes key bytes on their way out. A box's keys are copied and moved
// several times on every send and receipt; explicit_bzero is a plain
// memset the compiler may not drop, OPENSSL_cleanse a loop behind a call.
void wipe(void* data, size_t len) { explicit_bzero(data, len); }

void xor_block(uint8_t* data, const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < AesKey::kBlock; ++i) data[i] ^= static_cast<uint8_t>(a[i] ^ b[i]);
}

}  // namespace

namespace detail {

// One direction of a key: a context keyed once, and the chaining block it
// holds after its last call. Resetting a context to the IV costs more than
// encrypting a small box, so a call instead folds (IV xor chain) into its
// first block: CBC then gives exactly the output of a fresh context.
struct Direction {
  std::atomic<bool> busy{false};
  EVP_CIPHER_CTX* ctx = nullptr;
  Block chain{};

  ~Direction() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(chain.data(), chain.size());
  }
  void drop() {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
};

struct CipherBox {
  std::atomic<uint32_t> refs{1};
  std::array<uint8_t, AesKey::kKeyLen> key{};
  Direction enc;
  Direction dec;

  ~CipherBox() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace detail

namespace {

using detail::CipherBox;
using detail::Direction;

CipherBox* share_box(CipherBox* box) {
  if (box != nullptr) box->refs.fetch_add(1, std::memory_order_relaxed);
  return box;
}

void release_box(CipherBox* box) {
  if (box != nullptr && box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
}

// Takes a direction of the key's own box for this call, or null when another
// thread is using it or the key's bytes are no longer those of the box.
Direction* take(CipherBox* box, const uint8_t* key, bool encrypt) {
  if (box == nullptr || !same_key(box->key.data(), key)) return nullptr;
  Direction& d = encrypt ? box->enc : box->dec;
  if (d.busy.exchange(true, std::memory_order_acquire)) return nullptr;
  if (d.ctx == nullptr) {
    d.ctx = EVP_CIPHER_CTX_new();
    const uint8_t* iv = key + AesKey::kKeyLen;
    // We pad ourselves; the contexts only ever see whole blocks.
    if (d.ctx == nullptr || EVP_CipherInit_ex2(d.ctx, aes_256_cbc(), key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(d.ctx, 0) != 1) {
      d.drop();
    } else {
      std::memcpy(d.chain.data(), iv, AesKey::kBlock);
    }
  }
  if (d.ctx == nullptr) {
    d.busy.store(false, std::memory_order_release);
    return nullptr;
  }
  return &d;
}

// CBC over whole blocks in place, as from a fresh context keyed with key
// (32 bytes) and chained from the IV that follows it.
bool cbc_blocks(CipherBox* box, const uint8_t* key, bool encrypt, uint8_t* data, size_t len) {
  const uint8_t* iv = key + AesKey::kKeyLen;
  if (Direction* d = take(box, key, encrypt)) {
    Block next;
    if (!encrypt) std::memcpy(next.data(), data + len - AesKey::kBlock, AesKey::kBlock);
    if (encrypt) xor_block(data, iv, d->chain.data());
    const bool ok = run_blocks(d->ctx, data, len);
    if (ok) {
      if (encrypt) {
        std::memcpy(d->chain.data(), data + len - AesKey::kBlock, AesKey::kBlock);
      } else {
        xor_block(data, iv, d->chain.data());
        d->chain = next;
      }
    } else {
      // Where the chain stands after a failure is unknown.
      d->drop();
    }
    d->busy.store(false, std::memory_order_release);
    return ok;
  }
  EVP_CIPHER_CTX* ctx = t_cache.get(key, iv, encrypt);
  return ctx != nullptr && run_blocks(ctx, data, len);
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

AesKey::~AesKey() {
  release_box(box_.load(std::memory_order_acquire));
  wipe(bytes_.data(), bytes_.size());
}

AesKey::AesKey(const AesKey& other)
    : bytes_(other.bytes_), box_(share_box(other.box_.load(std::memory_order_acquire))) {}

// A key being moved from has no other user at that moment, so its box is
// taken by a plain load and store: a locked exchange per move showed on
// every box, which moves its keys several times.
AesKey::AesKey(AesKey&& other) noexcept
    : bytes_(other.bytes_), box_(other.box_.load(std::memory_order_acquire)) {
  other.box_.store(nullptr, std::memory_order_relaxed);
}

AesKey& AesKey::operator=(const AesKey& other) {
  if (this != &other) {
    bytes_ = other.bytes_;
    release_box(box_.exchange(share_box(other.box_.load(std::memory_order_acquire)), std::memory_order_acq_rel));
  }
  return *this;
}

AesKey& AesKey::operator=(AesKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    CipherBox* taken = other.box_.load(std::memory_order_acquire);
    other.box_.store(nullptr, std::memory_order_relaxed);
    release_box(box_.exchange(taken, std::memory_order_acq_rel));
  }
  return *this;
}

MutBytes AesKey::as_mut_slice() {
  release_box(box_.exchange(nullptr, std::memory_order_acq_rel));
  return bytes_;
}

CipherBox* AesKey::box() const {
  CipherBox* box = box_.load(std::memory_order_acquire);
  if (box != nullptr) return box;
  auto* made = new (std::nothrow) CipherBox;
  if (made == nullptr) return nullptr;
  std::memcpy(made->key.data(), bytes_.data(), kKeyLen);
  // Two threads may make the first box at once; one of them is kept.
  if (box_.compare_exchange_strong(box, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  delete made;
  return box;
}

bool operator==(const AesKey& a, const AesKey& b) {
  return equal_words(a.bytes_.data(), b.bytes_.data(), AesKey::kLen);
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
  if (!cbc_blocks(box(), bytes_.data(), true, buf.data(), total)) {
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
  // The bytes are a sender's: a failure goes back unlogged, for the receiver
  // to count or log within its own limits.
  auto fail = [&](const char* fault) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("AesKey::inplace_decrypt error, inout={}, in_len={}, {}", buf.size(), data_len, fault));
  };
  if (data_len > buf.size()) return fail("InvalidLength");
  if (data_len % kBlock != 0) return fail("InvalidLength");
  if (data_len == 0) return fail("UnpadError");
  if (!cbc_blocks(box(), bytes_.data(), false, buf.data(), data_len)) {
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
