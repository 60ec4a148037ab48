/*
 * Turns RSA and secp256k1 public keys into bytes and back, encrypts with them, and wraps them in
 * threshold and tagged forms. raw_decode picks the parser by the leading type code and hands a
 * fixed-size body to parse_rsa or from_secp256k1, which check the key and keep its bytes;
 * raw_encode writes those bytes back behind the matching code. gen_aeskey_and_encrypt yields a
 * fresh AES key together with what the private key's holder needs to recover it. MNPublicKey and
 * ObjectPublicKey put their own bytes in front of such keys. Decoding secp256k1 keys shares one
 * process-wide, mutex-guarded table of parsed points.
 */
#include "tolm_base/crypto/public_key.h"

#include <cstring>
#include <mutex>

#include <fmt/core.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/backend.h"
#include "crypto/ecies_pair.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/crypto/ecies.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto::public_key {
namespace {

constexpr std::string_view kTarget = "tolm_base::crypto::public_key";
constexpr std::string_view kObjectImplTarget = "tolm_base::objects::object_impl";
constexpr uint8_t kSecpCode = 10;
constexpr size_t kSecpTotal = 34;

struct RsaClass {
  size_t modulus_len;
  uint8_t code;
  size_t total;
};
// Modulus bytes, type code and full encoded size, code byte included. The body has room to spare:
// a 1024-bit key with exponent 65537 has a DER of 140 bytes in a body of 162. These numbers are
// the wire format, so changing one makes stored keys unreadable.
constexpr RsaClass kRsaClasses[] = {{128, 0, 163}, {256, 1, 295}, {384, 2, 423}};

const RsaClass* rsa_class_by_len(size_t modulus_len) {
  for (const auto& c : kRsaClasses) {
    if (c.modulus_len == modulus_len) return &c;
  }
  return nullptr;
}

// The default arguments are evaluated where logged is called, so the record carries the caller's
// file and line. For invalid_key and bad_rsa_len that is the line inside the helper.
HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kTarget, code, std::move(msg), file, line);
}

HalvoError invalid_key() { return logged(HalvoErrorCode::InvalidFormat, "invalid publicKey!"); }

HalvoError bad_rsa_len(size_t len) {
  return logged(HalvoErrorCode::InvalidParam, fmt::format("invalid rsa public key length! {}", len));
}

EVP_PKEY* mut(const std::shared_ptr<const evp_pkey_st>& k) { return const_cast<EVP_PKEY*>(k.get()); }

// A peer's key must be what its type code says, with an exponent that RSA
// can use: an even exponent or one below 3 gives no working key, and a
// modulus of another size would encode under another code than it was read.
HalvoResult<void> check_rsa_params(const EVP_PKEY* key, std::optional<size_t> expect_len) {
  HALVO_TRY(backend::RsaParams params, backend::rsa_params(key, "read rsa public key"));
  const size_t n_len = params.modulus_len;
  const bool e_ok = params.exponent_ok;
  if (expect_len && n_len != *expect_len) {
    return logged(HalvoErrorCode::InvalidFormat,
                  fmt::format("rsa public key modulus of {} bytes does not match its type code, except={}",
                              n_len, *expect_len));
  }
  if (!e_ok) return logged(HalvoErrorCode::InvalidFormat, "invalid rsa public key exponent");
  return {};
}

// Decompressing a secp256k1 point costs microseconds, and the same peers'
// keys are decoded again and again (their devices arrive with every
// exchange). Points that parsed are kept by their 33 bytes in a bounded
// table, one entry per slot, the newest key of a slot replacing the older;
// a key not found is parsed and checked as always.
class PointCache {
 public:
  static constexpr size_t kSlots = 2048;

  // The argument must hold 33 bytes. Different keys can share a slot, so the full 33 bytes are
  // compared, not just the slot number. On a miss the output point is left untouched.
  bool find(ConstBytes compressed, secp256k1_pubkey& point) {
    const Slot& s = slots_[slot_of(compressed)];
    std::lock_guard lock(mu_);
    if (!s.used || std::memcmp(s.key.data(), compressed.data(), 33) != 0) return false;
    std::memcpy(point.data, s.point.data(), 64);
    return true;
  }

  void put(ConstBytes compressed, const secp256k1_pubkey& point) {
    Slot& s = slots_[slot_of(compressed)];
    std::lock_guard lock(mu_);
    // Key, point and flag change under one lock, so find cannot pair the bytes of one key with the
    // point of another.
    std::memcpy(s.key.data(), compressed.data(), 33);
    std::memcpy(s.point.data(), point.data, 64);
    s.used = true;
  }

 private:
  struct Slot {
    std::array<uint8_t, 33> key{};
    std::array<uint8_t, 64> point{};
    bool used = false;
  };

  // The x coordinate is what spreads keys; any 8 of its bytes do.
  static size_t slot_of(ConstBytes compressed) {
    // Starts at index 1 to skip the prefix byte, so the two points with the same x fall into one
    // slot and displace each other. The host's byte order decides the number, which does not
    // matter inside one process. A value of 5000 gives slot 5000 - 2 * 2048 = 904.
    uint64_t x = 0;
    std::memcpy(&x, compressed.data() + 1, sizeof x);
    return static_cast<size_t>(x % kSlots);
  }

  std::mutex mu_;
  std::array<Slot, kSlots> slots_{};
};

PointCache& point_cache() {
  static auto* cache = new PointCache;  // lives to the end of the process
  return *cache;
}

}  // namespace

// Without an expected length, a modulus size that has no type code is accepted here; raw_measure
// and raw_encode refuse such a key later.
HalvoResult<PublicKey> PublicKey::from_rsa_der(ConstBytes der) { return parse_rsa(der, std::nullopt); }

HalvoResult<PublicKey> PublicKey::parse_rsa(ConstBytes der, std::optional<size_t> expect_len) {
  const unsigned char* p = der.data();
  // d2i_PublicKey stops at the end of the DER and does not object to bytes after it. That is what
  // lets raw_decode pass the whole zero-padded body.
  EVP_PKEY* raw = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return backend::rsa_error("parse rsa public key der");
  backend::PkeyPtr key(raw);
  HALVO_CHECK(check_rsa_params(key.get(), expect_len));
  // Keep the canonical DER: equal keys then have equal bytes, whatever
  // padding or encoding they were read from.
  unsigned char* out = nullptr;
  int len = i2d_PublicKey(key.get(), &out);
  if (len <= 0) return backend::rsa_error("encode rsa public key der");
  PublicKey k;
  k.kind_ = Kind::Rsa;
  k.bytes_.assign(out, out + len);
  OPENSSL_free(out);
  // Read before the next line moves the key away.
  k.modulus_len_ = backend::rsa_modulus_len(key.get());
  k.rsa_ = backend::share(std::move(key));
  k.rsa_verify_ = std::make_shared<backend::KeptPkeyCtx>();
  return k;
}

HalvoResult<PublicKey> PublicKey::from_secp256k1(ConstBytes compressed) {
  secp256k1_pubkey point;
  // The size test has to come first, because find reads 33 bytes without checking.
  const bool known = compressed.size() == 33 && point_cache().find(compressed, point);
  if (!known) {
    if (!ecies::parse_compressed(compressed, point)) {
      return logged(HalvoErrorCode::InvalidFormat, "parse secp256k1 public key error: InvalidPublicKey");
    }
    // Reached after a successful parse, so a refused key is not kept and is parsed and refused
    // again the next time.
    point_cache().put(compressed, point);
  }
  PublicKey k;
  k.kind_ = Kind::Secp256k1;
  k.bytes_.assign(compressed.begin(), compressed.end());
  static_assert(sizeof(point.data) == 64);
  std::memcpy(k.secp_point_.data(), point.data, 64);
  return k;
}

HalvoResult<size_t> PublicKey::raw_measure(Purpose) const {
  switch (kind_) {
    case Kind::Rsa: {
      const RsaClass* c = rsa_class_by_len(modulus_len_);
      if (c == nullptr) return bad_rsa_len(modulus_len_);
      return c->total;
    }
    case Kind::Secp256k1:
      return kSecpTotal;
    case Kind::Invalid:
      break;
  }
  return invalid_key();
}

HalvoResult<MutBytes> PublicKey::raw_encode(MutBytes buf, Purpose p) const {
  HALVO_TRY(size_t total, raw_measure(p));
  if (buf.size() < total) {
    return logged(HalvoErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode PublicKey, except={}, got={}", total, buf.size()));
  }
  if (kind_ == Kind::Rsa) {
    // A very large exponent makes the DER outgrow the fixed body.
    if (bytes_.size() > total - 1) {
      return logged(HalvoErrorCode::InvalidParam,
                    fmt::format("rsa public key der of {} bytes does not fit the body of {} bytes",
                                bytes_.size(), total - 1));
    }
    // The lookup cannot give null here: raw_measure has already refused a modulus without a class.
    // The size check above likewise keeps the padding length below from wrapping under zero.
    buf[0] = rsa_class_by_len(modulus_len_)->code;
  } else {
    buf[0] = kSecpCode;
  }
  std::memcpy(buf.data() + 1, bytes_.data(), bytes_.size());
  // Clears whatever the caller's buffer held, so equal keys encode to equal bytes. A DER of 140
  // bytes in the 162-byte body leaves 22 zeros; a secp256k1 key fills its body and leaves none.
  std::memset(buf.data() + 1 + bytes_.size(), 0, total - 1 - bytes_.size());
  return buf.subspan(total);
}

HalvoResult<Decoded<PublicKey>> PublicKey::raw_decode(ConstBytes buf) {
  if (buf.empty()) {
    return logged(HalvoErrorCode::OutOfLimit, "not enough buffer for decode PublicKey, min bytes=1, got=0");
  }
  const uint8_t code = buf[0];
  for (const auto& c : kRsaClasses) {
    if (c.code != code) continue;
    if (buf.size() < c.total) {
      return logged(HalvoErrorCode::OutOfLimit,
                    fmt::format("not enough buffer for decode rsa PublicKey, except={}, got={}", c.total,
                                buf.size()));
    }
    HALVO_TRY(PublicKey key, parse_rsa(buf.subspan(1, c.total - 1), c.modulus_len));
    // The rest starts after the fixed size, wherever the DER ended, so the padding is not mistaken
    // for the next value.
    return Decoded<PublicKey>{std::move(key), buf.subspan(c.total)};
  }
  if (code == kSecpCode) {
    if (buf.size() < kSecpTotal) {
      return logged(HalvoErrorCode::OutOfLimit,
                    fmt::format("not enough buffer for decode secp256k1 PublicKey, except=34, got={}",
                                buf.size()));
    }
    HALVO_TRY(PublicKey key, from_secp256k1(buf.subspan(1, 33)));
    return Decoded<PublicKey>{std::move(key), buf.subspan(kSecpTotal)};
  }
  // Returned without a log record, unlike the refusals above that go through logged.
  return HalvoError(HalvoErrorCode::InvalidData, fmt::format("invalid public key type code {}", code));
}

HalvoResult<Decoded<PublicKey>> PublicKey::inner_raw_decode(ConstBytes buf) {
  auto r = raw_decode(buf);
  if (!r) TOLM_ERROR(kObjectImplTarget, "PublicKey::inner_raw_decode/public_key error:{}", r.error().to_string());
  return r;
}

HalvoResult<std::vector<uint8_t>> PublicKey::encrypt(ConstBytes data) const {
  if (kind_ == Kind::Secp256k1) {
    return logged(HalvoErrorCode::NotSupport, "direct encrypt with public key of secp256 not support!");
  }
  if (kind_ != Kind::Rsa) return invalid_key();
  const size_t k = modulus_len_;
  // PKCS#1 v1.5 padding takes at least 11 bytes: 0x00, 0x02, eight random nonzero bytes and 0x00.
  // A 128-byte modulus therefore carries at most 117 bytes. Testing k first keeps the unsigned
  // subtraction from wrapping.
  if (k < 11 || data.size() > k - 11) {
    return logged(HalvoErrorCode::InvalidData, fmt::format("encrypt data is too long! data len={}, max len={}",
                                                           data.size(), k < 11 ? 0 : k - 11));
  }
  backend::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mut(rsa_), nullptr));
  std::vector<uint8_t> out(k);
  size_t out_len = out.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
    return backend::rsa_error("rsa encrypt");
  }
  out.resize(out_len);
  return out;
}

HalvoResult<size_t> PublicKey::encrypt_to_buf(ConstBytes data, MutBytes buf) const {
  // Encryption runs before the buffer is measured, so a short buffer costs the work but receives
  // no bytes.
  HALVO_TRY(auto out, encrypt(data));
  if (buf.size() < out.size()) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("not enough buffer for public key encrypt buf: {} < {}", buf.size(), out.size()));
  }
  std::memcpy(buf.data(), out.data(), out.size());
  return out.size();
}

HalvoResult<std::pair<AesKey, std::vector<uint8_t>>> PublicKey::gen_aeskey_and_encrypt() const {
  using Out = std::pair<AesKey, std::vector<uint8_t>>;
  switch (kind_) {
    case Kind::Secp256k1: {
      // No AES key is encrypted in this branch: it comes out of encapsulate for a one-time key
      // pair and this key's point, and the second value is the one-time public key in compressed
      // form.
      HALVO_TRY(auto ephemeral, ecies::generate_keypair());
      secp256k1_pubkey peer;
      std::memcpy(peer.data, secp_point_.data(), 64);
      HALVO_TRY(AesKey key, ecies::encapsulate(ephemeral, peer));
      auto e = ecies::compressed(ephemeral.public_key);
      return Out{key, std::vector<uint8_t>(e.begin(), e.end())};
    }
    case Kind::Rsa: {
      // Here the AES key is random and the second value is its RSA ciphertext, as long as the
      // modulus.
      HALVO_TRY(AesKey key, AesKey::random());
      std::vector<uint8_t> out(modulus_len_);
      HALVO_TRY(size_t n, encrypt_to_buf(key.as_slice(), out));
      out.resize(n);
      return Out{key, std::move(out)};
    }
    case Kind::Invalid:
      break;
  }
  return invalid_key();
}

// ---- MNPublicKey ----------------------------------------------------------------

HalvoResult<size_t> MNPublicKey::raw_measure(Purpose p) const {
  HALVO_TRY(size_t n, codec::raw::measure(keys, p));
  // One byte more for the threshold, which raw_encode writes ahead of the keys.
  return n + 1;
}

HalvoResult<MutBytes> MNPublicKey::raw_encode(MutBytes buf, Purpose p) const {
  // There is no check of the total first, so when the keys do not fit, the threshold byte may
  // already be written.
  HALVO_TRY(MutBytes rest, codec::raw::encode(threshold, buf, p));
  return codec::raw::encode(keys, rest, p);
}

HalvoResult<Decoded<MNPublicKey>> MNPublicKey::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto t, codec::raw::decode<uint8_t>(buf));
  HALVO_TRY(auto k, codec::raw::decode<std::vector<PublicKey>>(t.second));
  return Decoded<MNPublicKey>{MNPublicKey{t.first, std::move(k.first)}, k.second};
}

HalvoResult<Decoded<MNPublicKey>> MNPublicKey::inner_raw_decode(ConstBytes buf) {
  auto r = raw_decode(buf);
  if (!r) {
    TOLM_ERROR(kObjectImplTarget, "MNPublicKey::inner_raw_decode/mn_public_key error:{}", r.error().to_string());
  }
  return r;
}

// ---- ObjectPublicKey ------------------------------------------------------------

HalvoResult<size_t> ObjectPublicKey::raw_measure(Purpose p) const {
  return std::visit(
      [&](const auto& k) -> HalvoResult<size_t> {
        // The lambda names its return type because an early error return and the plain size below
        // would not deduce to one type.
        HALVO_TRY(size_t n, codec::raw::measure(k, p));
        return n + 1;
      },
      value);
}

HalvoResult<MutBytes> ObjectPublicKey::raw_encode(MutBytes buf, Purpose p) const {
  HALVO_TRY(size_t total, raw_measure(p));
  if (buf.size() < total) {
    return HalvoError(HalvoErrorCode::OutOfLimit, "[raw_encode] not enough buffer for publick_key_value");
  }
  // The flag must agree with the branches of raw_decode: 0 for a single key, 1 for a threshold
  // set.
  buf[0] = is_single() ? 0 : 1;
  return std::visit([&](const auto& k) { return codec::raw::encode(k, buf.subspan(1), p); }, value);
}

HalvoResult<Decoded<ObjectPublicKey>> ObjectPublicKey::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto flag, codec::raw::decode<uint8_t>(buf));
  if (flag.first == 0) {
    HALVO_TRY(auto k, PublicKey::raw_decode(flag.second));
    return Decoded<ObjectPublicKey>{ObjectPublicKey(std::move(k.first)), k.second};
  }
  if (flag.first == 1) {
    HALVO_TRY(auto k, MNPublicKey::raw_decode(flag.second));
    return Decoded<ObjectPublicKey>{ObjectPublicKey(std::move(k.first)), k.second};
  }
  return HalvoError(HalvoErrorCode::InvalidData, "public key type invalid");
}

}  // namespace tolm_base::crypto::public_key
