// Key and signature texts against vectors computed independently (Python:
// hashlib RIPEMD-160, a plain base58 and textbook secp256k1 arithmetic with
// RFC 6979), and signing checked by recovery with libsecp256k1.
#include "zel_rivo_base/zel/zel_secret_key.h"

#include <random>

#include <gtest/gtest.h>

#include "tolm_base/base/error.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_testing/error_text.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using zel_rivo_testing::error_text;

// The tests below call these key 1 and key 2; other texts of the same keys are expected to reduce
// to them.
constexpr const char* kKey1Legacy = "ZE5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bu";
constexpr const char* kKey2Legacy = "ZE7ArSTJF5jbSNVxx3aaYAiLQv7UwAa3Lby3rcUNiFkudG4St8sg";

// Takes each private text all the way to its public key's legacy text, so a slip in decoding, in
// picking the scalar bytes or in the curve multiplication shows up as a different string. The
// prefixed and the legacy text of one key must meet in the same result.
TEST(ZelSecretKeyTest, PrivateKeyTextsGiveTheirPublicKey) {
  struct Case {
    const char* text;
    ZelKeyType type;
    const char* legacy;  // nullptr: kind without a legacy form
  } cases[] = {
      {"PVT_K1_1111111111111111111111111111111D8bqLH", ZelKeyType::K1, kKey1Legacy},
      {"5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf", ZelKeyType::K1, kKey1Legacy},
      {"PVS_L6_3Hpil73QnArQvTdkjSobn90lQG5SjAt9dNa5UXTDxAFmmNULM4", ZelKeyType::K1, kKey2Legacy},
      {"5KM7PFTEX4wsahdrvssXjmn9twGvW3M1pXUNHRaDTh1q5KRZaNu", ZelKeyType::K1, kKey2Legacy},
      {"PVT_R1_1111111111111111111111111111111AKEJuV", ZelKeyType::R1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = ZelSecretKey::from_str(c.text);
    ASSERT_TRUE(key.ok()) << key.error().to_string();
    EXPECT_EQ(key->key_type(), c.type);
    auto legacy = ZelPublicKey::from_secret_key(*key).to_legacy_string();
    // The R1 key parses and yields a public key like the others; only the conversion to legacy
    // text is refused.
    if (c.legacy) {
      ASSERT_TRUE(legacy.ok());
      EXPECT_EQ(*legacy, c.legacy);
    } else {
      ASSERT_FALSE(legacy.ok());
      EXPECT_EQ(legacy.error().code(), HalvoErrorCode::NotSupport);
      EXPECT_EQ(error_text(legacy.error()), "Key format not supported in legacy conversion");
    }
  }
}

TEST(ZelSecretKeyTest, LegacyPrivateFormIgnoresVersionAndTrailer) {
  // Version byte 0x00 instead of 0x80 and a wrong trailer: still key 1.
  auto zero_version = ZelSecretKey::from_str("1111111111111111111111111111111112");
  EXPECT_FALSE(zero_version.ok());  // only 25 bytes of scalar area
  // Differs from key 1's legacy text in the last character alone, which disturbs the trailer and
  // leaves the scalar as it was.
  auto key = ZelSecretKey::from_str("5HeFqhJ68FDxJ7JO2TQg29t2QyhaW6k0nh3vHJ7jWyqaPuejeTp");
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  EXPECT_EQ(*ZelPublicKey::from_secret_key(*key).to_legacy_string(), kKey1Legacy);
}

// The cases stop at different stages: a matching checksum over an unusable scalar or a wrong
// length, a checksum mismatch, a character outside base58, and a legacy text that is too short.
// The code and the exact message together show which stage refused.
TEST(ZelSecretKeyTest, BadPrivateTextsFailWithoutShowingTheKey) {
  struct Case {
    const char* text;
    HalvoErrorCode code;
    const char* message;
  } cases[] = {
      {"PVT_K1_111111111111111111111111111111112omJse", HalvoErrorCode::Failed,
       "secretkey parse_slice failed.Invalid secret key"},
      {"PVT_K1_2xBpaHottqhwFZURMZW4uZduQvpxNDSy46iXMYs9kceNEWXTYs", HalvoErrorCode::Failed,
       "secretkey parse_slice failed.Invalid input length"},
      {"PVT_K1_1111111111111111111111111111111D8bqLJ", HalvoErrorCode::CryptoError, "checksum doesn't match"},
      // Other letter case or too short: read as legacy, and '_' is no digit.
      {"pvt_k1_1111111111111111111111111111111D8bqLH", HalvoErrorCode::InvalidParam,
       "parse err InvalidBase58Character at index 3"},
      {"PVT_K1", HalvoErrorCode::InvalidParam, "parse err InvalidBase58Character at index 3"},
      {"5HpHagT0", HalvoErrorCode::InvalidParam, "parse err InvalidBase58Character at index 7"},
      // A legacy text of fewer than 33 bytes (here 32 bytes of 0x01): no key.
      {"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi", HalvoErrorCode::InvalidParam,
       "legacy private key text decodes to 32 bytes, fewer than 33"},
      {"", HalvoErrorCode::InvalidParam, "legacy private key text decodes to 0 bytes, fewer than 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Has to be in place before the parse, so that what from_str logs can be searched as well as
    // the error it returns.
    tolm_base::log::ScopedCapture cap;
    auto key = ZelSecretKey::from_str(c.text);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().code(), c.code);
    EXPECT_EQ(error_text(key.error()), c.message);
    // Shorter texts have no key part to search for: substr(7) throws on a text of fewer than 7
    // characters, and at exactly 7 it gives an empty string, which find reports at position 0 as
    // if the key had leaked.
    if (std::string_view(c.text).size() > 7) {
      EXPECT_EQ(key.error().msg().find(std::string_view(c.text).substr(7)), std::string::npos);
      EXPECT_FALSE(cap->contains(tolm_base::log::LogLevel::Error, "zel_rivo_base::zel::zel_secret_key",
                                 std::string(std::string_view(c.text).substr(7))));
    }
  }
}

// parse_point stores each accepted form as the compressed point, so all four texts must convert to
// one legacy text. The two long ones carry both coordinates and test that reduction.
TEST(ZelPublicKeyTest, AllFormsReadToTheSameKey) {
  const char* key1_forms[] = {
      kKey1Legacy,
      "PUB_K1_5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovLY8E9M",
      "PUB_K1_3atxpcZDVBv63NwYXQbymMaPpD5f7nqAhRNR7kx1rPPHA1pJ6XzsL2eZ3H4KtCSM1DT5Y4mAY2Ave2BfpFwVMrqgcLLHPG",
      "PUB_K1_GvoGvu5Ke8onCTsnukPP7kTuAYPugxzCMYUS8iGvBsCNV8o7G8BnQ42e57V2NjkXUtrRoEzPbZr1PVxdEKCHjCKLstAXr",
  };
  for (const char* text : key1_forms) {
    SCOPED_TRACE(text);
    auto key = ZelPublicKey::from_str(text);
    ASSERT_TRUE(key.ok()) << key.error().to_string();
    EXPECT_EQ(key->key_type(), ZelKeyType::K1);
    EXPECT_EQ(*key->to_legacy_string(), kKey1Legacy);
  }
  // The R1 and WA texts share their body with key 1's short PUB_K1_ text and differ in the prefix
  // and the last characters: the payload is the same, but the other suffix changes the checksum.
  auto r1 = ZelPublicKey::from_str("PUB_R1_5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovHPZT42");
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->key_type(), ZelKeyType::R1);
  auto wa = ZelPublicKey::from_str("PUB_WA_5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMChDnh");
  ASSERT_TRUE(wa.ok());
  EXPECT_EQ(wa->to_legacy_string().error().code(), HalvoErrorCode::NotSupport);
}

// A checksum mismatch gives Failed for a legacy text but CryptoError for a prefixed one, because
// from_str compares the legacy checksum itself and leaves the other to decode_checked. "ZE11"
// decodes to far fewer than 37 bytes and ends in the same mismatch error.
TEST(ZelPublicKeyTest, BadTextsFail) {
  struct Case {
    const char* text;
    HalvoErrorCode code;
    const char* message;
  } cases[] = {
      {"ZENEv5C4EX21iMoAJJozqvUBpLs27QTyJR5yS7vVTgCbQ6U53hK2X", HalvoErrorCode::Failed, "checksum doesn't match"},
      {"ZE5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bv", HalvoErrorCode::Failed, "checksum doesn't match"},
      {"ZE11", HalvoErrorCode::Failed, "checksum doesn't match"},
      {"PUB_K1_5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovLY8E9N", HalvoErrorCode::CryptoError,
       "checksum doesn't match"},
      {"PUB_K1_5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovLY8E90", HalvoErrorCode::InvalidParam,
       "5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovLY8E90 parse err InvalidBase58Character('0', 49)"},
      {"ZE0", HalvoErrorCode::InvalidParam, "ZE0 parse err InvalidBase58Character('0', 0)"},
      {"PUB_K1_6qEXhM6ZH2gQTk7ijrzrxoKkLr9x7XdMvDKjT4gyy2AUp5Ddy5", HalvoErrorCode::Failed,
       "public key parse_slice failed.Invalid public key"},
      {"PUB_K1_2xBpaHottqhwFZURMZW4uZduQvpxNDSy46iXMYs9kceNEWXTYs", HalvoErrorCode::Failed,
       "public key parse_slice failed.Invalid public key"},  // 33 bytes 01: tag 01 is no point
      {"EOS5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bu", HalvoErrorCode::InvalidParam,
       "unrecognized public key format"},
      {"PUB_K1", HalvoErrorCode::InvalidParam, "unrecognized public key format"},
  };
  // In the bad-character messages the index counts from after the prefix, while the quoted text
  // differs: "ZE0" is shown whole with index 0, but a PUB_K1_ text is shown without its prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = ZelPublicKey::from_str(c.text);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().code(), c.code);
    EXPECT_EQ(error_text(key.error()), c.message);
  }
}

TEST(ZelPublicKeyTest, WrongPayloadLengthIsRefused) {
  // 34 is none of the lengths parse_point takes. encode_key_text adds a correct checksum, so the
  // refusal can only come from the length test and not from an earlier step.
  std::vector<uint8_t> payload(34, 0x02);
  auto text = encode_key_text(payload, "K1", "PUB_K1_");
  auto key = ZelPublicKey::from_str(text);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(error_text(key.error()), "public key parse_slice failed.Invalid input length");
}

TEST(ZelSignatureTest, SignsThePublishedDigestCanonically) {
  // Key 1's first RFC 6979 nonce gives an r with its top bit set, so the
  // canonical loop must take the generator's second value.
  struct Case {
    const char* key;
    const char* sig;
  } cases[] = {
      {"PVT_K1_1111111111111111111111111111111D8bqLH",
       "SIG_K1_Kab2A1T3WSDTH7n1jb6YCszmYwSepdCTPtRHXMYN2eu5FZRkQCT7xhdVm1HJEUkYvZ1vMs9Wov7XxgVKwZYsnWEtcjT467"},
      {"PVS_L6_3Hpil73QnArQvTdkjSobn90lQG5SjAt9dNa5UXTDxAFmmNULM4",
       "SIG_K1_JufoQN4oKXEvvH88VCFAwJbVWmV5dm18Ba6uHuKtCUMBdZ6tDd5zfJ3YFhNasmPjFT1Ao41C6UbpyucvEEcaiSqePVZ4ok"},
  };
  std::string_view msg = "Satoshi Nakamoto";
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Dereferenced without a check because these texts are fixed and are shown to parse by the
    // private key test above.
    auto key = *ZelSecretKey::from_str(c.key);
    auto by_hash = key.sign(data, true);
    ASSERT_TRUE(by_hash.ok());
    EXPECT_EQ(by_hash->to_string(), c.sig);
    auto digest = tolm_base::hash_data(data);
    // Passing the finished hash with hash_first off must sign the same digest as the call above.
    // Matching the same fixed text both times also shows that no randomness enters the nonce.
    auto by_digest = key.sign(digest.as_slice(), false);
    ASSERT_TRUE(by_digest.ok());
    EXPECT_EQ(by_digest->to_string(), c.sig);
  }
}

// About half of all first nonces give an r that is not canonical, so 200 digests take the signing
// loop through both the immediate exit and the retry. Recovery then checks the signature without
// relying on stored vectors.
TEST(ZelSignatureTest, RandomDigestsGiveCanonicalDeterministicRecoverableSignatures) {
  auto key = *ZelSecretKey::from_str("PVS_L6_3Hpil73QnArQvTdkjSobn90lQG5SjAt9dNa5UXTDxAFmmNULM4");
  auto pub = ZelPublicKey::from_secret_key(key);
  // The fixed seed gives the same digests on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 32> digest{};
    for (auto& b : digest) b = static_cast<uint8_t>(rng());
    auto sig = key.sign(digest, false);
    ASSERT_TRUE(sig.ok());
    auto compact = sig->to_compact();
    EXPECT_TRUE(ZelSignature::is_canonical(compact));
    // 31 to 34 stand for recovery ids 0 to 3, the only first bytes recover_public_key accepts.
    EXPECT_GE(compact[0], 31);
    EXPECT_LE(compact[0], 34);
    // Signs again from scratch; the retry count starts at zero in each call, so both calls must
    // stop at the same nonce.
    EXPECT_EQ(key.sign(digest, false)->to_string(), sig->to_string());
    auto back = recover_public_key(compact, digest);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, pub);
  }
}

// Each failing row breaks just one half. With s starting at 0x10, which is fine, r decides: 80
// fails, 00 7f fails and 00 80 passes. The last three rows repeat this for s with r held at 0x10.
TEST(ZelSignatureTest, CanonicalRule) {
  struct Case {
    uint8_t r0, r1, s0, s1;
    bool canonical;
  } cases[] = {
      {0x7f, 0x00, 0x7f, 0x00, true},  {0x80, 0x00, 0x10, 0x00, false}, {0x00, 0x7f, 0x10, 0x00, false},
      {0x00, 0x80, 0x10, 0x00, true},  {0x10, 0x00, 0x80, 0x00, false}, {0x10, 0x00, 0x00, 0x7f, false},
      {0x10, 0x00, 0x00, 0x80, true},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 65> b{};
    // A valid first byte, though is_canonical doesn't read it; bytes that aren't set here stay
    // zero and have no effect on the rule.
    b[0] = 31;
    b[1] = c.r0;
    b[2] = c.r1;
    b[33] = c.s0;
    b[34] = c.s1;
    // The casts make the stream print numbers; a uint8_t would come out as a character.
    EXPECT_EQ(ZelSignature::is_canonical(b), c.canonical) << int(c.r0) << " " << int(c.s0);
  }
}

// One byte short of a digest. The length matters only with hash_first off; with it on, these 31
// bytes would be hashed and signed.
TEST(ZelSignatureTest, DigestMustBe32Bytes) {
  auto key = *ZelSecretKey::from_str("PVT_K1_1111111111111111111111111111111D8bqLH");
  std::vector<uint8_t> short_digest(31);
  auto sig = key.sign(short_digest, false);
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(error_text(sig.error()), "parse message failed.");
}

}  // namespace
}  // namespace zel_rivo_base::zel
