/*
 * Converts private keys, public keys and signatures to and from checksummed base58 texts, signs
 * digests and recovers signers with libsecp256k1. A text passes through prefix matching, base58
 * decoding, a checksum comparison (skipped for legacy private keys) and a curve check, so a key
 * parsed from text holds a value the library accepted. The key type selects the checksum suffix
 * and whether a legacy text exists; the curve calls are the same secp256k1 ones for each type. One
 * context and one fetched digest, both made on first use, serve the whole process.
 */
#include "zel_rivo_base/zel/zel_secret_key.h"

#include <cstring>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/crypto/hash_value.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::zel_secret_key";
using tolm_base::HalvoErrorCode;
namespace text = tolm_base::base::text;

// Key texts are short; anything that decodes past this is refused unread.
constexpr size_t kMaxKeyTextBytes = 128;

// The static is initialised once even when several threads make the first call together, and
// randomizing happens inside that initialisation, so no caller sees a context that is still
// changing. It is kept until the process ends.
const secp256k1_context* ctx() {
  static secp256k1_context* c = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Randomizing only blinds signing against side channels; results are the
    // same without it, so a failing random source is not fatal.
    std::array<uint8_t, 32> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1) {
      if (secp256k1_context_randomize(made, seed.data()) != 1) {
        // Same results as an unrandomized context.
      }
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    return made;
  }();
  return c;
}

// Hashes a and then b as one message, so a suffix can be mixed in without copying a possibly
// secret payload into a joined buffer.
std::array<uint8_t, 20> ripemd160(std::span<const uint8_t> a, std::string_view b) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  std::array<uint8_t, 20> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a null md or c never reaches a digest call. The
  // length output is null because RIPEMD-160 yields 20 bytes, exactly the size of out.
  bool ok = md != nullptr && c != nullptr && EVP_DigestInit_ex(c, md, nullptr) == 1 &&
            EVP_DigestUpdate(c, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(c, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(c, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(c);
  // The default provider carries RIPEMD-160; without it no key text can be
  // checked at all, which is a broken installation, not bad input.
  if (!ok) std::abort();
  return out;
}

// For a secret text the offending character is left out: it could be a
// mistyped digit of the key.
std::string base58_reason(const text::Base58Error& e, bool secret) {
  if (e.kind == text::Base58Error::InvalidLength) return "InvalidBase58Length";
  if (secret) return fmt::format("InvalidBase58Character at index {}", e.index);
  return e.debug_string();
}

// `shown` is quoted in the error only when `secret` is false; for a secret text the message
// carries just the reason.
HalvoResult<std::vector<uint8_t>> base58_bytes(std::string_view input, std::string_view shown,
                                               bool secret) {
  text::Base58Error err;
  auto d = text::base58_decode(input, kMaxKeyTextBytes, &err);
  // An over-long text arrives as a result with too_long set, not as a failed decode, so it is
  // turned into a length error here to share the path below.
  if (d && d->too_long) {
    err.kind = text::Base58Error::InvalidLength;
    d.reset();
  }
  if (!d) {
    std::string reason = base58_reason(err, secret);
    return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget,
                     secret ? fmt::format("parse err {}", reason)
                            : fmt::format("{} parse err {}", shown, reason));
  }
  return std::move(d->bytes);
}

// Splits the decoded bytes into a payload and a 4-byte trailer and returns the payload if the
// trailer matches. The suffix takes part in the hash but is not in the base58 part, which is how a
// K1 body pasted behind an R1 prefix is caught. Both failure paths wipe the buffer, as it may hold
// a private key.
HalvoResult<std::vector<uint8_t>> decode_checked(std::string_view text_after_prefix,
                                                 std::string_view suffix, bool secret) {
  HALVO_TRY(auto bytes, base58_bytes(text_after_prefix, text_after_prefix, secret));
  // The subtraction below is unsigned, so 3 bytes would wrap to a huge payload length. Exactly 4
  // bytes pass with an empty payload, which the callers' own length checks must refuse.
  if (bytes.size() < 4) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget, "key text too short for its checksum");
  }
  std::span<const uint8_t> payload(bytes.data(), bytes.size() - 4);
  auto sum = key_checksum(payload, suffix);
  if (std::memcmp(sum.data(), bytes.data() + payload.size(), 4) != 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ZEL_ERROR(HalvoErrorCode::CryptoError, kTarget, "checksum doesn't match");
  }
  // Shrinking a vector keeps its allocation, so no second copy of the payload is made that would
  // need wiping.
  bytes.resize(payload.size());
  return bytes;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

int nonce_with_offset(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                      const unsigned char* algo16, void* data, unsigned int counter) {
  // Attempt c of the canonical loop takes the generator's next value: the
  // library's own counter (for values it rejects) plus the attempts so far.
  unsigned offset = *static_cast<const unsigned*>(data);
  // Null is passed instead of `data` because the library's function would read that pointer as 32
  // bytes of extra entropy, which would change each nonce.
  return secp256k1_nonce_function_rfc6979(nonce32, msg32, key32, algo16, nullptr, counter + offset);
}

}  // namespace

// These letters feed the checksum, so changing one makes existing texts of that kind fail to
// parse.
std::string_view key_type_letters(ZelKeyType type) {
  switch (type) {
    case ZelKeyType::K1: return "K1";
    case ZelKeyType::R1: return "R1";
    case ZelKeyType::WA: return "WA";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer.
  return "K1";
}

// Keeps the first 4 of the 20 hash bytes. Writing and reading both come through here, so a text
// must be read with the suffix it was written with.
std::array<uint8_t, 4> key_checksum(std::span<const uint8_t> data, std::string_view suffix) {
  auto h = ripemd160(data, suffix);
  return {h[0], h[1], h[2], h[3]};
}

// Expects the text without its prefix. A bad character makes the error quote that text in full, so
// a private key must not be passed here.
HalvoResult<std::vector<uint8_t>> decode_key_text(std::string_view text, std::string_view suffix) {
  return decode_checked(text, suffix, false);
}

// The prefix stays outside both the base58 and the checksum: a 33-byte payload becomes 37 encoded
// bytes, with the prefix put in front as plain characters.
std::string encode_key_text(std::span<const uint8_t> payload, std::string_view suffix,
                            std::string_view prefix) {
  std::vector<uint8_t> all(payload.begin(), payload.end());
  auto sum = key_checksum(payload, suffix);
  all.insert(all.end(), sum.begin(), sum.end());
  std::string out(prefix);
  out += text::base58_encode(all);
  return out;
}

// ---- signatures ----

std::array<uint8_t, 65> ZelSignature::to_compact() const {
  std::array<uint8_t, 65> out{};
  // Recovery ids 0 to 3 become 31 to 34, which recover_public_key undoes by subtracting 31. r
  // follows in bytes 1 to 32 and s in bytes 33 to 64.
  out[0] = static_cast<uint8_t>(recovery_id + 31);
  std::memcpy(out.data() + 1, r.data(), 32);
  std::memcpy(out.data() + 33, s.data(), 32);
  return out;
}

std::string ZelSignature::to_string() const {
  auto c = to_compact();
  return encode_key_text(c, "K1", "SIG_K1_");
}

// Requires r and s each to need exactly 32 bytes as a minimal signed big-endian integer. A first
// byte of 0x80 would need a padding byte, so it fails; 00 7f has a needless zero and fails; 00 80
// passes because that zero keeps the number positive. Byte 0 is not looked at.
bool ZelSignature::is_canonical(std::span<const uint8_t, 65> b) {
  return !(b[1] & 0x80) && !(b[1] == 0 && !(b[2] & 0x80)) && !(b[33] & 0x80) &&
         !(b[33] == 0 && !(b[34] & 0x80));
}

// ---- private keys ----

ZelSecretKey::~ZelSecretKey() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

HalvoResult<ZelSecretKey> ZelSecretKey::from_bytes(std::span<const uint8_t> scalar, ZelKeyType type) {
  // The length test has to come first, since the verify call below reads 32 bytes whatever the
  // span's size.
  if (scalar.size() != 32) {
    return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, "secretkey parse_slice failed.Invalid input length");
  }
  // Refuses zero and anything not below the secp256k1 group order, for each key type.
  // ZelPublicKey::from_secret_key relies on this and aborts instead of returning an error.
  if (secp256k1_ec_seckey_verify(ctx(), scalar.data()) != 1) {
    return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, "secretkey parse_slice failed.Invalid secret key");
  }
  std::array<uint8_t, 32> s{};
  std::memcpy(s.data(), scalar.data(), 32);
  ZelSecretKey key(s, type);
  OPENSSL_cleanse(s.data(), s.size());
  return key;
}

// Text without a known prefix is read as a legacy K1 key, so a mistyped prefix is reported as a
// bad base58 character: in "pvt_k1_..." the underscore at index 3 is the first one outside the
// alphabet.
HalvoResult<ZelSecretKey> ZelSecretKey::from_str(std::string_view t) {
  std::vector<uint8_t> payload;
  ZelKeyType type = ZelKeyType::K1;
  if (starts_with(t, "PVT_R1_") || starts_with(t, "PVT_K1_")) {
    type = starts_with(t, "PVT_R1_") ? ZelKeyType::R1 : ZelKeyType::K1;
    HALVO_TRY(payload, decode_checked(t.substr(7), key_type_letters(type), true));
  } else {
    HALVO_TRY(auto bytes, base58_bytes(t, {}, true));
    // Legacy form: a version byte, the scalar, then a checksum nobody checks.
    // A shorter text is no legacy key: taking its bytes as the scalar would
    // start the miner with a key other than the one written.
    size_t got = bytes.size();
    // 33 bytes are the version byte plus the whole scalar, so a text that ends right there,
    // without any checksum, is still accepted.
    if (got >= 33) payload.assign(bytes.begin() + 1, bytes.begin() + 33);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (got < 33) {
      return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget,
                       fmt::format("legacy private key text decodes to {} bytes, fewer than 33", got));
    }
  }
  // A prefixed payload can have a matching checksum and still be the wrong length or out of range;
  // from_bytes decides that. The payload is wiped whether or not a key came out.
  auto key = from_bytes(payload, type);
  OPENSSL_cleanse(payload.data(), payload.size());
  return key;
}

// With hash_first, data of any length is hashed; otherwise data must already be the 32-byte
// digest. The nonce depends only on key, digest and attempt, so signing the same input again gives
// the same signature.
HalvoResult<ZelSignature> ZelSecretKey::sign(std::span<const uint8_t> data, bool hash_first) const {
  std::array<uint8_t, 32> digest{};
  if (hash_first) {
    digest = tolm_base::hash_data(data).as_array();
  } else {
    if (data.size() != 32) return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget, "parse message failed.");
    std::memcpy(digest.data(), data.data(), 32);
  }
  // There is no upper bound: each pass uses another nonce, and so another r and s, until the pair
  // is canonical. The library already returns the low s, so it is mostly r that fails; its top bit
  // is set for about half of the nonces, which makes two passes typical.
  for (unsigned attempt = 0;; ++attempt) {
    secp256k1_ecdsa_recoverable_signature sig;
    if (secp256k1_ecdsa_sign_recoverable(ctx(), &sig, digest.data(), scalar_.data(), nonce_with_offset,
                                         &attempt) != 1) {
      continue;  // no usable nonce at this offset: take the next value
    }
    std::array<uint8_t, 65> compact{};
    int recid = 0;
    (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx(), compact.data() + 1, &recid, &sig);
    compact[0] = static_cast<uint8_t>(recid + 31);
    if (!ZelSignature::is_canonical(compact)) continue;
    ZelSignature out;
    std::memcpy(out.r.data(), compact.data() + 1, 32);
    std::memcpy(out.s.data(), compact.data() + 33, 32);
    out.recovery_id = static_cast<uint8_t>(recid);
    out.key_type = ZelKeyType::K1;
    return out;
  }
}

// ---- public keys ----

ZelPublicKey ZelPublicKey::from_secret_key(const ZelSecretKey& key) {
  secp256k1_pubkey pk;
  // The scalar was verified when the key was made.
  if (secp256k1_ec_pubkey_create(ctx(), &pk, key.scalar().data()) != 1) std::abort();
  std::array<uint8_t, 33> c{};
  // Goes in as the room available and comes out as the bytes written; a compressed point takes
  // exactly 33.
  size_t len = c.size();
  (void)secp256k1_ec_pubkey_serialize(ctx(), c.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return ZelPublicKey(c, key.key_type());
}

std::array<uint8_t, 65> ZelPublicKey::uncompressed() const {
  secp256k1_pubkey pk;
  std::array<uint8_t, 65> out{};
  // compressed_ was serialized by the library from a valid point, both in from_secret_key and in
  // parse_point, so a failure here means a broken invariant and not bad input.
  if (secp256k1_ec_pubkey_parse(ctx(), &pk, compressed_.data(), compressed_.size()) != 1) std::abort();
  size_t len = out.size();
  (void)secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

// Takes a 33-byte compressed point, a 65-byte tagged one or 64 bytes of bare coordinates, and
// reduces each to the same 33 compressed bytes. The bare form gets the 0x04 tag for uncompressed
// points put in front, as the library won't parse it without one.
HalvoResult<ZelPublicKey> ZelPublicKey::parse_point(std::span<const uint8_t> bytes, ZelKeyType type) {
  std::array<uint8_t, 65> buf{};
  std::span<const uint8_t> in = bytes;
  if (bytes.size() == 64) {
    buf[0] = 0x04;
    std::memcpy(buf.data() + 1, bytes.data(), 64);
    in = buf;
  } else if (bytes.size() != 33 && bytes.size() != 65) {
    return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, "public key parse_slice failed.Invalid input length");
  }
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_parse(ctx(), &pk, in.data(), in.size()) != 1) {
    return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, "public key parse_slice failed.Invalid public key");
  }
  std::array<uint8_t, 33> c{};
  size_t len = c.size();
  (void)secp256k1_ec_pubkey_serialize(ctx(), c.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return ZelPublicKey(c, type);
}

HalvoResult<ZelPublicKey> ZelPublicKey::from_str(std::string_view t) {
  if (starts_with(t, "ZE")) {
    HALVO_TRY(auto bytes, base58_bytes(t.substr(2), t, false));
    // The size must be tested first, as the span and the indexes up to 36 need all 37 bytes (33 of
    // point, 4 of checksum). A wrong size is reported as a checksum mismatch.
    if (bytes.size() != 37 ||
        key_checksum(std::span<const uint8_t>(bytes.data(), 33), "") !=
            std::array<uint8_t, 4>{bytes[33], bytes[34], bytes[35], bytes[36]}) {
      return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, "checksum doesn't match");
    }
    return parse_point(std::span<const uint8_t>(bytes.data(), 33), ZelKeyType::K1);
  }
  static constexpr std::pair<std::string_view, ZelKeyType> kPrefixes[] = {
      {"PUB_K1_", ZelKeyType::K1}, {"PUB_R1_", ZelKeyType::R1}, {"PUB_WA_", ZelKeyType::WA}};
  // substr(7) below relies on each prefix in the table being 7 characters long.
  for (const auto& [prefix, type] : kPrefixes) {
    if (!starts_with(t, prefix)) continue;
    HALVO_TRY(auto payload, decode_checked(t.substr(7), key_type_letters(type), false));
    return parse_point(payload, type);
  }
  return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget, "unrecognized public key format");
}

// The legacy text has no place for a key type and from_str reads it as K1, so an R1 or WA key
// would come back as another kind.
HalvoResult<std::string> ZelPublicKey::to_legacy_string() const {
  if (key_type_ != ZelKeyType::K1) {
    return ZEL_ERROR(HalvoErrorCode::NotSupport, kTarget, "Key format not supported in legacy conversion");
  }
  return encode_key_text(compressed_, "", "ZE");
}

HalvoResult<ZelPublicKey> recover_public_key(std::span<const uint8_t, 65> compact,
                                             std::span<const uint8_t, 32> digest) {
  // Computed as int so that a first byte below 31 goes negative instead of wrapping: 30 gives -1
  // and 35 gives 4, both refused. The range test precedes the parse because the library treats an
  // id outside 0 to 3 as a caller's error and by default aborts.
  int recid = compact[0] - 31;
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_pubkey pk;
  if (recid < 0 || recid > 3 ||
      secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &sig, compact.data() + 1, recid) != 1 ||
      secp256k1_ecdsa_recover(ctx(), &pk, &sig, digest.data()) != 1) {
    return ZEL_ERROR(HalvoErrorCode::InvalidSignature, kTarget, "signature does not recover a key");
  }
  std::array<uint8_t, 33> c{};
  size_t len = c.size();
  (void)secp256k1_ec_pubkey_serialize(ctx(), c.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  // Going through the legacy text makes the result a K1 key, the type from_str gives such texts.
  auto key = ZelPublicKey::from_str(encode_key_text(c, "", "ZE"));
  return key;
}

}  // namespace zel_rivo_base::zel
